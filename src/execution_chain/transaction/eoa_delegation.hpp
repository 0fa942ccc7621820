#pragma once
// EIP-7702 authorizations: checking one and recovering its authority, and
// the delegation designator 0xEF 0x01 0x00 || address.

#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/evm/state.hpp"
#include "results/results.hpp"

namespace execution_chain::eoa_delegation {

std::vector<uint8_t> addressToDelegation(const Address& a);
bool isDelegation(std::span<const uint8_t> code) noexcept;

// The authority of `auth`, or none when the authorization does not hold
// (chain, nonce, signature, or the authority's code and nonce). The
// authority is warmed as soon as it is recovered, even if later checks fail.
results::Opt<Address> validateAuthorization(const eth::Authorization& auth, BaseVMState& vmState);

}  // namespace execution_chain::eoa_delegation
