// The block, summary, state-root and finalized-block reads of the beacon
// chain database, on real SQLite files, with blocks of every fork made by
// @lodestar/types.

#include <gtest/gtest.h>

#include "beacon_chain/beacon_chain_db.hpp"
#include "beacon_db_support.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;

TEST(BeaconChainDb, BlocksOfEveryForkRoundTrip) {
  const auto blocks = generatedBlocks(7, 2);
  ASSERT_EQ(blocks.size(), 2 * forkCount);
  TempDb t;
  for (const auto& g : blocks) {
    withConsensusFork(g.fork, [&](auto f) {
      BlockOf<f()> b{};
      ssz::readSszValue(g.ssz, b);
      // Our root of the decoded message is the independent library's.
      ASSERT_EQ(ssz::hashTreeRoot(b.message), g.messageRoot) << toString(g.fork);
      b.root = g.messageRoot;
      putBlock<f()>(*t, b);
    });
  }
  t.reopen();
  for (const auto& g : blocks) {
    withConsensusFork(g.fork, [&](auto f) {
      auto got = getBlock<f()>(*t, g.messageRoot);
      ASSERT_TRUE(got) << toString(g.fork);
      EXPECT_EQ(ssz::encode(got.value()), g.ssz) << toString(g.fork);
      EXPECT_EQ(got.value().root, g.messageRoot);
    });
    // Every fork has its own table.
    const auto other = g.fork == ConsensusFork::deneb ? ConsensusFork::capella : ConsensusFork::deneb;
    withConsensusFork(other, [&](auto f) { EXPECT_FALSE(getBlock<f()>(*t, g.messageRoot)) << toString(g.fork); });
  }
}

TEST(BeaconChainDb, LegacyAndCorruptBlocks) {
  const auto blocks = generatedBlocks(3, 1);
  TempDb t;
  auto& db = *t;
  phase0::TrustedSignedBeaconBlock p0{};
  ssz::readSszValue(blocks[0].ssz, p0);
  Eth2Digest key;
  key.data.fill(0x5A);

  // Only under the legacy kind-1 key: found, with the asked root.
  db.v0.backend->put(subkey(DbKeyKind::kHashToBlock, key), snappy::encode(blocks[0].ssz)).expect("put");
  auto got = getBlock<ConsensusFork::phase0>(db, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().root, key);
  EXPECT_EQ(got.value().message, p0.message);
  // An altair block there is not looked for.
  db.v0.backend->put(subkey(DbKeyKind::kHashToBlock, key), snappy::encode(blocks[1].ssz)).expect("put");
  EXPECT_FALSE(getBlock<ConsensusFork::altair>(db, key));

  // A corrupt phase0 value warns and the legacy place is still tried.
  db.v0.backend->put(subkey(DbKeyKind::kHashToBlock, key), snappy::encode(blocks[0].ssz)).expect("put");
  db.blocks[0]->put(key.data, Bytes{1, 2, 3}).expect("put");
  auto log = logOf([&] { got = getBlock<ConsensusFork::phase0>(db, key); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().message, p0.message);
  EXPECT_EQ(countOf(log, "Unable to deserialize data, old database?"), 1u) << log;

  // Not a snappy block in blocks[altair]: the empty buffer's error.
  db.blocks[1]->put(key.data, Bytes{0xFF, 0xFF}).expect("put");
  log = logOf([&] { EXPECT_FALSE(getBlock<ConsensusFork::altair>(db, key)); });
  EXPECT_NE(log.find("err=\"SSZ TrustedSignedBeaconBlock: input of insufficient size\""), std::string::npos) << log;

  // A framed capella value cut short: one warning with the type and the
  // stored length.
  auto framed = snappy::encodeFramed(blocks[3].ssz);
  framed.resize(framed.size() - 3);
  db.blocks[3]->put(key.data, framed).expect("put");
  log = logOf([&] { EXPECT_FALSE(getBlock<ConsensusFork::capella>(db, key)); });
  EXPECT_EQ(countOf(log, "Unable to deserialize data"), 1u) << log;
  EXPECT_NE(log.find("typ=TrustedSignedBeaconBlock"), std::string::npos) << log;
  EXPECT_NE(log.find("dataLen=" + std::to_string(framed.size())), std::string::npos) << log;

  // An absent table is nothing stored, without the legacy store for phase0.
  db.blocks[0].reset();
  EXPECT_FALSE(getBlock<ConsensusFork::phase0>(db, key));
}

TEST(BeaconChainDb, Summaries) {
  BeaconBlockSummary s{1, {}};
  s.parent_root.data.fill(0xAA);
  Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0};
  expected.resize(40, 0xAA);
  EXPECT_EQ(encodeSSZ(s), expected);
  TempDb t;
  Eth2Digest root;
  root.data.fill(3);
  EXPECT_FALSE(getBeaconBlockSummary(*t, root));
  putBeaconBlockSummary(*t, root, s);
  t.reopen();
  auto got = getBeaconBlockSummary(*t, root);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), s);
  for (size_t len : {39u, 41u}) {
    t->summaries->put(root.data, Bytes(len, 0xAA)).expect("put");
    const auto log = logOf([&] { EXPECT_FALSE(getBeaconBlockSummary(*t, root)); });
    EXPECT_NE(log.find("err=\"SSZ BeaconBlockSummary: incorrect size\""), std::string::npos) << log;
    EXPECT_NE(log.find("typ=BeaconBlockSummary"), std::string::npos) << log;
    EXPECT_NE(log.find("dataLen=" + std::to_string(len)), std::string::npos) << log;
  }
}

TEST(BeaconChainDb, StateRoots) {
  TempDb t;
  Eth2Digest block, state, legacy;
  block.data.fill(1);
  state.data.fill(2);
  legacy.data.fill(4);
  const Slot slot = 0x0102030405060708;
  EXPECT_EQ(stateRootKey(block, slot)[0], 0x01);
  EXPECT_EQ(stateRootKey(block, slot)[7], 0x08);
  EXPECT_EQ(legacyStateRootKey(block, slot)[0], 0x04);
  EXPECT_FALSE(getStateRoot(*t, block, slot));
  // Only in the legacy store.
  t->v0.backend->put(legacyStateRootKey(block, slot), legacy.data).expect("put");
  EXPECT_EQ(getStateRoot(*t, block, slot).value(), legacy);
  // A value of the wrong length in stateRoots: warned, then the legacy one.
  t->stateRoots->put(stateRootKey(block, slot), Bytes(31, 9)).expect("put");
  const auto log = logOf([&] { EXPECT_EQ(getStateRoot(*t, block, slot).value(), legacy); });
  EXPECT_NE(log.find("typ=Eth2Digest"), std::string::npos) << log;
  EXPECT_NE(log.find("dataLen=31"), std::string::npos) << log;
  putStateRoot(*t, block, slot, state);
  t.reopen();
  EXPECT_EQ(getStateRoot(*t, block, slot).value(), state);
}

TEST(BeaconChainDb, FinalizedIndex) {
  TempDb t;
  Eth2Digest root;
  root.data.fill(7);
  putFinalizedBlock(*t, 100, root);
  EXPECT_EQ(t->finalizedBlocks.low.value(), 100u);
  putFinalizedBlock(*t, 300, root);
  t.reopen();
  EXPECT_EQ(t->finalizedBlocks.low.value(), 100u);
  EXPECT_EQ(t->finalizedBlocks.high.value(), 300u);
  EXPECT_EQ(get(t->finalizedBlocks, 100).value(), root);
  EXPECT_FALSE(get(t->finalizedBlocks, 101));
  // A 20-byte blob: the last 12 bytes of the root are zero.
  const Bytes short20(20, 0xEE);
  eth::exec(t->finalizedBlocks.insertStmt, {int64_t(5), short20}).expect("insert");
  Eth2Digest expected;
  std::fill(expected.data.begin(), expected.data.begin() + 20, 0xEE);
  EXPECT_EQ(get(t->finalizedBlocks, 5).value(), expected);
  // The statement stays usable after each read.
  EXPECT_EQ(get(t->finalizedBlocks, 100).value(), root);
}

struct FailingStore final : KvStore {
  eth::SqResult<bool> get(std::span<const uint8_t>, const std::function<void(std::span<const uint8_t>)>&) override {
    return results::err(std::string("disk I/O error"));
  }
  eth::SqResult<void> put(std::span<const uint8_t>, std::span<const uint8_t>) override {
    return results::err(std::string("database or disk is full"));
  }
};

TEST(BeaconChainDbDeathTest, StoreFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDb t;
  t->summaries = std::make_shared<FailingStore>();
  Eth2Digest root;
  EXPECT_DEATH((void)getBeaconBlockSummary(*t, root), "working database \\(disk broken/full\\?\\): disk I/O error");
  EXPECT_DEATH(putBeaconBlockSummary(*t, root, {}),
               "working database \\(disk broken/full\\?\\): database or disk is full");
  t->blocks[5] = std::make_shared<FailingStore>();
  EXPECT_DEATH((void)getBlock<ConsensusFork::electra>(*t, root), "working database");
}

}  // namespace
}  // namespace beacon_chain
