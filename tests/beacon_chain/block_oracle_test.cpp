// Block application against @lodestar/state-transition 1.46.0: the chain
// generator (tests/interop/state_transition/chain_gen.mjs, written once per
// build tree) builds two blocks per fork, phase0 to gloas, from a state of
// 256 interop validators, with attestations of every committee, sync
// aggregates, deposits with Merkle proofs, an exit, a BLS change, proposer
// and attester slashings, payload withdrawals and execution requests
// (gloas: a full parent payload with requests, a builder deposit and a
// settled builder payment, then a builder's signed bid and a payload
// attestation of 200 committee members); each block's state_root is the JS post-state root. Applied here, every block
// must give that root when the post-state is hashed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "beacon_chain/chain_cases.hpp"
#include "beacon_chain/spec/state_transition.hpp"
#include "beacon_chain/spec/state_transition_block.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
namespace fs = std::filesystem;

namespace {

using chain_cases::configUpTo;
using chain_cases::readSnappy;

template <class S>
std::string firstDifference(const S& a, const S& b) {
  std::string out;
  serialization::forEachFieldDesc<S>([&](const auto& desc) {
    if (out.empty() && !(desc.of(a) == desc.of(b))) out = std::string(desc.name);
  });
  return out;
}

template <bc::ConsensusFork F>
void replayFork(const fs::path& dir) {
  using State = std::remove_cvref_t<decltype(std::get<size_t(F)>(bc::ForkedStates{}).data)>;
  const bc::RuntimeConfig cfg = configUpTo(F);
  auto state = chain_cases::preState<F>();
  size_t count = 0;
  std::ifstream(dir / "count") >> count;
  ASSERT_GT(count, 0u);
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  for (size_t k = 0; k < count; ++k) {
    const std::string name = std::string(bc::toString(F)) + " block " + std::to_string(k);
    const bc::BlockOf<F> blk = chain_cases::block<F>(k);
    auto slots = bc::process_slots(cfg, *state, blk.message.slot, cache, info, {});
    ASSERT_TRUE(slots.isOk()) << name << ": " << slots.error();
    bool rolledBack = false;
    const auto r = bc::state_transition_block<F>(cfg, *state, blk, cache, {},
                                                 [&](bc::ForkedHashedBeaconState&) { rolledBack = true; });
    ASSERT_TRUE(r.isOk()) << name << ": " << r.error();
    EXPECT_FALSE(rolledBack);
    auto& s = std::get<size_t(F)>(state->states);
    EXPECT_EQ(s.root, blk.message.state_root) << name;
    if constexpr (F >= bc::ConsensusFork::electra && F < bc::ConsensusFork::gloas) {
      EXPECT_EQ(s.data.pending_partial_withdrawals.size(), k == 0 ? 1u : 0u) << name;  // eight per payload
    }
    if constexpr (F >= bc::ConsensusFork::gloas) {
      // Block 0 follows a full parent: the settled builder payment is paid
      // first (builder 0, bit 40 set), the new builder key registered.
      // Block 1 follows an empty parent and records its builder's payment.
      if (k == 0) {
        ASSERT_FALSE(s.data.payload_expected_withdrawals.data.empty()) << name;
        EXPECT_EQ(s.data.payload_expected_withdrawals.data[0].validator_index, uint64_t(1) << 40) << name;
        EXPECT_EQ(s.data.builders.size(), 2u) << name;
        // A self-built bid of value 0 records no payment.
        EXPECT_EQ(s.data.builder_pending_payments.data[32 + blk.message.slot % 32], bc::gloas::BuilderPendingPayment{})
            << name;
      } else {
        EXPECT_EQ(s.data.builder_pending_payments.data[32 + blk.message.slot % 32].withdrawal.amount, 2'000'000'000u)
            << name;
      }
    }
    const auto computed = ssz::hashTreeRoot(s.data);
    if (computed != blk.message.state_root) {
      auto want = std::make_unique<State>();
      ssz::readSszValue(readSnappy(dir / ("post_" + std::to_string(k) + ".ssz_snappy")), *want);
      std::string at = firstDifference(s.data, *want);
      if (at == "validators")
        for (size_t i = 0; i < std::min(s.data.validators.size(), want->validators.size()); ++i)
          if (!(s.data.validators[i] == want->validators[i])) {
            at += " " + std::to_string(i) + " (" + firstDifference(s.data.validators[i], want->validators[i]) + ")";
            break;
          }
      ADD_FAILURE() << name << ": post-state differs from the JS one at " << at;
      return;
    }
  }
  // What the blocks did, so a generator change cannot quietly drop a path:
  // the exit, the BLS change, both slashings, the deposit of a new key
  // (the one with a bad signature skipped), the execution requests.
  const auto& d = std::get<size_t(F)>(state->states).data;
  EXPECT_NE(d.validators[20].exit_epoch, bc::FAR_FUTURE_EPOCH);
  if constexpr (F >= bc::ConsensusFork::capella) {
    EXPECT_EQ(d.validators[30].withdrawal_credentials.data[0], 0x01);
  }
  EXPECT_TRUE(d.validators[60].slashed);
  EXPECT_TRUE(d.validators[71].slashed && d.validators[72].slashed);
  EXPECT_FALSE(d.validators[70].slashed || d.validators[73].slashed);
  if constexpr (F < bc::ConsensusFork::fulu) {
    EXPECT_EQ(d.validators.size(), 257u);
  }
  if constexpr (F >= bc::ConsensusFork::electra) {
    EXPECT_NE(d.validators[40].exit_epoch, bc::FAR_FUTURE_EPOCH);      // withdrawal request: full exit
    EXPECT_EQ(d.validators[45].withdrawal_credentials.data[0], 0x02);  // switched to compounding
  }
}

TEST(BlockOracle, EveryBlockGivesTheJsPostStateRoot) {
  const fs::path root = chain_cases::root();
  ASSERT_FALSE(root.empty());
  replayFork<bc::ConsensusFork::phase0>(root / "phase0");
  replayFork<bc::ConsensusFork::altair>(root / "altair");
  replayFork<bc::ConsensusFork::bellatrix>(root / "bellatrix");
  replayFork<bc::ConsensusFork::capella>(root / "capella");
  replayFork<bc::ConsensusFork::deneb>(root / "deneb");
  replayFork<bc::ConsensusFork::electra>(root / "electra");
  replayFork<bc::ConsensusFork::fulu>(root / "fulu");
  replayFork<bc::ConsensusFork::gloas>(root / "gloas");
}

}  // namespace
