// State replay over the chains of tests/interop/state_transition/chain_gen.mjs
// (@lodestar/state-transition as the oracle): a stored altair state and two
// stored blocks; the replayed states must equal the oracle's post-states.

#include <gtest/gtest.h>
#include <pthread.h>

#include "beacon_chain/spec/beaconstate.hpp"
#include "lc_chain_fixture.hpp"
#include "strelko/level_filter.hpp"

namespace beacon_chain {
namespace {

using namespace lcchain;

Eth2Digest postRoot(size_t k) { return ssz_serialization::hashTreeRoot(*postState(k)); }

// The generated chain with no state in memory: every replay starts from
// the stored state of L.
struct ReplayChain : LcChain {
  ReplayChain() { dag->headState.states.emplace<0>(); }
  BlockSlotId at(const BlockOf<F>& b, Slot extra = 0) {
    return BlockSlotId{BlockId{b.message.slot, b.root}, b.message.slot + extra};
  }
};

TEST(StateReplay, FromTheStoredStateThroughStoredBlocks) {
  ReplayChain c;
  ASSERT_GT(c.b0.message.slot, getStateSlot(*c.pre));
  auto state = std::make_unique<ForkedHashedBeaconState>();
  StateCache cache;
  strelko::updateLogLevel("TRACE");
  std::string log = logOf([&] { ASSERT_TRUE(updateState(*c.dag, *state, c.at(c.b1), cache, c.dag->updateFlags)); });
  EXPECT_EQ(getStateRoot(*state), postRoot(1));
  EXPECT_NE(log.find("UpdateStateData cache miss"), std::string::npos) << log;
  EXPECT_NE(log.find("State replayed"), std::string::npos) << log;
  EXPECT_NE(log.find("blocks=2"), std::string::npos) << log;

  // Already there: nothing applied, only advanced.
  log = logOf([&] { ASSERT_TRUE(updateState(*c.dag, *state, c.at(c.b1), cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("State advanced"), std::string::npos) << log;
  EXPECT_EQ(getStateRoot(*state), postRoot(1));

  // Three empty slots on: the same as advancing the oracle's post-state directly.
  ASSERT_TRUE(updateState(*c.dag, *state, c.at(c.b1, 3), cache, c.dag->updateFlags));
  auto direct = std::make_unique<ForkedHashedBeaconState>();
  direct->states.emplace<size_t(F)>();
  auto& d = std::get<size_t(F)>(direct->states);
  ssz_serialization::readSszValue(chain_cases::readSnappy(chain_cases::root() / toString(F) / "post_1.ssz_snappy"),
                                  d.data);
  d.root = ssz_serialization::hashTreeRoot(d.data);
  StateCache directCache;
  ForkedEpochInfo info{};
  ASSERT_TRUE(process_slots(c.dag->cfg, *direct, c.b1.message.slot + 3, directCache, info, {}));
  EXPECT_EQ(getStateRoot(*state), getStateRoot(*direct));

  // Back to B0, behind the caller's state: from the stored state again.
  ASSERT_TRUE(updateState(*c.dag, *state, c.at(c.b0), cache, c.dag->updateFlags));
  EXPECT_EQ(getStateRoot(*state), postRoot(0));

  // One slot after the head state's block: the head state is copied and
  // advanced, no block applied.
  c.dag->headState = *state;
  auto other = std::make_unique<ForkedHashedBeaconState>();
  log = logOf([&] { ASSERT_TRUE(updateState(*c.dag, *other, c.at(c.b0, 1), cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("State advanced"), std::string::npos) << log;
  EXPECT_NE(log.find("found=true"), std::string::npos) << log;
  EXPECT_EQ(getStateSlot(*other), c.b0.message.slot + 1);
}

// A copy between two forks is made in place: a plain variant assignment
// would build a temporary of the whole state on the stack. Run on a thread
// with a stack smaller than one state.
TEST(StateReplay, AssignStateAcrossForksNeedsNoStackCopy) {
  auto src = chain_cases::preState<F>();
  auto dst = std::make_unique<ForkedHashedBeaconState>();  // a phase0 state
  ASSERT_GT(sizeof(ForkedStates), size_t{1} << 20);
  struct Job {
    ForkedHashedBeaconState* dst;
    const ForkedHashedBeaconState* src;
  } job{dst.get(), src.get()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  assignState(*j->dst, *j->src);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(dst->kind(), F);
  EXPECT_EQ(getStateRoot(*dst), getStateRoot(*src));
  EXPECT_EQ(ssz_serialization::hashTreeRoot(stateOf<State>(*dst).data),
            ssz_serialization::hashTreeRoot(stateOf<State>(*src).data));
}

TEST(StateReplay, FailuresAreReported) {
  ReplayChain c;
  auto state = std::make_unique<ForkedHashedBeaconState>();
  StateCache cache;
  strelko::updateLogLevel("DEBUG");
  // A block to re-apply that is stored nowhere.
  c.db->blocks[size_t(F)].reset();
  std::string log = logOf([&] { EXPECT_FALSE(updateState(*c.dag, *state, c.at(c.b0), cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("Failed to apply block from database"), std::string::npos) << log;
  EXPECT_NE(log.find("Block load failed"), std::string::npos) << log;

  // A block of no known chain with no stored state below it.
  const BlockSlotId lost{BlockId{c.L.slot, Eth2Digest{{7}}}, c.L.slot};
  log = logOf([&] { EXPECT_FALSE(updateState(*c.dag, *state, lost, cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("Request for pruned historical state"), std::string::npos) << log;
}

}  // namespace
}  // namespace beacon_chain
