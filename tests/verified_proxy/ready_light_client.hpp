#pragma once
// A mainnet light client that reports ready (an Electra store whose
// optimistic header is one slot behind its frozen clock), for tests of the
// API methods that wait for it; its engine has no backend yet.

#include "beacon_chain/networking/network_metadata.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace verified_proxy::doubles {

inline LightClientEngineRef readyLightClient() {
  constexpr uint64_t kPeriod = 8192;
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  conf.freezeAtSlot = 1430 * kPeriod + 200;
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  auto lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).value();
  beacon_chain::LcStore<beacon_chain::LCF::Electra> s;
  s.finalized_header.beacon.slot = 1430 * kPeriod + 100;
  s.optimistic_header.beacon.slot = 1430 * kPeriod + 199;
  s.next_sync_committee.aggregate_pubkey.data[0] = 0xc0;
  lc->lcStore->emplace<beacon_chain::LCF::Electra>(s);
  // As after the first round of a start: the store has reached the head.
  lc->catchingUp = false;
  return lc;
}

}  // namespace verified_proxy::doubles
