// Routing table, per-IP limits, bans and the external-address vote on a
// test clock; the session cache; NODES verification; packet decode errors.
#include <gtest/gtest.h>

#include "eth/net/utils.hpp"
#include "eth/p2p/discoveryv5/encoding.hpp"
#include "eth/p2p/discoveryv5/ip_vote.hpp"
#include "eth/p2p/discoveryv5/nodes_verification.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "eth/p2p/discoveryv5/routing_table.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace eth;
using namespace eth::discv5;
using svptest::toHex;

namespace {

const bool kMetricsReady = (metrics::initMetrics(), true);

struct TestClock {
  orvane::Moment now{1'000'000'000};
  Clock fn() {
    return [this] { return now; };
  }
};

enr::PrivateKey keyN(uint32_t n) {
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x22;
  b[28] = static_cast<uint8_t>(n >> 24);
  b[29] = static_cast<uint8_t>(n >> 16);
  b[30] = static_cast<uint8_t>(n >> 8);
  b[31] = static_cast<uint8_t>(n);
  return enr::PrivateKey::fromRaw(b).value();
}

template <class C>
double valueOf(const C& collector, const metrics::LabelValues& labels) {
  const metrics::Series s = collector->series(labels);
  return s.empty() ? 0 : s[0].value;
}

orvane::IpAddress ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return enr::ipv4({a, b, c, d}); }

DiscoveryNodeRef nodeAt(uint32_t n, orvane::IpAddress ip, uint64_t seq = 1, uint16_t port = 9000) {
  return fromRecord(enr::init(seq, keyN(n), ip, {}, port).value());
}

// Keys whose node ids fall in the upper half of the id space (the other
// half from a local id with a zero top bit) until `count` are found.
std::vector<DiscoveryNodeRef> nodesWhere(size_t count, const std::function<bool(const NodeId&)>& want,
                                         const std::function<orvane::IpAddress(size_t)>& ipOf, uint32_t from = 1000) {
  std::vector<DiscoveryNodeRef> out;
  for (uint32_t n = from; out.size() < count; ++n) {
    auto node = nodeAt(n, ipOf(out.size()));
    if (want(node->id)) out.push_back(node);
  }
  return out;
}

bool topBit(const NodeId& id) { return (toBytes(id)[0] & 0x80) != 0; }

NodeId zeroId() { return NodeId{}; }

RoutingTable table(TestClock* clock = nullptr, int bitsPerHop = 5, TableIpLimits limits = {10, 2}) {
  RoutingTable t;
  init(t, zeroId(), bitsPerHop, limits, orvane::newHmacDrbg(), clock ? clock->fn() : Clock{});
  return t;
}

orvane::IpAddress loopback(size_t) { return ip4(127, 0, 0, 1); }

}  // namespace

TEST(RoutingTable, DistancesAndIds) {
  std::array<uint8_t, 32> a{}, b{};
  b[31] = 1;
  EXPECT_EQ(logDistance(nodeIdFromBytes(a), nodeIdFromBytes(b)), 1);
  b[31] = 0;
  b[0] = 0x80;
  EXPECT_EQ(logDistance(nodeIdFromBytes(a), nodeIdFromBytes(b)), 256);
  EXPECT_EQ(logDistance(nodeIdFromBytes(a), nodeIdFromBytes(a)), 0);
  EXPECT_EQ(toHex(toBytes(idAtDistance(zeroId(), 9))), toHex(std::vector<uint8_t>(30, 0)) + "0100");
  // Lookup distances around a target: examples worked by hand.
  struct Case {
    uint16_t td;
    std::vector<uint16_t> want;
  } cases[] = {{200, {200, 201, 199}}, {256, {256, 255, 254}}, {1, {1, 2, 3}}, {0, {0, 1, 2}}};
  for (const auto& c : cases) {
    const NodeId target = c.td == 0 ? zeroId() : idAtDistance(zeroId(), c.td);
    EXPECT_EQ(lookupDistances(target, zeroId()), c.want) << c.td;
  }
}

TEST(RoutingTable, SplitsWithBitsPerHopAndFillsReplacementCaches) {
  // The 17th node splits the first bucket (it holds the local id 0) and
  // lands in its half, which has room.
  RoutingTable t = table();
  auto low = nodesWhere(
      8, [](const NodeId& id) { return !topBit(id); }, loopback);
  auto high = nodesWhere(9, topBit, loopback);
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(addNode(t, low[i]), NodeStatus::Added);
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(addNode(t, high[i]), NodeStatus::Added);
  EXPECT_EQ(t.buckets.size(), 1u);
  EXPECT_EQ(addNode(t, high[8]), NodeStatus::Added);
  ASSERT_EQ(t.buckets.size(), 2u);
  EXPECT_TRUE(t.buckets[1]->istart == (NodeId(1) << 255));
  EXPECT_TRUE(t.buckets[0]->iend == (NodeId(1) << 255) - NodeId(1));

  // 26 nodes whose ids start with the bits 10000: away from the local id the
  // full bucket splits at depths 1 to 4, not at 5 (bitsPerHop 5), so the
  // 17th and later become replacements of the bucket [10000..., 10000111...].
  auto prefix = nodesWhere(
      26, [](const NodeId& id) { return (toBytes(id)[0] & 0xf8) == 0x80; }, loopback);
  RoutingTable far = table();
  for (size_t i = 0; i < 16; ++i) ASSERT_EQ(addNode(far, prefix[i]), NodeStatus::Added);
  EXPECT_EQ(addNode(far, prefix[16]), NodeStatus::ReplacementAdded);
  EXPECT_EQ(far.buckets.size(), 6u);
  // With bitsPerHop 1 no bucket away from the local id splits.
  RoutingTable hop1 = table(nullptr, 1);
  for (size_t i = 0; i < 17; ++i) addNode(hop1, prefix[i]);
  EXPECT_EQ(hop1.buckets.size(), 2u);

  // The 9th replacement evicts the oldest; re-offering a cached node with the
  // same sequence number makes it the newest.
  KBucket& b = *bucketForNode(far, prefix[0]->id);
  for (size_t i = 17; i < 25; ++i) addNode(far, prefix[i]);
  ASSERT_EQ(b.replacementCache.size(), 8u);
  EXPECT_TRUE(sameNode(b.replacementCache.front(), prefix[17]));
  addNode(far, prefix[17]);
  EXPECT_TRUE(sameNode(b.replacementCache.back(), prefix[17]));
  // replaceNode promotes the newest replacement; a node not in the table
  // changes nothing.
  replaceNode(far, prefix[0]);
  EXPECT_TRUE(sameNode(b.nodes.back(), prefix[17]));
  EXPECT_EQ(b.replacementCache.size(), 7u);
  const size_t before = len(far);
  replaceNode(far, prefix[0]);
  EXPECT_EQ(len(far), before);
}

TEST(RoutingTable, IpLimitsPerBucketAndTableWithExemptRanges) {
  RoutingTable t = table();
  auto pub = [](size_t i) { return ip4(8, 8, static_cast<uint8_t>(i / 2), 1); };
  auto nodes = nodesWhere(24, topBit, pub);
  // nodes[0], nodes[1] share 8.8.0.1; the third at that address is refused.
  EXPECT_EQ(addNode(t, nodes[0]), NodeStatus::Added);
  EXPECT_EQ(addNode(t, nodes[1]), NodeStatus::Added);
  auto third = nodesWhere(
      1, topBit, [](size_t) { return ip4(8, 8, 0, 1); }, 5000)[0];
  EXPECT_EQ(addNode(t, third), NodeStatus::IpLimitReached);
  // Exempt ranges are never refused for their address.
  for (auto ip : {ip4(127, 0, 0, 1), ip4(10, 1, 2, 3), ip4(169, 254, 1, 1), ip4(192, 168, 0, 9)}) {
    auto many = nodesWhere(
        3, [](const NodeId&) { return true; }, [&](size_t) { return ip; }, 7000);
    RoutingTable t3 = table();
    for (auto& n : many) EXPECT_EQ(addNode(t3, n), NodeStatus::Added) << enr::ipText(ip);
  }
  const std::pair<orvane::IpAddress, bool> counted[] = {
      {enr::ipv6({0xfe, 0x80}), false}, {enr::ipv6({0xfd, 0x00}), false}, {enr::ipv6({0xfe, 0xc0}), false},
      {enr::ipv6({0xfc}), false},       {enr::ipv6({0xfb, 0xff}), true},  {enr::ipv6({0x20, 0x01, 0x0d, 0xb9}), true},
      {ip4(172, 31, 0, 1), false},      {ip4(172, 32, 0, 1), true},       {ip4(169, 255, 0, 1), true},
      {ip4(8, 8, 8, 8), true},
  };
  for (const auto& [ip, want] : counted) EXPECT_EQ(ipCounted(ip), want) << enr::ipText(ip);
  std::array<uint8_t, 16> loop6{};
  loop6[15] = 1;
  EXPECT_FALSE(ipCounted(orvane::IpAddress{orvane::AddressFamily::IPv6, loop6}));
  loop6[15] = 2;
  EXPECT_TRUE(ipCounted(orvane::IpAddress{orvane::AddressFamily::IPv6, loop6}));
  // The table limit: 10 per address over all buckets.
  RoutingTable small = table(nullptr, 5, {3, 2});
  auto same = nodesWhere(
      4, [](const NodeId&) { return true; }, [](size_t) { return ip4(9, 9, 9, 9); }, 9000);
  int added = 0;
  for (auto& n : same) added += addNode(small, n) == NodeStatus::Added;
  EXPECT_EQ(added, 2);  // one bucket holds them all: the bucket limit of 2 bites first
  // A newer record at another IP moves the count.
  RoutingTable t4 = table();
  auto n1 = nodeAt(42, ip4(8, 8, 8, 8), 1);
  ASSERT_EQ(addNode(t4, n1), NodeStatus::Added);
  auto n1b = nodeAt(42, ip4(8, 8, 4, 4), 2);
  EXPECT_EQ(addNode(t4, n1b), NodeStatus::Existing);
  EXPECT_EQ(t4.ipLimits.ips.count(ip4(8, 8, 8, 8)), 0u);
  EXPECT_EQ(t4.ipLimits.ips.at(ip4(8, 8, 4, 4)), 1u);
  EXPECT_EQ(getNode(t4, n1->id)->record.seqNum, 2u);
}

TEST(RoutingTable, TableIpLimitSpansBucketsAndUndoesTheBucketCount) {
  // 17 loopback nodes split the first bucket at the top bit; then one public
  // address over both halves meets the table limit of 3.
  RoutingTable t = table(nullptr, 5, {3, 2});
  for (auto& n : nodesWhere(
           17, [](const NodeId&) { return true; }, loopback))
    ASSERT_EQ(addNode(t, n), NodeStatus::Added);
  ASSERT_EQ(t.buckets.size(), 2u);
  const auto ip = ip4(9, 9, 9, 9);
  auto sameIp = [&](size_t) { return ip; };
  auto high = nodesWhere(2, topBit, sameIp, 20000);
  auto low = nodesWhere(
      2, [](const NodeId& id) { return !topBit(id); }, sameIp, 30000);
  EXPECT_EQ(addNode(t, high[0]), NodeStatus::Added);
  EXPECT_EQ(addNode(t, high[1]), NodeStatus::Added);
  EXPECT_EQ(addNode(t, low[0]), NodeStatus::Added);
  EXPECT_EQ(addNode(t, low[1]), NodeStatus::IpLimitReached);
  EXPECT_EQ(bucketForNode(t, low[1]->id)->ipLimits.ips.at(ip), 1u);  // its bucket count was undone
  EXPECT_EQ(t.ipLimits.ips.at(ip), 3u);
  replaceNode(t, high[0]);
  EXPECT_EQ(addNode(t, low[1]), NodeStatus::Added);
}

TEST(RoutingTable, IpLimitsCountPerAddress) {
  net::IpLimits l{2, {}};
  const auto a = ip4(10, 0, 0, 1);
  EXPECT_TRUE(net::inc(l, a));
  EXPECT_TRUE(net::inc(l, a));
  EXPECT_FALSE(net::inc(l, a));
  net::dec(l, a);
  EXPECT_TRUE(net::inc(l, a));
  net::dec(l, a);
  net::dec(l, a);
  EXPECT_EQ(l.ips.count(a), 0u);
  net::dec(l, a);
  EXPECT_TRUE(l.ips.empty());
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 1;
  EXPECT_TRUE(net::inc(l, a));
  EXPECT_TRUE(net::inc(l, enr::ipv6(mapped)));
  EXPECT_EQ(l.ips.size(), 2u);
}

TEST(RoutingTable, SeenNeighboursAndRevalidation) {
  RoutingTable t = table();
  EXPECT_EQ(nodeToRevalidate(t), nullptr);
  auto nodes = nodesWhere(
      20, [](const NodeId&) { return true; }, loopback);
  for (auto& n : nodes) addNode(t, n);
  EXPECT_TRUE(neighbours(t, zeroId(), 16, true).empty());
  auto all = neighbours(t, zeroId(), 16, false);
  ASSERT_EQ(all.size(), 16u);
  // Closest first, and the 16 closest of all added nodes that the table kept.
  std::vector<NodeId> ids;
  for (const auto& b : t.buckets)
    for (const auto& n : b->nodes) ids.push_back(n->id);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < 16; ++i) EXPECT_TRUE(all[i]->id == ids[i]);
  // setJustSeen moves the last node of a bucket to the front once.
  KBucket& b = *t.buckets.back();
  auto last = b.nodes.back();
  auto gaugeSeen = [] { return valueOf(routingTableNodesGauge(), {"seen"}); };
  const double before = gaugeSeen();
  setJustSeen(t, last);
  EXPECT_TRUE(sameNode(b.nodes.front(), last));
  setJustSeen(t, last);
  EXPECT_EQ(gaugeSeen() - before, 1.0);
  EXPECT_EQ(neighbours(t, zeroId(), 16, true).size(), 1u);
  // One non-empty bucket: always its last node.
  RoutingTable one = table();
  addNode(one, nodes[0]);
  addNode(one, nodes[1]);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sameNode(nodeToRevalidate(one), nodes[1]));
}

TEST(RoutingTable, BansOnTheTestClock) {
  TestClock clock;
  RoutingTable t = table(&clock);
  auto n = nodeAt(7, ip4(8, 8, 8, 8));
  ASSERT_EQ(addNode(t, n), NodeStatus::Added);
  banNode(t, n->id, orvane::minutes(15));
  EXPECT_EQ(getNode(t, n->id), nullptr);
  EXPECT_EQ(addNode(t, n), NodeStatus::Banned);
  clock.now += orvane::minutes(10);
  banNode(t, n->id, orvane::minutes(15));  // extends to now + 15 min
  clock.now += orvane::minutes(14);
  EXPECT_TRUE(isBanned(t, n->id));
  clock.now += orvane::minutes(1);
  EXPECT_FALSE(isBanned(t, n->id));  // the end time itself is no longer banned
  EXPECT_EQ(t.bannedNodes.size(), 1u);
  EXPECT_EQ(addNode(t, n), NodeStatus::Added);
  cleanupExpiredBans(t);
  EXPECT_TRUE(t.bannedNodes.empty());
  EXPECT_EQ(addNode(t, nodeAt(1, ip4(8, 8, 8, 8))), NodeStatus::Added);
  auto local = nodeAt(0, ip4(1, 1, 1, 1));
  RoutingTable own;
  init(own, local->id, 5, {}, orvane::newHmacDrbg());
  EXPECT_EQ(addNode(own, local), NodeStatus::LocalNode);
  EXPECT_EQ(addNode(own, fromRecord(enr::init(1, keyN(3)).value())), NodeStatus::NoAddress);
}

TEST(IpVote, MajorityThresholdPortsAndExpiry) {
  TestClock clock;
  IpVote v = initIpVote(10, clock.fn());
  const auto ext = ip4(203, 0, 113, 7);
  std::vector<NodeId> voters;
  for (uint32_t i = 0; i < 12; ++i) voters.push_back(nodeAt(i, ip4(1, 1, 1, 1))->id);
  for (size_t i = 0; i < 9; ++i) insert(v, voters[i], discv5::Address{ext, 9000});
  insert(v, voters[0], discv5::Address{ext, 9000});  // a second vote replaces the first
  EXPECT_FALSE(majority(v).first.has_value());
  insert(v, voters[9], discv5::Address{ext, 9000});
  auto [ip, port] = majority(v);
  ASSERT_TRUE(ip && port);
  EXPECT_TRUE(*ip == ext);
  EXPECT_EQ(*port, 9000);
  // Spread over ports: an IP majority only.
  IpVote spread = initIpVote(10, clock.fn());
  for (size_t i = 0; i < 10; ++i) insert(spread, voters[i], discv5::Address{ext, static_cast<uint16_t>(9000 + i)});
  auto [ip2, port2] = majority(spread);
  EXPECT_TRUE(ip2 && *ip2 == ext);
  EXPECT_FALSE(port2.has_value());
  // Five minutes later the votes are gone.
  clock.now += orvane::minutes(5) + orvane::milliseconds(1);
  EXPECT_FALSE(majority(v).first.has_value());
  EXPECT_TRUE(v.votes.empty());
}

TEST(Sessions, KeysNoncesAndEviction) {
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  const SessionKey k = makeKey(nodeIdFromBytes(one), discv5::Address{ip4(10, 0, 0, 1), 9000});
  EXPECT_EQ(toHex(k), std::string(62, '0') + "01" + "0a000001" + std::string(24, '0') + "2328");
  auto rng = orvane::newHmacDrbg();
  Session s;
  AESGCMNonce n0 = nextNonce(s, rng);
  EXPECT_EQ(toHex(std::vector<uint8_t>(n0.begin(), n0.begin() + 4)), "00000000");
  EXPECT_EQ(s.counter, 1u);
  s.counter = 0xFFFFFFFF;
  AESGCMNonce n1 = nextNonce(s, rng);
  EXPECT_EQ(toHex(std::vector<uint8_t>(n1.begin(), n1.begin() + 4)), "ffffffff");
  EXPECT_EQ(s.counter, 0u);
  Sessions cache(256);
  auto idOf = [](uint32_t i) {
    std::array<uint8_t, 32> b{};
    b[28] = static_cast<uint8_t>(i >> 24);
    b[29] = static_cast<uint8_t>(i >> 16);
    b[30] = static_cast<uint8_t>(i >> 8);
    b[31] = static_cast<uint8_t>(i);
    return nodeIdFromBytes(b);
  };
  const discv5::Address a{ip4(10, 0, 0, 1), 9000};
  for (uint32_t i = 0; i < 256; ++i) store(cache, idOf(i), a, {}, {});
  ASSERT_TRUE(load(cache, idOf(0), a));  // just used: survives
  store(cache, idOf(256), a, {}, {});
  EXPECT_TRUE(load(cache, idOf(0), a));
  EXPECT_FALSE(load(cache, idOf(1), a));
  EXPECT_FALSE(load(cache, idOf(0), discv5::Address{a.ip, 9001}));
  del(cache, idOf(999), a);
  EXPECT_EQ(cache.len(), 256);
}

TEST(NodesVerification, LimitDuplicatesAddressesAndDistances) {
  auto src = nodeAt(1, ip4(127, 0, 0, 1));
  std::vector<Record> recs;
  for (uint32_t i = 0; i < 20; ++i) recs.push_back(enr::init(1, keyN(100 + i), ip4(127, 0, 0, 1), {}, 9000).value());
  EXPECT_EQ(verifyNodesRecords(recs, *src, 16, std::nullopt).size(), 16u);
  std::vector<Record> dup{recs[0], recs[0], recs[1]};
  EXPECT_EQ(verifyNodesRecords(dup, *src, 16, std::nullopt).size(), 2u);
  // Address rule by sender.
  struct Case {
    orvane::IpAddress sender, rec;
    bool ok;
  } cases[] = {
      {ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), true}, {ip4(8, 8, 8, 8), ip4(127, 0, 0, 1), false},
      {ip4(10, 0, 0, 1), ip4(127, 0, 0, 1), false}, {ip4(10, 0, 0, 1), ip4(192, 168, 1, 1), true},
      {enr::ipv6({0xfd}), ip4(10, 1, 1, 1), true},  {enr::ipv6({0xfe, 0xc0}), ip4(10, 1, 1, 1), true},
      {ip4(8, 8, 8, 8), ip4(10, 1, 1, 1), false},   {ip4(127, 0, 0, 1), ip4(8, 8, 4, 4), true},
      {ip4(8, 8, 8, 8), ip4(0, 0, 0, 0), false},    {ip4(8, 8, 8, 8), ip4(224, 0, 0, 1), false},
      {ip4(8, 8, 8, 8), ip4(192, 0, 2, 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validIp(c.sender, c.rec), c.ok) << enr::ipText(c.sender) << " -> " << enr::ipText(c.rec);
  // An "ip" of 3 bytes parses but gives no address: dropped.
  std::vector<enr::FieldPair> pairs = recs[0].pairs;
  enr::insert(pairs, {"ip", enr::Field::blob(std::vector<uint8_t>{127, 0, 0})});
  const Record shortIp = enr::fromBytesAux(enr::makeEnrRaw(1, keyN(100), pairs).value()).value();
  EXPECT_TRUE(verifyNodesRecords({shortIp, recs[1]}, *src, 16, std::nullopt).size() == 1u);
  // Distance: only the asked ones; the sender's own record only at 0.
  const uint16_t d = logDistance(fromRecord(recs[0])->id, src->id);
  EXPECT_EQ(verifyNodesRecords({recs[0]}, *src, 16, std::vector<uint16_t>{d}).size(), 1u);
  EXPECT_TRUE(
      verifyNodesRecords({recs[0]}, *src, 16, std::vector<uint16_t>{static_cast<uint16_t>(d == 256 ? 255 : d + 1)})
          .empty());
  EXPECT_EQ(verifyNodesRecords({src->record}, *src, 16, std::vector<uint16_t>{0}).size(), 1u);
}

TEST(PacketCodec, DecodeErrorsAndSessionFailures) {
  Codec c;
  c.privKey = keyN(1);
  c.localNode = localFromRecord(enr::init(1, c.privKey, ip4(127, 0, 0, 1), {}, 9000).value());
  c.sessions = Sessions(16);
  Codec other;
  other.privKey = keyN(2);
  other.localNode = localFromRecord(enr::init(1, other.privKey, ip4(127, 0, 0, 1), {}, 9001).value());
  other.sessions = Sessions(16);
  const discv5::Address from{ip4(127, 0, 0, 1), 9001};
  auto rng = orvane::newHmacDrbg();
  auto err = [&](std::span<const uint8_t> d) {
    auto r = decodePacket(c, from, d);
    return r.isOk() ? std::string("ok") : std::string(enumName(r.error()));
  };
  const auto ping = encodeMessage(PingMessage{1}, RequestId{{1}});
  auto toUs = [&](Codec& sender) {
    return encodeMessagePacket(rng, sender, c.localNode->id, from, ping).value().bytes;
  };
  std::vector<uint8_t> good = toUs(other);
  EXPECT_EQ(err(std::vector<uint8_t>(62, 0)), "PacketTooSmall");
  EXPECT_EQ(err(std::vector<uint8_t>(1281, 0)), "PacketTooBig");
  // Masked for another node id.
  auto forOther = encodeMessagePacket(rng, c, other.localNode->id, from, ping).value().bytes;
  EXPECT_EQ(err(forOther), "InvalidProtocolId");
  // A 63-byte WHOAREYOU decodes; one with a trailing byte does not.
  MaskingIv iv{};
  auto way = buildWhoareyouPacket(c.localNode->id, iv, AESGCMNonce{}, IdNonce{}, 0);
  EXPECT_EQ(way.size(), 63u);
  EXPECT_EQ(err(way), "ok");
  way.push_back(0);
  EXPECT_EQ(err(way), "InvalidWhoareyouMessage");
  // Header fields edited under the mask: version, flag, authdata size.
  auto edit = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> p = good;
    std::vector<uint8_t> header(p.begin() + 16, p.begin() + 16 + 23 + 32);
    auto plain = encryptHeader(c.localNode->id, *reinterpret_cast<const MaskingIv*>(p.data()), header);
    plain[at] = value;
    auto masked = encryptHeader(c.localNode->id, *reinterpret_cast<const MaskingIv*>(p.data()), plain);
    std::copy(masked.begin(), masked.end(), p.begin() + 16);
    return p;
  };
  EXPECT_EQ(err(edit(7, 2)), "InvalidProtocolVersion");
  EXPECT_EQ(err(edit(8, 3)), "InvalidPacketFlag");
  EXPECT_EQ(err(edit(22, 33)), "InvalidOrdinaryHeader");
  EXPECT_EQ(err(edit(21, 4)), "AuthdataTooShort");
  // No session: no message, a miss; a wrong session is dropped.
  auto r = decodePacket(c, from, good);
  ASSERT_TRUE(r.isOk());
  EXPECT_FALSE(r->messageOpt.has_value());
  EXPECT_TRUE(r->srcId == other.localNode->id);
  store(c.sessions, other.localNode->id, from, AesKey{1}, AesKey{2});
  const double failures = valueOf(codecMetrics().decryptFailures, {});
  std::vector<uint8_t> sealed = good;  // long enough to carry a tag
  EXPECT_FALSE(decodePacket(c, from, sealed)->messageOpt.has_value());
  EXPECT_FALSE(load(c.sessions, other.localNode->id, from));
  EXPECT_EQ(valueOf(codecMetrics().decryptFailures, {}) - failures, 1.0);
  // A handshake without a challenge.
  WhoareyouData wd;
  wd.challengeData = std::vector<uint8_t>(63, 0);
  auto hs = encodeHandshakePacket(rng, other, c.localNode->id, from, ping, wd, c.localNode->pubkey).value();
  EXPECT_EQ(err(hs), "NoChallenge");
  // The encoders refuse a datagram over 1280 bytes.
  store(other.sessions, c.localNode->id, from, AesKey{}, AesKey{});
  auto big = encodeMessagePacket(rng, other, c.localNode->id, from, std::vector<uint8_t>(1200, 1));
  ASSERT_TRUE(big.isErr());
  EXPECT_EQ(big.error(), CodecError::TooBigToSend);
}
