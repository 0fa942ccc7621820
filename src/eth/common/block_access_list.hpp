#pragma once
// A block access list: for each account a block touched, the values it took
// at each block access index (0 = before the first transaction, i = after
// transaction i, n + 1 = after the withdrawals). Sorted by address (bytes,
// lexicographic), each account's slots by slot number, every change list by
// index ascending.

#include <cstdint>
#include <vector>

#include "eth/common/base_types.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace eth {

struct BalChange {
  uint32_t index = 0;
  uint256::UInt256 value;
  friend bool operator==(const BalChange&, const BalChange&) = default;
};
using StorageChange = BalChange;
using BalanceChange = BalChange;

struct NonceChange {
  uint32_t index = 0;
  uint64_t value = 0;
  friend bool operator==(const NonceChange&, const NonceChange&) = default;
};

struct CodeChange {
  uint32_t index = 0;
  std::vector<uint8_t> code;
  results::Opt<Hash32> codeHash;
  friend bool operator==(const CodeChange&, const CodeChange&) = default;
};

struct SlotChanges {
  uint256::UInt256 slot;
  std::vector<StorageChange> changes;
  friend bool operator==(const SlotChanges&, const SlotChanges&) = default;
};

struct AccountChanges {
  Address address;
  std::vector<SlotChanges> storageChanges;
  std::vector<uint256::UInt256> storageReads;
  std::vector<BalanceChange> balanceChanges;
  std::vector<NonceChange> nonceChanges;
  std::vector<CodeChange> codeChanges;
  friend bool operator==(const AccountChanges&, const AccountChanges&) = default;
};

using BlockAccessList = std::vector<AccountChanges>;

}  // namespace eth
