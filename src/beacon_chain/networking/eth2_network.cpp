/*
 * Keeps one record per peer, remembers which peers to hold back for a while, and reads and writes
 * the chunks of request/response exchanges. getPeer gives a new record a token bucket and a state
 * slot per protocol index, so protocols are registered before peers are made. A response passes
 * from readResultByte to readChunkBytes, which takes the size with readVarint2 and the payload
 * with uncompressFramedStream. Failures come back as error values, which failureScoreChange turns
 * into score changes. trimPeerTable and evictSeen each consult both tables, so that a refused peer
 * is forgotten last. No locks are taken: the state belongs to the event-loop thread.
 */
#include "beacon_chain/networking/eth2_network.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <typeinfo>

#include "beacon_chain/networking/peer_protocol.hpp"
#include "beacon_chain/spec/beacon_time.hpp"
#include "results/errors.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace beacon_chain {

Eth2Node::Eth2Node() = default;
Eth2Node::Eth2Node(Eth2NodeParts parts)
    : sw(std::move(parts.sw)),
      discovery(std::move(parts.discovery)),
      cfg(std::move(parts.cfg)),
      forkDigests(std::move(parts.forkDigests)),
      getBeaconTime(std::move(parts.getBeaconTime)),
      peerPool(std::move(parts.peerPool)) {}
Eth2Node::~Eth2Node() = default;

using Kind = Eth2NetworkingErrorKind;

// The comparison relies on the declaration order of the enum, so the place where a new kind is
// inserted decides its cost. A peer at 300 falls to 250 after a poor request, but to -200 after an
// invalid one, which scoreCheck rejects.
int64_t failureScoreChange(Eth2NetworkingErrorKind k) {
  return k >= Kind::InvalidResponseCode ? PeerScoreInvalidRequest : PeerScorePoorRequest;
}

bool resourceUnavailable(const Eth2NetworkingError& e) {
  return e.kind == Kind::ReceivedErrorResponse && e.responseCode == ResponseCode::ResourceUnavailable;
}

// Normalises the text first, then looks for one fixed phrase. "REQUEST_ERROR_RATE_LIMITED" becomes
// "request error rate limited" and matches at index 14, after a space.
bool namesRateLimit(std::string_view text) {
  // "REQUEST_ERROR_RATE_LIMITED", "rate limited", "Rate limit exceeded":
  // the words in any case, a space, an underscore or a hyphen between
  // them, "rate" a word of its own.
  std::string t;
  t.reserve(text.size());
  // The cast to unsigned char matters because the text comes from the peer: std::tolower is
  // undefined for a negative char, which a byte above 127 can be.
  for (char c : text)
    t.push_back(c == '_' || c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // A match inside a longer word does not end the search. In "corporate limit" the phrase is found
  // at index 5 after an "o", so it is passed over and the search resumes one character later.
  for (size_t at = t.find("rate limit"); at != std::string::npos; at = t.find("rate limit", at + 1))
    if (at == 0 || !std::isalnum(static_cast<unsigned char>(t[at - 1]))) return true;
  return false;
}

bool rateLimited(const Eth2NetworkingError& e) {
  if (e.kind != Kind::ReceivedErrorResponse) return false;
  // RateLimited is enough by itself; the other failure codes count only when their text says so,
  // which is why the text has to survive readResultByte in readable form.
  switch (e.responseCode) {
    case ResponseCode::RateLimited: return true;
    case ResponseCode::InvalidRequest:
    case ResponseCode::ServerError:
    case ResponseCode::ResourceUnavailable: return namesRateLimit(e.errorMsg);
    case ResponseCode::Success: break;
  }
  return false;
}

bool refused(const Eth2NetworkingError& e) { return resourceUnavailable(e) || rateLimited(e); }

// The refusal test comes before the kind is looked at: a refusal is also a ReceivedErrorResponse
// and would otherwise be charged like any other failed exchange.
int64_t failureScoreChange(const Eth2NetworkingError& e) { return refused(e) ? 0 : failureScoreChange(e.kind); }

std::string_view toString(ConnectionState s) {
  switch (s) {
    case ConnectionState::None: return "None";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "";
}

// ---- peer record ----

void updateScore(Peer& peer, int64_t delta) {
  int64_t sum = 0;
  // The sum is checked before the cap is applied, since signed overflow is undefined and would
  // make the comparison with the limit meaningless. A score of 900 plus 200 gives 1100 and is
  // stored as 1000.
  if (__builtin_add_overflow(peer.score, delta, &sum)) results::raiseAssertionDefect("peer score overflow");
  peer.score = std::min(sum, PeerScoreHighLimit);
}

// Once made, the same future is handed to every later caller, so all who wait for this peer's
// disconnection wait on one object.
Future<void> getFuture(Peer& peer) {
  if (!peer.disconnectedFut) peer.disconnectedFut = orvane::newFuture<void>();
  return peer.disconnectedFut;
}

// The limit itself passes: a record with the default score of 0 is accepted, one at -1 is not.
bool scoreCheck(const Peer& peer) { return peer.score >= PeerScoreLowLimit; }

void addThroughputSample(Peer& peer, uint64_t size, orvane::Duration elapsed) {
  const int64_t ns = orvane::nanoseconds(elapsed);
  // A clock that shows no elapsed time gives a sample of 0 instead of a division by zero. For 990
  // bytes in 1 ms the sample is 1000 * 1000, or 1,000,000 bytes per second.
  const double sample = ns <= 0 ? 0.0 : static_cast<double>(size + 10) * (1e9 / static_cast<double>(ns));
  auto& t = peer.netThroughput;
  // The count is raised first, so the divisor below is at least 1 and the first sample becomes the
  // average itself.
  t.count += 1;
  // A running mean that keeps no samples: with an average of 100 after one sample, a second of 300
  // adds 200 / 2 and gives 200.
  t.average += (sample - t.average) / static_cast<double>(t.count);
}

namespace {

// A record's turn to leave a full table, none while it is in use
// (connecting, connected, disconnecting or pooled). Records that hold
// nothing go first, oldest disconnection first. A refused peer's record, a
// negative score while its seen entry runs, holds the refusal of the
// peer's reconnection: it goes only after them, the refusal that ends
// soonest first, so that while the table has room no refusal is lost.
std::optional<std::pair<int, orvane::Moment>> dropTurn(const Eth2Node& node, const Peer& p, orvane::Moment now) {
  if (p.connectionState != ConnectionState::None && p.connectionState != ConnectionState::Disconnected)
    return std::nullopt;
  // The pool is asked as well as the connection count, because a pooled record must stay the one
  // that getPeer finds for this id. A node without a pool skips that test.
  if (p.connections > 0 || (node.poolRef() && node.poolRef()->hasPeer(p.peerId))) return std::nullopt;
  if (p.score < 0) {
    // Once the seen entry has run out, a negative score no longer protects the record: it falls
    // through to rank 0 and competes by its disconnection time.
    if (auto seen = node.seenUntil(p.peerId); seen && now < *seen) return std::pair{1, *seen};
  }
  return std::pair{0, p.disconnectedAt};
}

void trimPeerTable(std::unordered_map<PeerId, PeerRef>& peers, const Eth2Node& node, orvane::Moment now) {
  if (peers.size() < node.maxPeerRecords()) return;
  std::vector<std::pair<std::pair<int, orvane::Moment>, const PeerId*>> idle;
  for (const auto& [id, p] : peers)
    if (auto turn = dropTurn(node, *p, now)) idle.emplace_back(*turn, &id);
  // The extra 1 is the record getPeer is about to add: 320 records with a limit of 320 give an
  // excess of 1. The excess is larger after the limit was lowered, for instance 21 at a limit of
  // 300.
  const size_t excess = peers.size() + 1 - node.maxPeerRecords();
  // Fewer records may be idle than are in excess, even none. The table then grows past its limit,
  // since a record in use is not dropped.
  const size_t n = std::min(excess, idle.size());
  // Only the first n places need sorting. Pairs compare by rank first and by instant second, which
  // is the order dropTurn describes.
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  // The ids are copied before anything is erased, because the pointers in the list refer to keys
  // stored inside the map.
  std::vector<PeerId> drop;
  for (size_t i = 0; i < n; ++i) drop.push_back(*idle[i].second);
  for (const PeerId& id : drop) peers.erase(id);
}

// Makes an eighth of the seen table leave, the entries that end soonest;
// those holding the refusal of a kept low-score record go last.
void evictSeen(std::unordered_map<PeerId, SeenItem>& seenTable, const Eth2Node& node, orvane::Moment now) {
  const size_t limit = seenTableLimit(node);
  // At least one entry leaves even for a small limit. A limit of 1280 keeps 1120, and the smallest
  // limit, 8, keeps 7, so the caller has room for its new entry.
  const size_t keep = limit - std::max<size_t>(limit / 8, 1);
  if (seenTable.size() <= keep) return;
  std::vector<std::pair<std::pair<bool, orvane::Moment>, const PeerId*>> order;
  order.reserve(seenTable.size());
  for (const auto& [id, e] : seenTable) {
    auto rec = node.peerRecords().find(id);
    // False sorts before true, so entries marked as refusals come last whatever their stamp. An
    // expired entry is not marked and, having an early stamp, is among the first to go.
    const bool refusal = now < e.stamp && rec != node.peerRecords().end() && rec->second->score < 0;
    order.push_back({{refusal, e.stamp}, &id});
  }
  const auto n = static_cast<std::ptrdiff_t>(seenTable.size() - keep);
  // The early return above guarantees n >= 1, so the position is valid. The call moves the n
  // smallest entries to the front without ordering them, which is enough because all n are erased.
  std::nth_element(order.begin(), order.begin() + n - 1, order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> drop;
  for (auto it = order.begin(); it != order.begin() + n; ++it) drop.push_back(*it->second);
  for (const PeerId& id : drop) seenTable.erase(id);
}

}  // namespace

// Callers share one record per id through a counted reference, so a record trimmed from the table
// lives on for those who still hold it.
PeerRef getPeer(Eth2Node& node, const PeerId& peerId) {
  if (auto it = node.peers.find(peerId); it != node.peers.end()) return it->second;
  const orvane::Moment now = orvane::Moment::now();
  // Trimming comes before the new record is made and inserted; a fresh, unconnected record would
  // itself count as idle.
  trimPeerTable(node.peers, node, now);
  auto peer = orvane::makeRef<Peer>();
  peer->network = &node;
  peer->peerId = peerId;
  peer->lastReqTime = now;
  peer->lastMetadataTime = now;
  peer->disconnectedAt = now;
  // At requestQuotaCost, 25,000 a request, these 1,000,000 tokens cover 40 incoming requests.
  peer->quota = orvane::newTokenBucket(1'000'000, orvane::seconds(5), now);
  // Sized by the node's own slots, which installProtocol keeps large enough for each index it has
  // seen. A protocol installed later gets no slot in this record, and getState then raises for it.
  peer->protocolStates.resize(node.networkStates().size());
  const std::vector<ProtocolInfo>& protocols = node.registeredProtocols();
  const size_t protocolCount = protocols.size();
  // The loop walks the node's own vector, so an initializer must not install a protocol: the
  // push_back could invalidate the iteration. The count compared afterwards states that rule.
  for (ProtocolInfo p : protocols) {
    // The initializer sees a peer whose id, network and quota are set but which is not in the
    // table yet, so a lookup of the same id from inside it would not find this record.
    if (p->peerStateInitializer) peer->protocolStates[static_cast<size_t>(p->index)] = p->peerStateInitializer(*peer);
  }
  SVP_ASSERT(protocols.size() == protocolCount, "protocols changed while a peer was made");
  node.peers.emplace(peerId, peer);
  return peer;
}

PeerRef peerFromStream(Eth2Node& node, const ConnectionRef& conn) { return getPeer(node, conn->peerId); }

// The arguments are taken by value because the coroutine may suspend for a long time, and the
// caller's objects need not outlive the wait.
Future<void> chargeRequestQuota(PeerRef peer, std::string protocolId) {
  const orvane::Moment now = orvane::Moment::now();
  // The usual case ends here without a wait, a log line or the work of shortening the id. The same
  // instant is passed on to the waiting call below.
  if (orvane::tryConsume(*peer->quota, requestQuotaCost, now)) co_return;
  const std::string shortId = shortProtocolId(protocolId);
  SVP_DEBUG("Awaiting peer quota", topics = "networking", ("peer", zeze2r::shortLog(peer->peerId)),
            ("cost", requestQuotaCost), ("protocolId", shortId));
  networkingMetrics().reqrespMessagesThrottled->inc(1, {shortId});
  co_await orvane::consume(peer->quota, requestQuotaCost, now);
}

ConsensusFork forkInForce(const Eth2Node& node) {
  const GetBeaconTimeFn& clock = node.beaconClock();
  // An unset std::function throws when called, so a node assembled without a clock is answered
  // before the call.
  if (!clock) return ConsensusFork::phase0;
  const RuntimeConfig& cfg = node.runtimeConfig();
  return consensusForkAtEpoch(cfg, epochOf(slotOrZero(clock(), cfg.timeParams)));
}

// ---- seen table ----

void addSeen(Eth2Node& node, const PeerId& peerId, orvane::Duration period) {
  const orvane::Moment now = orvane::Moment::now();
  const orvane::Moment stamp = now + period;
  if (auto it = node.seenTable.find(peerId); it != node.seenTable.end()) {
    // A shorter pause does not cut a longer one: with ten minutes left, a call for one minute
    // changes nothing. Returning here also means that renewing an entry neither sweeps nor evicts.
    if (it->second.stamp < stamp) it->second.stamp = stamp;
    return;
  }
  if (node.seenTable.size() >= node.seenSweepAt) {
    std::erase_if(node.seenTable, [&](const auto& e) { return !(now < e.second.stamp); });
    // If a sweep at 64 leaves 50 entries, the next one waits for 100; if it leaves 20, the floor
    // of 64 applies.
    node.seenSweepAt = std::max<size_t>(64, 2 * node.seenTable.size());
  }
  // The sweep runs first, so live entries are given up only when removing expired ones did not
  // make enough room. When no sweep was due, evictSeen's order still favours expired entries for
  // removal.
  if (node.seenTable.size() >= seenTableLimit(node)) evictSeen(node.seenTable, node, now);
  node.seenTable.emplace(peerId, SeenItem{peerId, stamp});
}

std::optional<orvane::Moment> Eth2Node::seenUntil(const PeerId& peerId) const {
  auto it = seenTable.find(peerId);
  if (it == seenTable.end()) return std::nullopt;
  return it->second.stamp;
}

bool isSeen(Eth2Node& node, const PeerId& peerId) {
  auto it = node.seenTable.find(peerId);
  if (it == node.seenTable.end()) return false;
  // An entry ends exactly at its stamp: at that instant the peer no longer counts as seen, the
  // same boundary the sweep in addSeen uses.
  if (orvane::Moment::now() < it->second.stamp) return true;
  node.seenTable.erase(it);
  return false;
}

// ---- protocol registry ----

ProtocolInfoObj initProtocol(std::string name, std::function<ProtocolState(Peer&)> peerInit,
                             std::function<ProtocolState(Eth2Node&)> networkInit, int index) {
  ProtocolInfoObj p;
  p.name = std::move(name);
  p.index = index;
  p.peerStateInitializer = std::move(peerInit);
  p.networkStateInitializer = std::move(networkInit);
  return p;
}

void registerMsg(ProtocolInfo protocol, std::string name, std::function<void(Eth2Node&)> mounter,
                 std::string zeze2rCodecName) {
  protocol->messages.push_back(MessageInfo{std::move(name), std::move(zeze2rCodecName), std::move(mounter)});
}

void setEventHandlers(ProtocolInfo protocol, std::function<Future<void>(PeerRef, bool)> onPeerConnected,
                      std::function<Future<void>(PeerRef)> onPeerDisconnected) {
  protocol->onPeerConnected = std::move(onPeerConnected);
  protocol->onPeerDisconnected = std::move(onPeerDisconnected);
}

void Eth2Node::installProtocol(ProtocolInfo proto, ProtocolState state) {
  protocols.push_back(proto);
  // The protocol list follows the order of installation while the states are placed by index.
  // Installing index 1 alone makes two slots and leaves slot 0 empty.
  const size_t need = static_cast<size_t>(proto->index) + 1;
  if (protocolStates.size() < need) protocolStates.resize(need);
  protocolStates[static_cast<size_t>(proto->index)] = std::move(state);
}

void registerProtocol(Eth2Node& node, ProtocolInfo proto, ProtocolState state) {
  // The state goes in before the mounters run, so a mounter may already read it through
  // getNetworkState.
  node.installProtocol(proto, std::move(state));
  for (const MessageInfo& m : proto->messages)
    if (m.protocolMounter) m.protocolMounter(node);
}

namespace {
const ProtocolState& stateSlot(const ProtocolStates& states, ProtocolInfo proto, std::string_view condition) {
  const auto i = static_cast<size_t>(proto->index);
  // An empty slot counts as unregistered, so a protocol installed with a null state raises here as
  // well. The sign is tested on the original index because a negative one turns into a huge value
  // in the cast.
  if (proto->index < 0 || i >= states.size() || !states[i])
    results::raiseAssertionDefect(std::string(condition) + " " + std::to_string(proto->index));
  return states[i];
}
}  // namespace

const ProtocolState& getNetworkState(const Eth2Node& node, ProtocolInfo proto) {
  return stateSlot(node.networkStates(), proto, "node.protocolStates[proto.index] != nil");
}

const ProtocolState& getState(const Peer& peer, ProtocolInfo proto) {
  return stateSlot(peer.protocolStates, proto, "peer.protocolStates[proto.index] != nil");
}

// "/eth2/beacon_chain/req/status/2/ssz_snappy" gives "status/2". An id lacking the prefix or the
// suffix keeps that end as it is.
std::string shortProtocolId(std::string_view id) {
  constexpr std::string_view prefix = "/eth2/beacon_chain/req/";
  constexpr std::string_view suffix = "/ssz_snappy";
  const size_t start = id.starts_with(prefix) ? prefix.size() : 0;
  const size_t end = id.ends_with(suffix) ? id.size() - suffix.size() : id.size();
  // The prefix ends and the suffix begins with a slash, and a short id can share it:
  // "/eth2/beacon_chain/req/ssz_snappy" gives start 23 and end 22. Without this test the unsigned
  // length would wrap around.
  return end <= start ? std::string() : std::string(id.substr(start, end - start));
}

namespace {
// The order of registration is the order in which registerProtocol runs the mounters. Index 0 is
// the slot of this protocol's state in the node and in each peer.
ProtocolInfoObj makePeerSync() {
  ProtocolInfoObj p = initProtocol("PeerSync", &createPeerState, nullptr, 0);
  registerMsg(&p, "statusV2", &statusV2Mounter, std::string(statusV2ProtocolId));
  registerMsg(&p, "ping", &pingMounter, std::string(pingProtocolId));
  registerMsg(&p, "getMetadata_v3", &getMetadata_v3Mounter, std::string(metadataV3ProtocolId));
  registerMsg(&p, "goodbye", &goodbyeMounter, std::string(goodbyeProtocolId));
  // The versions of the forks before Fulu, which peers of those forks ask.
  registerMsg(&p, "status", &statusV1Mounter, std::string(statusV1ProtocolId));
  registerMsg(&p, "getMetadata", &getMetadataMounter, std::string(metadataV1ProtocolId));
  registerMsg(&p, "getMetadata_v2", &getMetadata_v2Mounter, std::string(metadataV2ProtocolId));
  setEventHandlers(&p, &PeerSyncPeerConnected, nullptr);
  return p;
}
// The messages carry names and codec ids but no mounter, and registerProtocol skips a message for
// as long as its mounter is unset.
ProtocolInfoObj makeLightClientSync() {
  ProtocolInfoObj p = initProtocol("LightClientSync", nullptr, nullptr, 1);
  registerMsg(&p, "lightClientBootstrap", nullptr, "/eth2/beacon_chain/req/light_client_bootstrap/1/ssz_snappy");
  registerMsg(&p, "lightClientUpdatesByRange", nullptr,
              "/eth2/beacon_chain/req/light_client_updates_by_range/1/ssz_snappy");
  registerMsg(&p, "lightClientFinalityUpdate", nullptr,
              "/eth2/beacon_chain/req/light_client_finality_update/1/ssz_snappy");
  registerMsg(&p, "lightClientOptimisticUpdate", nullptr,
              "/eth2/beacon_chain/req/light_client_optimistic_update/1/ssz_snappy");
  return p;
}
}  // namespace

// Built on the first call and kept at one address, so the pointer stays valid and can be compared.
// The object is mutable and shared: a change to its messages or handlers reaches all nodes that
// use it.
ProtocolInfo peerSyncProtocol() {
  static ProtocolInfoObj p = makePeerSync();
  return &p;
}

ProtocolInfo lightClientSyncProtocol() {
  static ProtocolInfoObj p = makeLightClientSync();
  return &p;
}

// The collectors are made once, on the first call. For those declared with labels, the values
// passed to inc must match the label list, as the single short protocol id does in
// chargeRequestQuota.
const NetworkingMetrics& networkingMetrics() {
  static const NetworkingMetrics m = [] {
    using metrics::newCounter;
    using metrics::newGauge;
    NetworkingMetrics r;
    r.disconnectsCount = newCounter("sbc_disconnects_count", "Number disconnected peers", {"agent", "reason"});
    r.gossipMessagesSent = newCounter("sbc_gossip_messages_sent", "Number of gossip messages sent by this peer");
    r.gossipMessagesReceived =
        newCounter("sbc_gossip_messages_received", "Number of gossip messages received by this peer");
    r.gossipFailedSnappy =
        newCounter("sbc_gossip_failed_snappy", "Number of gossip messages that failed snappy decompression");
    r.gossipFailedSsz = newCounter("sbc_gossip_failed_ssz", "Number of gossip messages that failed SSZ parsing");
    r.successfulDials = newCounter("sbc_successful_dials", "Number of successfully dialed peers");
    r.failedDials = newCounter("sbc_failed_dials", "Number of dialing attempts that failed");
    r.timeoutDials = newCounter("sbc_timeout_dials", "Number of dialing attempts that exceeded timeout");
    r.peers = newGauge("sbc_peers", "Number of active zeze2r peers");
    r.successfulDiscoveries = newCounter("sbc_successful_discoveries", "Number of successful discoveries");
    r.cyclingKickedPeers = newCounter("sbc_cycling_kicked_peers", "Number of peers kicked for peer cycling");
    r.gossipsubLowFanout = newGauge("sbc_gossipsub_low_fanout", "numbers of topics with low fanout");
    r.gossipsubGoodFanout = newGauge("sbc_gossipsub_good_fanout", "numbers of topics with good fanout");
    r.gossipsubHealthyFanout = newGauge("sbc_gossipsub_healthy_fanout", "numbers of topics with dHigh fanout");
    r.resolveTime = metrics::newHistogram("sbc_resolve_time", "Time(s) used while resolving peer information", {},
                                          nullptr, {1, 5, 10, 20, 40, 60});
    r.reqrespMessagesSent = newCounter("sbc_reqresp_messages_sent", "Number of Req/Resp messages sent", {"protocol"});
    r.reqrespMessagesReceived =
        newCounter("sbc_reqresp_messages_received", "Number of Req/Resp messages received", {"protocol"});
    r.reqrespMessagesFailed =
        newCounter("sbc_reqresp_messages_failed", "Number of Req/Resp messages that failed decoding", {"protocol"});
    r.reqrespMessagesThrottled =
        newCounter("sbc_reqresp_messages_throttled", "Number of Req/Resp messages that were throttled", {"protocol"});
    return r;
  }();
  return m;
}

// ---- chunks over a stream ----

namespace {

// How a stream read ended.
enum class ReadEnd : uint8_t { Ok, Incomplete, Eof, Failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Ok;
  std::string message;
};

// How an exact read ended, its stream errors as a value; cancellation
// passes.
Future<ReadOutcome> outcomeOf(Future<void> reading) {
  // Starts as Ok with an empty message, and each handler below replaces both together, so a
  // message is present only for a read that failed.
  ReadOutcome out;
  try {
    co_await reading;
  } catch (const orvane::CancelledError&) {
    // Cancellation is not an outcome of the stream; turned into a value, it would let the reader
    // carry on after its caller had given up.
    throw;
  } catch (const zeze2r::LPStreamIncompleteError& e) {
    out = {ReadEnd::Incomplete, e.message()};
  } catch (const zeze2r::LPStreamEOFError& e) {
    out = {ReadEnd::Eof, e.message()};
  } catch (const results::CatchableError& e) {
    out = {ReadEnd::Failed, e.message()};
  }
  co_return out;
}

}  // namespace

Future<NetRes<uint64_t>> readVarint2(ConnectionRef conn) {
  std::optional<Kind> failure;
  std::string message;
  uint64_t value = 0;
  try {
    value = co_await zeze2r::readVarint(conn);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const zeze2r::LPStreamIncompleteError&) {
    failure = Kind::UnexpectedEOF;
  } catch (const zeze2r::LPStreamEOFError&) {
    // Even a clean end of stream is unexpected here, because a size prefix was due. Only
    // readResultByte, which stands between chunks, reports an end that may be the normal one.
    failure = Kind::UnexpectedEOF;
  } catch (const zeze2r::InvalidVarintError&) {
    failure = Kind::InvalidSizePrefix;
  } catch (const results::CatchableError& e) {
    failure = Kind::UnknownError;
    message = e.message();
  }
  if (failure) {
    if (*failure == Kind::UnknownError) SVP_DEBUG("Unexpected error", topics = "networking", ("exc", message));
    co_return netErr(*failure);
  }
  co_return results::ok(value);
}

// The framing reader says how many bytes it needs next and where to put them; this loop fetches
// exactly those and lets the reader step, until the expected size is reached or a step reports an
// error.
Future<results::Result<ChunkBytes, FramedReadError>> uncompressFramedStream(ConnectionRef conn, uint64_t expectedSize) {
  FramedPayloadReader reader(expectedSize);
  while (!reader.done()) {
    // Remembered before the read, so that a failure is reported for the part of the frame that was
    // being fetched.
    const auto stage = reader.stage();
    if (reader.need() > 0) {
      // A read the stream's buffer already held has ended well: learning
      // that costs no coroutine (several reads a chunk).
      Future<void> reading = zeze2r::readExactly(conn, reader.buffer(), static_cast<int64_t>(reader.need()));
      // The default outcome is Ok, which is what stands when the read had already completed and
      // nothing was awaited.
      ReadOutcome r;
      if (!reading.completed()) r = co_await outcomeOf(reading);
      if (r.end == ReadEnd::Incomplete || r.end == ReadEnd::Eof)
        co_return results::err(FramedReadError{FramedPayloadReader::eofError(stage), {}});
      if (r.end == ReadEnd::Failed)
        co_return results::err(FramedReadError{FramedPayloadReader::readFailedError(stage), std::move(r.message)});
    }
    // Also runs when no bytes were needed, so the reader can move on to its next stage without
    // touching the stream.
    if (auto e = reader.step()) co_return results::err(FramedReadError{*e, {}});
  }
  co_return results::ok(ChunkBytes(reader.take()));
}

Future<NetRes<ChunkBytes>> readChunkBytes(ConnectionRef conn, PeerRef peer, uint64_t maxSize, ProtoTopic topic) {
  // The clock starts before the size prefix, so the peer's delay in answering lowers its measured
  // throughput too.
  const orvane::Moment start = orvane::Moment::now();
  NetRes<uint64_t> size = co_await readVarint2(conn);
  SVP_CO_TRY(size);
  // Checked before any payload is read, so the size a peer announces cannot make the reader fetch
  // or hold more than the bound of the type.
  if (size.value() > maxSize) co_return netErr(Kind::SizePrefixOverflow);
  if (size.value() == 0) co_return netErr(Kind::ZeroSizePrefix);
  results::Result<ChunkBytes, FramedReadError> data = co_await uncompressFramedStream(conn, size.value());
  if (!data) {
    const std::string msg = errorText(data.error());
    if (topic == ProtoTopic::PeerProto)
      SVP_DEBUG("Snappy decompression/read failed", topics = "peer_proto", ("msg", msg), ("conn", conn->shortLog()));
    else SVP_DEBUG("Snappy decompression/read failed", topics = "lc_proto", ("msg", msg), ("conn", conn->shortLog()));
    co_return netErr(Kind::InvalidSnappyBytes);
  }
  // Only a complete payload gives a sample, counted by its uncompressed size, because the prefix
  // states the length after decompression.
  addThroughputSample(*peer, size.value(), orvane::Moment::now() - start);
  co_return results::ok(std::move(data.value()));
}

Future<NetRes<void>> expectRequestEnd(ConnectionRef conn, ProtoTopic topic) {
  // The end of the stream is the expected outcome of every request: it is
  // read from the stream's state or a read of nothing, not learnt from an
  // end-of-stream error raised through the exact-read helpers.
  if (conn->atEof()) co_return results::ok();
  uint8_t extra = 0;
  int n = 0;
  std::optional<std::string> failure;
  try {
    // One byte is enough to tell the cases apart: a byte means the peer sent more than its
    // request, while none, or the end-of-stream error, means the request ended where it should.
    n = co_await conn->readOnce(&extra, 1);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const zeze2r::LPStreamEOFError&) {
    n = 0;
  } catch (const results::CatchableError& e) {
    failure = e.message();
  }
  if (n > 0) co_return netErr(Kind::ExtraBytes);
  if (failure) {
    if (topic == ProtoTopic::PeerProto)
      SVP_DEBUG("Unexpected error reading extra bytes after payload", topics = "peer_proto", ("exc", *failure));
    else SVP_DEBUG("Unexpected error reading extra bytes after payload", topics = "lc_proto", ("exc", *failure));
    co_return netErr(Kind::BrokenConnection);
  }
  co_return results::ok();
}

Future<void> writeChunk(const ConnectionRef& conn, std::optional<ResponseCode> code, std::span<const uint8_t> payload,
                        std::span<const uint8_t> contextBytes) {
  // This is a plain function, not a coroutine, so the chunk is encoded during the call.
  // sendResponseChunk relies on that: its payload is a local that is gone once it returns the
  // future.
  return conn->write(encodeChunk(code, payload, contextBytes));
}

Future<void> sendErrorResponse(const PeerRef& peer, const ConnectionRef& conn, ResponseCode code,
                               const ErrorMsg& errMsg) {
  SVP_DEBUG("Error processing request", topics = "networking", ("peer", zeze2r::shortLog(peer->peerId)),
            ("responseCode", toString(code)), ("errMsg", errorMsgLogText(errMsg.bytes)));
  return writeChunk(conn, code, errMsg.bytes);
}

// ---- responses ----

namespace {
// An error text as the peer meant it: trimmed text, or the hex of the bytes.
std::string renderErrorText(const std::vector<uint8_t>& bytes) {
  std::string t = toPrettyString(bytes);
  // Non-text bytes ff 00 come out as "0xff00" and are cut to "ff00". The comparison with the real
  // hex keeps a text that merely starts with "0x": the four characters "0x12" would need a length
  // of 10 to be cut.
  if (t.starts_with("0x") && t.size() == 2 + 2 * bytes.size() && t.substr(2) == utils::toHex(bytes)) t.erase(0, 2);
  return t;
}
}  // namespace

Future<NetRes<void>> readResultByte(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
  uint8_t code = 0;
  Future<void> reading = zeze2r::readExactly(conn, &code, 1);
  ReadOutcome r;
  if (!reading.completed()) r = co_await outcomeOf(reading);
  switch (r.end) {
    case ReadEnd::Incomplete: co_return netErr(Kind::UnexpectedEOF);
    // An end before the result byte falls between chunks, so the caller decides what it means:
    // readResponseList takes it as the end of the list, while readResponse passes it on as an
    // error.
    case ReadEnd::Eof: co_return netErr(Kind::PotentiallyExpectedEOF);
    case ReadEnd::Failed:
      if (topic == ProtoTopic::PeerProto) SVP_WARN("Unexpected error", topics = "peer_proto", ("exc", r.message));
      else SVP_WARN("Unexpected error", topics = "lc_proto", ("exc", r.message));
      co_return netErr(Kind::UnknownError);
    case ReadEnd::Ok: break;
  }
  // Code 4, for example, is rejected without reading any further. The check also ensures that the
  // cast to ResponseCode below yields a code the rest of the program handles.
  if (code > 3 && code != static_cast<uint8_t>(ResponseCode::RateLimited)) co_return netErr(Kind::InvalidResponseCode);
  if (code == 0) co_return results::ok();
  NetRes<ErrorMsg> msg = co_await readChunkPayload<ErrorMsg>(conn, peer, ProtoTopic::PeerProto);
  // If the error text itself cannot be read, the caller gets that failure and not the peer's code,
  // so refused() does not recognise a refusal whose text was broken.
  SVP_CO_TRY(msg);
  Eth2NetworkingError e{Kind::ReceivedErrorResponse, static_cast<ResponseCode>(code),
                        renderErrorText(msg.value().bytes)};
  if (topic == ProtoTopic::PeerProto)
    SVP_DEBUG("Error response from peer", topics = "peer_proto", ("responseCode", toString(e.responseCode)),
              ("errMsg", e.errorMsg));
  else
    SVP_DEBUG("Error response from peer", topics = "lc_proto", ("responseCode", toString(e.responseCode)),
              ("errMsg", e.errorMsg));
  co_return results::err(std::move(e));
}

void logListChunk(const ConnectionRef& conn, ProtoTopic topic, std::string_view what, const Eth2NetworkingError* err) {
  // The list readers are the light-client updates-by-range reader and its
  // kin: always "lc_proto" in this program, "peer_proto" otherwise.
  // The connection's text is built only for a line that is written: three
  // lines a chunk, rarely enabled.
  if (topic == ProtoTopic::LcProto) {
    if (err) SVP_TRACE(what, topics = "lc_proto", ("conn", conn->shortLog()), ("err", toString(*err)));
    else SVP_TRACE(what, topics = "lc_proto", ("conn", conn->shortLog()));
  } else {
    if (err) SVP_TRACE(what, topics = "peer_proto", ("conn", conn->shortLog()), ("err", toString(*err)));
    else SVP_TRACE(what, topics = "peer_proto", ("conn", conn->shortLog()));
  }
}

}  // namespace beacon_chain
