/*
 * Answers state queries in two steps: find the account's position, then search each change list
 * for the last write below `balIndex`. Every query goes through findAccount, so a repeated address
 * costs one hash lookup. An empty result means that the list records no earlier write, which
 * differs from a recorded zero.
 */
#include "execution_chain/db/bal_overlay.hpp"

#include <span>

#include "execution_chain/db/bal_utils.hpp"

namespace execution_chain {

namespace {

template <class Change>
bool hasWriteBefore(const std::vector<Change>& changes, int64_t idx) {
  // Position 0 is a valid hit, hence >= 0. The span is built explicitly because template deduction
  // does not convert a vector.
  return findLastWriteBefore(std::span<const Change>(changes), idx) >= 0;
}

}  // namespace

int64_t BlockAccessListOverlay::findAccount(const eth::Address& address) {
  if (auto it = accIndexes.find(address); it != accIndexes.end()) return it->second;
  const int64_t i = bal == nullptr ? -1 : findAccountChanges(*bal, address);
  if (accIndexes.empty()) accIndexes.reserve(64);
  // Misses are stored too, including those from a null `bal`. The cached positions belong to the
  // list that was searched, so `accIndexes` must be emptied if `bal` is pointed elsewhere;
  // changing `balIndex` leaves them valid.
  accIndexes.emplace(address, i);
  return i;
}

bool BlockAccessListOverlay::hasAccount(const eth::Address& address) {
  const int64_t i = findAccount(address);
  // Being listed is not enough: an account whose writes all lie at or after `balIndex` also yields
  // false.
  if (i < 0) return false;
  const eth::AccountChanges& acc = (*bal)[static_cast<size_t>(i)];
  if (hasWriteBefore(acc.balanceChanges, balIndex)) return true;
  if (hasWriteBefore(acc.nonceChanges, balIndex)) return true;
  if (hasWriteBefore(acc.codeChanges, balIndex)) return true;
  for (const auto& sc : acc.storageChanges)
    if (hasWriteBefore(sc.changes, balIndex)) return true;
  return false;
}

BalAccountView BlockAccessListOverlay::getAccount(const eth::Address& address) {
  BalAccountView v;
  const int64_t i = findAccount(address);
  if (i < 0) return v;
  const eth::AccountChanges& acc = (*bal)[static_cast<size_t>(i)];
  // Each field is searched separately, so some may be set and others empty. With balance changes
  // at indices 1, 4 and 7 and `balIndex` 4, the search returns position 0, the write at index 1.
  if (int64_t k = findLastWriteBefore(std::span<const eth::BalanceChange>(acc.balanceChanges), balIndex); k >= 0)
    v.balance = results::ok(acc.balanceChanges[static_cast<size_t>(k)].value);
  if (int64_t k = findLastWriteBefore(std::span<const eth::NonceChange>(acc.nonceChanges), balIndex); k >= 0)
    v.nonce = results::ok(acc.nonceChanges[static_cast<size_t>(k)].value);
  if (int64_t k = findLastWriteBefore(std::span<const eth::CodeChange>(acc.codeChanges), balIndex); k >= 0)
    v.code = results::ok(acc.codeChanges[static_cast<size_t>(k)].code);
  return v;
}

results::Opt<uint256::UInt256> BlockAccessListOverlay::getStorage(const eth::Address& address,
                                                                  const uint256::UInt256& slot) {
  const int64_t i = findAccount(address);
  if (i < 0) return results::none();
  const eth::AccountChanges& acc = (*bal)[static_cast<size_t>(i)];
  const int64_t j = findSlotChanges(acc.storageChanges, slot);
  if (j < 0) return results::none();
  const auto& changes = acc.storageChanges[static_cast<size_t>(j)].changes;
  const int64_t k = findLastWriteBefore(std::span<const eth::StorageChange>(changes), balIndex);
  // The slot is listed, but its first write is not before `balIndex`.
  if (k < 0) return results::none();
  return results::ok(changes[static_cast<size_t>(k)].value);
}

}  // namespace execution_chain
