#pragma once
// The OP-stack networks the proxy knows: for each, the L1 network whose
// light client anchors it, the two chain ids, the system config contract on
// L1 from which the chain's other L1 contracts are found, the time from
// which the L2 chain keeps the EIP-2935 block-hash history, and the time of
// its Isthmus upgrade, from which a header's withdrawalsRoot is the message
// passer's storage root. Also the chain configuration the L2 EVM runs
// under.

#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/base_types.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace verified_proxy {

struct OpChainParams {
  std::string opNetwork;  // the network option's value that selects the preset
  std::string l1Network;
  uint256::UInt256 l1ChainId;
  uint256::UInt256 l2ChainId;
  eth::Address systemConfig;
  results::Opt<uint64_t> eip2935ForkTime;  // L2 block timestamp, Unix seconds
  results::Opt<uint64_t> isthmusTime;      // the same
};

// The L2 message-passer contract whose storage root enters the output root.
extern const eth::Address L2L1_MESSAGE_PASSER_CONTRACT;

const OpChainParams& opMainnet();
const OpChainParams& baseMainnet();
const OpChainParams& opSepolia();

// Exact, case-sensitive match; "unknown op-network preset: <name>".
results::Result<OpChainParams, std::string> opChainParamsByName(std::string_view name);
// The first preset with that L2 chain id; "unknown op  chainId: <decimal>".
results::Result<OpChainParams, std::string> opChainParamsByChainId(const uint256::UInt256& chainId);

// The chain configuration the L2 EVM runs under: the L1 network's fork
// schedule, chosen by the L2 block's timestamp alone (an L2 block number
// says nothing about L1's block-number forks), with the L2 chain id.
// Every L2 block is at least a Paris block: OP-stack chains have no
// proof-of-work era, and their EVM starts past the merge rules.
results::Result<execution_chain::ChainConfig, std::string> opL2ChainConfig(const OpChainParams& params);

}  // namespace verified_proxy
