#include "verified_proxy/start.hpp"

#include "beacon_chain/networking/network_metadata.hpp"
#include "utils/asciitext.hpp"
#include "verified_proxy/op/op_chain_params.hpp"

namespace verified_proxy {

NetworkChoice chooseNetwork(const results::Opt<std::string>& eth2Network) {
  const std::string name = eth2Network.valueOr(std::string("mainnet"));
  NetworkChoice c;
  if (auto p = opChainParamsByName(name)) {
    c.l1NetworkName = p.value().l1Network;
    c.chainId = p.value().l1ChainId;
    return c;
  }
  c.l1NetworkName = name;
  const std::string l = utils::toLowerAscii(name);
  if (l == "mainnet" || l == "sepolia" || l == "hoodi") {
    c.chainId = l == "sepolia" ? uint256::UInt256(11155111)
                : l == "hoodi" ? uint256::UInt256(560048)
                               : uint256::UInt256(1);
    return c;
  }
  // A network directory: the execution chain of its deposit contract, so
  // that servers of another chain are refused and eth_chainId is right.
  // A directory that cannot be read ends the program here, as it would
  // when the light client loads it.
  c.chainId = uint256::UInt256(beacon_chain::getMetadataForNetwork(name, opNetworkNames).cfg.DEPOSIT_CHAIN_ID);
  return c;
}

orvane::Future<void> stopAll(StopList list) {
  for (auto at = list.stops_.rbegin(); at != list.stops_.rend(); ++at) {
    auto stopping = (*at)();
    co_await orvane::noCancel(stopping);
  }
}

}  // namespace verified_proxy
