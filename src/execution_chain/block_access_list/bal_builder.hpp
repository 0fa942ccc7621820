#pragma once
// Collects what each block access index (one transaction, or the system
// calls before and after them) touched, and builds the sorted block access
// list from it. Accounts get a local id per index, in the order they were
// added; the per-index lists live in SharedSeq blocks.

#include <cstdint>
#include <map>
#include <span>

#include "eth/common/block_access_list.hpp"
#include "execution_chain/concurrency/shared_types.hpp"

namespace execution_chain {

using LocalAccountId = int32_t;

struct BalBalanceRec {
  LocalAccountId id;
  uint256::UInt256 value;
};
struct BalNonceRec {
  LocalAccountId id;
  uint64_t value;
};
struct BalCodeRec {
  LocalAccountId id;
  int64_t offset;  // into the index's `codeBytes`
  int64_t len;
};
struct BalSlotRec {
  LocalAccountId id;
  bool written;
  uint256::UInt256 slot;
  uint256::UInt256 value;  // the value written; 0 for a read
};

struct BalIndexLists {
  SharedSeq<eth::Address> accounts;  // position = LocalAccountId
  SharedSeq<BalBalanceRec> balances;
  SharedSeq<BalNonceRec> nonces;
  SharedSeq<BalCodeRec> codes;
  SharedSeq<uint8_t> codeBytes;
  SharedSeq<BalSlotRec> slots;
};

class BlockAccessListBuilder {
 public:
  int64_t accountCount(int64_t index) const;
  LocalAccountId addAccount(int64_t index, const eth::Address& address);
  void addBalanceChange(int64_t index, LocalAccountId id, const uint256::UInt256& value);
  void addNonceChange(int64_t index, LocalAccountId id, uint64_t value);
  void addCodeChange(int64_t index, LocalAccountId id, std::span<const uint8_t> code);
  void addStorageWrite(int64_t index, LocalAccountId id, const uint256::UInt256& slot, const uint256::UInt256& value);
  void addStorageRead(int64_t index, LocalAccountId id, const uint256::UInt256& slot);

  // The lists of one index; nil when nothing was added under it.
  const BalIndexLists* lists(int64_t index) const;

  // The whole list, sorted: addresses, slots, indexes ascending. A slot
  // written anywhere in the block is not also listed as read.
  eth::BlockAccessList build() const;

 private:
  BalIndexLists& at(int64_t index);
  std::map<int64_t, BalIndexLists> lists_;
};

}  // namespace execution_chain
