/*
 * Keeps headers, blocks, receipts and logs under their block hash, within a byte budget, and drops
 * the least recently used block first. The list holds entries from newest to oldest use, the index
 * maps a hash to its list node, and a third map leads from a transaction hash to its block and
 * position. Lookups of block data move the entry to the front. Each put estimates the size of its
 * part, refuses one that could not fit even with its entry alone, then stores it, adjusts the
 * running total and evicts from the back. That total must stay equal to the sum of the entries'
 * own byte counts.
 */
#include "verified_proxy/engine/block_cache.hpp"

#include "verified_proxy/engine/headers.hpp"

namespace verified_proxy {

using results::none;
using results::ok;
using results::Opt;

namespace {

// What one heap allocation costs beyond its bytes (the allocator's header
// and rounding), and a shared record its control block.
constexpr uint64_t kAllocation = 16;
constexpr uint64_t kShared = 32;
// Where a kept transaction stands: its node in the lookup by transaction
// hash (key, value, link and cached hash) and its bucket.
constexpr uint64_t kTxLocation = sizeof(Hash32) + sizeof(TxLocation) + 2 * sizeof(void*) + kAllocation + sizeof(void*);

// An empty list counts as no allocation. Five elements of 8 bytes count as 5 * 8 + 16 = 56.
template <class T>
uint64_t listBytes(const std::vector<T>& v) {
  return v.empty() ? 0 : v.size() * sizeof(T) + kAllocation;
}

uint64_t bytesOf(const Bytes& b) { return b.empty() ? 0 : b.size() + kAllocation; }

// The record's size already covers its inline fields, so only what hangs off it on the heap is
// added, including the buffers nested inside list elements.
uint64_t transactionBytes(const web3::TransactionObject& tx) {
  uint64_t n = kShared + sizeof(tx) + bytesOf(tx.input);
  if (tx.accessList) {
    n += listBytes(*tx.accessList);
    for (const auto& pair : *tx.accessList) n += listBytes(pair.storageKeys);
  }
  if (tx.blobVersionedHashes) n += listBytes(*tx.blobVersionedHashes);
  if (tx.authorizationList) n += listBytes(*tx.authorizationList);
  if (tx.frames) {
    n += listBytes(*tx.frames);
    for (const auto& f : *tx.frames) n += bytesOf(f.data);
  }
  if (tx.signatures) {
    n += listBytes(*tx.signatures);
    for (const auto& s : *tx.signatures) n += bytesOf(s.signer) + bytesOf(s.msg) + bytesOf(s.signature);
  }
  if (tx.nonceKeys) n += listBytes(*tx.nonceKeys);
  return n;
}

uint64_t logBytes(const std::vector<eth::Log>& logs) {
  uint64_t n = listBytes(logs);
  for (const auto& l : logs) n += bytesOf(l.data) + listBytes(l.topics);
  return n;
}

}  // namespace

// The entry holds its own copy of the header, so no control block is counted here, unlike for the
// shared parts below.
uint64_t heldBytes(const Header& header) { return sizeof(Header) + bytesOf(header.extraData); }

uint64_t heldBytes(const web3::BlockObject& blk) {
  uint64_t n =
      kShared + sizeof(blk) + bytesOf(blk.extraData.data) + listBytes(blk.transactions) + listBytes(blk.uncles);
  // Entries without a transaction object add nothing beyond their list slot. They get no location
  // record in putBlock either, so the two loops must agree.
  for (const auto& entry : blk.transactions)
    if (entry.tx) n += transactionBytes(*entry.tx) + kTxLocation;
  if (blk.withdrawals) n += listBytes(*blk.withdrawals);
  return n;
}

uint64_t heldBytes(const ReceiptObjects& receipts) {
  uint64_t n = kShared + sizeof(receipts) + listBytes(receipts);
  for (const auto& rx : receipts) {
    // A null receipt still has its pointer slot counted by the list above.
    if (!rx) continue;
    n += kShared + sizeof(*rx) + listBytes(rx->logs);
    for (const auto& l : rx->logs) n += bytesOf(l.data) + listBytes(l.topics);
    if (rx->frameReceipts) {
      n += listBytes(*rx->frameReceipts);
      for (const auto& f : *rx->frameReceipts) n += logBytes(f.logs);
    }
    if (rx->l1FeeScalar) n += rx->l1FeeScalar->size();
  }
  return n;
}

uint64_t heldBytes(const BlockLogs& logs) {
  uint64_t n = kShared + sizeof(logs) + listBytes(logs);
  for (const auto& l : logs) n += bytesOf(l.data) + listBytes(l.topics);
  return n;
}

// The entry's own record, its place in the index, and what it holds.
uint64_t VerifiedBlockCache::Entry::overhead() noexcept {
  return sizeof(Entry) + 2 * kAllocation + sizeof(Hash32) + sizeof(void*) * 3;
}
uint64_t VerifiedBlockCache::Entry::bytes() const noexcept {
  return overhead() + headerBytes + blockBytes + receiptBytes + logBytes;
}

// Splicing relinks the node without copying it, so the iterators in the index stay valid. Returns
// the end iterator when the hash is unknown.
VerifiedBlockCache::Entries::iterator VerifiedBlockCache::touch(const Hash32& hash) {
  auto it = index_.find(hash);
  if (it == index_.end()) return entries_.end();
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second;
}

VerifiedBlockCache::Entries::iterator VerifiedBlockCache::entryFor(const Hash32& hash) {
  if (auto it = touch(hash); it != entries_.end()) return it;
  entries_.emplace_front();
  entries_.front().hash = hash;
  index_.emplace(hash, entries_.begin());
  // A new entry is charged here for its fixed cost, so callers add only the size of the part they
  // store.
  bytes_ += entries_.front().bytes();
  return entries_.begin();
}

void VerifiedBlockCache::forgetTransactions(const Entry& e) {
  if (!e.block) return;
  for (const auto& entry : e.block->transactions) {
    if (!entry.tx) continue;
    auto it = txLocations_.find(entry.tx->hash);
    // Two blocks can carry the same transaction, and the later put owns the location. If A and
    // then B list it, dropping A must leave the record that points to B.
    if (it != txLocations_.end() && it->second.blockHash == e.hash) txLocations_.erase(it);
  }
}

void VerifiedBlockCache::erase(Entries::iterator it) {
  // The transaction records and the byte count are read from the entry, so both steps come before
  // its node is freed.
  forgetTransactions(*it);
  bytes_ -= it->bytes();
  index_.erase(it->hash);
  entries_.erase(it);
}

// Evicts from the back but spares the entry just written, so the caller's iterator stays valid.
void VerifiedBlockCache::shrink(Entries::iterator keep) {
  while (bytes_ > maxBytes_ && entries_.size() > 1) {
    auto last = std::prev(entries_.end());
    erase(last == keep ? std::prev(last) : last);
  }
}

// Unlike shrink, this spares no entry, so a low enough limit empties the cache.
void VerifiedBlockCache::setMaxBytes(uint64_t maxBytes) {
  maxBytes_ = maxBytes;
  while (bytes_ > maxBytes_ && !entries_.empty()) erase(std::prev(entries_.end()));
}

Opt<Header> VerifiedBlockCache::header(const Hash32& hash) {
  auto it = touch(hash);
  if (it == entries_.end()) return none();
  // A stored header wins; otherwise one is derived from the block on each call and not stored.
  if (it->header) return it->header;
  if (it->block) return ok(convHeader(*it->block));
  return none();
}

Opt<BlockObjectRef> VerifiedBlockCache::block(const Hash32& hash) {
  auto it = touch(hash);
  if (it == entries_.end() || !it->block) return none();
  return ok(it->block);
}

Opt<ReceiptObjectsRef> VerifiedBlockCache::receipts(const Hash32& hash) {
  auto it = touch(hash);
  if (it == entries_.end() || !it->receipts) return none();
  return ok(it->receipts);
}

Opt<BlockLogsRef> VerifiedBlockCache::logs(const Hash32& hash) {
  auto it = touch(hash);
  if (it == entries_.end() || !it->logs) return none();
  return ok(it->logs);
}

// Leaves the order of use unchanged, unlike the lookups by block hash.
Opt<TxLocation> VerifiedBlockCache::txLocation(const Hash32& txHash) const {
  auto it = txLocations_.find(txHash);
  if (it == txLocations_.end()) return none();
  return ok(it->second);
}

// Gives the size the entry would have once one part is replaced. With 1000 bytes held, 300 of them
// in that part, a new part of 500 gives 1200. An unknown hash counts as a fresh entry.
uint64_t VerifiedBlockCache::withPart(const Hash32& hash, uint64_t Entry::*part, uint64_t bytes) const {
  auto it = index_.find(hash);
  if (it == index_.end()) return Entry::overhead() + bytes;
  const Entry& e = *it->second;
  return e.bytes() - e.*part + bytes;
}

void VerifiedBlockCache::putHeader(const Hash32& hash, const Header& header) {
  if (auto it = touch(hash); it != entries_.end() && it->header) return;  // a hash has one header
  const uint64_t size = heldBytes(header);
  // Checked before entryFor, so a refused header leaves no empty entry behind and evicts nothing.
  if (withPart(hash, &Entry::headerBytes, size) > maxBytes_) return;
  auto it = entryFor(hash);
  it->header = ok(header);
  it->headerBytes = size;
  bytes_ += size;
  shrink(it);
}

void VerifiedBlockCache::putBlock(const BlockObjectRef& blk) {
  if (!blk) return;
  const uint64_t size = heldBytes(*blk);
  if (withPart(blk->hash, &Entry::blockBytes, size) > maxBytes_) return;
  auto it = entryFor(blk->hash);
  // Must run while the entry still holds the old block, whose transaction list tells which records
  // to remove.
  forgetTransactions(*it);
  bytes_ -= it->blockBytes;
  it->block = blk;
  it->blockBytes = size;
  bytes_ += size;
  for (size_t i = 0; i < blk->transactions.size(); ++i)
    if (const auto& tx = blk->transactions[i].tx) txLocations_[tx->hash] = TxLocation{blk->hash, i};
  shrink(it);
}

void VerifiedBlockCache::putReceipts(const Hash32& hash, ReceiptObjectsRef receipts) {
  if (!receipts) return;
  auto it = touch(hash);
  // Receipts are kept only beside a block already held; otherwise the call does nothing.
  if (it == entries_.end() || !it->block) return;
  const uint64_t size = heldBytes(*receipts);
  if (withPart(hash, &Entry::receiptBytes, size) > maxBytes_) return;
  // Receipts displace separately stored logs, so both old sizes leave the total. With no old
  // receipts, 200 bytes of logs and 500 of new receipts, the total grows by 300.
  bytes_ -= it->receiptBytes + it->logBytes;
  it->receipts = std::move(receipts);
  it->receiptBytes = size;
  it->logs.reset();
  it->logBytes = 0;
  bytes_ += size;
  shrink(it);
}

void VerifiedBlockCache::putLogs(const Hash32& hash, BlockLogsRef logs) {
  if (!logs) return;
  auto it = touch(hash);
  // Logs need a header or block in the entry, and are not stored once receipts are there. Together
  // with the reset in putReceipts, this means an entry never holds both.
  if (it == entries_.end() || it->receipts || (!it->header && !it->block)) return;
  const uint64_t size = heldBytes(*logs);
  if (withPart(hash, &Entry::logBytes, size) > maxBytes_) return;
  bytes_ -= it->logBytes;
  it->logs = std::move(logs);
  it->logBytes = size;
  bytes_ += size;
  shrink(it);
}

}  // namespace verified_proxy
