// The bootstrap response payload reader: context bytes, per-fork payload,
// context and clock checks.
#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

using Kind = Eth2NetworkingErrorKind;
using LCF = LightClientDataFork;

class ReqRespLcBootstrap : public ReqRespTest {
 protected:
  ReqRespLcBootstrap() {
    node.cfg.ALTAIR_FORK_EPOCH = 0;
    node.cfg.BELLATRIX_FORK_EPOCH = 0;
    node.cfg.CAPELLA_FORK_EPOCH = 1;
    node.cfg.DENEB_FORK_EPOCH = 2;
    node.forkDigests = ForkDigests::init(node.cfg, Eth2Digest{});
    // The wall clock in slot 40 (epoch 1, capella).
    node.getBeaconTime = [this] { return BeaconTime{40 * orvane::nanoseconds(node.cfg.timeParams.SLOT_DURATION)}; };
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
  const auto& d = *node.forkDigests;
  const Bytes capella = digestBytes(d.capella), deneb = digestBytes(d.deneb);
  const Slot maxSlot = maxSlotWithClockDisparity(node.cfg, node.getBeaconTime());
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
