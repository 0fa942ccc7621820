/*
 * Fills, exports and merges the per-address sets, and rolls back the logged tables. The log ties
 * WarmSet's two tables together: it holds one entry per key added, so tables and log have to
 * shrink in step. Exporting a WarmSet goes through a temporary AccessList, which groups the flat
 * slot keys by address.
 */
#include "execution_chain/db/access_list.hpp"

#include "execution_chain/utils/mergeutils.hpp"

namespace execution_chain {

void AccessList::add(const Address& a, const UInt256& slot) {
  auto it = storageKeys.find(a);
  if (it == storageKeys.end()) {
    it = storageKeys.emplace(a, SlotSet{}).first;
    it->second.reserve(8);
  }
  it->second.insert(slot);
}

bool AccessList::contains(const Address& a, const UInt256& slot) const {
  auto it = storageKeys.find(a);
  return it != storageKeys.end() && it->second.contains(slot);
}

std::vector<eth::AccessPair> AccessList::getAccessList() const {
  std::vector<eth::AccessPair> out;
  for (const auto& [addr, slots] : storageKeys) {
    eth::AccessPair p;
    p.address = addr;
    for (const UInt256& s : slots) {
      eth::Bytes32 k;
      k.data = uint256::toBytesBE(s);
      p.storageKeys.push_back(k);
    }
    out.push_back(std::move(p));
  }
  for (const Address& a : addresses) {
    // The first loop already emitted this address with its slots, so an address in both containers
    // gets one record.
    if (storageKeys.contains(a)) continue;
    eth::AccessPair p;
    p.address = a;
    out.push_back(std::move(p));
  }
  return out;
}

void WarmSet::undoTo(size_t mark) {
  while (log_.size() > mark) {
    const Logged& e = log_.back();
    // The logged hash saves hashing the key again. With 5 entries and a mark of 3, entries 4 and 3
    // go in that order; a mark at or above the length undoes nothing.
    if (e.isSlot) slots_.popLastHashed(e.hash);
    else addresses_.popLastHashed(e.hash);
    log_.pop_back();
  }
}

void WarmSet::clear() {
  addresses_.clearKeepingStorage();
  slots_.clearKeepingStorage();
  log_.clear();
}

std::vector<eth::AccessPair> WarmSet::pairs() const {
  AccessList al;
  for (const auto& [a, v] : addresses_.entries()) al.add(a);
  for (const auto& [k, v] : slots_.entries()) al.add(k.address, k.slot);
  return al.getAccessList();
}

void mergeAndReset(AccessList& into, AccessList& from) {
  mergeAndReset(into.addresses, from.addresses);
  if (into.storageKeys.empty()) {
    // `from` receives the empty map in exchange, so no slot set is copied or rehashed.
    std::swap(into.storageKeys, from.storageKeys);
  } else {
    for (auto& [addr, slots] : from.storageKeys) {
      auto it = into.storageKeys.find(addr);
      if (it == into.storageKeys.end()) into.storageKeys.emplace(addr, std::move(slots));
      else mergeAndReset(it->second, slots);
    }
  }
  // The loop leaves moved-from sets under their old addresses, which must not survive the reset.
  from.storageKeys.clear();
}

}  // namespace execution_chain
