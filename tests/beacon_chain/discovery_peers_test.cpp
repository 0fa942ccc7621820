// The peers discovery finds: the dial addresses built from a node record,
// and the discovery cycle's targets, thresholds and trimming.

#include <gtest/gtest.h>

#include <functional>

#include "beacon_chain/networking/eth2_discovery.hpp"

using namespace beacon_chain;
namespace enr = eth::enr;

namespace {

enr::PrivateKey key() {
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x33;
  b[31] = 7;
  return enr::PrivateKey::fromRaw(b).value();
}

// A record's typed view with its key and no address at all.
enr::TypedRecord bare() {
  enr::TypedRecord t = enr::toTypedRecord(enr::init(1, key()).value());
  EXPECT_TRUE(t.secp256k1.has_value());
  return t;
}

std::vector<std::string> texts(const PeerAddr& a) {
  std::vector<std::string> out;
  for (const auto& m : a.addrs) out.push_back(zeze2r::toString(m));
  return out;
}

constexpr std::array<uint8_t, 4> kIp4 = {192, 0, 2, 1};
constexpr std::array<uint8_t, 16> kIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(PeerAddrFromRecord, AddressTable) {
  struct Case {
    const char* what;
    std::function<void(enr::TypedRecord&)> set;
    std::vector<std::string> want;  // empty: "enr: no addresses in record"
  };
  const Case cases[] = {
      {"ip and tcp", [](auto& t) { t.ip = kIp4, t.tcp = 9000; }, {"/ip4/192.0.2.1/tcp/9000"}},
      {"tcp 0 is no port", [](auto& t) { t.ip = kIp4, t.tcp = 0; }, {}},
      {"ip6 without tcp6 takes tcp", [](auto& t) { t.ip6 = kIp6, t.tcp = 9000; }, {"/ip6/2001:db8::1/tcp/9000"}},
      {"tcp6 before tcp", [](auto& t) { t.ip6 = kIp6, t.tcp = 9000, t.tcp6 = 9100; }, {"/ip6/2001:db8::1/tcp/9100"}},
      {"tcp first, then quic",
       [](auto& t) { t.ip = kIp4, t.tcp = 9000, t.quic = 9001; },
       {"/ip4/192.0.2.1/tcp/9000", "/ip4/192.0.2.1/udp/9001/quic-v1"}},
      {"both families, both transports",
       [](auto& t) { t.ip = kIp4, t.ip6 = kIp6, t.tcp = 9000, t.quic = 9001, t.quic6 = 9101; },
       {"/ip4/192.0.2.1/tcp/9000", "/ip6/2001:db8::1/tcp/9000", "/ip4/192.0.2.1/udp/9001/quic-v1",
        "/ip6/2001:db8::1/udp/9101/quic-v1"}},
      {"udp alone is no dial address", [](auto& t) { t.ip = kIp4, t.udp = 9000; }, {}},
      {"ports without an address", [](auto& t) { t.tcp = 9000, t.quic = 9001; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enr::TypedRecord t = bare();
    c.set(t);
    auto r = toPeerAddr(t, std::array{PeerAddrProto::Tcp, PeerAddrProto::Quic});
    if (c.want.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), PeerAddrError::NoAddresses);
      continue;
    }
    ASSERT_TRUE(r.isOk()) << enumName(r.error());
    EXPECT_EQ(texts(r.value()), c.want);
    // A secp256k1 identity: the identity multihash of its protobuf key.
    EXPECT_TRUE(zeze2r::toString(r.value().peerId).starts_with("16Uiu2")) << zeze2r::toString(r.value().peerId);
  }
}

TEST(PeerAddrFromRecord, KeyFaults) {
  enr::TypedRecord t = bare();
  t.ip = kIp4;
  t.tcp = 9000;
  enr::TypedRecord none = t;
  none.secp256k1.reset();
  EXPECT_EQ(toPeerAddr(none, std::array{PeerAddrProto::Tcp}).error(), PeerAddrError::NoKey);
  enr::TypedRecord bad = t;
  (*bad.secp256k1)[0] = 0x05;  // not a compressed point's prefix
  EXPECT_EQ(toPeerAddr(bad, std::array{PeerAddrProto::Tcp}).error(), PeerAddrError::KeyFormat);
  enr::TypedRecord offCurve = t;
  offCurve.secp256k1->fill(0xff);  // x at or above the field prime
  (*offCurve.secp256k1)[0] = 0x02;
  EXPECT_EQ(toPeerAddr(offCurve, std::array{PeerAddrProto::Tcp}).error(), PeerAddrError::KeyInvalid);
  // The whole-record form builds the same peer from the same key.
  auto whole = toPeerAddr(enr::init(2, key(), enr::ipv4(kIp4), 9000).value());
  ASSERT_TRUE(whole.isOk()) << enumName(whole.error());
  EXPECT_EQ(whole.value().peerId, toPeerAddr(t, std::array{PeerAddrProto::Tcp}).value().peerId);
  EXPECT_EQ(texts(whole.value()), std::vector<std::string>{"/ip4/192.0.2.1/tcp/9000"});
}

TEST(DiscoveryCycle, OutgoingTargetThresholdsTrimmingAndTheLowCountWarning) {
  for (int64_t wanted : {0, 1, 29}) EXPECT_EQ(outgoingPeerTarget(wanted), 3) << wanted;
  EXPECT_EQ(outgoingPeerTarget(50), 5);
  EXPECT_EQ(outgoingPeerTarget(160), 16);

  EXPECT_EQ(cycleThresholds(true, false, 10, 3, false), (ScoreThresholds{1, 0, 0}));
  EXPECT_EQ(cycleThresholds(true, true, 10, 3, true), (ScoreThresholds{1, 10, 100}));
  EXPECT_EQ(cycleThresholds(false, true, 10, 3, false), (ScoreThresholds{0, 10, 0}));
  EXPECT_EQ(cycleThresholds(false, false, 2, 3, true), (ScoreThresholds{0, 0, 100}));
  EXPECT_FALSE(cycleThresholds(false, false, 3, 3, true).has_value());  // no query this cycle

  EXPECT_EQ(peersToKick(5, 60, 58), 3);    // min(5 - 2, 12)
  EXPECT_LT(peersToKick(5, 60, 50), 0);    // room enough: nothing trimmed
  EXPECT_EQ(peersToKick(40, 60, 60), 12);  // at most a fifth of the limit

  EXPECT_TRUE(peerCountLow(0, 7, 8));
  EXPECT_FALSE(peerCountLow(0, 8, 8));
  EXPECT_FALSE(peerCountLow(1, 0, 8));
}

// A light client that holds one good peer of the eight it wants says so
// once, and again only when its count changes, not each discovery cycle.
TEST(DiscoveryPeers, LowPeerCountIsSaidOncePerChange) {
  struct Cycle {
    size_t newPeers;
    int64_t pooled;
    bool said;
  };
  const Cycle cycles[] = {
      {0, 1, true},  {0, 1, false}, {0, 1, false},  // one peer, every cycle
      {1, 1, false},                                // new peers dialled: nothing to say
      {0, 2, true},  {0, 2, false},                 // the count changed
      {0, 8, false},                                // back at the target
      {0, 2, true},                                 // low again: said again, same count or not
      {0, 1, true},
  };
  std::optional<int64_t> lastSaid;
  for (size_t i = 0; i < std::size(cycles); ++i)
    EXPECT_EQ(lowPeerCountDue(lastSaid, cycles[i].newPeers, cycles[i].pooled, 8), cycles[i].said) << "cycle " << i;
}

// Worked out with Python's hashlib: SHA-256 of the id as 32 little-endian
// bytes, the first 8 digest bytes little-endian, modulo the group count.
// sha256(32 zero bytes) = 66687aadf862bd77... -> 0x77bd62f8ad7a6866 % 128 = 102;
// the largest id gives 47, and the id after it wraps to 0 (102 again).
TEST(DiscoveryCandidates, CustodyGroupsAndColumns) {
  using uint256::UInt256;
  EXPECT_EQ(getCustodyGroups(UInt256(0), 1, 128), std::vector<uint64_t>{102});
  const UInt256 largest = ~UInt256(0);
  EXPECT_EQ(getCustodyGroups(largest, 2, 128), (std::vector<uint64_t>{47, 102}));
  EXPECT_EQ(getCustodyGroups(UInt256(0), 1, 64), std::vector<uint64_t>{38});
  EXPECT_EQ(getCustodyGroups(UInt256(5), 200, 128).size(), 128u);  // at most every group
  EXPECT_TRUE(getCustodyGroups(UInt256(5), 4, 0).empty());
  EXPECT_EQ(columnsForCustodyGroup(5, 64), (std::vector<uint64_t>{5, 69}));
  EXPECT_EQ(columnsForCustodyGroup(102, 128), std::vector<uint64_t>{102});
}

TEST(DiscoveryCandidates, ScoreTable) {
  const std::vector<uint8_t> eth2 = {0xaa, 0xbb, 0xcc, 0xdd, 0x06, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
  CandidateFilter f;
  f.forkDigest = {0xaa, 0xbb, 0xcc, 0xdd};
  f.nextForkVersion = {0x06, 0, 0, 0};
  f.nextForkEpoch = 10000;  // 0x2710, little-endian in the field
  f.localNfd = {1, 2, 3, 4};
  f.wantedAttnets.bytes[0] = 0x60;   // subnets 5 and 6
  f.wantedSyncnets.bytes[0] = 0x02;  // subnet 1
  f.wantedColumns.bytes[102 / 8] = 1 << (102 % 8);
  using B = std::vector<uint8_t>;
  struct Case {
    const char* what;
    std::vector<enr::FieldPair> fields;
    ScoreThresholds min;
    std::optional<int64_t> want;
  };
  auto blob = [](B b) { return enr::Field::blob(std::move(b)); };
  B otherDigest = eth2;
  otherDigest[0] = 0;
  B otherEpoch = eth2;
  otherEpoch[8] = 0x11;
  const Case cases[] = {
      {"no eth2 field", {}, {}, std::nullopt},
      {"another fork digest", {{"eth2", blob(otherDigest)}}, {}, std::nullopt},
      {"the same fork schedule", {{"eth2", blob(eth2)}, {"nfd", blob({1, 2, 3, 4})}}, {}, 1},
      {"another next fork epoch", {{"eth2", blob(otherEpoch)}, {"nfd", blob({1, 2, 3, 4})}}, {}, 0},
      {"another nfd", {{"eth2", blob(eth2)}, {"nfd", blob({9})}}, {}, 0},
      {"no nfd here, one locally", {{"eth2", blob(eth2)}}, {}, 0},
      {"one shared subnet", {{"attnets", blob({0x21, 0, 0, 0, 0, 0, 0, 0})}, {"eth2", blob(eth2)}}, {1, 0, 0}, 1},
      {"no shared subnet",
       {{"attnets", blob({0x01, 0, 0, 0, 0, 0, 0, 0})}, {"eth2", blob(eth2)}},
       {1, 0, 0},
       std::nullopt},
      {"no attnets field", {{"eth2", blob(eth2)}}, {1, 0, 0}, std::nullopt},
      {"attnets of 7 bytes", {{"attnets", blob(B(7, 0xff))}, {"eth2", blob(eth2)}}, {}, std::nullopt},
      {"a shared sync subnet", {{"eth2", blob(eth2)}, {"syncnets", blob({0x03})}}, {0, 10, 0}, 10},
      // A syncnets field that does not decode counts as absent.
      {"syncnets with high bits", {{"eth2", blob(eth2)}, {"syncnets", blob({0x13})}}, {}, 0},
      {"syncnets of 8 bytes", {{"eth2", blob(eth2)}, {"syncnets", blob(B(8, 0xff))}}, {}, 0},
      {"syncnets of 8 bytes under a sync threshold",
       {{"eth2", blob(eth2)}, {"syncnets", blob(B(8, 0xff))}},
       {0, 10, 0},
       std::nullopt},
      {"eth2 of 15 bytes", {{"eth2", blob(B(eth2.begin(), eth2.end() - 1))}}, {}, std::nullopt},
      {"one custody group meeting the wanted column", {{"cgc", blob({1})}, {"eth2", blob(eth2)}}, {0, 0, 100}, 100},
      {"cgc 0 under a custody threshold", {{"cgc", blob({0})}, {"eth2", blob(eth2)}}, {0, 0, 100}, std::nullopt},
      {"no cgc under a custody threshold", {{"eth2", blob(eth2)}}, {0, 0, 100}, std::nullopt},
      {"cgc of 2 bytes", {{"cgc", blob({1, 0})}, {"eth2", blob(eth2)}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = enr::init(1, key(), enr::ipv4(kIp4), 9000, 9000, {}, c.fields);
    ASSERT_TRUE(rec.isOk()) << rec.error();
    f.minScore = c.min;
    EXPECT_EQ(candidateScore(rec.value(), uint256::UInt256(0), f), c.want);
  }
}

}  // namespace
