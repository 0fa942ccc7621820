// The capella-era light-client headers of mainnet (a bootstrap, six
// updates, a finality and an optimistic update, as beacon REST servers
// answered them) upgraded to gloas: each gets the branch of its execution
// block hash up to the block body root.

#include <gtest/gtest.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "lc_upgrade_check.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

TEST(LightClientHeaderUpgrade, MainnetCapellaHeadersGetTheBlockHashBranch) {
  const auto dir = svptest::testdataDir() / "lightclient-mainnet-capella";
  const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  std::vector<std::pair<LcHeader<LCF::Electra>, std::string>> headers;
  auto add = [&](const LcHeader<LCF::Capella>& h, const std::string& what) {
    headers.emplace_back(lc_upgrade_check::toElectra(h), what);
  };
  const auto bootstrap =
      decodeVersionedLcObject<ForkedLightClientBootstrap>(svptest::readTextFile(dir / "bootstrap.json"))
          .expect("bootstrap");
  add(bootstrap.data<LCF::Capella>().header, "bootstrap");
  const auto updates = decodeVersionedLcUpdates(svptest::readTextFile(dir / "updates.json")).expect("updates");
  for (size_t i = 0; i < updates.size(); ++i) {
    add(updates[i].data<LCF::Capella>().attested_header, "update attested #" + std::to_string(i));
    add(updates[i].data<LCF::Capella>().finalized_header, "update finalized #" + std::to_string(i));
  }
  const auto finality =
      decodeVersionedLcObject<ForkedLightClientFinalityUpdate>(svptest::readTextFile(dir / "finality.json"))
          .expect("finality");
  add(finality.data<LCF::Capella>().finalized_header, "finality finalized");
  const auto optimistic =
      decodeVersionedLcObject<ForkedLightClientOptimisticUpdate>(svptest::readTextFile(dir / "optimistic.json"))
          .expect("optimistic");
  add(optimistic.data<LCF::Capella>().attested_header, "optimistic attested");

  const auto n = lc_upgrade_check::expectGloasUpgrades(headers, cfg);
  EXPECT_EQ(n.capella, 15);
  EXPECT_EQ(n.deneb + n.early, 0);
}

}  // namespace
}  // namespace beacon_chain
