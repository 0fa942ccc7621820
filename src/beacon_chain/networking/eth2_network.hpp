#pragma once
// The consensus node's peers and its request/response wire operations:
// the peer record and table, the seen table, the protocol registry and the
// networking metrics, the chunk readers and writers over a stream, and the
// response readers and writers of one exchange.
//
// Every reader returns its failures as the error of a NetRes and raises
// only CancelledError. Everything runs on the event-loop thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "beacon_chain/beacon_clock.hpp"
#include "beacon_chain/networking/chunk_codec.hpp"
#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/networking/peer_pool.hpp"
#include "beacon_chain/networking/peer_protocol_records.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "beacon_chain/spec/presets.hpp"
#include "eth/enr/enr.hpp"
#include "metrics/collectors.hpp"
#include "orvane/combinators.hpp"
#include "orvane/futures.hpp"
#include "orvane/ratelimit.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "results/errors.hpp"
#include "results/try.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r {
class Switch;
}
namespace zeze2r::pubsub {
class GossipSub;
}
namespace eth::discv5 {
struct Protocol;
}

namespace beacon_chain {

using orvane::Future;
using zeze2r::ConnectionRef;
using zeze2r::PeerId;

class Eth2Node;
struct LightClientConf;
struct NodeBuildError;
struct Peer;
using PeerRef = orvane::Ref<Peer>;

// ---- scores ----

inline constexpr int64_t NewPeerScore = 300;
inline constexpr int64_t PeerScoreHighLimit = 1000;
inline constexpr int64_t PeerScoreLowLimit = 0;
inline constexpr int64_t PeerScorePoorRequest = -50;
inline constexpr int64_t PeerScoreInvalidRequest = -500;

// The score change for a failed exchange of this kind: protocol violations
// (InvalidResponseCode on) cost more than the rest.
int64_t failureScoreChange(Eth2NetworkingErrorKind k);
// The same for an error: a refusal (see refused) costs nothing, it is a
// reason to wait or ask another peer.
int64_t failureScoreChange(const Eth2NetworkingError& e);
// Whether the peer answered ResourceUnavailable.
bool resourceUnavailable(const Eth2NetworkingError& e);
// Whether an error text names a rate limit as clients write it
// ("REQUEST_ERROR_RATE_LIMITED", "rate limited", "Rate limited").
bool namesRateLimit(std::string_view text);
// Whether the peer said it is rate limiting us: code 139, or an error
// chunk of another code whose text names a rate limit (a client answers
// an over-quota request with ServerError and such a text).
bool rateLimited(const Eth2NetworkingError& e);
// A refusal: resource unavailable or rate limited. The peer is well, it
// will not serve this now; a refusal is never misbehaviour.
bool refused(const Eth2NetworkingError& e);

// ---- peer record ----

enum class ConnectionState : uint8_t { None, Connecting, Connected, Disconnecting, Disconnected };
std::string_view toString(ConnectionState s);

enum class Eth2Agent : uint8_t { Pending, Unknown, Sorvel, Lighthouse, Prysm, Teku, Lodestar, Grandine };

struct AverageThroughput {
  uint64_t count = 0;
  double average = 0;  // bytes per second
};

// One protocol's state on a node or a peer: an object of the protocol's
// own type, read back as that type only (another type reads as none).
class ProtocolState {
 public:
  ProtocolState() = default;
  ProtocolState(std::nullptr_t) {}  // NOLINT: an empty slot
  template <class T>
  ProtocolState(std::shared_ptr<T> state) : state_(std::move(state)), type_(typeKey<T>()) {}  // NOLINT

  explicit operator bool() const noexcept { return state_ != nullptr; }
  // The object, or none when the slot is empty or holds another type.
  template <class T>
  T* as() const noexcept {
    return state_ && type_ == typeKey<T>() ? static_cast<T*>(state_.get()) : nullptr;
  }

 private:
  template <class T>
  static const void* typeKey() noexcept {
    static const char key = 0;
    return &key;
  }
  std::shared_ptr<void> state_;
  const void* type_ = nullptr;
};

// The states by protocol index (ProtocolInfoObj::index).
using ProtocolStates = std::vector<ProtocolState>;

struct Peer : orvane::RcObject {
  Eth2Node* network = nullptr;
  PeerId peerId;
  Eth2Agent remoteAgent = Eth2Agent::Pending;
  std::array<uint8_t, 32> discoveryId{};
  ConnectionState connectionState = ConnectionState::None;
  ProtocolStates protocolStates;
  AverageThroughput netThroughput;
  int64_t score = 0;
  orvane::Ref<orvane::TokenBucket> quota;
  orvane::Moment lastReqTime;
  int64_t connections = 0;
  std::optional<eth::enr::Record> enr;
  std::optional<MetaData> metadata;
  int64_t failedMetadataRequests = 0;
  orvane::Moment lastMetadataTime;
  PeerType direction = PeerType::Incoming;
  Future<void> disconnectedFut;  // none until the peer enters the pool
  std::array<uint64_t, 2> statistics{};
  // When the last connection closed (creation for a peer never connected):
  // the order in which idle records leave a full peer table.
  orvane::Moment disconnectedAt;
  // The pace of the light client's own requests of one kind to this peer,
  // kept under the quota the peer's client publishes (the backend's
  // requestQuota): the theoretical arrival time of that quota's cell-rate
  // algorithm, and the instant before which a kind the peer refused is
  // not asked again. Indexed by the backend's paced kinds.
  struct RequestPace {
    orvane::Moment tat;
    orvane::Moment heldUntil;
  };
  std::array<RequestPace, 4> requestPace{};
  // The refusals in a row (rate limits, resource unavailable) of the
  // requests this node made to the peer; an answer resets it.
  int64_t refusalsInRow = 0;
};

// Adds delta, capped at PeerScoreHighLimit; no lower bound.
void updateScore(Peer& peer, int64_t delta);
// The pool order: score, then average throughput (an unordered average
// counts as greater). Inline: the pool's sort calls it for every peer.
inline int cmp(const Peer& a, const Peer& b) {
  if (a.score != b.score) return a.score < b.score ? -1 : 1;
  const double x = a.netThroughput.average, y = b.netThroughput.average;
  if (x < y) return -1;
  return x == y ? 0 : 1;
}
// The pending disconnection future, made when absent.
Future<void> getFuture(Peer& peer);
inline const PeerId& getKey(const Peer& peer) { return peer.peerId; }
// The pool's admission and hand-back test: score not below 0.
bool scoreCheck(const Peer& peer);
// Adds one throughput sample of `size` payload bytes read in `elapsed`.
void addThroughputSample(Peer& peer, uint64_t size, orvane::Duration elapsed);

// ---- protocol registry ----

struct ProtocolInfoObj;
using ProtocolInfo = ProtocolInfoObj*;

struct MessageInfo {
  std::string name;
  std::string zeze2rCodecName;
  std::function<void(Eth2Node&)> protocolMounter;
};

struct ProtocolInfoObj {
  std::string name;
  std::vector<MessageInfo> messages;
  int index = 0;
  std::function<ProtocolState(Peer&)> peerStateInitializer;
  std::function<ProtocolState(Eth2Node&)> networkStateInitializer;
  std::function<Future<void>(PeerRef, bool)> onPeerConnected;
  std::function<Future<void>(PeerRef)> onPeerDisconnected;
};

ProtocolInfoObj initProtocol(std::string name, std::function<ProtocolState(Peer&)> peerInit,
                             std::function<ProtocolState(Eth2Node&)> networkInit, int index);
void registerMsg(ProtocolInfo protocol, std::string name, std::function<void(Eth2Node&)> mounter,
                 std::string zeze2rCodecName);
void setEventHandlers(ProtocolInfo protocol, std::function<Future<void>(PeerRef, bool)> onPeerConnected,
                      std::function<Future<void>(PeerRef)> onPeerDisconnected);
void registerProtocol(Eth2Node& node, ProtocolInfo proto, ProtocolState state);
// The protocol's slot; an unregistered one is a defect.
const ProtocolState& getNetworkState(const Eth2Node& node, ProtocolInfo proto);
const ProtocolState& getState(const Peer& peer, ProtocolInfo proto);
// The protocol's state as T; an unregistered one, or one of another type,
// is a defect.
template <class T>
T& networkStateAs(const Eth2Node& node, ProtocolInfo proto) {
  T* state = getNetworkState(node, proto).as<T>();
  if (!state) results::raiseAssertionDefect("the network state of protocol " + proto->name + " has another type");
  return *state;
}
template <class T>
T& peerStateAs(const Peer& peer, ProtocolInfo proto) {
  T* state = getState(peer, proto).as<T>();
  if (!state) results::raiseAssertionDefect("the peer state of protocol " + proto->name + " has another type");
  return *state;
}

// The id without "/eth2/beacon_chain/req/" and "/ssz_snappy": the metric
// label "protocol" and the log form.
std::string shortProtocolId(std::string_view protocolId);

// The two request/response protocols, built once: "PeerSync" (index 0) and
// "LightClientSync" (index 1). Their mounters are installed with the
// incoming-request handling.
ProtocolInfo peerSyncProtocol();
ProtocolInfo lightClientSyncProtocol();

inline constexpr std::string_view statusV1ProtocolId = "/eth2/beacon_chain/req/status/1/ssz_snappy";
inline constexpr std::string_view statusV2ProtocolId = "/eth2/beacon_chain/req/status/2/ssz_snappy";
inline constexpr std::string_view pingProtocolId = "/eth2/beacon_chain/req/ping/1/ssz_snappy";
inline constexpr std::string_view metadataV1ProtocolId = "/eth2/beacon_chain/req/metadata/1/ssz_snappy";
inline constexpr std::string_view metadataV2ProtocolId = "/eth2/beacon_chain/req/metadata/2/ssz_snappy";
inline constexpr std::string_view metadataV3ProtocolId = "/eth2/beacon_chain/req/metadata/3/ssz_snappy";
inline constexpr std::string_view goodbyeProtocolId = "/eth2/beacon_chain/req/goodbye/1/ssz_snappy";

// The networking metrics ("sbc_"), declared once, in their listed order.
struct NetworkingMetrics {
  std::shared_ptr<metrics::Counter> disconnectsCount;
  std::shared_ptr<metrics::Counter> gossipMessagesSent;
  std::shared_ptr<metrics::Counter> gossipMessagesReceived;
  std::shared_ptr<metrics::Counter> gossipFailedSnappy;
  std::shared_ptr<metrics::Counter> gossipFailedSsz;
  std::shared_ptr<metrics::Counter> successfulDials;
  std::shared_ptr<metrics::Counter> failedDials;
  std::shared_ptr<metrics::Counter> timeoutDials;
  std::shared_ptr<metrics::Gauge> peers;
  std::shared_ptr<metrics::Counter> successfulDiscoveries;
  std::shared_ptr<metrics::Counter> cyclingKickedPeers;
  std::shared_ptr<metrics::Gauge> gossipsubLowFanout;
  std::shared_ptr<metrics::Gauge> gossipsubGoodFanout;
  std::shared_ptr<metrics::Gauge> gossipsubHealthyFanout;
  std::shared_ptr<metrics::Histogram> resolveTime;
  std::shared_ptr<metrics::Counter> reqrespMessagesSent;
  std::shared_ptr<metrics::Counter> reqrespMessagesReceived;
  std::shared_ptr<metrics::Counter> reqrespMessagesFailed;
  std::shared_ptr<metrics::Counter> reqrespMessagesThrottled;
};
const NetworkingMetrics& networkingMetrics();

// The cost of one incoming request to the peer's quota.
inline constexpr intptr_t requestQuotaCost = 25000;
// Charges one incoming request to the peer's own quota; a peer whose bucket
// is empty waits (logged, counted as throttled) until it has refilled.
// Raises: CancelledError.
Future<void> chargeRequestQuota(PeerRef peer, std::string protocolId);

// ---- seen table ----

struct SeenItem {
  PeerId peerId;
  orvane::Moment stamp;  // seen until this instant
};

// ---- the node ----

// What a node is assembled from. Node construction builds each part from
// the settings; a node assembled by hand (a test's, a benchmark's) may
// leave any of them unset and then calls nothing that needs it. The pool's
// admission and deletion hooks and the switch's connection hooks are the
// assembler's to install (peer_events.hpp).
struct Eth2NodeParts {
  std::shared_ptr<zeze2r::Switch> sw{};
  std::shared_ptr<eth::discv5::Protocol> discovery{};
  RuntimeConfig cfg{};
  std::shared_ptr<const ForkDigests> forkDigests{};
  GetBeaconTimeFn getBeaconTime{};
  orvane::Ref<PeerPool<Peer, PeerId>> peerPool{};
};

// The parts of the consensus node that the peers, the tables and the wire
// operations use. The switch, discovery and the loops join them with the
// node's construction.
class Eth2Node {
 public:
  // Out of line: the gossip router's type is complete there. The first
  // has every part unset.
  Eth2Node();
  explicit Eth2Node(Eth2NodeParts parts);
  ~Eth2Node();
  Eth2Node(const Eth2Node&) = delete;
  Eth2Node& operator=(const Eth2Node&) = delete;

  // The metadata the node answers with; loadCgcnetMetadataAndEnr raises
  // its sequence number. A node built by hand sets its own.
  const MetaData& ownMetadata() const noexcept { return metadata; }
  void setMetadata(const MetaData& md) { metadata = md; }
  // The gossip router whose topics the subnet needs and the trimming
  // read; none: no gossip topics are examined.
  const zeze2r::pubsub::GossipSub* gossipRouter() const noexcept { return pubsub.get(); }
  // The peer records by id (getPeer makes them).
  const std::unordered_map<PeerId, PeerRef>& peerRecords() const noexcept { return peers; }
  // The peer table's bound (see peerTableLimit below).
  size_t maxPeerRecords() const noexcept { return peerTableLimit; }
  void setMaxPeerRecords(size_t limit) noexcept { peerTableLimit = limit; }
  // The instant the peer is seen until, none without an entry (an expired
  // entry still counts until addSeen or isSeen sweeps it).
  std::optional<orvane::Moment> seenUntil(const PeerId& peerId) const;
  size_t seenCount() const noexcept { return seenTable.size(); }
  // Drops the peer's entry, or every entry: its dials and reconnections
  // are no longer held back.
  void forgetSeen(const PeerId& peerId) { seenTable.erase(peerId); }
  void clearSeen() noexcept { seenTable.clear(); }

  // Whether a dial of the peer is queued or under way, and how many are.
  bool dialPending(const PeerId& peerId) const { return connTable.contains(peerId); }
  size_t pendingDialCount() const noexcept { return connTable.size(); }
  // The tasks start launched: the connect workers and the metadata and
  // trimming loops (none before the start).
  const std::vector<Future<void>>& connectWorkers() const noexcept { return connWorkers; }
  const Future<void>& pingerRun() const noexcept { return peerPingerHeartbeatFut; }
  const Future<void>& trimmerRun() const noexcept { return peerTrimmerHeartbeatFut; }

  // The peers the node keeps (trimming down to it, discovery up to it) and
  // the pool's hard maximum (no dials at it). Node construction sets both.
  int64_t peerTarget() const noexcept { return wantedPeers; }
  int64_t peerLimit() const noexcept { return hardMaxPeers; }
  void setPeerLimits(int64_t wanted, int64_t hardMax) noexcept {
    wantedPeers = wanted;
    hardMaxPeers = hardMax;
  }
  bool discoveryIsEnabled() const noexcept { return discoveryEnabled; }
  // The fork id of the node's record, and the one discovery looks for.
  const ENRForkID& recordForkId() const noexcept { return forkId; }
  const ENRForkID& lookupForkId() const noexcept { return discoveryForkId; }
  // The custody columns in force, and whether a custody waits for Fulu.
  const ColumnMap& custody() const noexcept { return custodyMap; }
  bool custodyAwaitsFulu() const noexcept { return custodyAtFulu.has_value(); }
  // Direct peers are never trimmed. Node construction fills them from the
  // settings; one added later is only kept from trimming.
  bool isDirectPeer(const PeerId& peerId) const { return directPeers.contains(peerId); }
  size_t directPeerCount() const noexcept { return directPeers.size(); }
  void addDirectPeer(const PeerId& peerId, std::vector<zeze2r::MultiAddress> addrs) {
    directPeers[peerId] = std::move(addrs);
  }

  // The registered protocols in their order, and their states by index.
  const std::vector<ProtocolInfo>& registeredProtocols() const noexcept { return protocols; }
  const ProtocolStates& networkStates() const noexcept { return protocolStates; }
  // Adds the protocol and its state without mounting its messages
  // (registerProtocol does both); a node built by hand installs them so.
  void installProtocol(ProtocolInfo proto, ProtocolState state);

  // The parts the node was assembled from (none for one left unset). The
  // switch, discovery and the pool are shared objects with operations of
  // their own; the settings, the digests and the clock stay as assembled.
  const std::shared_ptr<zeze2r::Switch>& switchRef() const noexcept { return sw; }
  const std::shared_ptr<eth::discv5::Protocol>& discoveryRef() const noexcept { return discovery; }
  const RuntimeConfig& runtimeConfig() const noexcept { return cfg; }
  const std::shared_ptr<const ForkDigests>& forkDigestTable() const noexcept { return forkDigests; }
  const GetBeaconTimeFn& beaconClock() const noexcept { return getBeaconTime; }
  const orvane::Ref<PeerPool<Peer, PeerId>>& poolRef() const noexcept { return peerPool; }
  // The node-wide quota the light-client server's handlers charge besides
  // the peer's own.
  const orvane::Ref<orvane::TokenBucket>& requestQuota() const noexcept { return quota; }

 private:
  friend void addSeen(Eth2Node& node, const PeerId& peerId, orvane::Duration period);
  friend bool isSeen(Eth2Node& node, const PeerId& peerId);
  friend PeerRef getPeer(Eth2Node& node, const PeerId& peerId);
  friend results::Result<std::unique_ptr<Eth2Node>, NodeBuildError> createEth2Node(
      const orvane::HmacDrbgContext& rng, const LightClientConf& config, const zeze2r::KeyPair& netKeys,
      const RuntimeConfig& cfg, std::shared_ptr<const ForkDigests> forkDigests, GetBeaconTimeFn getBeaconTime,
      const Eth2Digest& genesisValidatorsRoot);
  friend void loadCgcnetMetadataAndEnr(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map);
  friend void loadCustodyAtFulu(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map);
  friend void applyCustodyAtFulu(Eth2Node& node);
  friend Future<void> startListening(Eth2Node* node);
  friend Future<void> dialPeer(Eth2Node* node, PeerAddr peerAddr, int index);
  friend Future<void> queueDial(Eth2Node* node, PeerAddr peerAddr);
  friend Future<void> connectWorker(Eth2Node* node, int index);
  friend Future<void> start(Eth2Node* node);
  friend Future<void> stop(Eth2Node* node);

  // The fields keep the order of their construction and destruction.
  std::shared_ptr<zeze2r::Switch> sw;
  std::shared_ptr<eth::discv5::Protocol> discovery;
  orvane::Ref<zeze2r::pubsub::GossipSub> pubsub;  // none: no gossip topics are examined
  bool discoveryEnabled = false;
  int64_t wantedPeers = 0;
  int64_t hardMaxPeers = 0;
  orvane::Duration connectTimeout = orvane::seconds(60);
  orvane::Ref<orvane::AsyncQueue<PeerAddr>> connQueue = orvane::makeRef<orvane::AsyncQueue<PeerAddr>>(20);
  std::vector<Future<void>> connWorkers;
  Future<void> discoveryLoopFut;  // none while discovery is off or the node not started
  // The peers of the queued and running dials.
  std::unordered_set<PeerId> connTable;
  ENRForkID forkId;
  ENRForkID discoveryForkId;
  std::unordered_map<PeerId, std::vector<zeze2r::MultiAddress>> directPeers;
  std::unordered_set<std::string> validTopics;
  Future<void> peerPingerHeartbeatFut;
  Future<void> peerTrimmerHeartbeatFut;
  ColumnMap custodyMap;
  // The custody the node takes on once Fulu is in force (its "cgc" record
  // field and metadata count), held until then: before Fulu no peer
  // writes or reads custody, and a record with it would be another fork's.
  std::optional<std::pair<uint8_t, ColumnMap>> custodyAtFulu;
  orvane::Ref<orvane::TokenBucket> quota = orvane::newTokenBucket(2'000'000, orvane::seconds(5));
  RuntimeConfig cfg;
  std::shared_ptr<const ForkDigests> forkDigests;
  GetBeaconTimeFn getBeaconTime;
  MetaData metadata;
  std::unordered_map<PeerId, PeerRef> peers;
  // Past this many records, idle ones (not connected, not pooled) are
  // dropped: first those that hold nothing, oldest disconnection first,
  // then those of refused peers (a negative score while the seen entry
  // runs), the refusal that ends soonest first. Node construction sets it
  // to twice the hard maximum of peers.
  size_t peerTableLimit = 320;
  // At most seenTableLimit(*this) entries.
  std::unordered_map<PeerId, SeenItem> seenTable;
  // The seen table's size at which addSeen next sweeps expired entries:
  // twice what the last sweep left, so the sweeps cost O(1) per addition.
  size_t seenSweepAt = 64;
  std::vector<ProtocolInfo> protocols;
  ProtocolStates protocolStates;
  orvane::Ref<PeerPool<Peer, PeerId>> peerPool;
};

// The record of `peerId`, made on first sight; a full table first drops
// idle records (see peerTableLimit).
PeerRef getPeer(Eth2Node& node, const PeerId& peerId);
PeerRef peerFromStream(Eth2Node& node, const ConnectionRef& conn);

// The seen table has room for the refusal of every record the peer table
// can keep, and for three times as many dial and reconnection pauses of
// peers that have no record left.
inline constexpr size_t seenEntriesPerRecord = 4;
inline size_t seenTableLimit(const Eth2Node& node) {
  return std::max<size_t>(seenEntriesPerRecord * node.maxPeerRecords(), 8);
}

// Marks the peer seen until now + period; a stamp only ever moves later.
// Entries of peers never looked up again are swept once the table has
// doubled since the last sweep. A new entry that finds the table at its
// limit first makes an eighth of it leave, the entries that end soonest
// (expired ones first); the refusals that kept records of low-score peers
// rely on go last of all.
void addSeen(Eth2Node& node, const PeerId& peerId, orvane::Duration period);
// True while the stamp lies ahead; an expired entry is removed.
bool isSeen(Eth2Node& node, const PeerId& peerId);

// The fork in force at the wall clock's epoch (phase0 before genesis or
// without a clock).
ConsensusFork forkInForce(const Eth2Node& node);
inline bool fuluInForce(const Eth2Node& node) { return forkInForce(node) >= ConsensusFork::fulu; }

// The fork digest in force at the epoch (spec/forks.hpp).
inline ForkDigest forkDigestAtEpoch(const Eth2Node& node, Epoch epoch) {
  return forkDigestAtEpoch(node.runtimeConfig(), *node.forkDigestTable(), epoch);
}

// ---- chunks over a stream ----

// Payload bytes, moved and never copied between the reader's stages (an
// awaited future's value is copied unless it cannot be).
struct ChunkBytes {
  std::vector<uint8_t> data;
  ChunkBytes() = default;
  explicit ChunkBytes(std::vector<uint8_t> d) noexcept : data(std::move(d)) {}
  ChunkBytes(ChunkBytes&&) noexcept = default;
  ChunkBytes& operator=(ChunkBytes&&) noexcept = default;
};

// The log topic of the protocol module that reads a payload.
enum class ProtoTopic : uint8_t { PeerProto, LcProto };

// One size prefix. Errors: UnexpectedEOF, InvalidSizePrefix, UnknownError.
Future<NetRes<uint64_t>> readVarint2(ConnectionRef conn);
// Exactly `expectedSize` (>= 1) payload bytes of snappy framing, or the text
// of what went wrong. Raises: CancelledError.
Future<results::Result<ChunkBytes, FramedReadError>> uncompressFramedStream(ConnectionRef conn, uint64_t expectedSize);
// A size prefix checked against `maxSize`, then its framed payload; adds a
// throughput sample to the peer. Errors: readVarint2's, SizePrefixOverflow,
// ZeroSizePrefix, InvalidSnappyBytes.
Future<NetRes<ChunkBytes>> readChunkBytes(ConnectionRef conn, PeerRef peer, uint64_t maxSize, ProtoTopic topic);

// The payload as one T, the whole buffer, into `out`: InvalidSszBytes when
// it is not (`out` then holds what was read).
template <class T>
NetRes<void> decodeSszInto(std::span<const uint8_t> bytes, T& out) {
  try {
    ssz_serialization::readSszValue(bytes, out);
  } catch (const ssz_serialization::SszError&) {
    return netErr(Eth2NetworkingErrorKind::InvalidSszBytes);
  }
  return results::ok();
}

// The same as a value.
template <class T>
NetRes<T> decodeChunkPayload(std::span<const uint8_t> bytes) {
  NetRes<T> res = results::ok(T{});
  if (NetRes<void> d = decodeSszInto(bytes, res.value()); !d) res = results::err(std::move(d).error());
  return res;
}

template <class T>
concept SszByteList = requires(T t) {
  { T::limit } -> std::convertible_to<size_t>;
  requires std::is_same_v<decltype(t.data), std::vector<uint8_t>>;
};

// How a payload of type T is read: its bytes off the stream first (a
// coroutine: `read`), then decoded into the caller's object (a plain
// function: `decode`), so a list decodes each chunk straight into its slot
// and a large object is never moved between the stages. This one reads a
// size prefix within T's bound, the framed payload and T's SSZ; the
// light-client objects, whose context bytes precede their payload, have
// their own (sync/light_client_protocol.hpp).
template <class T>
struct PayloadCodec {
  using Raw = ChunkBytes;
  static Future<NetRes<ChunkBytes>> read(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
    return readChunkBytes(std::move(conn), std::move(peer), chunkMaxSize<T>(), topic);
  }
  // InvalidSszBytes when the bytes are not one T; a byte list takes the
  // buffer itself.
  static NetRes<void> decode(ChunkBytes&& bytes, const Peer&, T& out) {
    if constexpr (SszByteList<T>) {
      if (bytes.data.size() > T::limit) return netErr(Eth2NetworkingErrorKind::InvalidSszBytes);
      out.data = std::move(bytes.data);
      return results::ok();
    } else {
      return decodeSszInto(std::span<const uint8_t>(bytes.data), out);
    }
  }
};

// The payload decoded into a NetRes that is returned as it stands (one
// move into the caller's future).
template <class T>
NetRes<T> decodePayload(typename PayloadCodec<T>::Raw&& raw, const Peer& peer) {
  NetRes<T> res = results::ok(T{});
  if (NetRes<void> d = PayloadCodec<T>::decode(std::move(raw), peer, res.value()); !d)
    res = results::err(std::move(d).error());
  return res;
}

// One payload of type T: PayloadCodec<T>'s read, then its decoding.
template <class T>
Future<NetRes<T>> readChunkPayload(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
  NetRes<typename PayloadCodec<T>::Raw> raw = co_await PayloadCodec<T>::read(conn, peer, topic);
  SVP_CO_TRY(raw);
  co_return decodePayload<T>(std::move(raw.value()), *peer);
}

// One request payload followed by the end of the stream. Errors: those of
// readChunkPayload, ExtraBytes, BrokenConnection.
Future<NetRes<void>> expectRequestEnd(ConnectionRef conn, ProtoTopic topic);
template <class T>
Future<NetRes<T>> readRequest(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
  NetRes<T> msg = co_await readChunkPayload<T>(conn, peer, topic);
  if (!msg) co_return msg;
  NetRes<void> end = co_await expectRequestEnd(conn, topic);
  SVP_CO_TRY(end);
  co_return msg;
}

// One chunk in one write: a request without `code`. Raises: the stream's
// write errors.
Future<void> writeChunk(const ConnectionRef& conn, std::optional<ResponseCode> code, std::span<const uint8_t> payload,
                        std::span<const uint8_t> contextBytes = {});
// Logs and writes one error chunk. Raises: the stream's write errors.
Future<void> sendErrorResponse(const PeerRef& peer, const ConnectionRef& conn, ResponseCode code,
                               const ErrorMsg& errMsg);

// ---- responses ----

// The result byte of a chunk, and the error chunk behind a failure code:
// ok when a success payload follows. Errors: PotentiallyExpectedEOF,
// UnexpectedEOF, UnknownError, InvalidResponseCode, ReceivedErrorResponse
// and the error-text reader's.
Future<NetRes<void>> readResultByte(ConnectionRef conn, PeerRef peer, ProtoTopic topic);

// The result byte, then a success chunk's payload bytes, not yet decoded.
template <class T>
Future<NetRes<typename PayloadCodec<T>::Raw>> readResponseChunkBytes(ConnectionRef conn, PeerRef peer,
                                                                     ProtoTopic topic) {
  NetRes<void> code = co_await readResultByte(conn, peer, topic);
  SVP_CO_TRY(code);
  co_return co_await PayloadCodec<T>::read(conn, peer, topic);
}

template <class T>
Future<NetRes<T>> readResponseChunk(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
  NetRes<typename PayloadCodec<T>::Raw> raw = co_await readResponseChunkBytes<T>(conn, peer, topic);
  SVP_CO_TRY(raw);
  co_return decodePayload<T>(std::move(raw.value()), *peer);
}

// One chunk within `timeout`; what follows it is not read.
template <class T>
Future<NetRes<T>> readResponse(ConnectionRef conn, PeerRef peer, orvane::Duration timeout, ProtoTopic topic) {
  Future<NetRes<T>> chunk = readResponseChunk<T>(conn, peer, topic);
  const bool inTime = co_await orvane::withTimeout(chunk, timeout);
  if (!inTime) co_return netErr(Eth2NetworkingErrorKind::ReadResponseTimeout);
  // Nothing else reads the chunk's future: its value is moved, not copied.
  co_return std::move(chunk.read());
}

void logListChunk(const ConnectionRef& conn, ProtoTopic topic, std::string_view what,
                  const Eth2NetworkingError* err = nullptr);

// Chunks until the end of the stream, each within `timeout`, at most
// min(maxResponseItems, N) of them. Each payload is decoded straight into
// its place in the result (a light-client update is some 25 KB held
// inline); one past the limit is still read and decoded, so a bad chunk
// there gives its own error, then the response is ResponseChunkOverflow.
// `expected`, the count asked for, is the room made at the first chunk
// (within the limit); more chunks than that are still taken.
template <class T, size_t N>
Future<NetRes<std::vector<T>>> readResponseList(ConnectionRef conn, PeerRef peer, int64_t maxResponseItems,
                                                orvane::Duration timeout, ProtoTopic topic, uint64_t expected = N) {
  using Raw = typename PayloadCodec<T>::Raw;
  const size_t limit = std::min<size_t>(N, static_cast<size_t>(std::max<int64_t>(maxResponseItems, 0)));
  const size_t room = static_cast<size_t>(std::min<uint64_t>(limit, expected));
  std::vector<T> results;
  std::unique_ptr<T> pastLimit;
  while (true) {
    logListChunk(conn, topic, "reading chunk");
    Future<NetRes<Raw>> chunk = readResponseChunkBytes<T>(conn, peer, topic);
    const bool inTime = co_await orvane::withTimeout(chunk, timeout);
    if (!inTime) co_return netErr(Eth2NetworkingErrorKind::ReadResponseTimeout);
    NetRes<Raw>& raw = chunk.read();
    NetRes<void> res = results::ok();
    if (raw) {
      const bool full = results.size() >= limit;
      // Room for the whole response once it has a chunk: growing would move
      // every object again.
      if (!full && results.empty()) results.reserve(room);
      if (full && !pastLimit) pastLimit = std::make_unique<T>();
      T& slot = full ? *pastLimit : results.emplace_back();
      res = PayloadCodec<T>::decode(std::move(raw.value()), *peer, slot);
      if (!res && !full) results.pop_back();
    } else {
      res = results::err(raw.error());
    }
    if (!res) {
      if (res.error().kind == Eth2NetworkingErrorKind::PotentiallyExpectedEOF) {
        logListChunk(conn, topic, "EOF chunk", &res.error());
        co_return results::ok(std::move(results));
      }
      logListChunk(conn, topic, "Error chunk", &res.error());
      co_return results::err(res.error());
    }
    logListChunk(conn, topic, "Got chunk");
    if (pastLimit) co_return netErr(Eth2NetworkingErrorKind::ResponseChunkOverflow);
  }
}

// ---- response writers ----

struct UntypedResponse : orvane::RcObject {
  PeerRef peer;
  ConnectionRef stream;
  int64_t writtenChunks = 0;
};

template <class T>
struct SingleChunkResponse {
  orvane::Ref<UntypedResponse> r;
};
template <class T, size_t N>
struct MultipleChunksResponse {
  orvane::Ref<UntypedResponse> r;
};

template <class R>
R initResponse(PeerRef peer, ConnectionRef conn) {
  auto u = orvane::makeRef<UntypedResponse>();
  u->peer = std::move(peer);
  u->stream = std::move(conn);
  return R{std::move(u)};
}

// Encodes one value, counts it (even when the write then fails) and writes
// it as one success chunk. Raises: the stream's write errors.
template <class T>
Future<void> sendResponseChunk(UntypedResponse& response, const T& val, std::span<const uint8_t> contextBytes) {
  const std::vector<uint8_t> payload = ssz_serialization::encode(val);
  response.writtenChunks += 1;
  return writeChunk(response.stream, ResponseCode::Success, payload, contextBytes);
}

template <class T>
Future<void> sendSingleChunk(const SingleChunkResponse<T>& response, const T& val,
                             std::span<const uint8_t> contextBytes = {}) {
  SVP_ASSERT(response.r->writtenChunks == 0, "a single-chunk response is written once");
  return sendResponseChunk(*response.r, val, contextBytes);
}

template <class T, size_t N>
Future<void> sendNextChunk(const MultipleChunksResponse<T, N>& response, const T& val,
                           std::span<const uint8_t> contextBytes = {}) {
  return sendResponseChunk(*response.r, val, contextBytes);
}

}  // namespace beacon_chain
