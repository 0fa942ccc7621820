// The chain DAG's epoch caches: use marks and eviction, lookups keyed by
// the dependent block of the caller's branch, and the seeding of a state
// transition's cache.

#include <gtest/gtest.h>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"

namespace beacon_chain {
namespace {

TEST(ShufflingCache, UseMarksAndEviction) {
  LRUCache<6, int> c;
  // Full, marks 7 3 3 9 10 11: index 1 goes.
  const uint32_t marks[] = {7, 3, 3, 9, 10, 11};
  for (size_t i = 0; i < 6; ++i) c.entries[i] = {int(i), marks[i]};
  c.timestamp = 11;
  c.put(100);
  EXPECT_EQ(c.entries[1].value, 100);
  EXPECT_EQ(c.entries[1].lastUsed, 12u);
  // An empty entry is filled before a smaller mark is evicted.
  c.entries[5].lastUsed = 0;
  c.entries[2].lastUsed = 1;
  c.put(200);
  EXPECT_EQ(c.entries[5].value, 200);
  // A touch at the last mark renumbers: the others 1, the hit 2.
  c.entries[4].lastUsed = 0;
  c.timestamp = UINT32_MAX;
  auto* hit = c.find([](int v) { return v == 100; });
  ASSERT_NE(hit, nullptr);
  c.touch(*hit);
  EXPECT_EQ(c.timestamp, 2u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.entries[i].lastUsed, i == 1 ? 2u : i == 4 ? 0u : 1u) << i;
  EXPECT_EQ(c.find([](int v) { return v == 4; }), nullptr);  // empty entries never match
}

Eth2Digest named(uint8_t b) {
  Eth2Digest d;
  d.data[0] = b;
  return d;
}

// g(0) <- b40 <- b70 <- b100 (head), and x70 branching from b40; finalized at 0.
struct Tree {
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  BlockRefPtr g, b40, b70, b100, x70;
  BlockRefPtr ref(Slot s, uint8_t tag, BlockRefPtr parent) {
    return dagtest::addBlockRef(*dag, {s, named(tag)}, std::move(parent));
  }
  Tree() {
    g = ref(0, 1, nullptr);
    b40 = ref(40, 2, g);
    b70 = ref(70, 3, b40);
    b100 = ref(100, 4, b70);
    x70 = ref(70, 5, b40);
    dag->head = b100;
    dag->finalizedHead = BlockSlot{g, 0};
    dag->tail = g->bid;
  }
};

ShufflingRef shuffling(Epoch e, const Eth2Digest& dep, ValidatorIndex first) {
  auto s = std::make_shared<ShufflingRefObj>();
  s->epoch = e;
  s->attester_dependent_root = dep;
  s->shuffled_active_validator_indices = {first, first + 1};
  return s;
}

TEST(ShufflingCache, LookupsFollowTheDependentBlockOfTheBranch) {
  Tree t;
  ChainDAGRef& dag = *t.dag;
  // Epochs 0 and 1 depend on slot 0; epoch 3 on slot 63 (b40 on both branches).
  dag.shufflingRefs.put(shuffling(1, t.g->bid.root, 10));
  dag.shufflingRefs.put(shuffling(3, t.b40->bid.root, 30));
  EXPECT_EQ(findShufflingRef(dag, t.b100->bid, 1).value()->shuffled_active_validator_indices[0], 10u);
  EXPECT_EQ(findShufflingRef(dag, t.b100->bid, 3).value()->shuffled_active_validator_indices[0], 30u);
  EXPECT_EQ(findShufflingRef(dag, t.x70->bid, 3).value()->shuffled_active_validator_indices[0], 30u);
  // Epoch 4 depends on slot 95: b70 on the head's branch, x70 on the other.
  auto e = std::make_shared<EpochRefObj>();
  e->key = {4, t.b100->bid};  // the block at slot 127
  e->shufflingRef = shuffling(4, t.b70->bid.root, 40);
  e->total_active_balance = 12345;
  e->beacon_proposers[3] = 77;
  dag.epochRefs.put(e);
  EXPECT_TRUE(findShufflingRef(dag, t.b100->bid, 4));
  EXPECT_FALSE(findShufflingRef(dag, t.x70->bid, 4));
  // Found through the EpochRef and kept, as epoch 4 is not before the finalized epoch.
  EXPECT_NE(dag.shufflingRefs.find([](const ShufflingRef& s) { return s && s->epoch == 4; }), nullptr);
  // Before the finalized epoch (3, with the finalized history in the index): returned, not kept.
  dbtest::TempDb db;
  putFinalizedBlock(*db, 0, t.g->bid.root);
  dag.db = db.db.get();
  auto old = std::make_shared<EpochRefObj>();
  old->key = {2, t.g->bid};
  old->shufflingRef = shuffling(2, t.g->bid.root, 20);
  dag.epochRefs.put(old);
  dag.finalizedHead = BlockSlot{t.b40, 96};
  EXPECT_TRUE(findShufflingRef(dag, t.b100->bid, 2));
  EXPECT_EQ(dag.shufflingRefs.find([](const ShufflingRef& s) { return s && s->epoch == 2; }), nullptr);
  dag.finalizedHead = BlockSlot{t.g, 0};

  // EpochRefs: keyed on the block before the epoch's start; nothing before the tail.
  EXPECT_EQ(findEpochRef(dag, t.b100->bid, 4).value(), e);
  EXPECT_FALSE(findEpochRef(dag, t.x70->bid, 4));
  dag.tail = {40, t.b40->bid.root};
  EXPECT_FALSE(findEpochRef(dag, t.b100->bid, 0));
  EXPECT_FALSE(findEpochRef(dag, t.g->bid, 4));
  dag.tail = t.g->bid;

  // Seeding: both epochs' shufflings, the proposers and balance of epoch 4.
  StateCache cache;
  loadStateCache(dag, cache, t.b100->bid, 4);
  EXPECT_TRUE(cache.shuffled_active_validator_indices.contains(4));
  EXPECT_TRUE(cache.shuffled_active_validator_indices.contains(3));
  EXPECT_EQ(cache.total_active_balance.at(4), 12345u);
  EXPECT_EQ(cache.beacon_proposer_indices.at(4 * 32 + 3), std::optional<ValidatorIndex>(77));
  // An epoch whose shuffling is present loads nothing more for it.
  StateCache present;
  present.shuffled_active_validator_indices[4] = {1};
  present.shuffled_active_validator_indices[3] = {1};
  loadStateCache(dag, present, t.b100->bid, 4);
  EXPECT_FALSE(present.total_active_balance.contains(4));
  // Epoch 0 loads only epoch 0.
  StateCache zero;
  dag.shufflingRefs.put(shuffling(0, t.g->bid.root, 0));
  loadStateCache(dag, zero, t.b100->bid, 0);
  EXPECT_EQ(zero.shuffled_active_validator_indices.size(), 1u);
}

TEST(ShufflingCache, HeadSyncCommitteesOnlyForTheHeadsBranch) {
  Tree t;
  ChainDAGRef& dag = *t.dag;
  dag.cfg.ALTAIR_FORK_EPOCH = 0;
  // The head in period 1; the branches part after its start slot 8192.
  auto h0 = t.ref(8192, 6, t.b100);
  auto head = t.ref(8300, 7, h0);
  auto other = t.ref(8200, 8, t.b100);
  dag.head = head;
  dag.headSyncCommittees.current_sync_committee[0] = 42;
  StateCache mine, theirs;
  loadStateCache(dag, mine, head->bid, 259);
  loadStateCache(dag, theirs, other->bid, 259);
  ASSERT_TRUE(mine.sync_committees.contains(1));
  EXPECT_EQ(mine.sync_committees.at(1).current_sync_committee[0], 42u);
  EXPECT_FALSE(theirs.sync_committees.contains(1));
  // Participation of the very block only.
  dag.participatingBalances.put(CachedParticipatingBalances{head->bid, ParticipatingBalances{{1, 2, 3}, 4, 5}});
  loadStateCache(dag, mine, head->bid, 259);
  ASSERT_TRUE(mine.participating);
  EXPECT_EQ(mine.participating->first, 8300u);
  EXPECT_EQ(mine.participating->second.current_epoch, 5u);
  loadStateCache(dag, theirs, other->bid, 259);
  EXPECT_FALSE(theirs.participating);
}

}  // namespace
}  // namespace beacon_chain
