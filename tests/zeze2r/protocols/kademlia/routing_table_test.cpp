// The routing table and the peer registry on the test clock: admission,
// refusal, replacement after the usefulness grace, rotation once a minute,
// bucket indices, findClosest order, the gauges, and the registry's records
// and memberships shared by two tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "support/support.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/routing_table.hpp"

using namespace zeze2r;
using namespace zeze2r::kademlia;
using orvane::Duration;
using orvane::Moment;
using RegistryRecord = zeze2r::kademlia::PeerRecord;

namespace {

// A sha2-256 multihash, so that the key is also a peer id.
Key keyOf(uint32_t i) {
  Key k{0x12, 0x20};
  k.resize(34, 0);
  for (int b = 0; b < 4; ++b) k[33 - b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

double counterValue(const std::shared_ptr<metrics::Counter>& c, const metrics::LabelValues& labels = {}) {
  auto s = c->series(labels);
  return s.empty() ? 0 : s[0].value;
}

class RoutingTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::initMetrics(); }
  void SetUp() override { orvane::detail::setTestClockForTesting(true); }
  void TearDown() override { orvane::detail::setTestClockForTesting(false); }

  RoutingTableRef table(int64_t k = 20, Duration grace = orvane::hours(1)) {
    auto cfg = std::make_shared<RoutingTableConfig>();
    cfg->replication = k;
    cfg->usefulnessGracePeriod = grace;
    return newRoutingTable(self, self, cfg, registry);
  }
  // The first `n` keys (from `from` on) that fall in bucket `index`.
  std::vector<Key> keysInBucket(const RoutingTable& t, int64_t index, size_t n, uint32_t from = 0) {
    std::vector<Key> out;
    for (uint32_t i = from; out.size() < n; ++i)
      if (bucketIndex(t, keyOf(i)) == index) out.push_back(keyOf(i));
    return out;
  }
  void advance(Duration d) { orvane::detail::advanceTestClockForTesting(d); }

  Key self = Key{0x12, 0x20, 0xee, 0xee};
  PeerRegistryRef registry = std::make_shared<PeerRegistry>();
};

TEST_F(RoutingTableTest, SelfAndDetachedInsertsAreRefused) {
  auto t = table();
  t->localNodeId = Key{0x12, 0x20, 0xdd};
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    EXPECT_FALSE(insert(*t, t->selfId, true));
    EXPECT_FALSE(insert(*t, t->localNodeId, false));
  });
  EXPECT_NE(log.find("Cannot insert self in routing table"), std::string::npos) << log;
  EXPECT_TRUE(t->buckets.empty());
  const Key member = keyOf(1);
  ASSERT_TRUE(insert(*t, member, false));
  t->detached = true;
  const std::string detached = svptest::captureFd(STDOUT_FILENO, [&] { EXPECT_FALSE(insert(*t, member, false)); });
  EXPECT_NE(detached.find("Cannot insert into detached routing table"), std::string::npos) << detached;
}

TEST_F(RoutingTableTest, FirstKeyInBucket7CreatesBuckets0To7) {
  auto t = table();
  const Key k = keysInBucket(*t, 7, 1)[0];
  EXPECT_FALSE(contains(*t, k));
  EXPECT_TRUE(t->buckets.empty());  // contains creates nothing
  const double before = counterValue(kadMetrics().routingTableInsertions);
  // The gauges are the process's: earlier tables' buckets keep their labels
  // (an emptied bucket's gauge stays as it was), so only what this insert
  // adds is checked.
  std::vector<std::vector<std::string>> labels = kadMetrics().routingTableBucketSize->keys();
  if (std::find(labels.begin(), labels.end(), std::vector<std::string>{"7"}) == labels.end()) labels.push_back({"7"});
  std::sort(labels.begin(), labels.end());
  ASSERT_TRUE(insert(*t, k, false));
  ASSERT_EQ(t->buckets.size(), 8u);
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(t->buckets[i].peers.empty()) << i;
  EXPECT_EQ(t->buckets[7].peers, std::vector<Key>{k});
  EXPECT_TRUE(contains(*t, k));
  EXPECT_EQ(counterValue(kadMetrics().routingTableInsertions), before + 1);
  const KadMetrics& m = kadMetrics();
  EXPECT_EQ(m.routingTableBuckets->series({})[0].value, 8);
  EXPECT_EQ(m.routingTablePeers->series({})[0].value, 1);
  std::vector<std::vector<std::string>> after = m.routingTableBucketSize->keys();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, labels);
  EXPECT_EQ(m.routingTableBucketSize->series({"7"})[0].value, 1);
  // A member's registry state: record and membership under this table.
  ASSERT_TRUE(get(*registry, k));
  EXPECT_TRUE(membership(*registry, k, t->selfId));
}

TEST_F(RoutingTableTest, ReinsertRefreshesLastSeenOnly) {
  auto t = table();
  const auto ks = keysInBucket(*t, 0, 3);
  for (const auto& k : ks) ASSERT_TRUE(insert(*t, k, false));
  const Moment joined = membership(*registry, ks[1], t->selfId)->addedAt;
  const double inserts = counterValue(kadMetrics().routingTableInsertions);
  advance(orvane::seconds(5));
  ASSERT_TRUE(insert(*t, ks[1], true));
  EXPECT_EQ(get(*registry, ks[1])->lastSeen, joined + orvane::seconds(5));
  EXPECT_EQ(membership(*registry, ks[1], t->selfId)->addedAt, joined);
  EXPECT_EQ(t->buckets[0].peers, ks);
  EXPECT_EQ(counterValue(kadMetrics().routingTableInsertions), inserts);
  // reinsertMember does the same for a member and nothing for a stranger.
  advance(orvane::seconds(5));
  EXPECT_TRUE(reinsertMember(*t, ks[2]));
  EXPECT_EQ(get(*registry, ks[2])->lastSeen, joined + orvane::seconds(10));
  const Key stranger = keysInBucket(*t, 0, 1, 1000)[0];
  EXPECT_FALSE(reinsertMember(*t, stranger));
  EXPECT_FALSE(get(*registry, stranger));
  EXPECT_EQ(t->buckets[0].peers, ks);
  EXPECT_EQ(counterValue(kadMetrics().routingTableInsertions), inserts);
}

TEST_F(RoutingTableTest, FullBucketRotatesOnlyForProbedPeersOnceAMinute) {
  auto t = table(2);
  const auto ks = keysInBucket(*t, 0, 6);
  ASSERT_TRUE(insert(*t, ks[0], false));
  advance(orvane::seconds(1));
  ASSERT_TRUE(insert(*t, ks[1], false));  // the newer member
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] { EXPECT_FALSE(insert(*t, ks[2], false)); });
  EXPECT_NE(log.find("Cannot insert, no replaceable peer in bucket"), std::string::npos) << log;
  EXPECT_EQ(t->buckets[0].peers, (std::vector<Key>{ks[0], ks[1]}));

  const KadMetrics& m = kadMetrics();
  const double rotations = counterValue(m.routingTableEvictions, {"rotation"});
  const double replacements = counterValue(m.routingTableReplacements);
  ASSERT_TRUE(insert(*t, ks[2], true));
  EXPECT_EQ(t->buckets[0].peers, (std::vector<Key>{ks[0], ks[2]}));
  EXPECT_EQ(t->buckets[0].lastRotation, Moment::now());
  EXPECT_EQ(counterValue(m.routingTableEvictions, {"rotation"}), rotations + 1);
  EXPECT_EQ(counterValue(m.routingTableReplacements), replacements + 1);
  EXPECT_FALSE(get(*registry, ks[1]));  // it belonged to no other table
  EXPECT_FALSE(membership(*registry, ks[1], t->selfId));

  advance(Duration(59'999'999'999));
  EXPECT_FALSE(insert(*t, ks[3], true));
  advance(Duration(1));  // exactly 60 s after the rotation
  ASSERT_TRUE(insert(*t, ks[3], true));
  EXPECT_TRUE(contains(*t, ks[3]));
  EXPECT_FALSE(contains(*t, ks[2]));  // the newer half is ks[2] (joined later than ks[0])
  EXPECT_TRUE(contains(*t, ks[0]));
}

TEST_F(RoutingTableTest, MemberPastGraceIsReplacedBeforeRotation) {
  const Duration grace = orvane::minutes(10);
  auto t = table(3, grace);
  const auto ks = keysInBucket(*t, 0, 6);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert(*t, ks[i], false));
  advance(grace);  // exactly the period: everyone still protected
  EXPECT_FALSE(insert(*t, ks[3], false));
  advance(Duration(1));
  // All three are past grace with equal lastSeen: the earliest position goes.
  const double rotations = counterValue(kadMetrics().routingTableEvictions, {"rotation"});
  ASSERT_TRUE(insert(*t, ks[3], false));
  EXPECT_EQ(t->buckets[0].peers, (std::vector<Key>{ks[3], ks[1], ks[2]}));
  EXPECT_EQ(counterValue(kadMetrics().routingTableEvictions, {"rotation"}), rotations);
  // ks[1] seen again and useful: ks[2] is now the least recently seen past grace.
  advance(orvane::seconds(1));
  ASSERT_TRUE(insert(*t, ks[1], false));
  ASSERT_TRUE(insert(*t, ks[4], false));
  EXPECT_EQ(t->buckets[0].peers, (std::vector<Key>{ks[3], ks[1], ks[4]}));
  // Usefulness restarts the grace period.
  markUseful(*t, ks[1]);
  advance(orvane::seconds(1));
  EXPECT_FALSE(insert(*t, ks[5], false));
}

TEST_F(RoutingTableTest, IsReplaceableOnlyForMembers) {
  auto t = table();
  const auto ks = keysInBucket(*t, 0, 2);
  const PeerId p0 = PeerId::init(std::span<const uint8_t>(ks[0])).value();
  const PeerId p1 = PeerId::init(std::span<const uint8_t>(ks[1])).value();
  upsert(*registry, ks[1]);  // a record, but no member
  advance(orvane::hours(5));
  EXPECT_FALSE(isReplaceable(*t, p1, Duration(0), Moment::now()));
  ASSERT_TRUE(insert(*t, ks[0], false));
  EXPECT_FALSE(isReplaceable(*t, p0, Duration(0), Moment::now()));
  EXPECT_TRUE(isReplaceable(*t, p0, Duration(0), Moment::now() + Duration(1)));
  removeMembership(*registry, ks[0], t->selfId);
  EXPECT_TRUE(isReplaceable(*t, p0, orvane::hours(100), Moment::now()));
}

// Positions from the first 32 bytes of a key (zero-padded), so that tests
// can place keys at chosen distances.
Distance prefixHasher(std::span<const uint8_t> k) {
  Distance d{};
  std::copy_n(k.begin(), std::min(k.size(), d.size()), d.begin());
  return d;
}

// A key whose first difference from the table's position is bit k lies in
// bucket k, up to the last bucket: every bit of every word of the distance,
// for three bucket limits.
TEST_F(RoutingTableTest, BucketIndexOfEveryFirstDifferingBit) {
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  const Key selfKey(32, 0xAA);
  auto t = newRoutingTable(selfKey, selfKey, cfg, registry);
  for (const int64_t maxBuckets : {int64_t{10}, int64_t{256}, int64_t{300}}) {
    cfg->maxBuckets = maxBuckets;
    const int64_t last = std::min<int64_t>(maxBuckets, 256) - 1;
    for (int64_t k = 0; k < 256; ++k) {
      Key key = selfKey;
      key[static_cast<size_t>(k / 8)] ^= static_cast<uint8_t>(0x80 >> (k % 8));
      EXPECT_EQ(bucketIndex(*t, key), std::min(k, last)) << "bit " << k << ", " << maxBuckets << " buckets";
    }
    EXPECT_EQ(bucketIndex(*t, selfKey), last) << maxBuckets << " buckets";
  }
}

TEST_F(RoutingTableTest, BucketIndexBounds) {
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  Key selfKey(33, 0xAA);
  auto t = newRoutingTable(selfKey, selfKey, cfg, registry);
  Key same = selfKey;
  same[32] = 0xBB;  // same position, another key
  Key far(32, 0xAA);
  far[0] = 0x2A;  // first bit differs
  Key mid(32, 0xAA);
  mid[2] ^= 0x01;  // 23 bits shared
  EXPECT_EQ(bucketIndex(*t, same), 255);
  EXPECT_EQ(bucketIndex(*t, far), 0);
  EXPECT_EQ(bucketIndex(*t, mid), 23);
  for (int64_t maxBuckets : {int64_t{0}, int64_t{-3}}) {
    cfg->maxBuckets = maxBuckets;
    EXPECT_EQ(bucketIndex(*t, same), 0);
    EXPECT_EQ(bucketIndex(*t, mid), 0);
  }
  cfg->maxBuckets = 10;
  EXPECT_EQ(bucketIndex(*t, mid), 9);
  cfg->maxBuckets = 300;
  EXPECT_EQ(bucketIndex(*t, same), 255);
  cfg->maxBuckets = 256;
  ASSERT_TRUE(insert(*t, same, false));
  EXPECT_EQ(t->buckets.size(), 256u);
  // The table's own position follows a hasher named after construction:
  // under SHA-256 `same` lies elsewhere, and the own key at the top.
  cfg->hasher = NoneHasher;
  EXPECT_EQ(selfHash(*t), hashFor(selfKey));
  EXPECT_EQ(bucketIndex(*t, selfKey), 255);
  EXPECT_LT(bucketIndex(*t, same), 255);
  EXPECT_FALSE(contains(*t, same));
}

TEST_F(RoutingTableTest, FindClosestOrder) {
  auto t = table();
  std::vector<Key> members;
  for (uint32_t i = 0; i < 200; ++i)
    if (insert(*t, keyOf(i), false)) members.push_back(keyOf(i));
  ASSERT_GT(members.size(), 60u);
  const Key target{1, 2, 3};
  const Key tpos = hashFor(target);
  std::vector<Key> reference = allKeys(*t);
  std::stable_sort(reference.begin(), reference.end(), [&](const Key& a, const Key& b) {
    return cmp(xorDistance(hashFor(a), tpos), xorDistance(hashFor(b), tpos)) < 0;
  });
  EXPECT_TRUE(findClosest(*t, target, 0).empty());
  const auto five = findClosest(*t, target, 5);
  EXPECT_EQ(five, std::vector<Key>(reference.begin(), reference.begin() + 5));
  EXPECT_EQ(findClosest(*t, target, 100000), reference);
  EXPECT_EQ(reference.size(), members.size());
  // An erased member is gone from the answers; the rest keep their order.
  const auto at = static_cast<size_t>(bucketIndex(*t, reference[0]));
  eraseMember(t->buckets[at], *peerIndexInBucket(t->buckets[at], reference[0]));
  EXPECT_EQ(findClosest(*t, target, 4), std::vector<Key>(reference.begin() + 1, reference.begin() + 5));

  // Equal distances keep table order: bucket 0 before later buckets.
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  Key selfKey(32, 0);
  auto u = newRoutingTable(selfKey, selfKey, cfg, std::make_shared<PeerRegistry>());
  Key a(33, 0x80), b(33, 0x80), c(32, 0x01);
  a[32] = 1;
  b[32] = 2;
  ASSERT_TRUE(insert(*u, c, false));
  ASSERT_TRUE(insert(*u, b, false));
  ASSERT_TRUE(insert(*u, a, false));
  EXPECT_EQ(findClosest(*u, Key(32, 0x80), 3), (std::vector<Key>{b, a, c}));
}

// findClosest reads only the buckets that can hold the closest members:
// the answers must be those of a sort of the whole table, for targets near
// and far from the table's own position, for counts below, at and above a
// bucket's size, for a table whose bucket limit changed between inserts
// (members then sit outside the buckets the limit now gives), and for one
// with few buckets from the start (the last holds most members, and many
// targets fall in it).
TEST_F(RoutingTableTest, FindClosestMatchesAWholeTableSort) {
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->replication = 4;
  auto t = newRoutingTable(self, self, cfg, registry);
  // Targets: random ones, and keys whose positions share 0 to 12 leading
  // bits with the table's own.
  std::vector<Key> targets;
  for (uint32_t i = 0; i < 24; ++i) targets.push_back(keyOf(100000 + i));
  for (int64_t shared = 0; shared <= 12; ++shared)
    for (uint32_t i = 0;; ++i) {
      const Key k = keyOf(200000 + i);
      if (bucketIndex(*t, k) == shared) {
        targets.push_back(k);
        break;
      }
    }
  auto check = [&](const RoutingTable& table, const char* what) {
    const std::vector<Key> all = allKeys(table);
    for (const Key& target : targets) {
      const Key tpos = hashFor(target);
      std::vector<Key> reference = all;
      std::stable_sort(reference.begin(), reference.end(), [&](const Key& a, const Key& b) {
        return cmp(xorDistance(hashFor(a), tpos), xorDistance(hashFor(b), tpos)) < 0;
      });
      for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{6}, size_t{20}, all.size() + 1}) {
        const size_t m = std::min(count, reference.size());
        ASSERT_EQ(findClosest(table, target, static_cast<int64_t>(count)),
                  std::vector<Key>(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(m)))
            << what << " count " << count << " target " << shortLog(target);
      }
    }
  };
  for (uint32_t i = 0; i < 400; ++i) (void)insert(*t, keyOf(i), false);
  ASSERT_GT(allKeys(*t).size(), 20u);
  check(*t, "one layout");
  cfg->maxBuckets = 3;
  for (uint32_t i = 400; i < 800; ++i) (void)insert(*t, keyOf(i), false);
  check(*t, "bucket limit lowered");
  cfg->maxBuckets = 256;
  check(*t, "bucket limit restored");

  auto few = std::make_shared<RoutingTableConfig>();
  few->replication = 20;
  few->maxBuckets = 3;
  auto u = newRoutingTable(self, self, few, std::make_shared<PeerRegistry>());
  for (uint32_t i = 0; i < 400; ++i) (void)insert(*u, keyOf(i), false);
  ASSERT_GT(u->buckets.back().peers.size(), 0u);
  check(*u, "three buckets from the start");
}

TEST_F(RoutingTableTest, NearestToCenterAndRefreshTarget) {
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->hasher = prefixHasher;
  cfg->selfIdPreHashed = true;
  Key selfKey(32, 0);
  auto t = newRoutingTable(selfKey, Key{9}, cfg, registry);
  EXPECT_FALSE(refreshSelfTarget(*t));
  EXPECT_FALSE(nearestToCenter(*t, {}));
  Key near1(32, 0), near2(33, 0), far(32, 0);
  near1[31] = 1;
  near2[31] = 1;
  far[0] = 1;
  EXPECT_EQ(nearestToCenter(*t, {far, near1, near2}), near1);
  ASSERT_TRUE(insert(*t, far, false));
  EXPECT_EQ(refreshSelfTarget(*t), far);
  cfg->selfIdPreHashed = false;
  EXPECT_EQ(refreshSelfTarget(*t), selfKey);
}

TEST_F(RoutingTableTest, MembershipInTwoTables) {
  auto a = table(1, Duration(0));
  auto cfg = std::make_shared<RoutingTableConfig>();
  cfg->replication = 1;
  const Key otherSelf{0x12, 0x20, 0x01};
  auto b = newRoutingTable(otherSelf, otherSelf, cfg, registry);
  // k in bucket 0 of table a, and some key in table b
  const Key k = keysInBucket(*a, 0, 1)[0];
  ASSERT_TRUE(insert(*a, k, false));
  ASSERT_TRUE(insert(*b, k, false));
  ASSERT_TRUE(entryOf(*registry, k));
  EXPECT_EQ(entryOf(*registry, k)->tables.size(), 2u);
  // Replacing k in table a keeps its record for table b.
  advance(Duration(1));
  const Key newcomer = keysInBucket(*a, 0, 1, 1000)[0];
  ASSERT_TRUE(insert(*a, newcomer, false));
  EXPECT_FALSE(contains(*a, k));
  ASSERT_TRUE(get(*registry, k));
  EXPECT_FALSE(membership(*registry, k, a->selfId));
  EXPECT_TRUE(membership(*registry, k, b->selfId));
}

TEST(KadPeerRegistry, RecordsAndMemberships) {
  PeerRegistry r;
  const Key p{1}, t1{0xA}, t2{0xB};
  const RegistryRecord created = upsert(r, p, Moment(100));
  EXPECT_EQ(created, (RegistryRecord{p, Moment(100), std::nullopt}));
  markUseful(r, p, Moment(150));
  EXPECT_EQ(upsert(r, p, Moment(200)), (RegistryRecord{p, Moment(200), Moment(150)}));
  EXPECT_EQ(upsert(r, p, Moment(50)).lastSeen, Moment(50));  // earlier times are stored too
  auto copy = get(r, p);
  copy->lastSeen = Moment(999);
  EXPECT_EQ(get(r, p)->lastSeen, Moment(50));
  EXPECT_FALSE(get(r, Key{2}));

  markUseful(r, Key{2}, Moment(10));
  EXPECT_FALSE(get(r, Key{2}));

  addMembership(r, p, t1, Moment(10));
  addMembership(r, p, t1, Moment(20));
  EXPECT_EQ(membership(r, p, t1)->addedAt, Moment(10));
  addMembership(r, p, t2, Moment(30));
  removeMembership(r, p, Key{0xC});  // not a member there: nothing
  EXPECT_TRUE(get(r, p));
  removeMembership(r, p, t1);
  EXPECT_TRUE(get(r, p));
  EXPECT_TRUE(membership(r, p, t2));
  removeMembership(r, p, t2);
  EXPECT_FALSE(get(r, p));
  EXPECT_FALSE(entryOf(r, p));

  upsert(r, p, Moment(1));  // a record without membership
  removeMembership(r, p, t1);
  EXPECT_FALSE(get(r, p));
  removeMembership(r, Key{7}, t1);  // unknown: nothing
  EXPECT_TRUE(r.entries.empty());
}

TEST(KadPeerRegistry, GracePeriodIsStrict) {
  const RegistryRecord never{Key{1}, Moment(0), std::nullopt};
  const RegistryRecord useful{Key{1}, Moment(0), Moment(500)};
  const Membership joined{Moment(100)};
  const std::tuple<RegistryRecord, int64_t, int64_t, bool> rows[] = {
      {never, 0, 100, false},                             // active at exactly now
      {never, 0, 101, true},                              // grace 0, activity strictly in the past
      {never, 50, 150, false},                            // exactly the period
      {never, 50, 151, true},  {useful, 50, 550, false},  // counted from lastUsefulAt
      {useful, 50, 551, true}, {useful, 0, 400, false},   // activity after now counts as now
  };
  for (const auto& [rec, grace, now, want] : rows)
    EXPECT_EQ(isReplaceable(rec, joined, Duration(grace), Moment(now)), want) << grace << " " << now;
}

}  // namespace
