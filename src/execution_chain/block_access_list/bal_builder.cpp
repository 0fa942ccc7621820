/*
 * Gathers change records per block access index and merges them into one block-wide list. The add
 * methods append to the lists of their index without checking the id they are given; build later
 * resolves each id to its address and folds the records together in ordered containers. It walks
 * the indexes upwards, so the changes of an account come out in index order without a separate
 * sort.
 */
#include "execution_chain/block_access_list/bal_builder.hpp"

#include <algorithm>
#include <set>

#include "results/errors.hpp"

namespace execution_chain {

BalIndexLists& BlockAccessListBuilder::at(int64_t index) {
  // build narrows the index to uint32_t, so a value that does not fit must stop here. A valid
  // index gets its empty lists on first use.
  SVP_ASSERT(index >= 0 && index <= UINT32_MAX, "block access index out of range");
  return lists_[index];
}

const BalIndexLists* BlockAccessListBuilder::lists(int64_t index) const {
  auto it = lists_.find(index);
  return it == lists_.end() ? nullptr : &it->second;
}

// Goes through lists and not at, so asking about an unused index does not create it.
int64_t BlockAccessListBuilder::accountCount(int64_t index) const {
  const BalIndexLists* l = lists(index);
  return l == nullptr ? 0 : l->accounts.count;
}

LocalAccountId BlockAccessListBuilder::addAccount(int64_t index, const eth::Address& address) {
  return static_cast<LocalAccountId>(at(index).accounts.add(address));
}

void BlockAccessListBuilder::addBalanceChange(int64_t index, LocalAccountId id, const uint256::UInt256& value) {
  at(index).balances.add({id, value});
}

void BlockAccessListBuilder::addNonceChange(int64_t index, LocalAccountId id, uint64_t value) {
  at(index).nonces.add({id, value});
}

void BlockAccessListBuilder::addCodeChange(int64_t index, LocalAccountId id, std::span<const uint8_t> code) {
  BalIndexLists& l = at(index);
  // Taken before the bytes are appended, because all codes of an index share codeBytes: after a
  // first code of 3 bytes, the next starts at offset 3. Empty code still leaves a record, with
  // length 0.
  const int64_t offset = l.codeBytes.count;
  for (uint8_t b : code) l.codeBytes.add(b);
  l.codes.add({id, offset, static_cast<int64_t>(code.size())});
}

void BlockAccessListBuilder::addStorageWrite(int64_t index, LocalAccountId id, const uint256::UInt256& slot,
                                             const uint256::UInt256& value) {
  at(index).slots.add({id, true, slot, value});
}

void BlockAccessListBuilder::addStorageRead(int64_t index, LocalAccountId id, const uint256::UInt256& slot) {
  at(index).slots.add({id, false, slot, uint256::UInt256{}});
}

namespace {

struct AddressLess {
  bool operator()(const eth::Address& a, const eth::Address& b) const noexcept { return a.data < b.data; }
};

struct AccountAcc {
  std::map<uint256::UInt256, std::vector<eth::StorageChange>> writes;
  std::set<uint256::UInt256> reads;
  std::vector<eth::BalanceChange> balances;
  std::vector<eth::NonceChange> nonces;
  std::vector<eth::CodeChange> codes;
};

// One value per index: a later record of the same index replaces the earlier.
template <class Change>
void put(std::vector<Change>& seq, Change c) {
  // Checking the last element is enough, since build visits indexes in ascending order and equal
  // ones arrive back to back.
  if (!seq.empty() && seq.back().index == c.index) seq.back() = std::move(c);
  else seq.push_back(std::move(c));
}

}  // namespace

eth::BlockAccessList BlockAccessListBuilder::build() const {
  std::map<eth::Address, AccountAcc, AddressLess> accs;
  for (const auto& entry : lists_) {
    // Named, not bound: the lambda below captures the lists.
    const BalIndexLists& l = entry.second;
    const auto idx = static_cast<uint32_t>(entry.first);
    // An id has meaning only within its own index: id 0 may name one address under index 1 and
    // another under index 2. Keying by address joins them into one account.
    auto acc = [&](LocalAccountId id) -> AccountAcc& {
      SVP_ASSERT(id >= 0 && id < l.accounts.count, "block access list record names an unknown account");
      return accs[l.accounts[id]];
    };
    // Creates an entry even when no change follows, so an account that was merely accessed is
    // still listed.
    for (const eth::Address& a : l.accounts) accs[a];
    for (const auto& r : l.balances) put(acc(r.id).balances, eth::BalanceChange{idx, r.value});
    for (const auto& r : l.nonces) put(acc(r.id).nonces, eth::NonceChange{idx, r.value});
    for (const auto& r : l.codes) {
      std::vector<uint8_t> code(l.codeBytes.data + r.offset, l.codeBytes.data + r.offset + r.len);
      put(acc(r.id).codes, eth::CodeChange{idx, std::move(code), results::none()});
    }
    for (const auto& r : l.slots) {
      AccountAcc& a = acc(r.id);
      if (r.written) put(a.writes[r.slot], eth::StorageChange{idx, r.value});
      else a.reads.insert(r.slot);
    }
  }
  eth::BlockAccessList out;
  out.reserve(accs.size());
  for (auto& [address, a] : accs) {
    eth::AccountChanges ac;
    ac.address = address;
    // Only the change vectors are moved out. The keys stay in writes, and the read filter below
    // depends on them: a slot read at index 1 and written at index 4 appears under storageChanges
    // alone.
    for (auto& [slot, changes] : a.writes) ac.storageChanges.push_back({slot, std::move(changes)});
    for (const auto& slot : a.reads)
      if (!a.writes.contains(slot)) ac.storageReads.push_back(slot);
    ac.balanceChanges = std::move(a.balances);
    ac.nonceChanges = std::move(a.nonces);
    ac.codeChanges = std::move(a.codes);
    out.push_back(std::move(ac));
  }
  return out;
}

}  // namespace execution_chain
