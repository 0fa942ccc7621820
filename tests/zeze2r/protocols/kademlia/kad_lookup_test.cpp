// The iterative lookup: dispatch order, alpha slots, retries, abandoned
// requests and follow-up sweeps against a scripted dispatch on the test
// clock; the shortlist's admission and eviction rules; closer-peer
// selection; and a FIND_NODE lookup across a chain of our nodes on
// loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "kad_fixture.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/protocols/kademlia/liveness.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"
#include "zeze2r/protocols/kademlia/publish.hpp"
#include "zeze2r/protocols/kademlia/refresh.hpp"

using namespace kadtest;
using orvane::Future;

namespace {

MultiAddress ma(const char* s) { return MultiAddress::init(std::string_view(s)).value(); }

// A dispatch whose answers the test hands out: each call is recorded with
// a pending future, unless `autoAnswer` answers it at once.
struct FakeNet {
  std::vector<std::pair<PeerId, Future<RpcResult>>> calls;
  std::optional<RpcResult> autoAnswer;
  std::map<PeerId, int> perPeer;
  DispatchProc proc() {
    return [this](KadDHTRef, PeerId peer, Key) {
      perPeer[peer] += 1;
      auto f = orvane::newFuture<RpcResult>();
      if (autoAnswer) orvane::complete(f, *autoAnswer);
      calls.emplace_back(peer, f);
      return f;
    };
  }
};

RpcResult emptyReply() { return RpcResult(results::ok(findNodeReply())); }

class KadLookupTest : public httptest::LeakCheck {
 protected:
  KadLookupTest() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    initKadMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  void TearDown() override {
    orvane::detail::setTestClockForTesting(false);
    LeakCheck::TearDown();
  }
  static void turn() { orvane::detail::advanceTestClockForTesting(orvane::Duration{0}); }

  // A DHT (not started) whose table holds `n` peers with an address, and
  // those peers ordered by distance to `target`.
  KadNode node;
  Key target = hashFor(std::vector<uint8_t>{1, 2, 3});
  std::vector<PeerId> byDistance;
  void setUpTable(KadDHTConfig cfg, int n, bool withAddrs = true) {
    std::vector<PeerId> peers;
    for (int i = 0; i < n; ++i) peers.push_back(newPeer());
    setUpTable(std::move(cfg), std::move(peers), withAddrs);
  }
  void setUpTable(KadDHTConfig cfg, std::vector<PeerId> peers, bool withAddrs = true) {
    orvane::detail::setTestClockForTesting(true);
    node = kadNode(71, std::move(cfg));
    AddressBook& book = node.sw->peerStore()->book<AddressBook>();
    for (const PeerId& p : peers) {
      ASSERT_TRUE(insert(*node.kad->routingTable(), toKey(p), false));
      if (withAddrs) book.extend(p, {ma("/ip4/10.0.0.1/tcp/4001")}, AddressConfidence::Medium);
      byDistance.push_back(p);
    }
    sortByDistance(byDistance);
  }
  Distance distance(const PeerId& p) const { return xorDistance(hashFor(toKey(p)), hashFor(target)); }
  void sortByDistance(std::vector<PeerId>& peers) const {
    std::ranges::sort(peers, [&](const PeerId& a, const PeerId& b) { return cmp(distance(a), distance(b)) < 0; });
  }
  std::vector<PeerId> calledPeers(const FakeNet& net) const {
    std::vector<PeerId> out;
    for (auto& c : net.calls) out.push_back(c.first);
    return out;
  }
};

KadDHTConfig lookupConfig(int64_t alpha, int64_t beta, int64_t retries) {
  KadDHTConfig c = testConfig();
  c.alpha = alpha;
  c.beta = beta;
  c.retries = retries;
  return c;
}

TEST_F(KadLookupTest, AlphaClosestFirstThenFollowUpSweepCountedOnce) {
  setUpTable(lookupConfig(3, 3, 3), 10);
  FakeNet net;
  const double followups = counter(kadMetrics().lookupFollowups);
  auto lookup = iterativeLookup(node.kad, target, net.proc(), noopReply, noEarlyExit);
  turn();
  ASSERT_EQ(calledPeers(net), std::vector<PeerId>(byDistance.begin(), byDistance.begin() + 3));
  // The closest answers: the fourth closest takes its slot, the two still in
  // flight are not asked again.
  orvane::complete(net.calls[0].second, emptyReply());
  turn();
  ASSERT_EQ(net.calls.size(), 4u);
  EXPECT_EQ(net.calls[3].first, byDistance[3]);
  // Everything answers from here on: the core phase converges on the three
  // closest, one follow-up sweep asks the rest once.
  net.autoAnswer = emptyReply();
  for (size_t i = 1; i < 4; ++i) orvane::complete(net.calls[i].second, emptyReply());
  turn();
  ASSERT_TRUE(lookup.finished());
  LookupStateRef state = lookup.read();
  EXPECT_EQ(selectCloserPeers(*state, 20), byDistance);
  for (const PeerId& p : byDistance) EXPECT_EQ(net.perPeer[p], 1) << shortLog(p);
  EXPECT_EQ(counter(kadMetrics().lookupFollowups), followups + 1);

  // Closer-peer selection: limits 0 and below give nothing, a large limit
  // the whole ordered shortlist, a small one its head.
  EXPECT_TRUE(selectCloserPeers(*state, 0).empty());
  EXPECT_TRUE(selectCloserPeers(*state, -5).empty());
  EXPECT_EQ(selectCloserPeers(*state, 2), std::vector<PeerId>(byDistance.begin(), byDistance.begin() + 2));
  EXPECT_EQ(selectCloserPeers(*state, 1000), byDistance);
  // Leaving answered peers out: a failed answer is no answer.
  EXPECT_TRUE(selectCloserPeers(*state, 20, true).empty());
  state->responded[byDistance[4]] = RespondedStatus::Failed;
  EXPECT_EQ(selectCloserPeers(*state, 20, true), std::vector<PeerId>{byDistance[4]});
}

TEST_F(KadLookupTest, LookupWhoseClosestAllAnswerRunsNoFollowUp) {
  setUpTable(lookupConfig(3, 3, 3), 3);
  FakeNet net;
  net.autoAnswer = emptyReply();
  const double followups = counter(kadMetrics().lookupFollowups);
  auto lookup = iterativeLookup(node.kad, target, net.proc(), noopReply, noEarlyExit);
  turn();
  ASSERT_TRUE(lookup.finished());
  EXPECT_EQ(net.calls.size(), 3u);
  EXPECT_EQ(counter(kadMetrics().lookupFollowups), followups);
}

TEST_F(KadLookupTest, FailedPeersAreRetriedUpToRetriesThenLeaveTheResult) {
  for (int64_t retries : {0, 2}) {
    SCOPED_TRACE(retries);
    byDistance.clear();
    setUpTable(lookupConfig(3, 3, retries), 4);
    FakeNet net;
    const RpcError undecodable{RpcErrorKind::ReplyUndecodable, {}, kademlia::MessageType::findNode};
    net.autoAnswer = RpcResult(results::err(undecodable));
    auto lookup = iterativeLookup(node.kad, target, net.proc(), noopReply, noEarlyExit);
    turn();
    ASSERT_TRUE(lookup.finished());
    for (const PeerId& p : byDistance) EXPECT_EQ(net.perPeer[p], retries + 1);
    EXPECT_TRUE(selectCloserPeers(*lookup.read(), 20).empty());
  }
}

TEST_F(KadLookupTest, OverdueRequestIsAbandonedAndItsLateAnswerIgnored) {
  setUpTable(lookupConfig(1, 1, 3), 2);
  FakeNet net;
  auto lookup = iterativeLookup(node.kad, target, net.proc(), noopReply, noEarlyExit);
  turn();
  ASSERT_EQ(calledPeers(net), std::vector<PeerId>{byDistance[0]});
  // At the deadline the slot frees: the same (still closest) peer is asked
  // again.
  orvane::detail::advanceTestClockForTesting(node.kad->settings().timeout);
  ASSERT_EQ(net.calls.size(), 2u);
  EXPECT_EQ(net.calls[1].first, byDistance[0]);
  // The late answer of the first request changes nothing.
  orvane::complete(net.calls[0].second, emptyReply());
  turn();
  EXPECT_FALSE(lookup.finished());
  net.autoAnswer = emptyReply();
  orvane::complete(net.calls[1].second, emptyReply());
  turn();
  ASSERT_TRUE(lookup.finished());
  EXPECT_EQ(lookup.read()->attempts.at(byDistance[0]), 2);
}

TEST_F(KadLookupTest, UnreachablePeerIsBackedOffAndUndialableOnesDropped) {
  setUpTable(lookupConfig(3, 3, 3), 3);
  // A table member without an address or connection is dropped and counted.
  const PeerId ghost = newPeer();
  ASSERT_TRUE(insert(*node.kad->routingTable(), toKey(ghost), false));
  const double undialable = counter(kadMetrics().lookupUndialablePeers);
  FakeNet net;
  net.autoAnswer = RpcResult(
      results::err(RpcError{RpcErrorKind::Send, SendError::init(SendStage::refusedStage, "dial failed"), {}}));
  auto lookup = iterativeLookup(node.kad, target, net.proc(), noopReply, noEarlyExit);
  turn();
  ASSERT_TRUE(lookup.finished());
  EXPECT_EQ(counter(kadMetrics().lookupUndialablePeers), undialable + 1);
  EXPECT_FALSE(lookup.read()->shortlist.contains(ghost));
  // After the refused dial each peer is backed off: asked once only.
  for (const PeerId& p : byDistance) {
    EXPECT_EQ(net.perPeer[p], 1);
    EXPECT_TRUE(dialBackedOff(*node.kad, p));
  }
}

TEST_F(KadLookupTest, ShortlistTakesOnlyUsableCloserPeersAndEvictsTheFarthest) {
  KadDHTConfig cfg = lookupConfig(3, 3, 3);
  cfg.limits.maxShortlistSize = 3;
  // Candidates: a closer and a farther peer than the table's farthest member.
  // Drawn from one sorted pool, neither can be missing: the table takes the
  // pool's second to fourth closest, the candidates are its closest and its
  // farthest. (The farthest of three random members can sit so far from
  // the target that no random peer is farther within thousands of tries.)
  std::vector<PeerId> pool;
  for (int i = 0; i < 8; ++i) pool.push_back(newPeer());
  sortByDistance(pool);
  const PeerId closerPeer = pool.front();
  const PeerId fartherPeer = pool.back();
  setUpTable(cfg, std::vector<PeerId>(pool.begin() + 1, pool.begin() + 4));
  LookupStateRef state = initLookup(node.kad, target, node.kad->routingTable());
  ASSERT_EQ(state->shortlist.size(), 3u);
  const PeerId* closer = &closerPeer;
  const PeerId* farther = &fartherPeer;

  auto peer = [](std::optional<Bytes> id, std::vector<MultiAddress> addrs) {
    Peer p;
    p.id = std::move(id);
    p.addrs = std::move(addrs);
    return p;
  };
  const MultiAddress good = ma("/ip4/10.0.0.2/tcp/4001");
  Message reply = findNodeReply();
  reply.closerPeers = {peer(std::nullopt, {good}),        // no id
                       peer(Bytes{0x01, 0x02}, {good}),   // not a peer id
                       peer(byDistance[0].data, {good}),  // already listed
                       peer(newPeer().data, {}),          // nothing to dial
                       peer(farther->data, {good}),       // not closer than the farthest
                       peer(closer->data, {good})};       // replaces the farthest
  std::vector<PeerInfo> added = updateShortlist(*state, reply);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].peerId, *closer);
  EXPECT_EQ(added[0].addrs, std::vector<MultiAddress>{good});
  EXPECT_EQ(state->shortlist.size(), 3u);
  EXPECT_TRUE(state->shortlist.contains(*closer));
  EXPECT_FALSE(state->shortlist.contains(byDistance.back()));
  EXPECT_FALSE(state->shortlist.contains(*farther));

  // The node's own id may sit in the shortlist but is never selected.
  state->shortlist[node.id()] = Distance{};
  for (const PeerId& p : selectCloserPeers(*state, 20)) EXPECT_NE(p, node.id());
}

// Positions equal to the key's first 32 bytes, so keys land in chosen buckets.
Distance prefixHasher(std::span<const uint8_t> k) {
  Distance d{};
  std::copy_n(k.begin(), std::min(k.size(), d.size()), d.begin());
  return d;
}

TEST_F(KadLookupTest, RefreshTargetsFollowStalenessAndBucketDepth) {
  setUpTable(testConfig(), 0);
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  cfg->bucketStaleTime = orvane::minutes(30);
  const Key self(32, 0xAA);
  auto registry = std::make_shared<PeerRegistry>();
  RoutingTableRef table = newRoutingTable(self, self, cfg, registry);
  Key k0 = self, k13 = self;
  k0[0] ^= 0x80;   // first bit differs: bucket 0
  k13[1] ^= 0x04;  // bit 13 differs: bucket 13
  ASSERT_TRUE(insert(*table, k0, false));
  ASSERT_TRUE(insert(*table, k13, false));
  const Key hashedSelf = selfHash(*table);
  auto check = [&](const std::vector<Key>& targets, size_t n) {
    ASSERT_EQ(targets.size(), n);
    if (n == 0) return;
    EXPECT_EQ(bucketIndexFor(*table, hashedSelf, targets[0]), 0);
    if (n == 2) {
      EXPECT_EQ(targets[1], k13);  // from bucket 13 on, always a member's key
    }
  };
  check(refreshTargets(*node.kad, *table, true), 2);
  check(refreshTargets(*node.kad, *table, false), 0);
  // A member without a registry record makes its bucket stale.
  registry->entries.at(k0).lastSeen.reset();
  check(refreshTargets(*node.kad, *table, false), 1);
  (void)upsert(*registry, k0);
  // Seen exactly bucketStaleTime ago: fresh; one nanosecond more: stale.
  orvane::detail::advanceTestClockForTesting(cfg->bucketStaleTime);
  check(refreshTargets(*node.kad, *table, false), 0);
  orvane::detail::advanceTestClockForTesting(orvane::Duration{1});
  check(refreshTargets(*node.kad, *table, false), 2);
  // An empty table: only the centre, which for an unhashed table is its own id.
  RoutingTableRef empty = newRoutingTable(self, self, cfg, registry);
  EXPECT_TRUE(refreshTargets(*node.kad, *empty, true).empty());
  EXPECT_EQ(centerTarget(*node.kad, *empty), std::optional<Key>(self));
}

// Re-seeding below the minimum size; the table's peers have no addresses,
// so the forced refresh that follows ends without traffic.
TEST_F(KadLookupTest, FixLowPeersReseedsOnlyBelowTheMinimum) {
  struct Case {
    int64_t minimum;
    int peers;
    bool disabled;
    double reseeds;
  };
  for (const Case c : {Case{3, 3, false, 0}, Case{4, 3, false, 1}, Case{0, 0, false, 0}, Case{4, 3, true, 0}}) {
    SCOPED_TRACE(c.minimum * 10 + c.peers);
    byDistance.clear();
    KadDHTConfig cfg = testConfig();
    cfg.minRoutingTableSize = c.minimum;
    cfg.disableBootstrapping = c.disabled;
    setUpTable(cfg, c.peers, false);
    const double before = counter(kadMetrics().routingTableReseeds);
    auto fix = fixLowPeers(node.kad);
    turn();
    ASSERT_TRUE(fix.finished());
    EXPECT_EQ(counter(kadMetrics().routingTableReseeds), before + c.reseeds);
  }
}

TEST_F(KadLookupTest, UpkeepLoopChecksFirstOneIntervalAfterStart) {
  KadDHTConfig cfg = testConfig();
  cfg.minRoutingTableSize = 1;
  cfg.fixLowPeersInterval = orvane::minutes(1);
  setUpTable(cfg, 0);
  const double before = counter(kadMetrics().routingTableReseeds);
  auto loop = maintainMinPeers(node.kad);
  turn();
  orvane::detail::advanceTestClockForTesting(cfg.fixLowPeersInterval - orvane::Duration{1});
  EXPECT_EQ(counter(kadMetrics().routingTableReseeds), before);
  orvane::detail::advanceTestClockForTesting(orvane::Duration{1});
  EXPECT_EQ(counter(kadMetrics().routingTableReseeds), before + 1);
  orvane::detail::advanceTestClockForTesting(cfg.fixLowPeersInterval);
  EXPECT_EQ(counter(kadMetrics().routingTableReseeds), before + 2);
  auto stopped = orvane::cancelAndWait(loop);
  turn();
  EXPECT_TRUE(loop.finished());
}

// A loopback listener that takes connections and never speaks: a dial to
// it stays in its handshake until it is given up.
struct MuteListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  MuteListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~MuteListener() { ::close(fd); }
};

// The minimum-size loop on the test clock, with a check that hangs on a
// peer that never answers while the loop stalls (the clock jumps with no
// timer fired) for a given number of intervals counted from the check's
// start. The beat that follows is late by the stall less one interval.
TEST_F(KadLookupTest, OverrunningChecksLogMissedHeartbeatsAndMoveTheGrid) {
  struct Case {
    int64_t stallHalves;  // the check's length, with its cancellation, in half intervals
    const char* line;     // empty: nothing logged
    const char* delay;
  };
  const Case cases[] = {
      {3, "Missed heartbeat", "delay=30s"},
      {5, "Missed multiple heartbeats", "delay=1m30s"},
      {2, "", ""},
  };
  const orvane::Duration interval = orvane::minutes(1);
  const orvane::Duration half = orvane::seconds(30);
  const strelko::LogLevel level = strelko::runtimeConfig.globalLogLevel.load();
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::DEBUG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallHalves);
    MuteListener mute;
    ASSERT_NE(mute.port, 0);
    KadDHTConfig cfg = testConfig();
    cfg.minRoutingTableSize = 10;
    cfg.fixLowPeersInterval = interval;
    byDistance.clear();
    setUpTable(cfg, 1, false);
    node.sw->peerStore()->book<AddressBook>().extend(
        byDistance[0], {ma(("/ip4/127.0.0.1/tcp/" + std::to_string(mute.port)).c_str())}, AddressConfidence::Medium);
    const double before = counter(kadMetrics().routingTableReseeds);
    auto loop = maintainMinPeers(node.kad);
    turn();
    orvane::detail::advanceTestClockForTesting(interval);  // the first check starts and hangs
    ASSERT_EQ(counter(kadMetrics().routingTableReseeds), before + 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    orvane::detail::moveTestClockForTesting(orvane::Moment::now() + half * c.stallHalves);
    turn();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (*c.line == 0) {
      EXPECT_EQ(out.find("Missed"), std::string::npos) << out;
    } else {
      const size_t at = out.find(std::string(c.line) + " ");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find("heartbeat=\"Checking routing table size\""), std::string::npos) << line;
      EXPECT_NE(line.find(c.delay), std::string::npos) << line;
      EXPECT_NE(line.find("hinterval=1m"), std::string::npos) << line;
      EXPECT_EQ(out.find(c.stallHalves > 4 ? "Missed heartbeat " : "Missed multiple"), std::string::npos) << out;
    }
    // A late check moves the grid: the next one comes one full interval
    // after it ended. One that took exactly its slot keeps the grid: the
    // next slot is now.
    const double settled = before + (*c.line == 0 ? 2 : 1);
    EXPECT_EQ(counter(kadMetrics().routingTableReseeds), settled);
    orvane::detail::advanceTestClockForTesting(interval - orvane::Duration{1});
    EXPECT_EQ(counter(kadMetrics().routingTableReseeds), settled);
    orvane::detail::advanceTestClockForTesting(orvane::Duration{1});
    EXPECT_EQ(counter(kadMetrics().routingTableReseeds), settled + 1);
    auto stopped = orvane::cancelAndWait(loop);
    turn();
    EXPECT_TRUE(loop.finished());
  }
  strelko::runtimeConfig.globalLogLevel.store(level);
}

// Liveness on the test clock with peers that have no address, so a due
// peer is evicted without traffic.
TEST_F(KadLookupTest, LivenessDueAfterTheGracePeriodAndAddresslessPeersEvicted) {
  KadDHTConfig cfg = testConfig();
  cfg.livenessGracePeriod = orvane::minutes(30);
  setUpTable(cfg, 2, false);
  const PeerId idle = byDistance[0], useful = byDistance[1];
  orvane::detail::advanceTestClockForTesting(orvane::minutes(10));
  markUseful(*node.kad->routingTable(), useful);  // measured from here, not from joining
  orvane::detail::advanceTestClockForTesting(orvane::minutes(20));
  EXPECT_TRUE(livenessDue(*node.kad, *node.kad->routingTable(), orvane::Moment::now()).empty());  // exactly the grace
  orvane::detail::advanceTestClockForTesting(orvane::Duration{1});
  EXPECT_EQ(livenessDue(*node.kad, *node.kad->routingTable(), orvane::Moment::now()), std::vector<PeerId>{idle});

  // No free slot: skipped, nothing waits.
  const double skipped = counter(kadMetrics().routingTableLivenessProbes, "skipped");
  const double noAddrs = counter(kadMetrics().routingTableLivenessProbes, "no_addrs");
  const double evicted = counter(kadMetrics().routingTableEvictions, "liveness");
  std::vector<LivenessSlot> held;
  while (std::optional<LivenessSlot> slot = LivenessSlot::take(*node.kad)) held.push_back(std::move(*slot));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(node.kad->freeLivenessSlots(), 0);
  EXPECT_EQ(launchLivenessProbe(*node.kad, {idle}), 1);
  turn();
  EXPECT_EQ(counter(kadMetrics().routingTableLivenessProbes, "skipped"), skipped + 1);
  EXPECT_TRUE(contains(*node.kad->routingTable(), toKey(idle)));
  held.clear();
  EXPECT_EQ(node.kad->freeLivenessSlots(), node.kad->settings().limits.maxConcurrentLivenessProbes);

  // The loop's first scan evicts the addressless idle peer and keeps the other.
  auto loop = maintainLiveness(node.kad);
  turn();
  EXPECT_FALSE(contains(*node.kad->routingTable(), toKey(idle)));
  EXPECT_TRUE(contains(*node.kad->routingTable(), toKey(useful)));
  EXPECT_EQ(counter(kadMetrics().routingTableLivenessProbes, "no_addrs"), noAddrs + 1);
  EXPECT_EQ(counter(kadMetrics().routingTableEvictions, "liveness"), evicted + 1);
  EXPECT_TRUE(node.kad->livenessProbeTasks().empty());
  auto stopped = orvane::cancelAndWait(loop);
  turn();
  EXPECT_TRUE(loop.finished());
}

TEST_F(KadLookupTest, RepublishRegionsPrefixesDelaysAndWithdrawnKeys) {
  const Key hash{0xAB, 0xCD, 0xEF};
  EXPECT_EQ(regionPrefix(hash, 12), (Key{0xAB, 0xC0}));
  EXPECT_EQ(regionPrefix(hash, 8), (Key{0xAB}));
  EXPECT_TRUE(regionPrefix(hash, 0).empty());
  EXPECT_EQ(regionPrefix(hash, 1000), hash);
  const orvane::Duration hour = orvane::minutes(60);
  const int64_t expectedSeconds[] = {0, 450, 900, 1350};  // 0, 7.5, 15 and 22.5 min
  for (size_t c = 0; c < 4; ++c) EXPECT_EQ(regionDelay(hour, 4, c).value, expectedSeconds[c] * 1'000'000'000) << c;
  EXPECT_EQ(regionDelay(hour, 1, 0).value, 0);

  KadDHTConfig cfg = testConfig();
  setUpTable(cfg, 0);
  const std::vector<Key> keys{Key{1}, Key{2}, Key{3}};
  // No bucket holds replication peers: one region per key.
  EXPECT_EQ(groupRegions(*node.kad, keys).size(), 3u);
  cfg.republishRegionBits = 0;
  KadNode flat = kadNode(72, cfg);
  auto one = groupRegions(*flat.kad, keys);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].keys, keys);

  // Keys withdrawn before their region's turn: no lookup, nothing counted.
  const double regions = counter(kadMetrics().providerRepublishRegions);
  auto run = republishRegion(node.kad, keys);
  turn();
  EXPECT_TRUE(run.finished());
  EXPECT_EQ(counter(kadMetrics().providerRepublishRegions), regions);
  // No provided keys: the run completes at once.
  auto all = republishProvidedKeys(node.kad);
  turn();
  EXPECT_TRUE(all.finished());
}

// Peers whose distances share their first eight bytes are still ordered by
// the whole distance, closer ones first however late they differ, and
// equal distances keep the shortlist's own order: the order of a stable
// sort by the full distance.
TEST_F(KadLookupTest, ShortlistOrderBeyondTheFirstEightBytes) {
  setUpTable(testConfig(), 0);
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  const Key self(32, 0xAA);
  RoutingTableRef table = newRoutingTable(self, self, cfg, std::make_shared<PeerRegistry>());
  // SHA-256 peer ids "12 20" + digest; the target is "12 20" and zeros, so
  // distance byte k is digest byte k - 2: the first eight are all zero.
  Key target(32, 0);
  target[0] = 0x12;
  target[1] = 0x20;
  auto peerWith = [](std::initializer_list<std::pair<size_t, uint8_t>> digest) {
    Bytes id(34, 0);
    id[0] = 0x12;
    id[1] = 0x20;
    for (auto [at, v] : digest) id[2 + at] = v;
    return PeerId::init(id).value();
  };
  std::vector<PeerId> peers;
  for (uint8_t i = 0; i < 12; ++i) peers.push_back(peerWith({{6, static_cast<uint8_t>(0x10 + (i * 5) % 12)}}));
  // Three that match the first up to distance byte 26 and are farther at
  // byte 27: one farther again at byte 31, one the twin of another's
  // position (its id differs past the hasher's 32 bytes).
  peers.push_back(peerWith({{6, 0x10}, {25, 0x30}}));
  peers.push_back(peerWith({{6, 0x10}, {25, 0x30}, {29, 0x01}}));
  peers.push_back(peerWith({{6, 0x10}, {25, 0x30}, {31, 0x07}}));
  for (const PeerId& p : peers) ASSERT_TRUE(insert(*table, toKey(p), false));

  LookupStateRef state = initLookup(node.kad, target, table);
  ASSERT_EQ(state->shortlist.size(), peers.size());
  std::vector<std::pair<PeerId, Distance>> expected(state->shortlist.begin(), state->shortlist.end());
  for (const auto& [p, d] : expected)
    ASSERT_TRUE(std::all_of(d.begin(), d.begin() + 8, [](uint8_t b) { return b == 0; }));
  closestFirst(expected);
  EXPECT_EQ(sortedShortlist(*state, false), expected);
  EXPECT_EQ(expected.front().first, peers[0]);  // distance byte 8 is 0x10, nothing after it
}

}  // namespace
