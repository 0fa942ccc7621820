/*
 * Both lookups share one binary search and differ only in how they order an element against the
 * key. The lists must already be sorted in that same order, or present entries can be missed.
 */
#include "execution_chain/db/bal_utils.hpp"

#include <cstring>

namespace execution_chain {

namespace {

// Three-way search: position of the element comparing equal to the key, or -1.
template <class T, class Cmp>
int64_t binaryFind(std::span<const T> seq, Cmp cmp) noexcept {
  int64_t lo = 0;
  // Signed bounds let an empty list start with hi = -1, which skips the loop.
  int64_t hi = static_cast<int64_t>(seq.size()) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // A negative result means the element sorts before the key, so the search moves right. For key
    // 9 in 2, 5, 9, 12 it probes position 1, then finds position 2.
    const int c = cmp(seq[static_cast<size_t>(mid)]);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

int compareAddress(const eth::Address& a, const eth::Address& b) noexcept {
  // memcmp compares as unsigned bytes.
  const int c = std::memcmp(a.data.data(), b.data.data(), a.data.size());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int64_t findAccountChanges(std::span<const eth::AccountChanges> list, const eth::Address& address) noexcept {
  return binaryFind(list, [&](const eth::AccountChanges& e) { return compareAddress(e.address, address); });
}

int64_t findSlotChanges(std::span<const eth::SlotChanges> storageChanges, const uint256::UInt256& slot) noexcept {
  return binaryFind(storageChanges, [&](const eth::SlotChanges& e) {
    if (e.slot < slot) return -1;
    return e.slot == slot ? 0 : 1;
  });
}

}  // namespace execution_chain
