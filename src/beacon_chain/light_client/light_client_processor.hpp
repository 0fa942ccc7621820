#pragma once
// The single gate through which light-client objects reach the light-client
// store: bootstraps initialise it, updates advance it. Each call answers
// with its verdict and what it changed in the store, and its caller acts on
// that (the engine moves its header anchors). Everything runs on the
// event-loop thread, one object at a time, without suspending.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"

namespace beacon_chain {

enum class LightClientFinalizationMode : uint8_t { Strict = 0, Optimistic = 1 };

// What an object, a reset or a restored checkpoint changed in the store.
// The header flags compare the headers before and after in the store's
// data fork; a snapshot of a later data fork than the store's counts as
// unchanged.
struct LcStoreChanges {
  bool initialized = false;       // the store held nothing before
  bool optimisticHeader = false;  // the optimistic header is another one
  bool finalizedHeader = false;   // the finalized header is another one
  bool progressed() const noexcept { return initialized || optimisticHeader || finalizedHeader; }
  bool operator==(const LcStoreChanges&) const = default;
};

// The verdict on one object: what it changed, or why it was refused.
using LcVerdict = results::Result<LcStoreChanges, LightClientVerifierError>;

struct LightClientProcessorSettings {
  bool dumpEnabled = false;
  std::string dumpDirInvalid = ".";
  std::string dumpDirIncoming = ".";
  bool strictVerification = false;
  std::shared_ptr<ForkedLightClientStore> store;
  RuntimeConfig cfg;
  Eth2Digest genesis_validators_root;
  LightClientFinalizationMode finalizationMode = LightClientFinalizationMode::Strict;
};

class LightClientProcessor {
 public:
  // Optimistic mode only.
  static constexpr int64_t duplicateRateLimit = 5'000'000'000;
  static constexpr int64_t duplicateCountDelay = 900'000'000'000;
  static constexpr int64_t minForceUpdateDelay = 1'800'000'000'000;

  // A missing store is made empty.
  static std::shared_ptr<LightClientProcessor> init(LightClientProcessorSettings settings);

  // Runs the object through the store at the wall-clock time `wallTime`. A
  // clock before genesis judges nothing: UnviableFork, except for the
  // genesis bootstrap of a network that starts in altair. A bootstrap is
  // checked against the trusted block root; with none it is MissingParent.
  LcVerdict addObject(const ForkedLightClientBootstrap& obj, BeaconTime wallTime,
                      const results::Opt<Eth2Digest>& trustedBlockRoot);
  LcVerdict addObject(const ForkedLightClientUpdate& obj, BeaconTime wallTime);
  LcVerdict addObject(const ForkedLightClientFinalityUpdate& obj, BeaconTime wallTime);
  LcVerdict addObject(const ForkedLightClientOptimisticUpdate& obj, BeaconTime wallTime);

  // The verdict on the update were the clock at its signature slot, the
  // store left as it is: ok when nothing but the clock refuses it (its
  // signature, proofs and committee are the store's).
  LcResult verdictAtSignatureSlot(const ForkedLightClientUpdate& obj) const;
  LcResult verdictAtSignatureSlot(const ForkedLightClientFinalityUpdate& obj) const;
  LcResult verdictAtSignatureSlot(const ForkedLightClientOptimisticUpdate& obj) const;

  // Replaces the store by one built from a trusted finalized header and the
  // sync committee current at it; nothing is verified.
  LcStoreChanges resetToFinalizedHeader(const ForkedLightClientHeader& header,
                                        const SyncCommittee& currentSyncCommittee);

  // Puts the processor on a stored checkpoint, but only one that passes the
  // header rules and is not ahead of the wall clock: a stored file is no
  // more trusted than a peer. None, with a log line, when it is dropped.
  results::Opt<LcStoreChanges> restoreCheckpoint(const ForkedLightClientHeader& header,
                                                 const SyncCommittee& currentSyncCommittee, BeaconTime wallTime);

  const std::shared_ptr<ForkedLightClientStore>& store() const noexcept { return s_.store; }
  const LightClientProcessorSettings& settings() const noexcept { return s_; }

  struct OptimisticCounters {
    BeaconTime lastProgressTick;
    BeaconTime lastDuplicateTick;
    int64_t numDupsSinceProgress = 0;
  };
  // Present in Optimistic mode only.
  const std::optional<OptimisticCounters>& optimisticCounters() const noexcept { return optimistic_; }

 private:
  explicit LightClientProcessor(LightClientProcessorSettings s);

  // The verdict with the bookkeeping around it: the duration metric, the
  // "LC object processed" line and the changes seen.
  template <class Obj>
  LcVerdict storeObject(const Obj& obj, BeaconTime wallTime, const results::Opt<Eth2Digest>& trustedBlockRoot);
  // The verdict alone, with the dumps of refused objects and the
  // optimistic-mode counters.
  template <class Obj>
  LcResult processObject(const Obj& obj, BeaconTime wallTime, const results::Opt<Eth2Digest>& trustedBlockRoot);

  LcResult doProcessObject(const ForkedLightClientBootstrap& obj, BeaconTime wallTime,
                           const results::Opt<Eth2Digest>& trustedBlockRoot);
  LcResult doProcessObject(const ForkedLightClientUpdate& obj, BeaconTime wallTime);
  LcResult doProcessObject(const ForkedLightClientFinalityUpdate& obj, BeaconTime wallTime);
  LcResult doProcessObject(const ForkedLightClientOptimisticUpdate& obj, BeaconTime wallTime);

  // Optimistic mode: forces the store onto its best valid update once
  // finality has stalled for a sync-committee period.
  void tryForceUpdate(BeaconTime wallTime);
  void countDuplicate(const ForkedLightClientUpdate& obj, LightClientVerifierError e, BeaconTime wallTime);
  // The header flags of the changes since the two headers were the store's.
  void compareHeaders(const ForkedLightClientHeader& oldOptimistic, const ForkedLightClientHeader& oldFinalized,
                      LcStoreChanges& changes) const;

  LightClientProcessorSettings s_;
  std::optional<OptimisticCounters> optimistic_;
};

// The store's finalized and optimistic headers as fork-tagged values.
ForkedLightClientHeader finalizedHeaderOf(const ForkedLightClientStore& store);
ForkedLightClientHeader optimisticHeaderOf(const ForkedLightClientStore& store);

}  // namespace beacon_chain
