// The light-client requests on real mainnet answers (capella), served by the
// fake beacon server as their original JSON and re-encoded as SSZ by
// @lodestar/types: both decode to the same objects.

#include <gtest/gtest.h>

#include "beacon_chain/rest_peer_fixture.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"

namespace beacon_chain::resttest {
namespace {

using MainnetRequestTest = BeaconRestPeerTest;

TEST_F(MainnetRequestTest, RealAnswersDecodeAlikeAsJsonAndSsz) {
  const auto dir = svptest::testdataDir() / "lightclient-mainnet-capella";
  const auto wantBootstrap =
      decodeVersionedLcObject<ForkedLightClientBootstrap>(svptest::readTextFile(dir / "bootstrap.json")).expect("file");
  const auto wantUpdates = decodeVersionedLcUpdates(svptest::readTextFile(dir / "updates.json")).expect("file");
  ASSERT_FALSE(wantUpdates.empty());
  for (const char* format : {"json", "ssz"}) {
    SCOPED_TRACE(format);
    set(std::string("fork=real&format=") + format);
    auto bootstrap = await(getLightClientBootstrap(client_, Eth2Digest{}, mainnetCfg()));
    EXPECT_EQ(bootstrap.kind(), LCF::Capella);
    EXPECT_EQ(bootstrap, wantBootstrap);
    auto updates = await(getLightClientUpdatesByRange(
        client_, {.startPeriod = 0, .count = 128, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()}));
    EXPECT_EQ(updates, wantUpdates);
    EXPECT_EQ(await(getLightClientFinalityUpdate(client_, mainnetCfg())).kind(), LCF::Capella);
    EXPECT_EQ(await(getLightClientOptimisticUpdate(client_, mainnetCfg())).kind(), LCF::Capella);
  }
}

}  // namespace
}  // namespace beacon_chain::resttest
