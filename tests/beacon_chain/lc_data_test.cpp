// Light-client data of the chain DAG over a generated altair chain
// (tests/interop/state_transition/chain_gen.mjs, @lodestar/state-transition
// as the oracle): the stored state of block L, then blocks B0 and B1, all
// finalized. Bootstraps must start our light-client store at the oracle's
// block root; the best update's branch must prove the oracle's committee
// against the attested block's state root.

#include <gtest/gtest.h>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"
#include "lc_chain_fixture.hpp"
#include "metrics/runtime.hpp"
#include "strelko/level_filter.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;
using namespace lcchain;
namespace ssz = ssz_serialization;

TEST(LcServerData, BootstrapOnDemandStartsOurLightClient) {
  LcChain c;
  c.dag->lcDataStore.importMode = LightClientDataImportMode::OnDemand;
  const ForkedLightClientBootstrap got = getLightClientBootstrap(*c.dag, c.b1.root);
  ASSERT_EQ(got.kind(), LCF::Altair);
  const auto& b = got.data<LCF::Altair>();
  EXPECT_EQ(b.header.beacon.state_root, c.b1.message.state_root);
  EXPECT_EQ(b.current_sync_committee, postState(1)->current_sync_committee);
  auto store = initialize_light_client_store<LCF::Altair>(c.b1.root, b, c.dag->cfg);
  ASSERT_TRUE(store.isOk());
  // A root one bit off is refused by the light client.
  Eth2Digest other = c.b1.root;
  other.data[31] ^= 1;
  EXPECT_FALSE((initialize_light_client_store<LCF::Altair>(other, b, c.dag->cfg).isOk()));

  // Stored now: the next request is answered from the database, in a mode
  // that computes nothing.
  EXPECT_TRUE(getHeader<LCF::Altair>(c.lcdb(), c.b1.root).isSome());
  c.dag->lcDataStore.importMode = LightClientDataImportMode::Full;
  EXPECT_EQ(getLightClientBootstrap(*c.dag, c.b1.root), got);
}

TEST(LcServerData, BootstrapRefusals) {
  LcChain c;
  strelko::updateLogLevel("DEBUG");
  auto logged = [&](const Eth2Digest& root) {
    std::string log;
    log = logOf([&] { EXPECT_EQ(getLightClientBootstrap(*c.dag, root).kind(), LCF::None); });
    return log;
  };
  std::string log = logged(Eth2Digest{{9}});
  EXPECT_NE(log.find("LC bootstrap unavailable: Block not found"), std::string::npos) << log;

  // The chain lies in period 1. Full mode with the period's committee
  // stored: a branch is never computed.
  putSyncCommittee(c.lcdb(), 1, postState(0)->current_sync_committee);
  log = logged(c.b0.root);
  EXPECT_NE(log.find("LC bootstrap unavailable: Committee branch not cached"), std::string::npos) << log;

  // B1 no longer finalized.
  c.dag->finalizedHead = BlockSlot{getBlockRef(*c.dag, c.B0.root), c.B0.slot};
  log = logged(c.b1.root);
  EXPECT_NE(log.find("LC bootstrap unavailable: Not finalized"), std::string::npos) << log;

  // The served window ends before the head's period: every header is too old.
  c.dag->lcDataStore.maxPeriods = 0;
  EXPECT_EQ(targetLightClientTailSlot(*c.dag), 2 * 8192u);
  log = logged(c.b0.root);
  EXPECT_NE(log.find("LC bootstrap unavailable: Block too old"), std::string::npos) << log;
  c.dag->cfg.ALTAIR_FORK_EPOCH = FAR_FUTURE_EPOCH;
  c.dag->lcDataStore.maxPeriods = 100;
  EXPECT_EQ(targetLightClientTailSlot(*c.dag), FAR_FUTURE_SLOT);
}

TEST(LcServerData, BestUpdateOfThePeriod) {
  LcChain c;
  c.dag->lcDataStore.importMode = LightClientDataImportMode::OnDemand;
  // Nothing to do for a period after the finalized head: ok, nothing stored.
  EXPECT_TRUE(initLightClientUpdateForPeriod(*c.dag, 5));
  EXPECT_EQ(getBestUpdate(c.lcdb(), 5).kind(), LCF::None);

  // The chain lies in period 1. With B0 as the tail, B1 is the only block
  // whose parent lies in the window: it signs, B0 is attested (the state at
  // L's own slot is stored nowhere, so L could not be attested).
  ASSERT_EQ(syncCommitteePeriod(c.L.slot), 1u);
  c.dag->tail = c.B0;
  ASSERT_GT(ssz::bitseqs::countOnes(c.b1.message.body.sync_aggregate.sync_committee_bits), 0u)
      << "the generated block B1 carries no sync participants";
  ASSERT_TRUE(initLightClientUpdateForPeriod(*c.dag, 1));
  // The same window again is not searched again.
  strelko::updateLogLevel("DEBUG");
  const std::string again = logOf([&] { EXPECT_TRUE(initLightClientUpdateForPeriod(*c.dag, 1)); });
  EXPECT_EQ(again.find("Computing best historic LC update"), std::string::npos) << again;
  const ForkedLightClientUpdate stored = getBestUpdate(c.lcdb(), 1);
  ASSERT_EQ(stored.kind(), LCF::Altair);
  const auto& u = stored.data<LCF::Altair>();
  EXPECT_EQ(u.signature_slot, c.B1.slot);
  EXPECT_EQ(u.sync_aggregate, c.b1.message.body.sync_aggregate);
  EXPECT_EQ(ssz::hashTreeRoot(u.attested_header.beacon), c.B0.root);
  EXPECT_EQ(u.attested_header.beacon.state_root, ssz::hashTreeRoot(*postState(0)));
  EXPECT_EQ(u.next_sync_committee, postState(0)->next_sync_committee);
  // The attested state's finalized checkpoint lies before the tail: no
  // finality, and the committee's branch proves it in the oracle's state.
  EXPECT_TRUE(isZeroBranch(u.finality_branch));
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(u.next_sync_committee), u.next_sync_committee_branch,
                                           ssz::NEXT_SYNC_COMMITTEE_GINDEX, u.attested_header.beacon.state_root));
  auto forged = u;
  forged.next_sync_committee_branch[2].data[0] ^= 1;
  EXPECT_FALSE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(forged.next_sync_committee),
                                            forged.next_sync_committee_branch, ssz::NEXT_SYNC_COMMITTEE_GINDEX,
                                            forged.attested_header.beacon.state_root));
  EXPECT_EQ(getLightClientUpdateForPeriod(*c.dag, 1), stored);

  // In a mode that computes nothing, a removed update stays removed.
  putBestUpdate(c.lcdb(), 1, ForkedLightClientUpdate{});
  c.dag->lcDataStore.importMode = LightClientDataImportMode::Full;
  EXPECT_EQ(getLightClientUpdateForPeriod(*c.dag, 1).kind(), LCF::None);
}

TEST(LcServerData, UnexpectedMissesGiveUpData) {
  LcChain c;
  handleUnexpectedLightClientError(*c.dag, 100);
  EXPECT_EQ(c.dag->lcDataStore.cache.tailSlot, 101u);
  handleUnexpectedLightClientError(*c.dag, 50);
  EXPECT_EQ(c.dag->lcDataStore.cache.tailSlot, 101u);
  // A block id the DAG cannot find: logged, and fatal in strict mode.
  EXPECT_TRUE(getExistingBlockIdAtSlot(*c.dag, c.L.slot).isSome());
  c.dag->updateFlags = UpdateFlags(UpdateFlag::strictVerification);
  EXPECT_DEATH((void)existingParent(*c.dag, BlockId{c.B1.slot + 5, Eth2Digest{{3}}}),
               "blockchain_dag_light_client\\(68, 5\\) `strictVerification notin dag.updateFlags`");
  EXPECT_DEATH(handleUnexpectedLightClientError(*c.dag, 7),
               "blockchain_dag_light_client\\(136, 3\\) `strictVerification notin dag.updateFlags`");
}

}  // namespace
}  // namespace beacon_chain
