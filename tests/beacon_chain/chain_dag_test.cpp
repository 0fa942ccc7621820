// The chain DAG's block access over a beacon database and era files written
// by an independent writer (tests/interop/era_writer.mjs, @lodestar/types
// blocks), its digests, rollback hook and metrics.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_db_support.hpp"
#include "metrics/registry.hpp"
#include "metrics/runtime.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "strelko/level_filter.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;

Eth2Digest tagged(uint8_t b) {
  Eth2Digest d;
  d.data.fill(b);
  d.data[1] = uint8_t(b + 1);
  return d;
}
std::string hexOf(const Eth2Digest& d) { return svptest::toHex(Bytes(d.data.begin(), d.data.end())); }

struct EraBlock {
  Slot slot;
  ConsensusFork fork;
  Bytes ssz;
  Eth2Digest root;
};

template <ConsensusFork F>
BlockOf<F> decoded(const EraBlock& b) {
  BlockOf<F> out{};
  ssz_serialization::readSszValue(b.ssz, out);
  out.root = b.root;
  return out;
}

// A DAG over a temporary database and one era file (era 1, slots 0 to
// 8191) holding phase0 blocks at 0 and 20 and altair blocks at 40 and 100;
// altair starts at epoch 1.
struct DagFixture {
  TempDb db;
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  std::map<Slot, EraBlock> era;

  DagFixture() {
    const Eth2Digest eraRoot = tagged(0x10);
    std::ostringstream json;
    json << R"({"dir":")" << db.dir.string() << R"(","config":"mainnet","seed":3,"eras":[)"
         << R"({"era":1,"root":")" << hexOf(eraRoot)
         << R"(","blocks":[[0,"phase0"],[20,"phase0"],[40,"altair"],[100,"altair"]]}]})";
    auto r = svptest::runNode("era_writer.mjs", {}, json.str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::string slot, fork, bytes, root;
    while (in >> slot >> fork >> bytes >> root)
      era[std::stoull(slot)] = {std::stoull(slot), forkNamed(fork), svptest::fromHex(bytes), digestFromHex(root)};
    EXPECT_EQ(era.size(), 4u);
    dag->db = db.db.get();
    dag->era = EraDB{"mainnet", db.dir.string(), tagged(0x01), {}};
    dag->cfg.ALTAIR_FORK_EPOCH = 1;
    stateOf<phase0::BeaconState>(dag->headState).data.historical_roots.data = {eraRoot};
  }
  BlockId idOf(Slot s) { return {s, era.at(s).root}; }
};

TEST(ChainDag, BlockAccessThroughDatabaseThenEraFiles) {
  DagFixture f;
  ChainDAGRef& dag = *f.dag;
  // Only in the era file: the era's block, under the id's root.
  auto b40 = getBlock<ConsensusFork::altair>(dag, f.idOf(40));
  ASSERT_TRUE(b40);
  EXPECT_EQ(ssz_serialization::encode(b40.value()), f.era.at(40).ssz);
  EXPECT_EQ(b40.value().root, f.era.at(40).root);

  // The database comes first: a different block stored under the id's root wins.
  auto other = decoded<ConsensusFork::altair>(f.era.at(100));
  other.root = f.era.at(40).root;
  putBlock<ConsensusFork::altair>(*f.db, other);
  auto fromDb = getBlock<ConsensusFork::altair>(dag, f.idOf(40));
  ASSERT_TRUE(fromDb);
  EXPECT_EQ(fromDb.value().message.slot, 100u);
  EXPECT_EQ(fromDb.value().root, f.era.at(40).root);

  // An entry that does not decode falls back to the era file.
  const Bytes junk = {1, 2, 3};
  f.db->blocks[size_t(ConsensusFork::altair)]->put(f.era.at(100).root.data, junk).expect("put");
  std::string log = logOf([&] {
    auto b100 = getBlock<ConsensusFork::altair>(dag, f.idOf(100));
    ASSERT_TRUE(b100);
    EXPECT_EQ(ssz_serialization::encode(b100.value()), f.era.at(100).ssz);
  });
  EXPECT_NE(log.find("Unable to deserialize data"), std::string::npos) << log;

  // An era block with another root is missing, not returned under the asked root.
  log = logOf([&] { EXPECT_FALSE(getBlock<ConsensusFork::phase0>(dag, BlockId{20, tagged(0x77)})); });
  EXPECT_NE(log.find("Era block root mismatch"), std::string::npos) << log;
  // An empty slot of the era file, and a slot beyond the known history.
  EXPECT_FALSE(getBlock<ConsensusFork::altair>(dag, BlockId{41, tagged(0x78)}));
  EXPECT_FALSE(getBlock<ConsensusFork::altair>(dag, BlockId{3 * 8192, tagged(0x79)}));

  // Without a table of the fork the era file answers.
  f.db->blocks[size_t(ConsensusFork::phase0)].reset();
  EXPECT_TRUE(getBlock<ConsensusFork::phase0>(dag, f.idOf(20)));
}

TEST(ChainDag, ForkedBlockByIdFollowsTheScheduleAndByRootTheNewestTable) {
  DagFixture f;
  ChainDAGRef& dag = *f.dag;
  struct Row {
    Slot slot;
    ConsensusFork kind;
  };
  for (const Row& r : {Row{0, ConsensusFork::phase0}, Row{20, ConsensusFork::phase0}, Row{40, ConsensusFork::altair}}) {
    auto b = getForkedBlock(dag, f.idOf(r.slot));
    ASSERT_TRUE(b) << r.slot;
    EXPECT_EQ(b.value().kind(), r.kind) << r.slot;
    withBlck(b.value(), [&](const auto& blck) { EXPECT_EQ(blck.root, f.era.at(r.slot).root); });
  }
  // A phase0 block stored under a root asked for at an altair slot is not found there.
  auto p0 = decoded<ConsensusFork::phase0>(f.era.at(20));
  p0.root = tagged(0x55);
  putBlock<ConsensusFork::phase0>(*f.db, p0);
  EXPECT_FALSE(getForkedBlock(dag, BlockId{40, p0.root}));
  // The slot with every bit set maps to the last epoch (phase0 here, no panic).
  EXPECT_FALSE(getForkedBlock(dag, BlockId{FAR_FUTURE_SLOT, tagged(0x56)}));

  // By root alone: the newer of two tables; the heze table is not read.
  auto a = decoded<ConsensusFork::altair>(f.era.at(40));
  a.root = p0.root;
  putBlock<ConsensusFork::altair>(*f.db, a);
  auto both = getForkedBlock(*f.db, p0.root);
  ASSERT_TRUE(both);
  EXPECT_EQ(both.value().kind(), ConsensusFork::altair);
  BlockOf<ConsensusFork::heze> h{};
  h.root = tagged(0x57);
  putBlock<ConsensusFork::heze>(*f.db, h);
  EXPECT_TRUE(getBlock<ConsensusFork::heze>(*f.db, h.root));
  EXPECT_FALSE(getForkedBlock(*f.db, h.root));
  EXPECT_FALSE(getForkedBlock(*f.db, tagged(0x58)));
}

TEST(ChainDag, BlockIdRepairsAMissingSummary) {
  TempDb db;
  auto blck = BlockOf<ConsensusFork::capella>{};
  blck.message.slot = 4242;
  blck.message.parent_root = tagged(0x21);
  blck.root = tagged(0x22);
  putBlock<ConsensusFork::capella>(*db, blck);

  // Unknown root: nothing, nothing written.
  EXPECT_FALSE(getBlockId(*db, tagged(0x23)));
  EXPECT_FALSE(getBeaconBlockSummary(*db, tagged(0x23)));

  // A block without its summary: the summary is written from the block.
  strelko::updateLogLevel("DEBUG");
  std::string log = logOf([&] {
    auto id = getBlockId(*db, blck.root);
    ASSERT_TRUE(id);
    EXPECT_EQ(id.value(), (BlockId{4242, blck.root}));
  });
  EXPECT_EQ(countOf(log, "Writing summary"), 1u) << log;
  auto s = getBeaconBlockSummary(*db, blck.root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value(), (BeaconBlockSummary{4242, tagged(0x21)}));
  // Then the summary alone answers, even where it disagrees with the block.
  putBeaconBlockSummary(*db, blck.root, BeaconBlockSummary{777, tagged(0x21)});
  log = logOf([&] { EXPECT_EQ(getBlockId(*db, blck.root).value().slot, 777u); });
  EXPECT_EQ(countOf(log, "Writing summary"), 0u) << log;

  // A summary that does not decode is replaced from the block.
  const Bytes junk = {9};
  db->summaries->put(blck.root.data, junk).expect("put");
  logOf([&] { EXPECT_EQ(getBlockId(*db, blck.root).value().slot, 4242u); });
  EXPECT_EQ(getBeaconBlockSummary(*db, blck.root).value().slot, 4242u);
}

TEST(ChainDag, BlockRefsDigestsRollbackAndMetrics) {
  auto dag = std::make_unique<ChainDAGRef>();
  auto a = std::make_shared<BlockRef>();
  a->bid = {5, tagged(0x31)};
  Eth2Digest sameHash = tagged(0x31);
  sameHash.data[31] = 0;  // same first 8 bytes, another root
  dag->forkBlocks.insert(KeyedBlockRef{a});
  EXPECT_EQ(getBlockRef(*dag, tagged(0x31)), a);
  EXPECT_EQ(getBlockRef(*dag, sameHash), nullptr);
  EXPECT_EQ(toString(OptimisticStatus::notValidatedMissing), "NOT_VALIDATED_missing");

  dag->cfg.ALTAIR_FORK_EPOCH = dag->cfg.BELLATRIX_FORK_EPOCH = dag->cfg.CAPELLA_FORK_EPOCH = 0;
  dag->cfg.DENEB_FORK_EPOCH = dag->cfg.ELECTRA_FORK_EPOCH = 0;
  dag->forkDigests = ForkDigests::init(dag->cfg, tagged(0x01));
  EXPECT_EQ(forkDigestAtEpoch(*dag, 1'000'000), dag->forkDigests->electra);  // fulu never comes
  dag->cfg.FULU_FORK_EPOCH = 10;
  dag->forkDigests = ForkDigests::init(dag->cfg, tagged(0x01));
  ASSERT_FALSE(dag->forkDigests->bpos.empty());
  EXPECT_EQ(forkDigestAtEpoch(*dag, 9), dag->forkDigests->electra);
  EXPECT_EQ(forkDigestAtEpoch(*dag, 10), dag->forkDigests->bpos.back().digest);

  // The rollback restores from the head state, or from the clearance
  // state when the head state itself was being loaded.
  stateOf<phase0::BeaconState>(dag->headState).data.slot = 11;
  stateOf<phase0::BeaconState>(dag->clearanceState).data.slot = 22;
  stateOf<phase0::BeaconState>(dag->epochRefState).data.slot = 33;
  getStateByParentRollback(*dag, dag->epochRefState)();
  EXPECT_EQ(getStateSlot(dag->epochRefState), 11u);
  getStateByParentRollback(*dag, dag->headState)();
  EXPECT_EQ(getStateSlot(dag->headState), 22u);

  metrics::initMetrics();
  initChainDagMetrics();
  std::map<std::string, std::string> help;
  for (const auto& c : metrics::defaultRegistry()->collectors()) help[c->name()] = c->help();
  const char* names[] = {"beacon_head_root",
                         "beacon_head_slot",
                         "beacon_finalized_epoch",
                         "beacon_finalized_root",
                         "beacon_current_justified_epoch",
                         "beacon_current_justified_root",
                         "beacon_previous_justified_epoch",
                         "beacon_previous_justified_root",
                         "beacon_reorgs_total_total",
                         "beacon_reorgs_total",
                         "beacon_safe_root",
                         "beacon_safe_slot",
                         "beacon_safe_reorgs_total",
                         "beacon_safe_reverts_epoch_total",
                         "beacon_safe_reverts_head_total",
                         "beacon_safe_restarts_total",
                         "beacon_safe_errors_total",
                         "beacon_state_data_cache_hits",
                         "beacon_state_data_cache_misses",
                         "beacon_state_rewinds",
                         "beacon_active_validators",
                         "beacon_current_active_validators",
                         "beacon_dag_state_replay_seconds",
                         "beacon_head_execution_number"};
  for (const char* n : names) EXPECT_TRUE(help.count(n)) << n;
  EXPECT_EQ(help["beacon_head_execution_number"],
            "# HELP beacon_head_execution_number Execuction block number of the beacon head block\n");
}

}  // namespace
}  // namespace beacon_chain
