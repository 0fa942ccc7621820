#pragma once
// Roots of hashed-key Merkle Patricia tries, as a state test needs them:
// the account trie and each account's storage trie. Built from the whole
// key set at once (no trie object), for test checks only.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "eth/common/base_types.hpp"
#include "uint256/uint256.hpp"

namespace state_test {

using Bytes = std::vector<uint8_t>;

// Root of the trie holding `value` under keccak256(key) for each entry.
// Empty values must be left out by the caller (they mean "absent").
eth::Hash32 secureTrieRoot(const std::vector<std::pair<Bytes, Bytes>>& entries);

struct Account {
  uint64_t nonce = 0;
  uint256::UInt256 balance;
  Bytes code;
  std::map<uint256::UInt256, uint256::UInt256> storage;  // zero values are absent
};

using WorldState = std::map<eth::Address, Account>;

// The state root over every account of `state`.
eth::Hash32 stateRoot(const WorldState& state);

}  // namespace state_test
