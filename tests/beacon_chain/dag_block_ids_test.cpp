// Block ids at slots: the block_roots window of a state, and the canonical
// lookup across the in-memory tree, the states, the front-fill list and the
// finalized-blocks index, with atSlot and parentOrSlot on top.

#include <gtest/gtest.h>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;
using Phase0State = HashedBeaconState<phase0::BeaconState>;

Eth2Digest named(uint8_t b) {
  Eth2Digest d;
  d.data[0] = b;
  d.data[31] = 0xee;
  return d;
}

// A state at `slot` whose block_roots hold `root(s)` for every slot of its window.
template <class F>
std::unique_ptr<Phase0State> stateAt(Slot slot, F&& root) {
  auto s = std::make_unique<Phase0State>();
  s->data.slot = slot;
  for (Slot i = slot > 8192 ? slot - 8192 : 0; i < slot; ++i) s->data.block_roots.data[i % 8192] = root(i);
  return s;
}

BlockSlotId bsi(Slot bslot, const Eth2Digest& root, Slot slot) { return BlockSlotId{BlockId{bslot, root}, slot}; }

TEST(DagBlockIds, StateWindow) {
  const Eth2Digest r = named(1), a = named(2), b = named(3);
  auto wide = stateAt(9000, [&](Slot) { return r; });
  // The proposal lies before the window: nothing, at 900 and at 8999.
  EXPECT_FALSE(getBlockIdAtSlot(*wide, 900));
  EXPECT_FALSE(getBlockIdAtSlot(*wide, 8999));
  // Outside the window, and its oldest slot.
  EXPECT_FALSE(getBlockIdAtSlot(*wide, 9001));
  EXPECT_FALSE(getBlockIdAtSlot(*wide, 9000 - 8192));
  EXPECT_FALSE(getBlockIdAtSlot(*wide, 9000 - 8193));

  auto narrow = stateAt(100, [&](Slot s) { return s < 30 ? a : b; });
  EXPECT_EQ(getBlockIdAtSlot(*narrow, 60).value(), bsi(30, b, 60));
  EXPECT_EQ(getBlockIdAtSlot(*narrow, 29).value(), bsi(0, a, 29));  // reaches slot 0: the genesis block
  EXPECT_EQ(getBlockIdAtSlot(*narrow, 0).value(), bsi(0, a, 0));
  // At the state's own slot the latest block root answers, not block_roots.
  narrow->data.latest_block_header.slot = 100;
  narrow->root = named(9);
  const Eth2Digest latest = latest_block_root(*narrow);
  ASSERT_NE(latest, b);
  EXPECT_EQ(getBlockIdAtSlot(*narrow, 100).value(), bsi(100, latest, 100));
  // The oldest window slot is slot 0 itself.
  auto edge = stateAt(8192, [&](Slot) { return a; });
  EXPECT_EQ(getBlockIdAtSlot(*edge, 0).value(), bsi(0, a, 0));
  // The forked form dispatches to the member.
  ForkedHashedBeaconState forked;
  forked.states = std::move(*narrow);
  EXPECT_EQ(getBlockIdAtSlot(forked, 60).value(), bsi(30, b, 60));
}

// Finalized history: genesis G at 0, front-fill up to slot 9 (FF3 at 3),
// the index holding 10, 12 and 20; finalized head F20 seen at 24; in
// memory F20 <- B26 <- B30 (head) and the branch F20 <- X27.
struct Chain {
  TempDb db;
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  Eth2Digest G = named(0x40), FF3 = named(0x43), F10 = named(0x50), F12 = named(0x52), F20 = named(0x60);
  BlockRefPtr f20, b26, b30, x27;

  BlockRefPtr ref(Slot slot, uint8_t tag, BlockRefPtr parent) {
    return dagtest::addBlockRef(*dag, {slot, named(tag)}, std::move(parent));
  }
  Chain() {
    dag->db = db.db.get();
    dag->genesis = results::ok(BlockId{0, G});
    dag->frontfillBlocks.assign(10, Eth2Digest{});
    dag->frontfillBlocks[0] = G;
    dag->frontfillBlocks[3] = FF3;
    putFinalizedBlock(*db, 10, F10);
    putFinalizedBlock(*db, 12, F12);
    putFinalizedBlock(*db, 20, F20);
    f20 = ref(20, 0x60, nullptr);
    b26 = ref(26, 0x66, f20);
    b30 = ref(30, 0x70, b26);
    x27 = ref(27, 0x67, f20);
    dag->head = b30;
    dag->finalizedHead = BlockSlot{f20, 24};
  }
};

TEST(DagBlockIds, CanonicalLookup) {
  Chain c;
  const ChainDAGRef& dag = *c.dag;
  struct Row {
    Slot slot;
    results::Opt<BlockSlotId> want;
  };
  const Row rows[] = {
      {31, results::ok(bsi(30, c.b30->bid.root, 31))},
      {28, results::ok(bsi(26, c.b26->bid.root, 28))},
      {25, results::ok(bsi(20, c.F20, 25))},
      {24, results::ok(bsi(20, c.F20, 24))},
      {21, results::ok(bsi(20, c.F20, 21))},
      {15, results::ok(bsi(12, c.F12, 15))},
      {11, results::ok(bsi(10, c.F10, 11))},
      {10, results::ok(bsi(10, c.F10, 10))},
      {9, results::ok(bsi(3, c.FF3, 9))},
      {3, results::ok(bsi(3, c.FF3, 3))},
      {2, results::none()},
      {0, results::ok(bsi(0, c.G, 0))},
  };
  for (const Row& r : rows) EXPECT_EQ(getBlockIdAtSlot(dag, r.slot), r.want) << r.slot;

  // Without a genesis id slot 0 is unknown; the front-fill list is never read at 0.
  c.dag->genesis = results::none();
  EXPECT_FALSE(getBlockIdAtSlot(dag, 0));
  // A head whose chain runs off the tree above the finalized slot gives nothing.
  c.dag->head = c.ref(40, 0x80, nullptr);
  EXPECT_FALSE(getBlockIdAtSlot(dag, 30));
  c.dag->head = c.b30;
  // No finalized block: nothing at or below the finalized slot.
  c.dag->finalizedHead.blck = nullptr;
  EXPECT_FALSE(getBlockIdAtSlot(dag, 22));
}

TEST(DagBlockIds, InMemoryStatesThatKnowTheFinalizedBlock) {
  Chain c;
  ChainDAGRef& dag = *c.dag;
  const Eth2Digest s14 = named(0x54), q = named(0x99);
  // headState is of another branch (it never saw F20): skipped although it covers 15.
  dag.headState.states = std::move(*stateAt(26, [&](Slot) { return q; }));
  dag.epochRefState.states = std::move(*stateAt(26, [&](Slot s) {
    return s >= 20 ? c.F20 : s >= 14 ? s14 : Eth2Digest{};
  }));
  EXPECT_EQ(getBlockIdAtSlot(dag, 15).value(), bsi(14, s14, 15));
  // Without a state that knows F20, the index answers.
  dag.epochRefState.states = std::move(*stateAt(26, [&](Slot) { return q; }));
  EXPECT_EQ(getBlockIdAtSlot(dag, 15).value(), bsi(12, c.F12, 15));
}

TEST(DagBlockIds, AtSlotAndParentOrSlot) {
  Chain c;
  const ChainDAGRef& dag = *c.dag;
  const BlockId b26 = c.b26->bid, x27 = c.x27->bid, f12{12, c.F12};
  struct AtRow {
    BlockId bid;
    Slot slot;
    results::Opt<BlockSlotId> want;
  };
  const AtRow atRows[] = {
      {b26, 31, results::ok(bsi(26, b26.root, 31))},
      {x27, 31, results::ok(bsi(27, x27.root, 31))},  // a known branch block
      {b26, 22, results::ok(bsi(20, c.F20, 22))},
      {b26, 26, results::ok(bsi(26, b26.root, 26))},
      {BlockId{26, named(0x11)}, 30, results::none()},  // unknown
      {f12, 15, results::ok(bsi(12, c.F12, 15))},
      {f12, 11, results::ok(bsi(10, c.F10, 11))},
      {BlockId{12, named(0x12)}, 15, results::none()},  // finalized side, not canonical
      {BlockId{11, c.F12}, 15, results::none()},        // right root, wrong slot
  };
  for (const AtRow& r : atRows) EXPECT_EQ(atSlot(dag, r.bid, r.slot), r.want) << shortLog(r.bid) << "@" << r.slot;

  struct ParentRow {
    BlockSlotId from;
    results::Opt<BlockSlotId> want;
  };
  const ParentRow parentRows[] = {
      {bsi(30, c.b30->bid.root, 30), results::ok(bsi(26, b26.root, 30))},
      {bsi(30, c.b30->bid.root, 32), results::ok(bsi(30, c.b30->bid.root, 31))},
      {bsi(12, c.F12, 12), results::ok(bsi(10, c.F10, 12))},
      {bsi(20, c.F20, 20), results::ok(bsi(12, c.F12, 20))},
      {bsi(0, c.G, 0), results::none()},
      {bsi(0, c.G, 5), results::ok(bsi(0, c.G, 4))},
      {bsi(28, named(0x13), 28), results::none()},                      // unknown above the finalized slot
      {bsi(2, Eth2Digest{}, 2), results::ok(bsi(2, Eth2Digest{}, 1))},  // no block: not proposed
  };
  for (const ParentRow& r : parentRows) EXPECT_EQ(parentOrSlot(dag, r.from), r.want) << shortLog(r.from);

  // Walking back from the head passes every slot and every block, down to
  // FF3 at 3: slots 1 and 2 are unknown here.
  results::Opt<BlockSlotId> at = results::ok(atSlot(c.b30->bid));
  std::vector<Slot> proposals;
  BlockSlotId last{};
  while (at) {
    last = at.value();
    if (last.slot == last.bid.slot) proposals.push_back(last.slot);
    at = parentOrSlot(dag, last);
    if (at) {
      EXPECT_TRUE(at.value().slot == last.slot - 1 || at.value().slot == last.slot) << shortLog(last);
    }
  }
  EXPECT_EQ(proposals, (std::vector<Slot>{30, 26, 20, 12, 10, 3}));
  EXPECT_EQ(last, bsi(3, c.FF3, 3));
}

TEST(DagBlockIdsDeathTest, BrokenInvariantsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chain c;
  ChainDAGRef& dag = *c.dag;
  auto orphan = c.ref(40, 0x81, nullptr);
  EXPECT_DEATH((void)parentOrSlot(dag, atSlot(orphan->bid)), "should reach finalized head");
  dag.frontfillBlocks.clear();
  dag.db->finalizedBlocks.low = results::none();
  EXPECT_DEATH((void)getBlockIdAtSlot(dag, 15), "at least tailRef written");
  // An index whose lower bound holds no root.
  dag.db->finalizedBlocks.low = results::ok(Slot{11});
  EXPECT_DEATH((void)getBlockIdAtSlot(dag, 11), "We should have returned the finlow");
}

}  // namespace
}  // namespace beacon_chain
