#pragma once
// Binary searches over a block access list and its sorted parts.

#include <cstdint>
#include <span>

#include "eth/common/block_access_list.hpp"

namespace execution_chain {

// Position of the last change whose index is below `idx`, or -1. A change
// at exactly `idx` is not before it. Serves every change list (balances and
// slot values, nonces, code): all carry an `index`.
template <class Change>
int64_t findLastWriteBefore(std::span<const Change> changes, int64_t idx) noexcept {
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(changes.size()) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (static_cast<int64_t>(changes[static_cast<size_t>(mid)].index) < idx) lo = mid + 1;
    else hi = mid - 1;
  }
  return lo - 1;
}

// Position of the account with `address` in the (address-sorted) list, or -1.
int64_t findAccountChanges(std::span<const eth::AccountChanges> list, const eth::Address& address) noexcept;

// Position of `slot` in an account's (slot-sorted) storage changes, or -1.
int64_t findSlotChanges(std::span<const eth::SlotChanges> storageChanges, const uint256::UInt256& slot) noexcept;

}  // namespace execution_chain
