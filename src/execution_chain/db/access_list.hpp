#pragma once
// The EIP-2929 access list of one save point: warm addresses and warm
// storage slots per address.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/db/zivovi/zivovi_desc.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

using AddressHash = utils::KeyHash<Address>;
using UInt256Hash = utils::KeyHash<UInt256>;
using SlotSet = std::unordered_set<UInt256, UInt256Hash>;

struct AccessList {
  std::unordered_set<Address, AddressHash> addresses;
  std::unordered_map<Address, SlotSet, AddressHash> storageKeys;

  void add(const Address& a) { addresses.insert(a); }
  // Adds the slot; the address itself is not added to `addresses`.
  void add(const Address& a, const UInt256& slot);
  bool contains(const Address& a) const { return addresses.contains(a); }
  bool contains(const Address& a, const UInt256& slot) const;
  void clear() {
    addresses.clear();
    storageKeys.clear();
  }
  // First one record per address with slots (slots as 32-byte keys), then
  // one record without keys per address that has no slot set.
  std::vector<eth::AccessPair> getAccessList() const;
};

// Moves `from` into `into`; slot sets of the same address are united.
void mergeAndReset(AccessList& into, AccessList& from);

}  // namespace execution_chain
