// The discovery loop and the connect workers: subnet needs from the gossip
// router, the query, the new peers queued, and their dials.

#include <exception>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/eth2_node.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/switch/switch.hpp"

namespace beacon_chain {

namespace {

std::string shortText(const PeerId& id) { return zeze2r::shortLog(id); }

bool anySet(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return true;
  return false;
}

// Bit i sits in byte i / 8, lowest bit first: i = 10 sets 0x04 in byte 1. There is no bounds
// check, so callers keep i below eight times the span's size.
void setBit(std::span<uint8_t> bytes, size_t i) { bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// One kind of subnet: the wanted set by the first non-empty of low,
// below dLow in the mesh, below dOut in the mesh, else not high.
template <size_t N>
ssz_serialization::BitArray<N> lowSubnetsOfKind(Eth2Node& node, std::string (*topicOf)(const ForkDigest&, uint64_t)) {
  ssz_serialization::BitArray<N> low, notHigh, belowD, belowDOut;
  const auto& m = networkingMetrics();
  if (const zeze2r::pubsub::GossipSub* gossip = node.gossipRouter()) {
    const auto& router = *gossip;
    const auto& params = router.scoring.parameters;
    for (uint64_t n = 0; n < N; ++n) {
      // Topics are counted under the digest of recordForkId(), while discoveryFilter below matches
      // nodes by lookupForkId().
      const std::string topic = topicOf(node.recordForkId().fork_digest, n);
      const auto subscribed = static_cast<int64_t>(zeze2r::pubsub::peers(router.gossipsub, topic));
      if (subscribed < params.dLow) setBit(low.bytes, n);
      if (subscribed < params.dHigh) setBit(notHigh.bytes, n);
      // Only a topic with an entry in the mesh can be marked here. One without an entry has no
      // mesh peers either, yet it shows up in low or notHigh alone.
      if (router.mesh.contains(topic)) {
        if (static_cast<int64_t>(zeze2r::pubsub::peers(router.mesh, topic)) < params.dLow) setBit(belowD.bytes, n);
        if (static_cast<int64_t>(zeze2r::pubsub::outboundPeers(router.mesh, topic)) < params.dOut)
          setBit(belowDOut.bytes, n);
      }
    }
  } else {
    // Without a router every topic counts as empty.
    for (uint64_t n = 0; n < N; ++n) {
      // A full low set is the first non-empty one below, so without a router all N subnets are
      // wanted.
      setBit(low.bytes, n);
      setBit(notHigh.bytes, n);
    }
  }
  auto count = [](const ssz_serialization::BitArray<N>& b) {
    int64_t c = 0;
    for (size_t i = 0; i < N; ++i) c += (b.bytes[i / 8] >> (i % 8)) & 1;
    return c;
  };
  // As long as dLow does not exceed dHigh, low is a subset of notHigh and the three gauges split
  // the N topics. With N = 64, 10 low and 25 not high, they grow by 10, 15 and 39.
  const int64_t lowCount = count(low), notHighCount = count(notHigh);
  // These add instead of setting, because both kinds of subnet share the gauges that getLowSubnets
  // has just zeroed.
  m.gossipsubLowFanout->inc(static_cast<double>(lowCount));
  m.gossipsubGoodFanout->inc(static_cast<double>(notHighCount - lowCount));
  m.gossipsubHealthyFanout->inc(static_cast<double>(static_cast<int64_t>(N) - notHighCount));
  // One low topic hides the mesh shortages: with low = {3} and belowDOut = {3, 9}, only subnet 3
  // is wanted in this cycle.
  for (const auto* set : {&low, &belowD, &belowDOut})
    if (anySet(set->bytes)) return *set;
  // This set may be empty too, which tells the caller that no subnet of this kind needs peers.
  return notHigh;
}

}  // namespace

std::string attestationTopic(const ForkDigest& digest, uint64_t subnet) {
  return "/eth2/" + utils::toHex(digest.data) + "/beacon_attestation_" + std::to_string(subnet) + "/ssz_snappy";
}

std::string syncCommitteeTopic(const ForkDigest& digest, uint64_t subnet) {
  return "/eth2/" + utils::toHex(digest.data) + "/sync_committee_" + std::to_string(subnet) + "/ssz_snappy";
}

// The gauges must be zeroed before the two calls, which add to them. Afterwards they cover all 64
// + 4 = 68 topics together.
std::pair<ssz_serialization::BitArray<64>, ssz_serialization::BitArray<4>> getLowSubnets(Eth2Node& node) {
  const auto& m = networkingMetrics();
  m.gossipsubLowFanout->set(0);
  m.gossipsubGoodFanout->set(0);
  m.gossipsubHealthyFanout->set(0);
  auto attnets = lowSubnetsOfKind<64>(node, &attestationTopic);
  auto syncnets = lowSubnetsOfKind<4>(node, &syncCommitteeTopic);
  return {attnets, syncnets};
}

// Makes one attempt, which ends as skipped, failed, timed out or successful. The node is held by
// plain pointer and must outlive the coroutine.
Future<void> dialPeer(Eth2Node* node, PeerAddr peerAddr, int index) {
  // Checked again although the discovery loop did so, since the peer may have connected or been
  // marked seen while its entry waited in the queue.
  if (!checkPeer(*node, peerAddr)) co_return;
  const std::string peer = shortText(peerAddr.peerId);
  SVP_DEBUG("Connecting to discovered peer", topics = "networking", ("peer", peer), ("index", index));
  const auto& m = networkingMetrics();
  Future<void> conn = node->switchRef()->connect(peerAddr.peerId, peerAddr.addrs, true, true, zeze2r::Direction::Out);
  std::exception_ptr cancelled;
  std::string failure;
  bool failed = false, inTime = false;
  try {
    // On the deadline the connect is cancelled and its end awaited.
    inTime = co_await orvane::withTimeout(conn, node->connectTimeout);
    // Being in time only means that the connect has ended. Reading it raises the connect's own
    // error, if any, into the handlers below.
    if (inTime) conn.read();
  } catch (const orvane::CancelledError& e) {
    // The cancellation is kept rather than rethrown here, so that the failed dial is still counted
    // and the peer marked seen first.
    cancelled = std::current_exception();
    failed = true;
    failure = e.message();
  } catch (const results::CatchableError& e) {
    failed = true;
    failure = e.message();
  }
  if (failed) {
    SVP_DEBUG("Connection to remote peer failed", topics = "networking", ("msg", failure), ("peer", peer),
              ("index", index));
    m.failedDials->inc();
    // While this entry lasts, checkPeer turns the peer down, so the discovery loop does not queue
    // it again at once.
    addSeen(*node, peerAddr.peerId, failedDialSeenPeriod);
    // The worker itself is being cancelled: it ends here.
    if (cancelled) std::rethrow_exception(cancelled);
    co_return;
  }
  if (!inTime) {
    SVP_DEBUG("Connection to remote peer timed out", topics = "networking", ("peer", peer), ("index", index));
    m.timeoutDials->inc();
    addSeen(*node, peerAddr.peerId, failedDialSeenPeriod);
    co_return;
  }
  // Only the count is kept here. The peer's state moves on the Connected event, in onConnEvent.
  m.successfulDials->inc();
}

Future<void> queueDial(Eth2Node* node, PeerAddr peerAddr) {
  // The id is entered first because the next line moves peerAddr away. Also, a worker that popped
  // the entry before the mark was set would erase nothing and leave the mark behind.
  node->connTable.insert(peerAddr.peerId);
  auto added = node->connQueue->addLast(std::move(peerAddr));
  co_await added;
}

Future<void> connectWorker(Eth2Node* node, int index) {
  SVP_DEBUG("Connection worker started", topics = "networking", ("index", index));
  for (;;) {
    Future<PeerAddr> next = node->connQueue->popFirst();
    PeerAddr peerAddr = co_await next;
    std::exception_ptr cancelled;
    // At hardMaxPeers the popped entry is dropped, not put back. Its mark is erased below, so a
    // later discovery cycle can offer the peer again.
    if (node->poolRef()->len() < node->hardMaxPeers) {
      try {
        // The address is copied, not moved, because its peer id is still needed for the erase
        // below.
        co_await dialPeer(node, peerAddr, index);
      } catch (const orvane::CancelledError&) {
        cancelled = std::current_exception();
      }
    }
    // This must also run when the dial was cancelled, or the peer would stay marked as pending.
    // Hence the cancellation is stored above and rethrown only afterwards.
    node->connTable.erase(peerAddr.peerId);
    if (cancelled) std::rethrow_exception(cancelled);
  }
}

namespace {

CandidateFilter discoveryFilter(const Eth2Node& node, const ssz_serialization::BitArray<64>& attnets,
                                const ssz_serialization::BitArray<4>& syncnets, const ScoreThresholds& minScore) {
  CandidateFilter f;
  const ENRForkID& forkId = node.lookupForkId();
  f.forkDigest = forkId.fork_digest.data;
  f.nextForkVersion = forkId.next_fork_version.data;
  f.nextForkEpoch = forkId.next_fork_epoch;
  f.wantedAttnets = attnets;
  f.wantedSyncnets = syncnets;
  // Repacks the custody set from two 64-bit words into bytes: column 70 is bit 6 of data[1] and
  // becomes bit 6 of byte 8.
  for (size_t i = 0; i < 128; ++i)
    if ((node.custody().data[i / 64] >> (i % 64)) & 1) setBit(f.wantedColumns.bytes, i);
  f.minScore = minScore;
  f.numberOfCustodyGroups = node.runtimeConfig().NUMBER_OF_CUSTODY_GROUPS;
  return f;
}

}  // namespace

// Repeats until it is cancelled or an exception escapes: find the wanted subnets, decide whether a
// query is due, queue the usable finds, pause.
Future<void> runDiscoveryLoop(Eth2Node* node) {
  SVP_DEBUG("Starting discovery loop", topics = "networking");
  // Lives outside the loop so that lowPeerCountDue can carry its memory from one cycle to the
  // next.
  std::optional<int64_t> lowCountSaid;
  for (;;) {
    auto [wantedAttnets, wantedSyncnets] = getLowSubnets(*node);
    const int64_t target = outgoingPeerTarget(node->peerTarget());
    const int64_t outgoing = node->poolRef()->lenCurrent(PeerTypes{false, true});
    // Runs before custody() is read below and in discoveryFilter, so that whatever it changes
    // counts in this same cycle.
    applyCustodyAtFulu(*node);
    // Custody counts only once Fulu is in force: before it no record
    // carries "cgc", and every peer of the fork is a full candidate.
    const bool custodies = fuluInForce(*node) && (node->custody().data[0] != 0 || node->custody().data[1] != 0);
    const std::optional<ScoreThresholds> minScore =
        cycleThresholds(anySet(wantedAttnets.bytes), anySet(wantedSyncnets.bytes), outgoing, target, custodies);
    // Without thresholds there is no query in this cycle, and the loop goes straight to the pause.
    if (minScore) {
      auto query = queryRandom(node->discoveryRef(), discoveryFilter(*node, wantedAttnets, wantedSyncnets, *minScore));
      std::vector<eth::discv5::DiscoveryNodeRef> discovered = co_await query;
      std::vector<PeerAddr> newPeers;
      for (const auto& found : discovered) {
        auto addr = toPeerAddr(found->record);
        if (!addr) {
          SVP_DEBUG("Failed to decode discovery's node address", topics = "networking",
                    ("node", eth::discv5::shortLog(found)), ("errMsg", errorText(addr.error())));
          continue;
        }
        // Leaves out peers that are in the pool, recently seen or already waiting for a dial, so
        // newPeers holds only those worth a connection attempt.
        if (checkPeer(*node, addr.value()) && !node->dialPending(addr.value().peerId))
          newPeers.push_back(std::move(addr.value()));
      }
      const int64_t kick =
          peersToKick(static_cast<int64_t>(newPeers.size()), node->peerLimit(), node->poolRef()->len());
      // Room is made before the peers are queued, since connectWorker drops whatever it pops while
      // the pool is at hardMaxPeers.
      if (kick > 0 && !newPeers.empty()) trimConnections(*node, kick);
      // The elements are moved from but stay in the vector, so newPeers.size() below still gives
      // the number found.
      for (auto& p : newPeers) co_await queueDial(node, std::move(p));
      const int64_t current = node->poolRef()->len();
      SVP_DEBUG("Discovery tick", topics = "networking", ("wanted_peers", node->peerTarget()),
                ("current_peers", current), ("discovered_nodes", discovered.size()), ("new_peers", newPeers.size()));
      if (lowPeerCountDue(lowCountSaid, newPeers.size(), current, node->peerTarget())) {
        SVP_WARN("Peer count low, no new peers discovered", topics = "networking",
                 ("discovered_nodes", discovered.size()), ("new_peers", std::vector<std::string>{}),
                 ("current_peers", current), ("wanted_peers", node->peerTarget()));
      }
    }
    // The pause also follows a cycle without a query, which keeps the loop from spinning.
    auto pause = orvane::sleepAsync(discoveryCyclePause);
    co_await pause;
  }
}

}  // namespace beacon_chain
