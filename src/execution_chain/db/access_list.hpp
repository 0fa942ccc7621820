#pragma once
// EIP-2929 access lists. AccessList is a plain set of warm addresses and
// warm storage slots per address; WarmSet is the ledger's transaction-wide
// form, one table for the whole stack of save points with a log of what was
// warmed in which order, so that a check is one probe and a rollback takes
// back exactly the keys first warmed under the save point.

#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/db/zivovi/zivovi_desc.hpp"
#include "execution_chain/utils/flat_table.hpp"
#include "execution_chain/utils/slot_hash.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

using AddressHash = utils::KeyHash<Address>;
using UInt256Hash = utils::KeyHash<UInt256>;
using SlotSet = std::unordered_set<UInt256, SlotHash>;  // seeded: slots are the caller's choice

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

// Address equality in three word compares (the defaulted one calls memcmp).
inline bool sameAddress(const Address& x, const Address& y) noexcept {
  uint64_t x0, x1, y0, y1;
  uint32_t x2, y2;
  std::memcpy(&x0, x.data.data(), 8);
  std::memcpy(&x1, x.data.data() + 8, 8);
  std::memcpy(&x2, x.data.data() + 16, 4);
  std::memcpy(&y0, y.data.data(), 8);
  std::memcpy(&y1, y.data.data() + 8, 8);
  std::memcpy(&y2, y.data.data() + 16, 4);
  return ((x0 ^ y0) | (x1 ^ y1) | (x2 ^ y2)) == 0;
}

struct WarmSlotKey {
  Address address;
  UInt256 slot;
  friend bool operator==(const WarmSlotKey& x, const WarmSlotKey& y) noexcept {
    return x.slot == y.slot && sameAddress(x.address, y.address);
  }
};

struct WarmSlotHash {
  size_t operator()(const WarmSlotKey& k) const noexcept {
    return static_cast<size_t>(slot_hash::ofAccountSlot(slot_hash::ofSlot(k.slot), k.address));
  }
};

class WarmSet {
 public:
  // Each returns whether the key was cold; it is warm afterwards.
  bool warm(const Address& a) {
    const uint64_t h = AddressHash{}(a);
    auto [v, added] = addresses_.tryEmplaceHashed(a, h);
    (void)v;
    if (added) log_.push_back({h, false});
    return added;
  }
  bool warm(const Address& a, const UInt256& slot) { return warm(a, slot, slot_hash::ofSlot(slot)); }
  // REQUIRES: slotHash == SlotHash{}(slot).
  bool warm(const Address& a, const UInt256& slot, uint64_t slotHash) {
    const uint64_t h = slot_hash::ofAccountSlot(slotHash, a);
    auto [v, added] = slots_.tryEmplaceHashed(WarmSlotKey{a, slot}, h);
    (void)v;
    if (added) log_.push_back({h, true});
    return added;
  }
  bool contains(const Address& a) const { return addresses_.contains(a); }
  bool contains(const Address& a, const UInt256& slot) const { return slots_.contains(WarmSlotKey{a, slot}); }

  // The log's length, for undoTo.
  size_t mark() const noexcept { return log_.size(); }
  // Cools every key warmed since `mark`.
  void undoTo(size_t mark);
  void clear();

  // As AccessList::getAccessList.
  std::vector<eth::AccessPair> pairs() const;

 private:
  // Keys are only ever added here and taken back newest first, so the key
  // a log entry stands for is the last entry of its table.
  struct Logged {
    uint64_t hash = 0;
    bool isSlot = false;
  };
  FlatTable<Address, uint8_t, AddressHash> addresses_;
  FlatTable<WarmSlotKey, uint8_t, WarmSlotHash> slots_;
  std::vector<Logged> log_;
};

}  // namespace execution_chain
