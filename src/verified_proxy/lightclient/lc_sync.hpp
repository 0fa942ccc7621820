#pragma once
// The verification engine's beacon light client: the engine together with
// the network's clock and configuration, the light-client store and its
// processor, the beacon backends, and the checkpoint storage. The execution
// block hashes of the finalized and optimistic headers that the processor's
// verdicts report as new become the header store's anchors; `syncOnce` runs
// one round of light-client sync; `requireSynced` is the readiness check of
// the API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "beacon_chain/beacon_clock.hpp"
#include "beacon_chain/light_client/light_client_processor.hpp"
#include "beacon_chain/light_client/light_client_storage.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "orvane/sync.hpp"
#include "verified_proxy/backends/lc_backend.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/lightclient/chain_clock.hpp"

namespace verified_proxy {

using BeaconRoot = beacon_chain::Eth2Digest;

using beacon_chain::ForkedLightClientHeader;
using beacon_chain::ForkedLightClientStore;
using beacon_chain::LightClientCheckpoint;
using beacon_chain::LightClientProcessor;
using beacon_chain::LightClientStorage;
using beacon_chain::RuntimeConfig;
using beacon_chain::Slot;
using beacon_chain::TimeParams;
using ssz_serialization::SyncCommittee;

// The settings of an engine with its light client.
struct LightClientEngineConf {
  RpcVerificationEngineConf engine;
  results::Opt<BeaconRoot> trustedBlockRoot;
  bool syncHeaderStore = true;
  uint64_t freezeAtSlot = 0;  // 0: the real clock
};

struct GenesisParams {
  uint64_t genesisTime = 0;
  BeaconRoot genesisValidatorsRoot;
  // A built-in network's; a network directory's comes from its genesis
  // state (`statePath`), read only by the peer-to-peer backend, which alone
  // needs it.
  BeaconRoot genesisBlockRoot;
  results::Opt<uint64_t> eip2935ForkTime;
  results::Opt<std::string> statePath;
};

// The built-in networks' parameters by name: "sepolia", "hoodi", and
// mainnet's for any other name.
GenesisParams genesisParamsFor(std::string_view network);

// Watches the light client's head against the wall clock. A slot's header
// comes in the next slot, and one missed header is normal; a head that has
// not moved for `kStallSlots` slots of the clock and lags it by more than
// that is a stall. It is told once on entering, again every `kRepeatSlots`
// slots while it lasts, and once on leaving (a new head at most two slots
// behind). Time is an argument: each round reports the wall slot and the
// head's slot; a clock that stands still never stalls.
struct HeadStallWatch {
  static constexpr uint64_t kStallSlots = 3;
  static constexpr uint64_t kRepeatSlots = 32;
  enum class Event : uint8_t { none, stalled, stillStalled, followsAgain };

  Event observe(Slot wall, Slot head);

  bool seen = false;
  bool stalled = false;
  Slot head = 0;    // the head's slot last seen
  Slot since = 0;   // the wall slot at which that head was first seen
  Slot saidAt = 0;  // the wall slot of the last warning
};

struct LightClientEngine {
  EngineRef engine;
  LightClientEngineConf conf;
  RuntimeConfig cfg;
  TimeParams timeParams;
  // This machine's clock (or the frozen one), and what the chain and its
  // servers tell of its error.
  std::function<beacon_chain::BeaconTime()> getBeaconTime;
  ChainClock chainClock{TimeParams{}, 0, false};
  results::Opt<BeaconRoot> trustedBlockRoot;
  std::shared_ptr<ForkedLightClientStore> lcStore;
  std::shared_ptr<LightClientProcessor> lcProcessor;
  uint64_t maxLightClientUpdates = 128;
  std::shared_ptr<const beacon_chain::ForkDigests> forkDigests;
  BeaconRoot genesisValidatorsRoot;
  GenesisParams genesis;
  // Where checkpoints are kept; null without a data directory.
  beacon_chain::LightClientStorageRef storage;
  // The finalized slot of the checkpoint last stored or restored.
  Slot persistedSlot = 0;
  orvane::Ref<orvane::AsyncLock> syncLock;
  // Set from the start, and whenever a round begins with the light client
  // no longer following the chain; cleared when a round runs through. While
  // set, the head the header store holds may be hours old (an old root's, a
  // checkpoint's, a period's update's) and nothing is answered from it.
  bool catchingUp = true;
  // The execution block number of the first anchor of this start: the
  // bootstrap's or the restored checkpoint's finalized header.
  results::Opt<uint64_t> startingBlock;
  // Whether the head keeps up with the clock, and what the last round was
  // answered for it (the optimistic update's server and slot, or the
  // round's failure), for the line that says it does not.
  HeadStallWatch headWatch;
  std::string headAnswer;
  // Since when every beacon server has been waiting out a Retry-After, as
  // a round found it (testWaitingBeaconServer); none while one may be asked.
  std::optional<std::chrono::steady_clock::time_point> allWaitingSince;
  // Why the last bootstrap got nothing from a server that answered (the
  // server's words with the root), while the store has none; empty else.
  std::string bootstrapLacking;
  // How long one call of a beacon server may take, the beacon registry's
  // call deadline: --backend-timeout, or the REST requests' 30 s when that
  // is 0, as no limit would let one silent server hold a round, and the
  // sync lock with it, for ever.
  orvane::Duration beaconDeadline = beacon_chain::lightClientRequestTimeout;
  // What sets beaconDeadline, as a request past it is told: the option, or
  // with --backend-timeout=0 the bound every beacon request has of its own.
  std::string beaconDeadlineSetBy = "a beacon request's own bound; --backend-timeout=0 sets none";
  // The beacon servers, scored apart from the engine's execution servers.
  BackendRegistry<BeaconApiBackend> beaconBackends{BackendKind::Beacon};
  // Told each time the store went through the processor or `catchingUp`
  // was set, in that turn (what requireSynced and syncingStatus answer may
  // have changed); held weakly, so a watcher ends with its owner.
  std::vector<std::weak_ptr<const std::function<void()>>> changeWatchers;
};
using LightClientEngineRef = std::shared_ptr<LightClientEngine>;

// 1, 11155111 and 560048 map to themselves; anything else is
// (InvalidDataError, "Unknown chainId").
EngineResult<UInt256> chainIdToNetworkId(const UInt256& chainId);

// Builds the engine and its light client for the network `conf.engine.eth2Network`
// (mainnet when absent). A built-in network takes its genesis from the
// built-in table; a network directory takes its genesis time and validators
// root from its genesis state, and fails without one. A clock that cannot be
// built logs "Invalid genesis time in state" and fails with
// (InvalidDataError, "Invalid genesis time in state").
EngineResult<LightClientEngineRef> initLightClientEngine(const LightClientEngineConf& conf);

// The same from a network's record and genesis, for callers that already
// hold them.
EngineResult<LightClientEngineRef> initLightClientEngine(const LightClientEngineConf& conf, const RuntimeConfig& cfg,
                                                         const GenesisParams& genesis);

// A beacon read that has not been answered within this is asked of another
// eligible server too. A light-client answer is small and a round runs once
// a slot: a second's wait costs the light client nothing, and a server that
// answers within it is asked once.
inline constexpr std::chrono::milliseconds kBeaconHedgeWait{1000};

// Registers a beacon backend under the four beacon capabilities.
void registerBeaconBackend(LightClientEngine& lc, BeaconApiBackendRef backend);
// The light client's registry of beacon servers, as the call step takes it.
std::shared_ptr<BackendRegistry<BeaconApiBackend>> beaconRegistry(const LightClientEngineRef& lc);

// Puts the light client on a trusted finalized header and the committee
// current at it, nothing verified; the header store follows its headers.
void resetToFinalizedHeader(LightClientEngine& lc, const ForkedLightClientHeader& header,
                            const SyncCommittee& currentSyncCommittee);

// Tells the change watchers still alive.
void tellChangeWatchers(LightClientEngine& lc);

Slot getLCFinalizedSlot(const LightClientEngine& lc);
Slot getLCOptimisticSlot(const LightClientEngine& lc);
// This machine's clock now.
MachineTime machineTime(const LightClientEngine& lc);
// The chain's time as the light client reckons it: this machine's clock,
// or the chain's where that is known to differ (ChainClock::chainTime).
beacon_chain::BeaconTime chainTime(const LightClientEngine& lc);
// The current slot: the slot of chainTime, 0 without a clock.
Slot wallSlot(const LightClientEngine& lc);
// What is wrong with this machine's clock, for the texts that tell why
// the light client does not follow (ChainClock::offText); empty when it is
// not off.
std::string clockText(const LightClientEngine& lc);
bool nextSyncCommitteeKnown(const LightClientEngine& lc);
// The execution block number of the store's finalized header, or of the
// optimistic one; none for a header without an execution number.
results::Opt<uint64_t> lcBlockNumber(const LightClientEngine& lc, bool finalized);
// The store follows the chain: it holds the committee of the wall clock's
// period, and the next one unless the finalized header is in the wall's
// period already (a finality update that moved the finalized header into a
// new period leaves the next committee to that period's update).
bool followsChain(const LightClientEngine& lc);
// The store's optimistic header is one the header store may follow: it is
// the finalized header, or the store has counted a supermajority of its
// committee (until then a header a few members signed is held back).
bool optimisticHeaderVouchedFor(const ForkedLightClientStore& store);

// Ready when the clock runs, the store is initialised, the next committee is
// known, and the wall clock is in the finalized header's period, or in the
// period after it (whose committee the store already holds); once caught up,
// also with the next committee unknown while the finalized header is in the
// wall clock's period. Otherwise (UnavailableDataError, "light client doesn't
// know the current and next sync committees, sync first"). While catching up
// (`catchingUp`): (UnavailableDataError, "light client is still syncing to
// the chain's head, sync first").
// Either text is followed, while this machine's clock is off, by "; " and
// what is wrong with it (clockText), and while beacon servers fail, by
// "; beacon servers failing: " and each failing server with its last failure
// (BackendScores::serverStates); with none failing and no bootstrap yet, by
// "; " and why the server asked had none (`bootstrapLacking`).
EngineResult<void> requireSynced(const LightClientEngine& lc);

// The first fault of an updates-by-range answer: its kind and the two
// numbers its text compares.
enum class UpdatesRangeErrorKind : uint8_t {
  tooMany,             // more updates than asked: got, count
  invalidContext,      // an update of no known fork
  conflictingPeriods,  // attested and signature slot in different periods: signature, attested
  periodTooLow,        // a period before the one expected next: period, expected
  periodTooHigh,       // a period after the last one asked: period, last
};
struct UpdatesRangeError {
  UpdatesRangeErrorKind kind = UpdatesRangeErrorKind::invalidContext;
  uint64_t got = 0;
  uint64_t want = 0;
  bool operator==(const UpdatesRangeError&) const = default;
};
// "Too many values in response (3 > 2)", "Invalid context bytes",
// "Conflicting sync committee periods (signature: 101 != 100)",
// "Unexpected sync committee period (99 < 100)", "Sync committee period too
// high (103 > 102)".
std::string errorText(const UpdatesRangeError& e);
inline void appendText(std::string& out, const UpdatesRangeError& e) { out += errorText(e); }

results::Result<void, UpdatesRangeError> checkUpdatesRange(
    const std::vector<beacon_chain::ForkedLightClientUpdate>& updates, uint64_t startPeriod, uint64_t count);

// The wait from `now` until the next moment at which a slot's sync
// committee messages are due (SYNC_MESSAGE_DUE_BPS of the slot in, its Gloas
// value from that fork): when servers have the update of the slot before,
// and the earliest a round can verify a newer head. Before genesis, the wait
// until genesis, at most one slot.
orvane::Duration untilSyncMessagesDue(const RuntimeConfig& cfg, const TimeParams& timeParams,
                                      beacon_chain::BeaconTime now);

// The most updates-by-range requests one round sends at once; each asks
// for up to `maxLightClientUpdates` periods.
inline constexpr uint64_t kMaxRangeRequestsPerRound = 8;

// How long until some beacon server may be asked again: zero while one is
// not waiting out a Retry-After, else the soonest wait's end (the rounds
// wait no longer than that for any one server's wait).
std::chrono::seconds beaconServerMayBeAskedIn(const LightClientEngine& lc);

// Once every beacon server has waited out a Retry-After for
// SyncFailures::kWaitTestInterval, as two rounds apart found them, the one
// whose wait ends first is asked again before it ends: a lone server's wait
// of minutes (or an absurd one) is tested now and then, not heeded whole.
// Each round calls it as it begins and as it ends.
void testWaitingBeaconServer(LightClientEngine& lc);

// One round of light-client sync; never fails other than by cancellation.
// A failure a beacon server caused lowers its score in the light client's
// registry, so that the next rounds ask the others. From an old root or
// checkpoint one round brings the store to the head: every period's update
// up to the wall clock's (requests sent at once), then the optimistic and
// finality updates.
EngineFuture<void> syncOnce(LightClientEngineRef lc);

// What a probe of the beacon servers heard: whether any answered a cheap
// request in time (an answer of any kind, a 404 included), and whether one
// that answered could not be connected to at its last failed request: it
// was away, and is back.
struct BeaconProbe {
  bool answered = false;
  bool cameBack = false;
};

// Asks every beacon server a cheap request within `timeout`, but one
// waiting out its Retry-After. A round that
// failed for a server out of reach is retried once one is back, and a
// server that answered may be asked at once (BackendScores::answered).
orvane::Future<BeaconProbe> beaconServerAnswers(LightClientEngineRef lc, orvane::Duration timeout);

orvane::Future<bool> restoreCheckpoint(LightClientEngineRef lc);

// With a restored checkpoint and a trusted root both at hand: the anchor
// the light client keeps. The root's bootstrap is fetched; when its block is
// newer than the checkpoint's and it verifies, it replaces the restored
// store. `rootError` says why the root's block could not be compared.
struct AnchorChoice {
  bool usedRoot = false;
  Slot checkpointSlot = 0;
  results::Opt<Slot> rootSlot;
  std::string rootError;
};
orvane::Future<AnchorChoice> preferNewerAnchor(LightClientEngineRef lc);
orvane::Future<void> persistCheckpoint(LightClientEngineRef lc);
// Persists the checkpoint when the store's finalized header is not the one
// last stored or restored: the end of a round, and a stop that cut a round
// short, keep what was verified.
orvane::Future<void> persistNewCheckpoint(LightClientEngineRef lc);

}  // namespace verified_proxy
