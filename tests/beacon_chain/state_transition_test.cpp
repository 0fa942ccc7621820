// The state transition's rows worked out by hand: the driver's slot rules,
// shuffling against the per-index shuffle and @chainsafe/swap-or-not-shuffle,
// committee counts, base rewards, hysteresis, the activation churn,
// justification at two thirds, exits, slashing amounts, the deposit queue,
// the PTC window, the public-key index, sync-committee selection without
// candidates, deposit signatures and the block log form. Gloas and heze
// rows are hand-derived (the oracle release does not build their states).

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "beacon_chain/spec/block_log.hpp"
#include "beacon_chain/spec/signatures.hpp"
#include "beacon_chain/spec/state_transition.hpp"
#include "beacon_chain/spec/validator_bucket_sort.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using bc::UpdateFlag;

namespace {

// Pins single rules of the state transition with small states whose expected values can be worked
// out on paper. The helpers fill states with uniform digests and validators, so that a value in a
// result tells where it came from. The tests then call one function at a time, from shuffling and
// accessors through process_slots and the epoch steps to exits, deposits, the key index and log
// text. Caches are mostly made anew for each state, because their entries are keyed by epoch or
// slot and do not notice a changed registry; some tests rely on just that. One shuffling test
// starts the node oracle.
constexpr bc::Gwei ETH = 1'000'000'000;

// The same byte throughout makes a root recognisable: digestOf(4) in a checkpoint shows that it
// came from epoch 4's block roots.
bc::Eth2Digest digestOf(uint8_t b) {
  bc::Eth2Digest d;
  d.data.fill(b);
  return d;
}

// Active from epoch 0 unless the caller changes it. The credential byte sets the balance ceiling
// from electra on: 0x01 stays at 32 ETH, 0x02 marks a compounding validator that may go up to 2048
// ETH.
bc::Validator validator(bc::Gwei eb, uint8_t keyByte = 0, uint8_t credential = 0x01) {
  bc::Validator v;
  bc::ValidatorPubKey k;
  k.data.fill(keyByte);
  v.pubkeyData = bc::HashedValidatorPubKey::init(k);
  v.withdrawal_credentials.data[0] = credential;
  v.effective_balance = eb;
  v.activation_eligibility_epoch = 0;
  v.activation_epoch = 0;
  return v;
}

// Grows the registry and the lists that run parallel to it together. Participation and inactivity
// scores exist from altair on and need one entry per validator, or the epoch steps would index
// past their end.
template <class S>
void addValidators(S& s, size_t n, bc::Gwei eb) {
  for (size_t i = 0; i < n; ++i) {
    auto v = validator(eb, uint8_t(i));
    v.pubkeyData.value.reset();  // registry keys need not be distinct here
    s.validators.add(v);
    s.balances.add(eb);
    if constexpr (bc::stateFork<S> >= bc::ConsensusFork::altair) {
      s.previous_epoch_participation.data.push_back(0);
      s.current_epoch_participation.data.push_back(0);
      s.inactivity_scores.add(0);
    }
  }
}

// ---------------------------------------------------------------------------
// Shuffling and committees.

TEST(Shuffling, WholeListEqualsPerIndexShuffle) {
  // A fixed seed, so the sizes and shuffle seeds drawn here are the same on every run and a
  // failure can be repeated.
  std::mt19937_64 rng(7);
  // Two is the shortest list with something to swap. 256 and 257 lie on either side of a block
  // boundary, since one hash of the shuffle supplies the bits for 256 positions.
  std::vector<size_t> sizes = {2, 3, 256, 257};
  for (int k = 0; k < 4; ++k) sizes.push_back(2 + rng() % 3000);
  for (size_t n : sizes) {
    bc::Eth2Digest seed;
    for (auto& b : seed.data) b = uint8_t(rng());
    std::vector<bc::ValidatorIndex> list(n);
    // The offset of 1000 keeps values apart from positions, so code that returned an index in
    // place of the list's entry would fail.
    for (size_t i = 0; i < n; ++i) list[i] = bc::ValidatorIndex(1000 + i);
    bc::shuffle_list(list, seed);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(list[i], 1000 + bc::compute_shuffled_index(i, n, seed)) << "n " << n << " i " << i;
  }
}

// The draw order of proposers and sync committees, index by index at first
// and from the whole shuffled list later (or from the start when a long
// draw is expected), wrapping past n.
TEST(Shuffling, DrawOrderEqualsPerIndexShuffle) {
  // The two extremes of the expected draw length: 0 begins index by index, the largest value takes
  // the whole list at once. Both must give the same order.
  for (uint64_t expected : {uint64_t{0}, ~uint64_t{0}}) {
    for (uint64_t n : {1u, 2u, 255u, 256u, 3000u, 70000u}) {
      bc::Eth2Digest seed = digestOf(uint8_t(n % 251));
      std::vector<bc::ValidatorIndex> list(n);
      for (size_t i = 0; i < n; ++i) list[i] = bc::ValidatorIndex(1000 + i);
      bc::ShuffledDraw draw(list, seed, expected);
      std::vector<uint64_t> at;
      // Up to 400 draws in sequence, meant to go past the point where the draw changes its method.
      for (uint64_t i = 0; i < std::min<uint64_t>(n, 400); ++i) at.push_back(i);
      // Indices beyond the list. For n = 255 these are 255, 256 and 517, which wrap to 0, 1 and 7.
      for (uint64_t i : {n, n + 1, 2 * n + 7}) at.push_back(i);
      for (uint64_t i : at)
        ASSERT_EQ(draw[i], 1000 + bc::compute_shuffled_index(i % n, n, seed)) << n << " " << i << " " << expected;
    }
  }
}

TEST(Shuffling, AgreesWithSwapOrNotShuffle) {
  for (size_t n : {257u, 12345u, 1000000u}) {
    bc::Eth2Digest seed = digestOf(uint8_t(n));
    // Makes the first byte differ from the rest, so a seed passed on in reversed byte order would
    // give another shuffle.
    seed.data[0] = 0x42;
    const auto r = svptest::runNode("state_transition/st_oracle.mjs",
                                    {"shuffle", hashes::toString(seed), std::to_string(n)}, "", 300);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<bc::ValidatorIndex> list(n);
    for (size_t i = 0; i < n; ++i) list[i] = bc::ValidatorIndex(i);
    bc::shuffle_list(list, seed);
    std::istringstream in(r.out);
    size_t i = 0;
    // at() throws if the oracle prints more than n numbers, and the check on i after the loop
    // catches fewer. Without that check an empty output would pass.
    for (uint64_t v; in >> v; ++i) ASSERT_EQ(list.at(i), v) << "n " << n << " at " << i;
    EXPECT_EQ(i, n);
  }
}

TEST(Committees, CountPerSlotAndSlices) {
  // The count is active / 32 slots / 128 members, held between 1 and 64. 8191 / 4096 gives 1 and
  // 8192 gives 2; 262143 still gives 63, and 300000 would give 73 but is cut to 64.
  const std::pair<uint64_t, uint64_t> rows[] = {{0, 1},       {4095, 1},    {8191, 1},   {8192, 2},
                                                {262143, 63}, {262144, 64}, {300000, 64}};
  for (auto [active, count] : rows) EXPECT_EQ(bc::committeeCountForActive(active), count) << active;
  // An index equal to the count is out of range and gives the default, empty slice. In the next
  // row the end is inclusive: 100 * 1 / 3 = 33 up to 100 * 2 / 3 - 1 = 65.
  EXPECT_EQ(bc::compute_committee_slice(100, 5, 5), bc::CommitteeSlice{});
  EXPECT_EQ(bc::compute_committee_slice(100, 1, 3), (bc::CommitteeSlice{33, 65}));
}

TEST(Committees, CachedCommitteeAndProposerLookups) {
  auto s = std::make_unique<bc::deneb::BeaconState>();
  addValidators(*s, 300, 32 * ETH);
  s->slot = 40;
  // Shared by the lookups below. The first comparison is of data pointers, not contents, so it
  // also shows that both committees are slices of one cached shuffled list.
  bc::StateCache cache;
  // 300 validators, 1 committee a slot: committee index 5 at the first slot
  // of the epoch is the committee of the sixth slot.
  EXPECT_EQ(bc::get_beacon_committee(*s, 32, 5, cache).data(), bc::get_beacon_committee(*s, 37, 0, cache).data());
  // Slot 63 is the last of the epoch, so index 1 there asks for committee 31 + 1 = 32 of 32. That
  // is past the end and gives length 0, not an error.
  EXPECT_EQ(bc::get_beacon_committee_len(*s, 63, 1, cache), 0u);
  const auto p = bc::get_beacon_proposer_index(*s, cache);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(cache.beacon_proposer_indices.size(), 32u);  // one miss fills the epoch
}

// ---------------------------------------------------------------------------
// Accessors.

TEST(Accessors, BaseRewardsSquareRootAndActiveBalance) {
  // The total is in gwei and the square root is rounded down before the division, so the result is
  // 357771 and not the rounded-up 357772.
  EXPECT_EQ(bc::get_base_reward_per_increment(32 * ETH), 357771u);  // 64e9 div 178885
  // The largest input must not overflow inside the square root: the root is 4294967295, and 64e9
  // div that is 14.
  EXPECT_EQ(bc::get_base_reward_per_increment(~uint64_t{0}), 14u);
  EXPECT_EQ(bc::integer_squareroot(~uint64_t{0}), 0xffffffffu);
  auto s = std::make_unique<bc::altair::BeaconState>();
  bc::StateCache cache;
  EXPECT_EQ(bc::get_total_active_balance(*s, cache), ETH);  // nobody active: one increment
  // A fresh sum would now be 96 ETH. The old value still comes back because the entry for epoch 0
  // is not dropped when the registry changes.
  addValidators(*s, 3, 32 * ETH);
  EXPECT_EQ(bc::get_total_active_balance(*s, cache), ETH);  // cached for the epoch
}

TEST(Accessors, ExitQueueInfoAndPendingWithdrawals) {
  auto s = std::make_unique<bc::deneb::BeaconState>();
  addValidators(*s, 6, 32 * ETH);
  // Epoch 10. With nobody exiting, the queue starts at the earliest epoch an exit may take, 10 + 1
  // + 4 = 15, with no churn used.
  s->slot = 10 * 32;
  EXPECT_EQ(bc::get_state_exit_queue_info(*s), (bc::ExitQueueInfo{15, 0}));
  // Three exits at 19 and one at 17: the queue epoch is the latest one, and just the exits in that
  // epoch count as its churn, hence (19, 3).
  for (size_t i : {0, 2, 4}) s->validators.mitem(i).exit_epoch = 19;
  s->validators.mitem(5).exit_epoch = 17;
  EXPECT_EQ(bc::get_state_exit_queue_info(*s), (bc::ExitQueueInfo{19, 3}));

  auto e = std::make_unique<bc::electra::BeaconState>();
  // Entries are validator, amount and withdrawable epoch. Validator 3 appears twice, 5 + 2 = 7
  // ETH, and the entry of validator 4 between them must be left out.
  e->pending_partial_withdrawals.add({3, 5 * ETH, 0});
  e->pending_partial_withdrawals.add({4, 1 * ETH, 0});
  e->pending_partial_withdrawals.add({3, 2 * ETH, 0});
  EXPECT_EQ(bc::get_pending_balance_to_withdraw(*e, 3), 7 * ETH);
}

// ---------------------------------------------------------------------------
// The driver.

std::unique_ptr<bc::ForkedHashedBeaconState> capellaState(bc::Slot slot) {
  auto f = std::make_unique<bc::ForkedHashedBeaconState>();
  auto& h = f->states.emplace<bc::HashedBeaconState<bc::capella::BeaconState>>();
  h.data.slot = slot;
  // The stored root has to match the data, since process_slots writes it into state_roots for the
  // first slot without being told that the state is new.
  h.root = ssz::hashTreeRoot(h.data);
  return f;
}

// A target behind the state is refused with or without flags. An equal target is refused by
// default and accepted as a no-op with slotProcessed, which must leave the root and the cache
// alone.
TEST(ProcessSlots, TargetSlotRules) {
  const bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  auto f = capellaState(5);
  const auto root = bc::getStateRoot(*f);
  bc::StateCache cache;
  // A planted entry, there to show that neither the refused calls nor the no-op clears the cache.
  cache.total_active_balance[0] = 1;
  bc::ForkedEpochInfo info;
  const char* rewind = "process_slots: cannot rewind state to past slot";
  EXPECT_EQ(bc::process_slots(cfg, *f, 5, cache, info, {}).error(), std::string_view(rewind));
  EXPECT_EQ(bc::process_slots(cfg, *f, 4, cache, info, UpdateFlag::slotProcessed).error(), std::string_view(rewind));
  EXPECT_TRUE(bc::process_slots(cfg, *f, 5, cache, info, UpdateFlag::slotProcessed).isOk());
  EXPECT_EQ(bc::getStateRoot(*f), root);
  EXPECT_EQ(cache.total_active_balance.size(), 1u);

  // The last slot's root is left as it was before that slot's step.
  ASSERT_TRUE(bc::process_slots(cfg, *f, 6, cache, info, {}).isOk());
  const auto before = bc::getStateRoot(*f);
  // With this flag the state moves on to slot 7 while the stored root stays that of slot 6.
  // Whoever passes it has to compute the root before relying on it; the EXPECT_NE below shows that
  // the data really changed.
  ASSERT_TRUE(bc::process_slots(cfg, *f, 7, cache, info, UpdateFlag::skipLastStateRootCalculation).isOk());
  EXPECT_EQ(bc::getStateRoot(*f), before);
  auto& h = bc::stateOf<bc::capella::BeaconState>(*f);
  EXPECT_NE(ssz::hashTreeRoot(h.data), before);
  // The zero header root was filled with the slot's pre-state root.
  EXPECT_EQ(h.data.state_roots.data[5], root);
  EXPECT_EQ(h.data.latest_block_header.state_root, root);
}

TEST(ProcessSlots, EpochBoundaryClearsOnlyTheNewEpoch) {
  const bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  // The last slot of epoch 0, so one step enters epoch 1.
  auto f = capellaState(31);
  bc::StateCache cache;
  // Entries for the old, the new and the following epoch. What was cached for epoch 1 ahead of the
  // boundary may be outdated by the epoch's processing and has to go; epochs 0 and 2 must stay.
  for (bc::Epoch e : {0, 1, 2}) {
    cache.total_active_balance[e] = 1;
    cache.shuffled_active_validator_indices[e] = {};
  }
  // Proposers are keyed by slot: 33 lies in epoch 1 and is dropped, 64 is the first slot of epoch
  // 2 and is kept.
  cache.beacon_proposer_indices[33] = 1;
  cache.beacon_proposer_indices[64] = 1;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *f, 32, cache, info, {}).isOk());
  EXPECT_EQ(cache.total_active_balance.count(1), 0u);
  EXPECT_EQ(cache.shuffled_active_validator_indices.count(1), 0u);
  EXPECT_EQ(cache.beacon_proposer_indices.count(33), 0u);
  EXPECT_EQ(cache.total_active_balance.size(), 2u);
  EXPECT_EQ(cache.beacon_proposer_indices.count(64), 1u);

  bc::StateCache far;
  // 2^59 - 1 is the last epoch whose first slot fits in 64 bits: 32 * (2^59 - 1) = 2^64 - 32. The
  // balance entry is removed there, while the proposer entry at slot 2^64 - 2 is expected to
  // remain.
  far.total_active_balance[(uint64_t{1} << 59) - 1] = 1;
  far.beacon_proposer_indices[~uint64_t{0} - 1] = 1;
  bc::clear_epoch_from_cache(far, (uint64_t{1} << 59) - 1);
  EXPECT_TRUE(far.total_active_balance.empty());
  EXPECT_EQ(far.beacon_proposer_indices.size(), 1u);
}

TEST(ProcessSlots, TwoForksInOneEpochAreBothCrossed) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  cfg.ALTAIR_FORK_EPOCH = cfg.BELLATRIX_FORK_EPOCH = cfg.CAPELLA_FORK_EPOCH = 0;
  // Both forks start at epoch 1, so at slot 32 a capella state has to pass through deneb to
  // electra in the same step. Stopping after one upgrade would leave a deneb state.
  cfg.DENEB_FORK_EPOCH = cfg.ELECTRA_FORK_EPOCH = 1;
  auto f = capellaState(30);
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *f, 32, cache, info, UpdateFlag::skipLastStateRootCalculation).isOk());
  // Fatal, because the stateOf call after it asks for the electra alternative and makes sense just
  // when the state holds it.
  ASSERT_EQ(f->kind(), bc::ConsensusFork::electra);
  const auto& h = bc::stateOf<bc::electra::BeaconState>(*f);
  EXPECT_EQ(h.data.slot, 32u);
  EXPECT_EQ(h.root, ssz::hashTreeRoot(h.data));  // hashed after the upgrades, skip or not
}

TEST(ProcessSlots, AvailabilityBitOfTheNextSlotClears) {
  // The bits form a ring of 8192. After slot 5 it is bit 6 that clears; after slot 8191 the index
  // wraps to (8191 + 1) % 8192 = 0.
  for (bc::Slot slot : {uint64_t(5), uint64_t(8191)}) {
    auto g = std::make_unique<bc::gloas::BeaconState>();
    g->execution_payload_availability.bytes.fill(0xff);
    g->slot = slot;
    bc::process_slot(*g, digestOf(1));
    const uint64_t next = (slot + 1) % 8192;
    EXPECT_EQ((g->execution_payload_availability.bytes[next / 8] >> (next % 8)) & 1, 0) << slot;
    // The field has 1024 bytes. With 1023 of them still 0xff, no bit outside the expected byte was
    // touched.
    EXPECT_EQ(std::count(g->execution_payload_availability.bytes.begin(), g->execution_payload_availability.bytes.end(),
                         uint8_t(0xff)),
              1023);
    auto z = std::make_unique<bc::heze::BeaconState>();
    z->execution_payload_availability.bytes.fill(0xff);
    z->slot = slot;
    bc::process_slot(*z, digestOf(1));
    EXPECT_EQ((z->execution_payload_availability.bytes[next / 8] >> (next % 8)) & 1, 0) << slot;
  }
}

// ---------------------------------------------------------------------------
// Epoch steps.

TEST(EpochSteps, EffectiveBalanceHysteresis) {
  struct Row {
    uint8_t credential;
    bc::Gwei balance, before, after;
  };
  // A balance may fall 0.25 ETH below the effective balance, or rise 1.25 ETH above it, before an
  // update. 31.75 ETH is exactly at the lower edge and keeps 32; one gwei less drops to 31. At
  // 40.6 ETH the compounding validator goes to 40, while the 0x01 one is held at its ceiling of
  // 32.
  const Row rows[] = {{0x01, 31'750'000'000, 32 * ETH, 32 * ETH},
                      {0x01, 31'749'999'999, 32 * ETH, 31 * ETH},
                      {0x02, 40'600'000'000, 32 * ETH, 40 * ETH},
                      {0x01, 40'600'000'000, 32 * ETH, 32 * ETH}};
  for (const auto& r : rows) {
    auto s = std::make_unique<bc::electra::BeaconState>();
    s->validators.add(validator(r.before, 1, r.credential));
    s->balances.add(r.balance);
    bc::process_effective_balance_updates(*s);
    EXPECT_EQ(s->validators[0].effective_balance, r.after) << r.balance;
  }
}

TEST(EpochSteps, ActivationChurnTakesTheSmallestPairs) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;  // churn 4 for few validators
  auto s = std::make_unique<bc::capella::BeaconState>();
  addValidators(*s, 3, 32 * ETH);
  // These become validators 3 to 12. Candidates are ordered by eligibility epoch and then by
  // index, so of the three with epoch 3, at indices 4, 5 and 9, the last one misses the four
  // places.
  const bc::Epoch eligible[] = {5, 3, 3, 9, 1, 7, 3, 2, 8, 6};
  for (bc::Epoch e : eligible) {
    auto v = validator(32 * ETH, 9);
    v.pubkeyData.value.reset();
    // Marks the validator as not yet activated; one that already has an activation epoch is no
    // candidate for the churn.
    v.activation_epoch = bc::FAR_FUTURE_EPOCH;
    v.activation_eligibility_epoch = e;
    s->validators.add(v);
    s->balances.add(32 * ETH);
  }
  // Last slot of epoch 20, so activations land at 20 + 1 + 4 = 25. Finality at epoch 10 covers
  // every eligibility epoch in the list, which leaves the churn as the one limit.
  s->slot = 20 * 32 + 31;
  s->finalized_checkpoint.epoch = 10;
  bc::StateCache cache;
  ASSERT_TRUE(bc::process_registry_updates(cfg, *s, cache).isOk());
  // (1, 7), (2, 10), (3, 4), (3, 5) get epoch 25; (3, 9) and the rest wait.
  std::vector<size_t> activated;
  // Starts at 3 to pass over the validators that were active from the beginning.
  for (size_t i = 3; i < s->validators.size(); ++i)
    if (s->validators[i].activation_epoch == 25) activated.push_back(i);
  EXPECT_EQ(activated, (std::vector<size_t>{4, 5, 7, 10}));
}

TEST(EpochSteps, JustificationAtExactlyTwoThirds) {
  auto s = std::make_unique<bc::capella::BeaconState>();
  s->slot = 5 * 32 + 31;
  // Each slot's block root names its epoch, so the checkpoint's root shows which epoch it was
  // taken from.
  for (size_t i = 0; i < 8192; ++i) s->block_roots.set(i, digestOf(uint8_t(i / 32)));
  // The balances are total, previous and current. Previous passes, as 2 * 3 >= 3 * 2 in ETH;
  // current is one gwei short and fails. Of the shifted bits just the one for the previous epoch
  // is set, 0b10, and epoch 4 becomes the justified checkpoint.
  const auto c = bc::weigh_justification_and_finalization(*s, 3 * ETH, 2 * ETH, 2 * ETH - 1, {});
  EXPECT_EQ(c.justification_bits.bits, 0b10);
  EXPECT_EQ(c.current_justified_checkpoint, (bc::Checkpoint{4, digestOf(4)}));
  // Epochs 0 and 1 are never weighed, the bit shift included.
  s->slot = 31;
  s->justification_bits.bits = 0b0101;
  // All balances are in favour here, so unchanged bits can come just from the early return for the
  // first epochs.
  bc::process_justification_and_finalization(*s, bc::ParticipatingBalances{{ETH, ETH, ETH}, ETH, ETH}, {});
  EXPECT_EQ(s->justification_bits.bits, 0b0101);
}

TEST(EpochStepsDeathTest, StrictVerificationEndsAStateThatDidNotFinalize) {
  // The threadsafe style runs the test binary afresh for the child process instead of going on
  // from a plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pass = std::make_unique<bc::capella::BeaconState>();
  pass->slot = 5 * 32 + 31;
  pass->current_justified_checkpoint.epoch = 3;
  pass->finalized_checkpoint.epoch = 2;
  // Without older justified epochs there is no run long enough to finalize anything at epoch 5, so
  // the finalized epoch set here is the one the strict check sees.
  pass->justification_bits.bits = 0;
  // Every balance justified: the checkpoints after weighing are the ones above.
  auto run = [](bc::capella::BeaconState& s) {
    bc::altair::EpochInfo info;
    bc::StateCache cache;
    (void)bc::process_epoch(bc::defaultRuntimeConfig, s, UpdateFlag::strictVerification, cache, info);
  };
  for (size_t i = 0; i < 8192; ++i) pass->block_roots.set(i, digestOf(uint8_t(i / 32)));
  // Copied after the block roots are filled, so the two states differ in the finalized epoch
  // alone: 2 is accepted at epoch 5, 1 is not.
  auto fail = std::make_unique<bc::capella::BeaconState>(*pass);
  fail->finalized_checkpoint.epoch = 1;
  // The statement runs in a child process, so the changes made by run do not reach the parent's
  // states. Exit code 0 is reached just if process_epoch returns; code 1 in the second case must
  // come from within it.
  EXPECT_EXIT(
      {
        run(*pass);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        run(*fail);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Exits, ElectraExitOfA2048EthValidator) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  auto s = std::make_unique<bc::electra::BeaconState>();
  addValidators(*s, 1, 2048 * ETH);
  s->slot = 100 * 32;
  // Behind the current epoch, so the exit is counted from 100 + 1 + 4 = 105 with a full epoch's
  // churn, not from 90.
  s->earliest_exit_epoch = 90;
  bc::StateCache cache;
  ASSERT_EQ(bc::get_activation_exit_churn_limit(cfg, *s, cache), 128 * ETH);
  // An exit of 2048 ETH uses 256 in the first epoch, and the other 1792 need 7 more. Eight epochs
  // of 256 are used up exactly, which leaves nothing to consume.
  cfg.MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA = 256 * ETH;  // a churn of 256 ETH
  // A second cache, so that nothing computed before the config changed is carried over.
  bc::StateCache cache2;
  ASSERT_TRUE(bc::initiate_validator_exit(cfg, *s, 0, {}, cache2).isOk());
  EXPECT_EQ(s->validators[0].exit_epoch, 112u);  // 100 + 5 + 7
  EXPECT_EQ(s->exit_balance_to_consume, 0u);

  // Too late to be withdrawable: the error, the churn fields already moved.
  auto late = std::make_unique<bc::electra::BeaconState>();
  addValidators(*late, 1, 32 * ETH);
  // So close to the 64-bit limit that adding the withdrawability delay of 256 epochs overflows. A
  // caller that gets this error must not assume an untouched state, although the validator's exit
  // epoch is still unset.
  late->earliest_exit_epoch = ~uint64_t{0} - 10;
  bc::StateCache c3;
  EXPECT_EQ(bc::initiate_validator_exit(cfg, *late, 0, {}, c3).error(),
            std::string_view("Invalid large withdrawable epoch"));
  EXPECT_EQ(late->validators[0].exit_epoch, bc::FAR_FUTURE_EPOCH);

  auto pre = std::make_unique<bc::deneb::BeaconState>();
  addValidators(*pre, 1, 32 * ETH);
  bc::StateCache c4;
  // Before electra the queue position is passed in by the caller. An epoch of 2^64 - 4 leaves no
  // room for the delay and is reported as an error instead of wrapping.
  EXPECT_EQ(bc::initiate_validator_exit(cfg, *pre, 0, {~uint64_t{0} - 3, 0}, c4).error(),
            std::string_view("initiate_validator_exit: exit_epoch overflowed"));
  // A full epoch sends the next exit one epoch on, with churn 1.
  auto q = std::make_unique<bc::deneb::BeaconState>();
  // The exit churn is 4 for so few validators. The queue info returned by one call is what a
  // caller feeds into the next one; for a validator that is already exiting it comes back as it
  // was given, so repeats use no churn.
  addValidators(*q, 2, 32 * ETH);
  bc::StateCache c5;
  EXPECT_EQ(*bc::initiate_validator_exit(cfg, *q, 0, {9, 4}, c5), (bc::ExitQueueInfo{10, 1}));
  EXPECT_EQ(*bc::initiate_validator_exit(cfg, *q, 1, {9, 3}, c5), (bc::ExitQueueInfo{9, 4}));
  EXPECT_EQ(*bc::initiate_validator_exit(cfg, *q, 1, {7, 1}, c5), (bc::ExitQueueInfo{7, 1}));  // already exiting
}

TEST(Slashing, Phase0AmountsAndNoProposer) {
  const bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  auto s = std::make_unique<bc::phase0::BeaconState>();
  addValidators(*s, 2, 32 * ETH);
  bc::StateCache cache;
  const auto proposer = *bc::get_beacon_proposer_index(*s, cache);
  // Works because there are exactly two validators, 0 and 1. Slashing the one that does not
  // propose keeps penalty and reward in separate balances.
  const auto slashed = 1 - proposer;
  const auto r = bc::slash_validator(cfg, *s, slashed, bc::get_state_exit_queue_info(*s), cache);
  ASSERT_TRUE(r.isOk());
  // The whistleblower reward is 32 ETH / 512 = 62,500,000 gwei, and the proposer's part of it is
  // an eighth, 7,812,500. With no separate whistleblower the proposer is paid the whole
  // 62,500,000. The penalty is 32 ETH / 128 = 250,000,000.
  EXPECT_EQ(r->proposer_reward, 7'812'500u);
  EXPECT_EQ(s->balances[slashed], 32 * ETH - 250'000'000);
  EXPECT_EQ(s->balances[proposer], 32 * ETH + 62'500'000);
  EXPECT_EQ(s->slashings.data[0], 32 * ETH);

  auto empty = std::make_unique<bc::phase0::BeaconState>();
  addValidators(*empty, 1, 32 * ETH);
  // Leaves no proposer to pay. The slashing must still succeed, with a reward of 0.
  empty->validators.mitem(0).activation_epoch = 5;  // nobody active
  bc::StateCache c2;
  const auto none = bc::slash_validator(cfg, *empty, 0, bc::get_state_exit_queue_info(*empty), c2);
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(none->proposer_reward, 0u);
}

TEST(Registry, DepositEffectiveBalance) {
  auto s = std::make_unique<bc::deneb::BeaconState>();
  // 33.5 ETH is rounded down to whole ETH and then capped: 32 in deneb, 33 for the compounding
  // credentials in electra, where the ceiling is 2048.
  ASSERT_TRUE(bc::add_validator_to_registry(*s, {}, digestOf(2), 33'500'000'000).isOk());
  EXPECT_EQ(s->validators[0].effective_balance, 32 * ETH);
  auto e = std::make_unique<bc::electra::BeaconState>();
  bc::Eth2Digest compounding;
  compounding.data[0] = 0x02;
  ASSERT_TRUE(bc::add_validator_to_registry(*e, {}, compounding, 33'500'000'000).isOk());
  EXPECT_EQ(e->validators[0].effective_balance, 33 * ETH);
  // The parallel lists must grow with the registry, or the new validator would have no score.
  EXPECT_EQ(e->inactivity_scores.size(), 1u);
}

TEST(PendingDeposits, SixteenOfSeventeenAndTheChurn) {
  const bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  auto s = std::make_unique<bc::fulu::BeaconState>();
  // One deposit more than the 16 an epoch may process. Together 16 ETH are well within the churn,
  // so it is the count that stops the loop, and validator 16 keeps its balance.
  for (uint8_t i = 0; i < 17; ++i) {
    s->validators.add(validator(32 * ETH, i));
    s->balances.add(32 * ETH);
    s->pending_deposits.add({s->validators[i].pubkeyData.pubkey(), {}, ETH, {}, 0});
  }
  s->slot = 10 * 32 + 31;
  // The deposits carry slot 0 and so count as finalized; otherwise the loop would stop at the
  // first one.
  s->finalized_checkpoint.epoch = 9;
  bc::StateCache cache;
  bc::process_pending_deposits(cfg, *s, cache);
  EXPECT_EQ(s->pending_deposits.size(), 1u);
  EXPECT_EQ(s->balances[15], 33 * ETH);
  EXPECT_EQ(s->balances[16], 32 * ETH);
  // Unused churn is carried over just when the churn was what stopped the loop. Here it was the
  // count, so nothing is kept.
  EXPECT_EQ(s->deposit_balance_to_consume, 0u);

  // Over the churn (128 ETH here): the loop stops and keeps what is left.
  auto c = std::make_unique<bc::fulu::BeaconState>();
  c->validators.add(validator(32 * ETH, 1));
  c->balances.add(32 * ETH);
  // Two deposits take 100 of the 128 ETH and the third would make 150. It stays queued, and the
  // remaining 28 ETH are saved for the next epoch.
  for (int k = 0; k < 3; ++k) c->pending_deposits.add({c->validators[0].pubkeyData.pubkey(), {}, 50 * ETH, {}, 0});
  c->slot = s->slot;
  c->finalized_checkpoint.epoch = 9;
  bc::StateCache c2;
  bc::process_pending_deposits(cfg, *c, c2);
  EXPECT_EQ(c->pending_deposits.size(), 1u);
  EXPECT_EQ(c->deposit_balance_to_consume, 28 * ETH);
}

TEST(SyncCommittee, NoActiveValidatorIsAnErrorAndChangesNothing) {
  auto s = std::make_unique<bc::altair::BeaconState>();
  // Last slot of epoch 255. The next epoch, 256, begins a sync committee period, so the update
  // really tries to select a committee.
  s->slot = 255 * 32 + 31;
  // The hash of the whole state shows that the failure comes before the rotation: the current
  // committee has not been replaced by the next one.
  const auto before = ssz::hashTreeRoot(*s);
  const auto r = bc::process_sync_committee_updates(*s);
  EXPECT_EQ(r.error(), std::string_view("sync committee selection: no active validator"));
  EXPECT_EQ(ssz::hashTreeRoot(*s), before);
}

// ---------------------------------------------------------------------------
// Gloas and heze, hand-derived.

TEST(PayloadTimeliness, WindowRowsAndFullBalanceSelection) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  cfg.GLOAS_FORK_EPOCH = 5;
  auto s = std::make_unique<bc::gloas::BeaconState>();
  s->slot = 10 * 32 + 3;
  // 96 rows are three epochs of 32 slots: previous, current, next. Each row holds its own number,
  // so slot 7 of the three epochs must read 7, 32 + 7 = 39 and 64 + 7 = 71.
  for (size_t r = 0; r < 96; ++r) s->ptc_window.mitem(r).data.fill(r);
  EXPECT_EQ(bc::get_ptc(cfg, *s, 9 * 32 + 7)[0], 7u);
  EXPECT_EQ(bc::get_ptc(cfg, *s, 10 * 32 + 7)[0], 39u);
  EXPECT_EQ(bc::get_ptc(cfg, *s, 11 * 32 + 7)[511], 71u);
  // Two epochs ahead and two epochs back lie outside the window and give an empty span, not a row
  // of another epoch.
  EXPECT_TRUE(bc::get_ptc(cfg, *s, 12 * 32).empty());
  EXPECT_TRUE(bc::get_ptc(cfg, *s, 8 * 32 + 31).empty());
  // With the fork at epoch 11 a slot of epoch 10 has no committee, even though its row is filled.
  cfg.GLOAS_FORK_EPOCH = 11;
  EXPECT_TRUE(bc::get_ptc(cfg, *s, 10 * 32 + 7).empty());

  // All at 2048 ETH: every draw is accepted, so the committee is the slot's
  // committees in order, wrapping (300 validators: 9 or 10 a slot).
  addValidators(*s, 300, 2048 * ETH);
  bc::StateCache cache;
  const auto ptc = bc::compute_ptc(*s, s->slot, cache);
  const auto members = bc::get_beacon_committee(*s, s->slot, 0, cache);
  // 512 seats are filled from 9 or 10 members, so after the last member the selection starts over
  // with the first.
  for (size_t i = 0; i < bc::PTC_SIZE; ++i) ASSERT_EQ(ptc[i], members[i % members.size()]) << i;
}

TEST(PayloadTimeliness, HezeEpochGoesFromSummariesToRotation) {
  // The heze sequence has no eth1 reset: votes cannot exist, and the epoch
  // runs on an empty registry apart from the committees (none needed).
  auto h = std::make_unique<bc::heze::BeaconState>();
  addValidators(*h, 64, 32 * ETH);
  // Two epochs of 32 entries, each holding its own position. Once the first epoch is shifted out,
  // entry 0 must hold what entry 32 held.
  for (size_t i = 0; i < 64; ++i) h->proposer_lookahead.set(i, i % 64);
  h->slot = 31;
  bc::StateCache cache;
  bc::altair::EpochInfo info;
  ASSERT_TRUE(bc::process_epoch(bc::defaultRuntimeConfig, *h, {}, cache, info).isOk());
  EXPECT_EQ(h->current_epoch_participation.data.size(), 64u);
  EXPECT_EQ(h->proposer_lookahead.data[0], 32u);  // shifted by an epoch
}

// ---------------------------------------------------------------------------
// Public-key index, signatures, log forms.

TEST(PublicKeyIndex, BucketsAddedEntriesAndMisses) {
  // The first byte is set apart from the rest because the bucket depends on the leading bytes. The
  // rows fit the low bit of byte 0 followed by byte 1: 256 + 255 = 511, while 0xfe has a low bit
  // of 0 and gives bucket 0.
  auto key = [](uint8_t b0, uint8_t b1) {
    bc::ValidatorPubKey k;
    k.data.fill(b1);
    k.data[0] = b0;
    return k;
  };
  EXPECT_EQ(bc::bucketOf(key(0x00, 0x00)), 0u);
  EXPECT_EQ(bc::bucketOf(key(0x01, 0xff)), 511u);
  EXPECT_EQ(bc::bucketOf(key(0xfe, 0x00)), 0u);
  bc::gloas::SeqValidators validators;
  for (uint8_t i = 0; i < 5; ++i) {
    bc::Validator v;
    v.pubkeyData = bc::HashedValidatorPubKey::init(key(i, i));
    validators.add(v);
  }
  bc::Validator dup;
  dup.pubkeyData = bc::HashedValidatorPubKey::init(key(3, 3));
  validators.add(dup);  // index 5, the same key as 3
  auto bsv = bc::sortValidatorBuckets(validators);
  // For a key held by two validators the higher index is returned, 5 and not 3.
  EXPECT_EQ(bc::findValidatorIndex(validators, bsv, key(3, 3)), std::optional<bc::ValidatorIndex>(5));
  EXPECT_EQ(bc::findValidatorIndex(validators, bsv, key(9, 9)), std::nullopt);
  bc::Validator added;
  added.pubkeyData = bc::HashedValidatorPubKey::init(key(1, 1));
  validators.add(added);
  // The validator must already be in the list, as the index stores its number and reads the key
  // from there. The added entry is found without sorting again, and it wins over validator 1,
  // which has the same key.
  bc::add(bsv, 6);
  EXPECT_EQ(bc::findValidatorIndex(validators, bsv, key(1, 1)), std::optional<bc::ValidatorIndex>(6));
  EXPECT_EQ(bc::findValidatorIndex(bc::gloas::SeqValidators{}, bc::sortValidatorBuckets(bc::gloas::SeqValidators{}),
                                   key(0, 0)),
            std::nullopt);
}

TEST(DepositSignatures, BadEncodingsAreFalseAndTheCacheKeysOnEverything) {
  bc::DepositData d;
  d.pubkey.data.fill(0xff);  // not a compressed G1 point
  EXPECT_FALSE(bc::verify_deposit_signature_cached(bc::defaultRuntimeConfig.GENESIS_FORK_VERSION, d));
  // The cache is keyed by the hash of the whole deposit data and keeps failures too, so a bad
  // deposit is answered without a second check.
  EXPECT_EQ(bc::cachedDepositSignature(ssz::hashTreeRoot(d)), std::optional<bool>(false));
  // The generator's key with a signature that is no G2 point.
  auto g = curves::bls12_381::compressG1(curves::bls12_381::g1Generator());
  std::copy(g.begin(), g.end(), d.pubkey.data.begin());
  d.signature.data.fill(0x11);
  EXPECT_FALSE(bc::verify_deposit_signature(bc::defaultRuntimeConfig.GENESIS_FORK_VERSION, d));
  // Taken after the uncached call, so the growth measured below comes from the two cached calls.
  // They differ in the last signature byte alone and still need two entries.
  const size_t before = bc::depositSignatureCacheSize();
  (void)bc::verify_deposit_signature_cached(bc::defaultRuntimeConfig.GENESIS_FORK_VERSION, d);
  d.signature.data[95] = 0x12;
  (void)bc::verify_deposit_signature_cached(bc::defaultRuntimeConfig.GENESIS_FORK_VERSION, d);
  EXPECT_EQ(bc::depositSignatureCacheSize(), before + 2);
  // Both versions of the given fork are replaced by capella's and the epoch by 0, so the version
  // used for a voluntary exit's signature is the same whatever epoch is asked for.
  const bc::Fork f = bc::voluntary_exit_signature_fork({bc::versionOf(1, 2, 3, 4), bc::versionOf(5, 6, 7, 8), 100},
                                                       bc::defaultRuntimeConfig.CAPELLA_FORK_VERSION);
  EXPECT_EQ(f, (bc::Fork{bc::versionOf(3, 0, 0, 0), bc::versionOf(3, 0, 0, 0), 0}));
  EXPECT_TRUE(bc::acceptAnyExecutionPayload(bc::deneb::ExecutionPayload{}));
}

TEST(LogForms, GraffitiAndBlockSummary) {
  auto graffiti = [](std::string_view text) {
    bc::Eth2Digest g;
    std::copy(text.begin(), text.end(), g.data.begin());
    return bc::graffitiText(g);
  };
  EXPECT_EQ(graffiti(""), "");
  EXPECT_EQ(graffiti("abc"), "abc");
  // One unprintable byte turns the whole text to hex, not just that byte: 3 bytes give 6 digits,
  // and 58 zeros fill up the 32 bytes.
  EXPECT_EQ(graffiti("a\tb"), "0x" + std::string("610962") + std::string(58, '0'));
  EXPECT_EQ(graffiti("\x80"), "0x80" + std::string(62, '0'));
  bc::electra::TrustedSignedBeaconBlock b;
  b.message.slot = 9;
  // 64 bytes of set bits, so all 512 members of the sync committee are counted as participants.
  b.message.body.sync_aggregate.sync_committee_bits.bytes.fill(0xff);
  b.signature.data[0] = 0xab;
  const auto log = bc::shortLog(b);
  EXPECT_EQ(log.blck.sync_committee_participants, 512);
  // Roots and signatures are cut to their first 4 bytes without a prefix, while the block hash and
  // fee recipient are written in full with 0x, 64 and 40 digits.
  EXPECT_EQ(log.blck.parent_root, "00000000");
  EXPECT_EQ(log.signature, "ab000000");
  EXPECT_EQ(log.blck.block_hash, "0x" + std::string(64, '0'));
  EXPECT_EQ(log.blck.fee_recipient, "0x" + std::string(40, '0'));
}

}  // namespace
