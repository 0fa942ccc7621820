#pragma once
// The state just before one block access index, read from a block access
// list: each field's last write recorded before that index. The list is
// borrowed, not owned; account positions are memoised per overlay.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "eth/common/block_access_list.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

struct BalAccountView {
  results::Opt<uint256::UInt256> balance;
  results::Opt<uint64_t> nonce;
  results::Opt<std::vector<uint8_t>> code;
};

struct BlockAccessListOverlay {
  const eth::BlockAccessList* bal = nullptr;
  int64_t balIndex = 0;
  // Account positions already searched, -1 for an absent account.
  std::unordered_map<eth::Address, int64_t, utils::KeyHash<eth::Address>> accIndexes;

  int64_t findAccount(const eth::Address& address);
  // The account has a write before `balIndex` (balance, nonce, code, or any slot).
  bool hasAccount(const eth::Address& address);
  BalAccountView getAccount(const eth::Address& address);
  results::Opt<uint256::UInt256> getStorage(const eth::Address& address, const uint256::UInt256& slot);
};

}  // namespace execution_chain
