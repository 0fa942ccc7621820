// The status-sync protocol's own status, the status check, agent families
// and goodbye texts.
#include "beacon_chain/networking/peer_protocol.hpp"
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

// Altair starts at epoch 0 and bellatrix at epoch 1, so with 32 slots per epoch the fork lies at
// slot 32. The wall clock is the field now, which the state reads through a callback, so a test
// moves time by changing that one field.
class ReqRespStatus : public ::testing::Test {
 protected:
  ReqRespStatus() {
    state.cfg.ALTAIR_FORK_EPOCH = 0;
    state.cfg.BELLATRIX_FORK_EPOCH = 1;
    // The digests are computed from the configuration, so the fork epochs must be set before this
    // call.
    state.forkDigests = ForkDigests::init(state.cfg, Eth2Digest{});
    state.genesisBlockRoot.data[0] = 0x77;
    state.getBeaconTime = [this] { return now; };
  }
  // Sets the clock to the exact start of the slot, in nanoseconds since genesis.
  void atSlot(Slot s) { now = BeaconTime{int64_t(s) * orvane::nanoseconds(state.cfg.timeParams.SLOT_DURATION)}; }
  // A relevant status at slot 40 (epoch 1).
  StatusMsgV2 goodStatus() {
    StatusMsgV2 s;
    s.forkDigest = state.forkDigests->bellatrix;
    s.headSlot = 40;
    return s;
  }
  // "ok", or the name of the failed check.
  std::string check(const StatusMsgV2& s) {
    auto r = checkStatusMsg(state, s);
    return r ? "ok" : std::string(enumName(r.error()));
  }
  PeerSyncNetworkState state;
  BeaconTime now;
};

TEST_F(ReqRespStatus, OwnStatus) {
  atSlot(40);
  // With no chain data in the state, the head is the genesis block at slot 0 and the finalized
  // root is zero.
  const StatusMsgV2 s = getCurrentStatus(state);
  EXPECT_EQ(s.forkDigest, state.forkDigests->bellatrix);
  EXPECT_EQ(s.finalizedRoot, Eth2Digest{});
  EXPECT_EQ(s.finalizedEpoch, 0u);
  EXPECT_EQ(s.headRoot, state.genesisBlockRoot);
  EXPECT_EQ(s.headSlot, 0u);
  EXPECT_EQ(s.earliestAvailableSlot, 0u);
  EXPECT_EQ(ssz_serialization::encode(s).size(), 92u);
  // The clock goes back into epoch 0 and the digest becomes altair's while the head stays the
  // same, so the digest follows wall time and not the head slot.
  atSlot(10);
  EXPECT_EQ(getCurrentStatus(state).forkDigest, state.forkDigests->altair);
}

TEST_F(ReqRespStatus, Checks) {
  atSlot(40);
  // The permitted disparity: half a second past slot 40 is still slot 40.
  const Slot wallSlot = maxSlotWithClockDisparity(state.cfg, now);
  ASSERT_EQ(wallSlot, 40u);
  // Each call edits a fresh good status, so one change cannot leak into the next check.
  auto with = [&](auto f) {
    StatusMsgV2 s = goodStatus();
    f(s);
    return check(s);
  };
  Eth2Digest other;
  other.data[5] = 1;
  EXPECT_EQ(check(goodStatus()), "ok");
  // For finalized epoch 0 the root may be zero or the genesis root, and another value is a
  // different finality. From epoch 1 on, this state has nothing to compare the root with and
  // accepts it.
  EXPECT_EQ(with([&](auto& s) { s.finalizedRoot = state.genesisBlockRoot; }), "ok");
  EXPECT_EQ(with([&](auto& s) { s.finalizedRoot = other; }), "DifferentFinality");
  EXPECT_EQ(with([&](auto& s) { s.finalizedEpoch = 1, s.finalizedRoot = other; }), "ok");
  // Epoch 2 begins at slot 64, beyond the wall slot of 40.
  EXPECT_EQ(with([&](auto& s) { s.finalizedEpoch = 2; }), "FinalizedAfterWallClock");
  // Epoch 1 begins at slot 32, after the claimed head at slot 20. The next check accepts the same
  // numbers because head and finalized block are one, as happens when the slots up to the epoch
  // start are empty.
  EXPECT_EQ(with([&](auto& s) { s.headSlot = 20, s.finalizedEpoch = 1, s.finalizedRoot = other; }),
            "FinalizedAfterHead");
  EXPECT_EQ(with([&](auto& s) { s.headSlot = 20, s.finalizedEpoch = 1, s.finalizedRoot = s.headRoot = other; }), "ok");
  EXPECT_EQ(with([&](auto& s) { s.headSlot = 41; }), "HeadAfterWallClock");
  EXPECT_EQ(with([&](auto& s) { s.forkDigest = state.forkDigests->altair; }), "ForkDigestMismatch");
  // Around the fork: once the wall epoch (with disparity) reaches it, the
  // previous digest is refused.
  atSlot(31);
  EXPECT_EQ(with([&](auto& s) { s.headSlot = 31, s.forkDigest = state.forkDigests->altair; }), "ok");
  // One nanosecond before slot 32 the clock still says slot 31, but the permitted disparity
  // already reaches epoch 1.
  now.ns_since_genesis += orvane::nanoseconds(state.cfg.timeParams.SLOT_DURATION) - 1;
  EXPECT_EQ(with([&](auto& s) { s.headSlot = 31, s.forkDigest = state.forkDigests->altair; }), "ForkDigestMismatch");
}

TEST(ReqRespAgents, FamiliesAndGoodbyeTexts) {
  EXPECT_EQ(agentFromString("Lighthouse/v5.1.0"), Eth2Agent::Lighthouse);
  EXPECT_EQ(agentFromString("LIGHTHOUSE"), Eth2Agent::Lighthouse);
  // Two family names occur in this text and the later one is chosen, so position in the string
  // does not decide.
  EXPECT_EQ(agentFromString("prysm-teku-mix"), Eth2Agent::Teku);
  EXPECT_EQ(agentFromString(""), Eth2Agent::Pending);
  EXPECT_EQ(agentFromString("js-peer/1.0"), Eth2Agent::Unknown);
  EXPECT_EQ(logName(Eth2Agent::Unknown), "unrecognized");
  struct Case {
    Eth2Agent agent;
    uint64_t code;
    const char* want;
  };
  // A code without a known text gives "Disconnected", with the number still appended. Code 237
  // shows that the agent matters: it has a text for a pending or unknown agent but none for
  // Lighthouse.
  for (auto c :
       {Case{Eth2Agent::Pending, 1, "Client shutdown (1)"}, Case{Eth2Agent::Teku, 42, "Disconnected (42)"},
        Case{Eth2Agent::Teku, 129, "The node has too many connected peers (129)"},
        Case{Eth2Agent::Lighthouse, 237, "Disconnected (237)"},
        Case{Eth2Agent::Pending, 237, "Peer score is too low (237)"},
        Case{Eth2Agent::Unknown, 237, "Peer score is too low (237)"},
        Case{Eth2Agent::Sorvel, 238, "Communication timeout (peer too slow) (238)"},
        Case{Eth2Agent::Prysm, 252, "Disconnected (252)"}, Case{Eth2Agent::Grandine, 300, "Disconnected (300)"}})
    EXPECT_EQ(goodbyeReasonText(c.agent, c.code), c.want) << int(c.agent) << " " << c.code;
}

}  // namespace
}  // namespace rrtest
