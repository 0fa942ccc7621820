#pragma once
// The verified blocks the engine keeps, by block hash, bounded by the bytes
// they hold: each block's header, and once they were fetched its full block
// (every transaction bound to its place) and its bound receipts with their
// logs, with where each kept transaction stands; or, for a block only a log
// query read, its header and its logs alone, each bound to its place. What a repeated or
// overlapping log query, receipt or block walk reads instead of asking a
// server again.
//
// An entry is what its hash commits to, whichever chain it is on: whether a
// kept block is still canonical is the header store's to say. Only what was
// proved on the light client's chain is put here (see cacheBlock), so that
// blocks a server made up cannot fill it; the least recently used entries
// leave when a put would hold more than the bound.

#include <cstdint>
#include <list>
#include <unordered_map>

#include "eth/common/eth_types.hpp"
#include "utils/key_hash.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

using eth::Header;

using ReceiptObjects = std::vector<ReceiptObjectRef>;
using ReceiptObjectsRef = std::shared_ptr<const ReceiptObjects>;

// Every log of a block's receipts, in order, each bound to its block, its
// transaction and its position across the block.
using BlockLogs = std::vector<LogObject>;
using BlockLogsRef = std::shared_ptr<const BlockLogs>;

struct TxLocation {
  Hash32 blockHash;
  uint64_t index = 0;
};

inline constexpr uint64_t kDefaultBlockCacheBytes = 64ull << 20;

// What each kind of entry holds in memory, as the cache counts it: the
// records, the bytes and lists they own, and their allocations' overhead.
uint64_t heldBytes(const Header& header);
uint64_t heldBytes(const web3::BlockObject& blk);
uint64_t heldBytes(const ReceiptObjects& receipts);
uint64_t heldBytes(const BlockLogs& logs);

class VerifiedBlockCache {
 public:
  explicit VerifiedBlockCache(uint64_t maxBytes) : maxBytes_(maxBytes) {}

  // Lookups make the block the most recently used. A kept block gives its
  // header.
  results::Opt<Header> header(const Hash32& hash);
  results::Opt<BlockObjectRef> block(const Hash32& hash);
  results::Opt<ReceiptObjectsRef> receipts(const Hash32& hash);
  // The logs a log query kept of a block whose receipts are not kept.
  results::Opt<BlockLogsRef> logs(const Hash32& hash);
  results::Opt<TxLocation> txLocation(const Hash32& txHash) const;

  // Each put makes the block the most recently used, and pushes out the
  // least recently used others while over the bound. A block's receipts are
  // kept only beside the block itself (they are bound to it); a part that
  // would make its block alone over the bound is not kept, and pushes out
  // nothing.
  void putHeader(const Hash32& hash, const Header& header);
  void putBlock(const BlockObjectRef& blk);
  void putReceipts(const Hash32& hash, ReceiptObjectsRef receipts);
  // A block's logs are kept beside its header or the block (they are bound
  // to it), and only while its receipts are not, which hold them too.
  void putLogs(const Hash32& hash, BlockLogsRef logs);

  uint64_t bytes() const noexcept { return bytes_; }
  uint64_t maxBytes() const noexcept { return maxBytes_; }
  // A new bound (the start's fit under an address-space limit); the least
  // recently used are pushed out while over it.
  void setMaxBytes(uint64_t maxBytes);
  size_t size() const noexcept { return index_.size(); }

 private:
  struct Entry {
    Hash32 hash;
    results::Opt<Header> header;
    BlockObjectRef block;
    ReceiptObjectsRef receipts;
    BlockLogsRef logs;
    uint64_t headerBytes = 0, blockBytes = 0, receiptBytes = 0, logBytes = 0;
    // The record itself, its place in the list and in the index.
    static uint64_t overhead() noexcept;
    uint64_t bytes() const noexcept;
  };
  using Entries = std::list<Entry>;

  Entries::iterator touch(const Hash32& hash);
  Entries::iterator entryFor(const Hash32& hash);
  // The bytes of the entry of `hash` (a new one if there is none) with
  // `part` of them set to `bytes`.
  uint64_t withPart(const Hash32& hash, uint64_t Entry::*part, uint64_t bytes) const;
  // Drops least recently used entries other than `keep` while over the bound.
  void shrink(Entries::iterator keep);
  void erase(Entries::iterator it);
  void forgetTransactions(const Entry& e);

  uint64_t maxBytes_;
  uint64_t bytes_ = 0;
  Entries entries_;  // most recently used first
  std::unordered_map<Hash32, Entries::iterator, utils::KeyHash<Hash32>> index_;
  std::unordered_map<Hash32, TxLocation, utils::KeyHash<Hash32>> txLocations_;
};

}  // namespace verified_proxy
