// The light-client response payload readers: context bytes, per-fork
// payload, context and clock checks; the range response's limit.
#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

using Kind = Eth2NetworkingErrorKind;
using LCF = LightClientDataFork;

// A node of this schedule whose wall clock reads `clock`.
Eth2NodeParts scheduleParts(const RuntimeConfig& cfg, GetBeaconTimeFn clock) {
  return Eth2NodeParts{
      .cfg = cfg, .forkDigests = ForkDigests::init(cfg, Eth2Digest{}), .getBeaconTime = std::move(clock)};
}

class ReqRespLcBootstrap : public ReqRespTest {
 protected:
  // The wall clock in slot 40 (epoch 1, capella).
  ReqRespLcBootstrap()
      : ReqRespTest(scheduleParts(schedule(), [this] {
          return BeaconTime{40 * orvane::nanoseconds(node.runtimeConfig().timeParams.SLOT_DURATION)};
        })) {}
  static RuntimeConfig schedule() {
    RuntimeConfig cfg;
    cfg.ALTAIR_FORK_EPOCH = 0;
    cfg.BELLATRIX_FORK_EPOCH = 0;
    cfg.CAPELLA_FORK_EPOCH = 1;
    cfg.DENEB_FORK_EPOCH = 2;
    return cfg;
  }
  template <LCF K>
  static Bytes bootstrapAt(Slot slot) {
    LcBootstrap<K> b{};
    b.header.beacon.slot = slot;
    return ssz_serialization::encode(b);
  }
  static Bytes digestBytes(const ForkDigest& d) { return Bytes(d.data.begin(), d.data.end()); }
  NetRes<ForkedLightClientBootstrap> read(const Bytes& bytes, zeze2r::BufferStreamRef* keep = nullptr) {
    auto s = streamOf(bytes, keep != nullptr);
    auto res = await(readChunkPayload<ForkedLightClientBootstrap>(s, newPeer(), ProtoTopic::LcProto));
    if (keep) *keep = s;
    else await(s->close());
    return res;
  }
};

TEST_F(ReqRespLcBootstrap, ContextAndClockChecks) {
  const auto& d = *node.forkDigestTable();
  const Bytes capella = digestBytes(d.capella), deneb = digestBytes(d.deneb);
  const Slot maxSlot = maxSlotWithClockDisparity(node.runtimeConfig(), node.beaconClock()());
  ASSERT_EQ(maxSlot, 40u);

  auto ok = read(cat({capella, request(bootstrapAt<LCF::Capella>(40))}));
  ASSERT_TRUE(ok) << toString(ok.error());
  EXPECT_EQ(ok.value().kind(), LCF::Capella);
  EXPECT_EQ(ok.value().data<LCF::Capella>().header.beacon.slot, 40u);

  // The capella payload under the deneb digest is read as a deneb bootstrap.
  const Bytes capellaPayload = bootstrapAt<LCF::Capella>(40);
  const bool decodesAsDeneb = bool(decodeChunkPayload<LcBootstrap<LCF::Deneb>>(capellaPayload));
  EXPECT_EQ(read(cat({deneb, request(capellaPayload)})).error().kind,
            decodesAsDeneb ? Kind::InvalidContextBytes : Kind::InvalidSszBytes);
  // A deneb bootstrap of a capella epoch: the context check refuses it.
  EXPECT_EQ(read(cat({deneb, request(bootstrapAt<LCF::Deneb>(40))})).error().kind, Kind::InvalidContextBytes);
  // Beyond the clock limit by one slot.
  EXPECT_EQ(read(cat({capella, request(bootstrapAt<LCF::Capella>(41))})).error().kind, Kind::InvalidData);

  EXPECT_EQ(read(Bytes(capella.begin(), capella.begin() + 2)).error().kind, Kind::UnexpectedEOF);
  EXPECT_EQ(read({0xde, 0xad, 0xbe, 0xef}).error().kind, Kind::InvalidContextBytes);
  zeze2r::BufferStreamRef rest;
  const Bytes payload = request(bootstrapAt<LCF::Capella>(40));
  EXPECT_EQ(read(cat({digestBytes(d.phase0), payload}), &rest).error().kind, Kind::InvalidContextBytes);
  EXPECT_EQ(rest->len(), int64_t(payload.size()));  // the payload stays unread
  await(rest->close());
  EXPECT_EQ(read(cat({capella, {0x00}})).error().kind, Kind::ZeroSizePrefix);
  // The altair bootstrap has a fixed size: one byte more is refused unread.
  EXPECT_EQ(read(cat({digestBytes(d.altair), leb(24897)})).error().kind, Kind::SizePrefixOverflow);
}

// A stall inside the context bytes is a time-out, and a cancellation there
// ends the read cancelled rather than passing for a short answer.
TEST_F(ReqRespLcBootstrap, StallInContextBytes) {
  p2ptest::TestClock clock;
  auto s = streamOf({0x00, 0x01}, /*open=*/true);
  auto f = readResponse<ForkedLightClientBootstrap>(s, newPeer(), orvane::seconds(10), ProtoTopic::LcProto);
  p2ptest::drain();
  clock.advance(orvane::seconds(10));
  auto res = await(f);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::ReadResponseTimeout);
  await(s->close());
}

TEST_F(ReqRespLcBootstrap, CancelInContextBytes) {
  auto s2 = streamOf({0x00, 0x01}, true);
  auto g = readChunkPayload<ForkedLightClientBootstrap>(s2, newPeer(), ProtoTopic::LcProto);
  p2ptest::drain();
  orvane::cancelSoon(g);
  EXPECT_EQ(p2ptest::outcome(g), "cancelled");
  await(s2->close());
}

}  // namespace
}  // namespace rrtest

namespace rrtest {
namespace {

// The update readers: bellatrix from epoch 1 (altair format), then fulu
// with two blob-parameter periods, electra format throughout.
template <class T>
Bytes itemBytes(const T& forked) {
  return forked.visit([](auto, const auto& p) { return ssz_serialization::encode(p); }, [] { return Bytes{}; });
}

class ReqRespLcUpdate : public ReqRespTest {
 protected:
  ReqRespLcUpdate()
      : ReqRespTest(scheduleParts(schedule(), [this] {
          return BeaconTime{int64_t(wall) * orvane::nanoseconds(node.runtimeConfig().timeParams.SLOT_DURATION)};
        })) {}
  static RuntimeConfig schedule() {
    RuntimeConfig cfg;
    cfg.ALTAIR_FORK_EPOCH = 0;
    cfg.BELLATRIX_FORK_EPOCH = 1;
    cfg.CAPELLA_FORK_EPOCH = 2;
    cfg.DENEB_FORK_EPOCH = 3;
    cfg.ELECTRA_FORK_EPOCH = 4;
    cfg.FULU_FORK_EPOCH = 5;
    cfg.BLOB_SCHEDULE = {{7, 21}, {5, 12}};
    return cfg;
  }
  template <LCF K>
  static Bytes updateAt(Slot attested, Slot signature) {
    LcUpdate<K> u{};
    u.attested_header.beacon.slot = attested;
    u.signature_slot = signature;
    return ssz_serialization::encode(u);
  }
  static Bytes digestBytes(const ForkDigest& d) { return Bytes(d.data.begin(), d.data.end()); }
  static Bytes success(const ForkDigest& d, const Bytes& payload) {
    return cat({{0x00}, digestBytes(d), request(payload)});
  }
  template <class T>
  NetRes<T> read(const Bytes& bytes, PeerRef peer = {}) {
    auto s = streamOf(bytes);
    auto res = await(readChunkPayload<T>(s, peer ? peer : newPeer(), ProtoTopic::LcProto));
    await(s->close());
    return res;
  }
  Slot wall = 400;
};

TEST_F(ReqRespLcUpdate, ForkDigestsAndClock) {
  const auto& d = *node.forkDigestTable();
  const ForkDigest fulu5 = forkDigestAtEpoch(node, 5), fulu7 = forkDigestAtEpoch(node, 7);
  ASSERT_NE(fulu5, fulu7);
  const auto tail = [](const Bytes& chunk) { return Bytes(chunk.begin() + 1, chunk.end()); };  // past the result byte
  struct Case {
    const char* what;
    ForkDigest digest;
    Bytes payload;
    std::optional<Kind> want;
    LCF kind = LCF::None;
  };
  const Bytes altairInBellatrix = updateAt<LCF::Altair>(40, 41);
  const std::vector<Case> cases = {
      {"altair format under bellatrix", d.bellatrix, altairInBellatrix, std::nullopt, LCF::Altair},
      {"same payload under altair", d.altair, altairInBellatrix, Kind::InvalidContextBytes},
      {"capella digest, deneb slot", d.capella, updateAt<LCF::Capella>(100, 101), Kind::InvalidContextBytes},
      {"first fulu period", fulu5, updateAt<LCF::Electra>(170, 171), std::nullopt, LCF::Electra},
      {"second fulu period", fulu7, updateAt<LCF::Electra>(230, 231), std::nullopt, LCF::Electra},
      {"earlier period's digest", fulu5, updateAt<LCF::Electra>(230, 231), Kind::InvalidContextBytes},
      {"signature slot at the limit", fulu7, updateAt<LCF::Electra>(230, 400), std::nullopt, LCF::Electra},
      {"one slot beyond", fulu7, updateAt<LCF::Electra>(230, 401), Kind::InvalidData},
      // Both checks fail: the context check is reported.
      {"wrong digest and beyond", fulu5, updateAt<LCF::Electra>(230, 401), Kind::InvalidContextBytes},
      {"phase0", d.phase0, altairInBellatrix, Kind::InvalidContextBytes},
      {"altair one byte short", d.bellatrix, Bytes(altairInBellatrix.begin(), altairInBellatrix.end() - 1),
       Kind::InvalidSszBytes},
  };
  for (const auto& c : cases) {
    auto res = read<ForkedLightClientUpdate>(tail(success(c.digest, c.payload)));
    if (c.want) {
      ASSERT_FALSE(res) << c.what;
      EXPECT_EQ(res.error().kind, *c.want) << c.what;
    } else {
      ASSERT_TRUE(res) << c.what << " " << toString(res.error());
      EXPECT_EQ(res.value().kind(), c.kind) << c.what;
      EXPECT_EQ(itemBytes(res.value()), c.payload) << c.what;
    }
  }
  // The finality and optimistic readers check the signature slot too.
  LcOptimisticUpdate<LCF::Electra> o{};
  o.attested_header.beacon.slot = 230;
  o.signature_slot = 401;
  EXPECT_EQ(read<ForkedLightClientOptimisticUpdate>(tail(success(fulu7, ssz_serialization::encode(o)))).error().kind,
            Kind::InvalidData);
  LcFinalityUpdate<LCF::Electra> f{};
  f.attested_header.beacon.slot = 230;
  f.signature_slot = 400;
  EXPECT_TRUE(read<ForkedLightClientFinalityUpdate>(tail(success(fulu7, ssz_serialization::encode(f)))));
}

TEST_F(ReqRespLcUpdate, SizeBoundsAndShortChunks) {
  const Bytes ctx = digestBytes(node.forkDigestTable()->bellatrix);
  // The altair update's fixed size is its bound.
  EXPECT_EQ(read<ForkedLightClientUpdate>(cat({ctx, leb(25369)})).error().kind, Kind::SizePrefixOverflow);
  EXPECT_EQ(read<ForkedLightClientUpdate>(cat({ctx, leb(0)})).error().kind, Kind::ZeroSizePrefix);
  EXPECT_EQ(read<ForkedLightClientUpdate>(Bytes(ctx.begin(), ctx.begin() + 2)).error().kind, Kind::UnexpectedEOF);
  // Inside the payload: a snappy failure.
  const Bytes whole = request(updateAt<LCF::Altair>(40, 41));
  EXPECT_EQ(read<ForkedLightClientUpdate>(cat({ctx, Bytes(whole.begin(), whole.begin() + 40)})).error().kind,
            Kind::InvalidSnappyBytes);
  // A payload that decompresses counts for the throughput even when its
  // SSZ does not decode.
  PeerRef p = newPeer(7);
  const Bytes shortPayload(25367, 0);
  EXPECT_EQ(read<ForkedLightClientUpdate>(cat({ctx, request(shortPayload)}), p).error().kind, Kind::InvalidSszBytes);
  EXPECT_EQ(p->netThroughput.count, 1u);
}

// Exactly 128 updates then the end are taken, each the update sent at its
// place; a 129th turns the whole response into ResponseChunkOverflow, unless
// that chunk fails its own checks, and a bad chunk anywhere fails it all.
// Room is made for the count asked for, and more than that is still taken.
TEST_F(ReqRespLcUpdate, RangeResponseHoldsAtMost128) {
  const ForkDigest& ctx = node.forkDigestTable()->bellatrix;
  const auto payload = [](size_t i) { return updateAt<LCF::Altair>(40, Slot(41 + i)); };
  const Bytes fourth = payload(3);
  struct Case {
    const char* what;
    size_t good;
    Bytes tail;
    std::optional<Kind> want;
    uint64_t asked = 128;
  };
  const std::vector<Case> cases = {
      {"none", 0, {}, std::nullopt},
      {"128", 128, {}, std::nullopt},
      {"129", 128, success(ctx, payload(128)), Kind::ResponseChunkOverflow},
      {"129th beyond the clock", 128, success(ctx, updateAt<LCF::Altair>(40, 401)), Kind::InvalidData},
      {"129th under a wrong digest", 128, success(node.forkDigestTable()->altair, payload(128)),
       Kind::InvalidContextBytes},
      {"bad 4th", 3, success(ctx, updateAt<LCF::Altair>(40, 401)), Kind::InvalidData},
      {"short 4th", 3, success(ctx, Bytes(fourth.begin(), fourth.end() - 1)), Kind::InvalidSszBytes},
      {"1 of 1 asked", 1, {}, std::nullopt, 1},
      {"3 of 1 asked", 3, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Bytes all;
    for (size_t i = 0; i < c.good; ++i) {
      const Bytes one = success(ctx, payload(i));
      all.insert(all.end(), one.begin(), one.end());
    }
    all.insert(all.end(), c.tail.begin(), c.tail.end());
    auto s = streamOf(all);
    auto res = await(readResponseList<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>(
        s, newPeer(), 128, orvane::seconds(10), ProtoTopic::LcProto, c.asked));
    await(s->close());
    if (c.want) {
      ASSERT_FALSE(res) << c.what;
      EXPECT_EQ(res.error().kind, *c.want) << c.what;
      continue;
    }
    ASSERT_TRUE(res) << c.what << " " << toString(res.error());
    ASSERT_EQ(res.value().size(), c.good) << c.what;
    if (c.asked < 128) {
      EXPECT_LT(res.value().capacity(), 128u) << c.what;
    }
    for (size_t i = 0; i < c.good; ++i) {
      ASSERT_EQ(res.value()[i].kind(), LCF::Altair) << c.what << " " << i;
      EXPECT_EQ(itemBytes(res.value()[i]), payload(i)) << c.what << " " << i;
    }
  }
}

}  // namespace
}  // namespace rrtest
