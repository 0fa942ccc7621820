#pragma once
// The OP-stack networks the proxy knows: for each, the L1 network whose
// light client anchors it, the two chain ids, the system config contract on
// L1 from which the chain's other L1 contracts are found, the time from
// which the L2 chain keeps the EIP-2935 block-hash history, and the time of
// its Isthmus upgrade, from which a header's withdrawalsRoot is the message
// passer's storage root; the times of the upgrades that change its fee
// rules. Also the chain configuration the L2 EVM runs under.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/base_types.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

struct OpChainParams {
  std::string opNetwork;  // the network option's value that selects the preset
  std::string l1Network;
  uint256::UInt256 l1ChainId;
  uint256::UInt256 l2ChainId;
  eth::Address systemConfig;
  results::Opt<uint64_t> eip2935ForkTime;  // L2 block timestamp, Unix seconds
  results::Opt<uint64_t> isthmusTime;      // the same
  // The upgrades that change the chain's fee rules, L2 block timestamps.
  struct FeeForks {
    uint64_t regolith = 0, canyon = 0, ecotone = 0, fjord = 0, holocene = 0, jovian = 0;
  } feeForks;
};

// The L2 message-passer contract whose storage root enters the output root.
extern const eth::Address L2L1_MESSAGE_PASSER_CONTRACT;

const OpChainParams& opMainnet();
const OpChainParams& baseMainnet();
const OpChainParams& opSepolia();

// Why no preset, or no L2 chain configuration, was found.
enum class OpChainErrorKind : uint8_t {
  UnknownPreset,   // no preset by this name (the option's value): "unknown op-network preset: <name>"
  UnknownChainId,  // no preset has this L2 chain id: "unknown op  chainId: <chainId>"
  NoL1Config,      // the preset's L1 network has no chain configuration: the execution layer's text
  ForkOrdering,    // the L2 configuration's forks are out of order: "Unsupported fork ordering"
  NoCommon,        // the execution layer refused the L2 configuration: its text
};
struct OpChainError {
  OpChainErrorKind kind = OpChainErrorKind::UnknownPreset;
  std::string name;          // UnknownPreset: the name asked for
  uint256::UInt256 chainId;  // UnknownChainId: the chain id asked for
  std::string detail;        // NoL1Config, NoCommon: the execution layer's text
  bool operator==(const OpChainError&) const = default;
};
// The texts beside the kinds above.
std::string toString(const OpChainError& e);
inline void appendText(std::string& out, const OpChainError& e) { out += toString(e); }

// The presets' names in search order, as the network option takes them.
inline constexpr std::array<std::string_view, 3> opNetworkNames = {"op-mainnet", "base-mainnet", "op-sepolia"};

// Exact, case-sensitive match; UnknownPreset otherwise.
results::Result<OpChainParams, OpChainError> opChainParamsByName(std::string_view name);
// The first preset with that L2 chain id; UnknownChainId otherwise.
results::Result<OpChainParams, OpChainError> opChainParamsByChainId(const uint256::UInt256& chainId);

// The chain configuration the L2 EVM runs under: the L1 network's fork
// schedule, chosen by the L2 block's timestamp alone (an L2 block number
// says nothing about L1's block-number forks), with the L2 chain id.
// Every L2 block is at least a Paris block: OP-stack chains have no
// proof-of-work era, and their EVM starts past the merge rules.
// Errors: NoL1Config, ForkOrdering.
results::Result<execution_chain::ChainConfig, OpChainError> opL2ChainConfig(const OpChainParams& params);

// The L2 engine's block rules for the preset's chain: the message passer,
// Isthmus' withdrawals root, and the upgrade times of its fee rules.
L2BlockRules opL2BlockRules(const OpChainParams& params);

}  // namespace verified_proxy
