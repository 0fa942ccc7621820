#pragma once
// The real mainnet Capella light-client answers of the shared test data
// (bootstrap at slot 7069376, period 862; six updates for periods 862 to
// 867; a finality and an optimistic update), decoded, and a light client
// that trusts the bootstrap's block root on a clock frozen at a slot.

#include <algorithm>
#include <filesystem>
#include <vector>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "support/support.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace lctest {

inline const std::filesystem::path kCapella = svptest::testdataDir() / "lightclient-mainnet-capella";

struct CapellaObjects {
  beacon_chain::ForkedLightClientBootstrap bootstrap;
  std::vector<beacon_chain::ForkedLightClientUpdate> updates;
  beacon_chain::ForkedLightClientFinalityUpdate finality;
  beacon_chain::ForkedLightClientOptimisticUpdate optimistic;
  CapellaObjects() {
    namespace bc = beacon_chain;
    bootstrap =
        bc::decodeVersionedLcObject<bc::ForkedLightClientBootstrap>(svptest::readTextFile(kCapella / "bootstrap.json"))
            .expect("bootstrap");
    updates = bc::decodeVersionedLcUpdates(svptest::readTextFile(kCapella / "updates.json")).expect("updates");
    finality = bc::decodeVersionedLcObject<bc::ForkedLightClientFinalityUpdate>(
                   svptest::readTextFile(kCapella / "finality.json"))
                   .expect("finality");
    optimistic = bc::decodeVersionedLcObject<bc::ForkedLightClientOptimisticUpdate>(
                     svptest::readTextFile(kCapella / "optimistic.json"))
                     .expect("optimistic");
  }
};

// A mainnet light client whose trusted root is the bootstrap's block root.
inline verified_proxy::LightClientEngineRef capellaEngine(uint64_t freezeAtSlot) {
  verified_proxy::LightClientEngineConf conf;
  conf.engine.chainId = verified_proxy::UInt256(1);
  conf.freezeAtSlot = freezeAtSlot;
  verified_proxy::BeaconRoot root;
  const auto rootBytes = svptest::fromHex("5afc212a7924789b2bc86acad3ab3a6ffb1f6e97253ea50bee7f4f51422c9275");
  std::copy(rootBytes.begin(), rootBytes.end(), root.data.begin());
  conf.trustedBlockRoot = results::some(root);
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  return verified_proxy::initLightClientEngine(conf, md.cfg, verified_proxy::genesisParamsFor("mainnet"))
      .expect("engine");
}

}  // namespace lctest
