// IP diversity caps over an address book filled with public-looking
// addresses that nothing dials, and the probe failure backoff, on the test
// clock.

#include <gtest/gtest.h>

#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "zeze2r/protocols/kademlia/ip_diversity.hpp"
#include "zeze2r/protocols/kademlia/probe_backoff.hpp"

using namespace zeze2r;
using namespace zeze2r::kademlia;
using orvane::Duration;
using orvane::Moment;

namespace {

MultiAddress ma(const std::string& text) { return MultiAddress::init(text).value(); }
std::vector<MultiAddress> tcp(std::initializer_list<const char*> ips) {
  std::vector<MultiAddress> out;
  for (const char* ip : ips) {
    const std::string s(ip);
    out.push_back(ma((s.find(':') == std::string::npos ? "/ip4/" : "/ip6/") + s + "/tcp/4001"));
  }
  return out;
}

PeerId peerOf(uint32_t i) {
  std::vector<uint8_t> b{0x12, 0x20};
  b.resize(34, 0);
  b[32] = static_cast<uint8_t>(i >> 8);
  b[33] = static_cast<uint8_t>(i);
  return PeerId::init(std::span<const uint8_t>(b)).value();
}

class IpDiversityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::initMetrics(); }

  IpDiversityTest() {
    auto cfg = std::make_shared<RoutingTableConfig>();
    cfg->replication = 20;
    rt = newRoutingTable(Key{0x12, 0x20, 0xff, 0xff}, Key{0x12, 0x20, 0xff, 0xff}, cfg,
                         std::make_shared<PeerRegistry>());
  }
  // A table member whose stored addresses are `addrs`.
  PeerId member(uint32_t i, const std::vector<MultiAddress>& addrs) {
    const PeerId p = peerOf(i);
    book().set(p, addrs, AddressConfidence::Medium);
    EXPECT_TRUE(insert(*rt, toKey(p), false));
    return p;
  }
  PeerId known(uint32_t i, const std::vector<MultiAddress>& addrs) {
    const PeerId p = peerOf(i);
    book().set(p, addrs, AddressConfidence::Medium);
    return p;
  }
  AddressBook& book() { return store->book<AddressBook>(); }
  bool passes(const std::vector<MultiAddress>& addrs, const DiversityCaps& c, const std::vector<PeerId>& pending = {},
              uint32_t candidate = 1000) {
    return hasIpDiversity(book(), *rt, peerOf(candidate), addrs, c, pending);
  }
  // The first peer number from `from` whose key falls (or not) in `bucket`.
  uint32_t inBucket(int64_t bucket, bool same, uint32_t from) {
    for (uint32_t i = from;; ++i)
      if ((bucketIndex(*rt, toKey(peerOf(i))) == bucket) == same) return i;
  }

  PeerStoreRef store = PeerStore::create();
  RoutingTableRef rt;
};

DiversityCaps caps(int64_t ip, int64_t v4, int64_t v6, int64_t ipBucket = 0, int64_t v4Bucket = 0,
                   int64_t v6Bucket = 0) {
  KadDHTLimits l;
  l.maxPeersPerIp = ip;
  l.maxPeersPerIpv4Subnet = v4;
  l.maxPeersPerIpv6Subnet = v6;
  l.maxPeersPerIpPerBucket = ipBucket;
  l.maxPeersPerIpv4SubnetPerBucket = v4Bucket;
  l.maxPeersPerIpv6SubnetPerBucket = v6Bucket;
  return diversityCaps(l);
}

TEST(IpDiversity, UniquePublicIps) {
  const PeerIps ips =
      uniquePublicIps({ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/8.8.8.8/udp/2/quic-v1"), ma("/ip4/10.0.0.1/tcp/1"),
                       ma("/ip4/127.0.0.1/tcp/1"), ma("/dns4/example.org/tcp/1"), ma("/ip6/2001:4860::1/tcp/1"),
                       ma("/ip6/::1/tcp/1"), ma("/ip4/1.1.1.1/tcp/1")});
  EXPECT_EQ(ips.ipv4s, (std::vector<Ipv4Address>{{8, 8, 8, 8}, {1, 1, 1, 1}}));
  ASSERT_EQ(ips.ipv6s.size(), 1u);
  EXPECT_EQ(ips.ipv6s[0][0], 0x20);
  const PeerIps none = uniquePublicIps({});
  EXPECT_TRUE(none.ipv4s.empty() && none.ipv6s.empty());
}

TEST(IpDiversity, CapsFromLimits) {
  const DiversityCaps c = caps(3, 5, 7, 0, -1, 2);
  EXPECT_EQ(c.perIp.table, 3);
  EXPECT_EQ(c.perIp.bucket, 3);
  EXPECT_EQ(c.perIpv4Subnet.bucket, 5);
  EXPECT_EQ(c.perIpv6Subnet.table, 7);
  EXPECT_EQ(c.perIpv6Subnet.bucket, 2);
}

TEST_F(IpDiversityTest, PerIpCapOfOne) {
  const DiversityCaps c = caps(1, 100, 100);
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), c));
  const PeerId other = known(1, tcp({"8.8.8.8"}));
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), c));  // known, but neither member nor pending
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), c, {other}));
  member(2, tcp({"9.9.9.9", "9.9.9.9"}));
  EXPECT_FALSE(passes(tcp({"9.9.9.9"}), c));
  EXPECT_TRUE(passes(tcp({"7.7.7.7"}), c));
  // Two IPs, one crowded and one free: the free one is enough.
  EXPECT_TRUE(passes(tcp({"9.9.9.9", "7.7.7.7"}), c));
  // No public IP: nothing to count.
  EXPECT_TRUE(passes({ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/127.0.0.1/tcp/1"), ma("/dns4/a.example/tcp/1")}, c));
  // A member is never held back.
  const PeerId m3 = member(3, tcp({"6.6.6.6"}));
  member(4, tcp({"6.6.6.6"}));
  EXPECT_TRUE(hasIpDiversity(book(), *rt, m3, tcp({"6.6.6.6"}), c, {}));
}

TEST_F(IpDiversityTest, CountsEachPeerOnceAndNeverTheCandidate) {
  const DiversityCaps c = caps(2, 100, 100);
  // One member with three addresses on one IP counts once.
  const PeerId m = member(1, {ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/8.8.8.8/tcp/2"), ma("/ip4/8.8.8.8/udp/3/quic-v1")});
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), c));
  // Pending and also a member: still once.
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), c, {m}));
  // The candidate pending under its own id, with the IP in the book: not counted.
  const PeerId cand = known(1000, tcp({"8.8.8.8"}));
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), c, {cand, m}));
  const PeerId p = known(5, tcp({"8.8.8.8"}));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), c, {cand, p}));
}

TEST_F(IpDiversityTest, Subnets) {
  const DiversityCaps v4 = caps(100, 1, 100);
  member(1, tcp({"8.8.8.9"}));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), v4));  // same /24
  EXPECT_TRUE(passes(tcp({"8.8.9.8"}), v4));
  const DiversityCaps v6 = caps(100, 100, 1);
  member(2, tcp({"2001:4860:0:1::1"}));
  EXPECT_FALSE(passes(tcp({"2001:4860:0:1:ffff:ffff:ffff:fffe"}), v6));  // same /64
  EXPECT_TRUE(passes(tcp({"2001:4860:0:2::1"}), v6));
  // IPv4 is compared only with IPv4: the v6 member does not crowd a v4 candidate.
  EXPECT_TRUE(passes(tcp({"9.9.9.9"}), caps(100, 100, 1)));
}

TEST_F(IpDiversityTest, LimitsOfZero) {
  // Table-wide 0: nobody with a public IP passes, even in an empty table.
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), caps(0, 100, 100)));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), caps(100, 0, 100)));
  EXPECT_FALSE(passes(tcp({"2001:4860::1"}), caps(100, 100, 0)));
  EXPECT_TRUE(passes(tcp({"10.1.1.1"}), caps(0, 0, 0)));
  // Per-bucket 0 stands for the table-wide cap.
  member(1, tcp({"8.8.8.8"}));
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), caps(2, 100, 100, 0)));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), caps(1, 100, 100, 0)));
}

TEST_F(IpDiversityTest, PerBucketCap) {
  const uint32_t cand = inBucket(0, true, 2000);
  const uint32_t elsewhere = inBucket(0, false, 1);
  member(elsewhere, tcp({"8.8.8.8"}));
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), caps(10, 100, 100, 1), {}, cand));
  const uint32_t sameBucket = inBucket(0, true, 1);
  member(sameBucket, tcp({"8.8.8.8"}));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), caps(10, 100, 100, 1), {}, cand));
  EXPECT_TRUE(passes(tcp({"8.8.8.8"}), caps(10, 100, 100, 2), {}, cand));
  // A pending peer counts in the bucket its key would fall in.
  const PeerId pend = known(inBucket(0, true, sameBucket + 1), tcp({"8.8.8.8"}));
  EXPECT_FALSE(passes(tcp({"8.8.8.8"}), caps(10, 100, 100, 2), {pend}, cand));
}

TEST_F(IpDiversityTest, AdmissibleAddrs) {
  const DiversityCaps c = caps(1, 100, 100);
  const PeerId cand = peerOf(1000);
  EXPECT_TRUE(admissibleAddrs(*store, {}, *rt, cand, {}, c, {}).empty());
  // Port 0 is not dialable.
  EXPECT_TRUE(admissibleAddrs(*store, {}, *rt, cand, {ma("/ip4/8.8.8.8/tcp/0")}, c, {}).empty());
  auto rejectAll = [](const MultiAddress&) { return false; };
  EXPECT_TRUE(admissibleAddrs(*store, rejectAll, *rt, cand, tcp({"8.8.8.8"}), c, {}).empty());
  const std::vector<MultiAddress> both{ma("/ip4/8.8.8.8/tcp/0"), ma("/ip4/8.8.8.8/tcp/1")};
  EXPECT_EQ(admissibleAddrs(*store, {}, *rt, cand, both, c, {}), std::vector<MultiAddress>{both[1]});
  member(1, tcp({"8.8.8.8"}));
  EXPECT_TRUE(admissibleAddrs(*store, {}, *rt, cand, both, c, {}).empty());
}

class KadProbeBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override { orvane::detail::setTestClockForTesting(true); }
  void TearDown() override { orvane::detail::setTestClockForTesting(false); }
  ProbeFailures table;
  const std::vector<MultiAddress> addrs{ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/1.1.1.1/tcp/2")};
};

TEST_F(KadProbeBackoffTest, BackoffDoublesUpToMax) {
  const Duration s = orvane::seconds(1);
  std::vector<int64_t> got;
  for (int64_t n = 1; n <= 8; ++n) got.push_back(orvane::seconds(probeBackoff(n, s, orvane::seconds(30))));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(probeBackoff(INT64_MAX, s, orvane::hours(1)), orvane::hours(1));
  EXPECT_EQ(probeBackoff(1, orvane::seconds(10), orvane::seconds(3)), orvane::seconds(3));
  EXPECT_EQ(probeBackoff(5, Duration(0), orvane::seconds(3)), Duration(0));
}

TEST_F(KadProbeBackoffTest, BackedOffForTheSameAddressesUntilExpiry) {
  const PeerId p = peerOf(1);
  EXPECT_FALSE(backedOff(table, p, addrs));
  recordFailure(table, p, addrs, orvane::seconds(1), orvane::seconds(30), 10);
  EXPECT_TRUE(backedOff(table, p, addrs));
  EXPECT_TRUE(backedOff(table, p, {addrs[1], addrs[0]}));  // order does not matter
  EXPECT_FALSE(backedOff(table, p, {addrs[0]}));           // a changed list is probed again
  EXPECT_FALSE(backedOff(table, p, {addrs[0], addrs[1], addrs[1]}));
  orvane::detail::advanceTestClockForTesting(orvane::seconds(1));
  EXPECT_FALSE(backedOff(table, p, addrs));  // at exactly `until`
  // The expired record keeps its count: the next failure backs off 2 s.
  recordFailure(table, p, addrs, orvane::seconds(1), orvane::seconds(30), 10);
  EXPECT_EQ(table[p].count, 2);
  EXPECT_EQ(table[p].until, Moment::now() + orvane::seconds(2));
  clearFailures(table, p);
  EXPECT_TRUE(table.empty());
  clearFailures(table, p);
  // A zero base stores the record but never holds the peer back.
  recordFailure(table, p, addrs, Duration(0), orvane::seconds(30), 10);
  recordFailure(table, p, addrs, Duration(0), orvane::seconds(30), 10);
  EXPECT_EQ(table[p].count, 2);
  EXPECT_FALSE(backedOff(table, p, addrs));
}

TEST_F(KadProbeBackoffTest, FullTableDropsExpiredThenSoonestEnding) {
  const Duration base = orvane::seconds(1), max = orvane::seconds(100);
  // peer 1: 1 s; peer 2: 2 s (two failures); peer 3: 4 s (three failures).
  for (uint32_t i = 1; i <= 3; ++i)
    for (uint32_t n = 0; n < i; ++n) recordFailure(table, peerOf(i), addrs, base, max, 3);
  ASSERT_EQ(table.size(), 3u);
  // A further failure of a recorded peer never prunes.
  recordFailure(table, peerOf(3), addrs, base, max, 3);
  EXPECT_EQ(table.size(), 3u);
  // A new peer: none expired, the one ending soonest (peer 1) goes.
  recordFailure(table, peerOf(4), addrs, base, max, 3);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.contains(peerOf(1)));
  // After 2 s peer 2's and peer 4's records have expired: both go at once.
  orvane::detail::advanceTestClockForTesting(orvane::seconds(2));
  recordFailure(table, peerOf(5), addrs, base, max, 3);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains(peerOf(3)));
  EXPECT_TRUE(table.contains(peerOf(5)));
}

TEST(KadProbeBackoff, AddressDigestIgnoresOrderAndCountsRepeats) {
  const std::vector<MultiAddress> a{ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/1.1.1.1/tcp/2")};
  EXPECT_EQ(probeAddrsDigest({}), 0);
  EXPECT_EQ(probeAddrsDigest(a), probeAddrsDigest({a[1], a[0]}));
  EXPECT_NE(probeAddrsDigest(a), probeAddrsDigest({a[0], a[1], a[1]}));
}

}  // namespace
