/*
 * Keeps call outputs in a small list of blocks, each with its header, its own map and a byte count
 * that adds up to the memo's total. A lookup must match the whole header and the key text, and a
 * hit or a put stamps the block from a rising counter. That stamp decides which block goes first
 * when the block count or the byte bound is reached.
 */
#include "verified_proxy/api/call_memo.hpp"

#include <algorithm>
#include <tuple>

#include "serialization/record.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {

namespace {

// Every field of the two records equal.
template <serialization::Record T>
bool sameRecord(const T& a, const T& b) {
  return std::apply([&](const auto&... desc) { return ((desc.of(a) == desc.of(b)) && ...); },
                    serialization::fieldsOf<T>());
}

// What one held output costs beside its key and bytes.
constexpr size_t kEntryOverhead = 64;

}  // namespace

// Number and state root come first as a cheap way to reject most other blocks; the full comparison
// decides.
bool sameHeader(const Header& a, const Header& b) {
  return a.number == b.number && a.stateRoot == b.stateRoot && sameRecord(a, b);
}

// The one-letter prefix keeps the two fetch modes apart for the same call, and counts towards the
// length limit.
results::Opt<std::string> CallMemo::keyOf(const TransactionArgs& tx, bool optimistic) const {
  std::string key = optimistic ? "o" : "p";
  key += web3::encodeEth(tx);
  if (key.size() > limits_.callBytes) return results::none();
  return results::some(std::move(key));
}

CallMemo::Block* CallMemo::blockOf(const Header& header) {
  for (Block& b : blocks_)
    if (sameHeader(b.header, header)) return &b;
  return nullptr;
}

// The callback runs after the block is gone, but possibly midway through put, which holds an index
// into `blocks_`; it must not change the memo.
void CallMemo::drop(size_t index) {
  bytes_ -= blocks_[index].bytes;
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
  if (onDrop) onDrop();
}

// The result points into the memo, so use it before the next put, which may drop it. Unlike
// holdsAt, a hit refreshes the block's place in the eviction order.
const Bytes* CallMemo::find(const Header& header, std::string_view call) {
  Block* b = blockOf(header);
  if (b == nullptr) return nullptr;
  auto it = b->outputs.find(call);
  if (it == b->outputs.end()) return nullptr;
  b->lastUse = ++uses_;
  return &it->second;
}

bool CallMemo::holdsAt(const eth::Hash32& blockHash, std::string_view call) const {
  for (const Block& b : blocks_)
    if (b.hash && *b.hash == blockHash && b.outputs.contains(call)) return true;
  return false;
}

void CallMemo::put(const Header& header, std::string call, const Bytes& output) {
  if (limits_.blocks == 0 || call.size() > limits_.callBytes || output.size() > limits_.outputBytes) return;
  const size_t cost = call.size() + output.size() + kEntryOverhead;
  // An output that could not fit even in an empty memo is turned away before anything is evicted
  // for it.
  if (cost > limits_.bytes) return;
  // Returns `blocks_.size()` when no block other than `except` exists; passing that size as
  // `except` spares none.
  const auto leastUsed = [this](size_t except) {
    size_t oldest = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i)
      if (i != except && (oldest == blocks_.size() || blocks_[i].lastUse < blocks_[oldest].lastUse)) oldest = i;
    return oldest;
  };
  Block* found = blockOf(header);
  size_t at = found ? static_cast<size_t>(found - blocks_.data()) : blocks_.size();
  if (found == nullptr) {
    if (blocks_.size() >= limits_.blocks) drop(leastUsed(blocks_.size()));
    blocks_.push_back(Block{header, headerHash(header), {}, 0, 0});
    at = blocks_.size() - 1;
  }
  blocks_[at].lastUse = ++uses_;
  // A repeated call keeps the output already held, yet the block still counts as just used.
  if (blocks_[at].outputs.contains(call)) return;
  // Room is made by the blocks least recently used; past those, this
  // block's own outputs start again.
  while (bytes_ + cost > limits_.bytes) {
    const size_t oldest = leastUsed(at);
    if (oldest == blocks_.size()) {
      bytes_ -= blocks_[at].bytes;
      blocks_[at].bytes = 0;
      blocks_[at].outputs.clear();
      if (onDrop) onDrop();
      // No other block is left, so the total is now 0 and the new entry fits by the check on
      // `cost` above.
      break;
    }
    drop(oldest);
    // Erasing an earlier block shifts this one down by one place.
    if (oldest < at) --at;
  }
  Block& b = blocks_[at];
  b.bytes += cost;
  bytes_ += cost;
  b.outputs.emplace(std::move(call), output);
}

}  // namespace verified_proxy
