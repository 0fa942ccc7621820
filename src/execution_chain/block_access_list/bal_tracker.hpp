#pragma once
// Records, while a transaction runs, which accounts and slots it touched and
// their final balances, nonces, code and slot values, for a block access
// list. Per transaction: entries in first-touch order, an undo journal, and
// one call frame per EVM frame. The outermost frame's commit reduces the
// entries (dropping writes that changed nothing) and hands them to the
// builder under the current block access index; its rollback forgets them.
//
// Every call site is guarded by `Computation::balTrackerEnabled` (or a nil
// test of the tracker), and every notification comes before the ledger
// applies the change it names.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "eth/common/block_access_list.hpp"
#include "execution_chain/block_access_list/bal_builder.hpp"
#include "execution_chain/db/ledger.hpp"

namespace execution_chain {

struct SlotKey {
  Address address;
  UInt256 slot;
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

// Insertion-ordered table with open addressing. Each entry knows its bucket,
// so truncating to a prefix empties exactly the buckets of the dropped ones.
template <class K, class V, class Hash>
class PosTable {
 public:
  PosTable() : buckets_(64, 0) {}
  std::vector<V>& entries() noexcept { return entries_; }
  const std::vector<V>& entries() const noexcept { return entries_; }
  int32_t len() const noexcept { return static_cast<int32_t>(entries_.size()); }

  // Index of the entry for `k`, or -1.
  int32_t find(const K& k) const noexcept {
    const size_t mask = buckets_.size() - 1;
    for (size_t b = Hash{}(k)&mask;; b = (b + 1) & mask) {
      const int32_t e = buckets_[b];
      if (e == 0) return -1;
      if (keyOf(entries_[static_cast<size_t>(e - 1)]) == k) return e - 1;
    }
  }

  // Index of the entry for `k`, appending `make()` when absent.
  template <class Make>
  int32_t getOrAdd(const K& k, Make make) {
    if (int32_t i = find(k); i >= 0) return i;
    if (buckets_.size() < 2 * (entries_.size() + 1)) rehash(buckets_.size() * 2);
    const int32_t i = len();
    entries_.push_back(make());
    place(i);
    return i;
  }

  void truncate(int32_t n) {
    SVP_ASSERT(n >= 0 && n <= len(), "PosTable truncate beyond its entries");
    for (int32_t i = n; i < len(); ++i) buckets_[static_cast<size_t>(entries_[static_cast<size_t>(i)].bucket)] = 0;
    // The dropped entries came after the kept ones, so no kept entry's probe
    // chain runs through their buckets.
    entries_.resize(static_cast<size_t>(n));
  }

 private:
  static const K& keyOf(const V& v) noexcept { return v.key(); }
  void place(int32_t i) {
    const size_t mask = buckets_.size() - 1;
    size_t b = Hash{}(keyOf(entries_[static_cast<size_t>(i)])) & mask;
    while (buckets_[b] != 0) b = (b + 1) & mask;
    buckets_[b] = i + 1;
    entries_[static_cast<size_t>(i)].bucket = static_cast<int32_t>(b);
  }
  void rehash(size_t n) {
    buckets_.assign(n, 0);
    for (int32_t i = 0; i < len(); ++i) place(i);
  }
  std::vector<V> entries_;
  std::vector<int32_t> buckets_;
};

struct BalAddressHash {
  uint64_t operator()(const Address& a) const noexcept { return eth::hashOf(a); }
};
struct SlotKeyHash {
  uint64_t operator()(const SlotKey& k) const noexcept;
};

struct BalAccountEntry {
  Address address;
  int32_t bucket = 0;
  bool balanceWritten = false;
  bool nonceWritten = false;
  bool codeWritten = false;
  bool preBalanceKnown = false;
  bool preNonceKnown = false;
  UInt256 preBalance;
  UInt256 postBalance;
  uint64_t preNonce = 0;
  uint64_t postNonce = 0;
  int32_t preCode = -1;  // index into the tracker's codeHashes
  bool selfDestructed = false;
  int32_t lastBalanceJournal = -1;
  int32_t lastNonceJournal = -1;
  int32_t lastCodeJournal = -1;
  const Address& key() const noexcept { return address; }
};

struct BalStorageEntry {
  SlotKey slotKey;
  int32_t bucket = 0;
  int32_t account = -1;  // index of the slot's account entry
  bool read = false;
  bool written = false;
  bool preKnown = false;
  UInt256 pre;
  UInt256 post;
  int32_t lastJournal = -1;
  const SlotKey& key() const noexcept { return slotKey; }
};

enum class BalJournalKind : uint8_t { jStorageWrite = 0, jBalance = 1, jNonce = 2, jCode = 3, jSelfDestruct = 4 };

struct BalJournalEntry {
  int32_t idx = 0;
  int32_t prevLast = -1;
  BalJournalKind kind = BalJournalKind::jStorageWrite;
  bool prevWritten = false;
  UInt256 prev;
  uint64_t prevNonce = 0;
};

struct BlockAccessListTracker {
 public:
  // A tracker without a builder makes and owns one.
  BlockAccessListTracker(ReadOnlyLedger ledger, std::shared_ptr<BlockAccessListBuilder> builder = nullptr);

  void setBlockAccessIndex(int64_t index) noexcept { currentBlockAccessIndex_ = index; }
  int64_t blockAccessIndex() const noexcept { return currentBlockAccessIndex_; }
  BlockAccessListBuilder& builder() noexcept { return *builder_; }
  bool builderOwner() const noexcept { return builderOwner_; }

  int32_t accountEntry(const Address& a);
  int32_t storageEntry(const Address& a, const UInt256& slot);

  void trackAddressAccess(const Address& a);
  void trackStorageRead(const Address& a, const UInt256& slot);
  void trackStorageWrite(const Address& a, const UInt256& slot, const UInt256& value);
  void trackBalanceChange(const Address& a, const UInt256& newBalance, const Opt<UInt256>& prev = results::none());
  void trackAddBalanceChange(const Address& a, const UInt256& delta);
  void trackSubBalanceChange(const Address& a, const UInt256& delta);
  void trackNonceChange(const Address& a, uint64_t newNonce, const Opt<uint64_t>& current = results::none());
  void trackIncNonceChange(const Address& a);
  void trackCodeChange(const Address& a, std::span<const uint8_t> code);
  void trackInTransactionSelfDestruct(const Address& a);

  void beginCallFrame();
  void commitCallFrame();
  void rollbackCallFrame();
  void clearTransaction();
  bool hasPendingCallFrame() const noexcept { return !frames_.empty(); }

  // ---- inspection ----
  const std::vector<BalAccountEntry>& accounts() const noexcept { return accounts_.entries(); }
  const std::vector<BalStorageEntry>& storage() const noexcept { return storage_.entries(); }
  const std::vector<BalJournalEntry>& journal() const noexcept { return journal_; }
  size_t frameDepth() const noexcept { return frames_.size(); }

  // The list of everything recorded so far, built once and kept.
  const eth::BlockAccessList& blockAccessList();

 private:
  void requireFrame() const;
  void recordOnce(int32_t& last, BalJournalEntry entry);
  void reduceChanges();
  void recordTransaction();

  ReadOnlyLedger ledger_;
  std::shared_ptr<BlockAccessListBuilder> builder_;
  bool builderOwner_ = false;
  int64_t currentBlockAccessIndex_ = 0;
  PosTable<Address, BalAccountEntry, BalAddressHash> accounts_;
  PosTable<SlotKey, BalStorageEntry, SlotKeyHash> storage_;
  std::vector<BalJournalEntry> journal_;
  std::vector<Hash32> codeHashes_;
  int32_t lastAccount_ = -1;
  int32_t lastStorage_ = -1;
  std::vector<int32_t> frames_;
  Opt<eth::BlockAccessList> blockAccessList_;
};

using BlockAccessListTrackerRef = std::shared_ptr<BlockAccessListTracker>;

}  // namespace execution_chain
