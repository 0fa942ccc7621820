#pragma once
// LruCache<K, V>: a fixed-capacity map that keeps the most recently used
// entries and drops the least recently used one when a new key arrives and
// the cache is full.
//
// Storage: one array of nodes linked into a recency ring by 32-bit indices
// (node 0 is the ring's sentinel; live entries follow it most recent first,
// then the free nodes), and a HashIndex of the live nodes (hash_index.hpp).
// Nothing is allocated per entry: both arrays grow in a few large steps up
// to the capacity and never shrink.
//
// Keys are hashed with `hashOf` (see key_hash.hpp). Not synchronised: a
// cache belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "results/errors.hpp"
#include "results/results.hpp"
#include "utils/hash_index.hpp"
#include "utils/key_hash.hpp"

namespace utils {

struct LruCacheTestAccess;

template <class K, class V, class Hash = KeyHash<K>>
class LruCache {
 public:
  // An empty cache holding at most `capacity` entries; allocates nothing.
  explicit LruCache(int64_t capacity = 0) : capacity_(capacity) {
    SVP_ASSERT(capacity >= 0, "LruCache capacity must not be negative");
  }

  // Inserts or replaces; the key becomes the most recently used.
  void put(const K& key, V value) {
    put(key, std::move(value), [](const K&, const V&) {});
  }

  // As put; when a new key pushes out the least recently used entry,
  // `onEvict(key, value)` sees that entry before it is overwritten.
  template <class F>
  void put(const K& key, V value, F&& onEvict) {
    if (used_ + 1 >= static_cast<int64_t>(nodes_.size())) growForInsert();
    if (nodes_.size() < 2) return;  // capacity 0
    const uint32_t tag = tagOf(key);
    if (const size_t pos = bucketOf(tag, key); pos != HashIndex::npos) {
      const uint32_t i = index_.ref(pos);
      nodes_[i].value = std::move(value);
      moveToFront(i);
      return;
    }
    // The tail is a free node while there is one (free nodes follow the
    // entries) and the least recently used entry once every node is used.
    const uint32_t n = nodes_[0].prev;
    if (used_ + 1 == static_cast<int64_t>(nodes_.size())) {
      onEvict(std::as_const(nodes_[n].key), std::as_const(nodes_[n].value));
      index_.erase(index_.findRef(tagOf(nodes_[n].key), n));
    } else {
      ++used_;
    }
    nodes_[n].key = key;
    nodes_[n].value = std::move(value);
    index_.insert(tag, n);
    moveToFront(n);
  }

  // The value when present (the key becomes the most recently used).
  results::Opt<V> get(const K& key) {
    if (used_ == 0) return results::none();
    const size_t pos = bucketOf(tagOf(key), key);
    if (pos == HashIndex::npos) return results::none();
    const uint32_t i = index_.ref(pos);
    moveToFront(i);
    return results::ok(nodes_[i].value);
  }

  // The value when present; recency unchanged.
  results::Opt<V> peek(const K& key) const {
    if (used_ == 0) return results::none();
    const size_t pos = bucketOf(tagOf(key), key);
    if (pos == HashIndex::npos) return results::none();
    return results::ok(nodes_[index_.ref(pos)].value);
  }

  // Whether the key is present, without copying its value; recency unchanged.
  bool contains(const K& key) const { return used_ != 0 && bucketOf(tagOf(key), key) != HashIndex::npos; }

  // Removes the key when present; its node is the next one put reuses.
  void del(const K& key) {
    if (used_ == 0) return;
    const size_t pos = bucketOf(tagOf(key), key);
    if (pos == HashIndex::npos) return;
    const uint32_t i = index_.ref(pos);
    index_.erase(pos);
    nodes_[i].value = V{};  // releases what the value holds; the stale key stays
    moveToBack(i);
    --used_;
  }

  // Allocates room for `n` entries at once (at most the capacity).
  void reserve(int64_t n) {
    if (n <= 0) return;
    uint64_t t = static_cast<uint64_t>(n < capacity_ ? n : capacity_) + 1;
    if (t > kMaxNodes) t = kMaxNodes;
    if (t > 1 && t > nodes_.size()) grow(static_cast<uint32_t>(t));
  }

  int64_t len() const noexcept { return used_; }
  // The keys held, least recently used first.
  std::vector<K> keys() const {
    std::vector<K> out;
    if (nodes_.empty()) return out;
    // Entries lead the list from the head; free nodes follow them.
    out.resize(static_cast<size_t>(used_));
    uint32_t i = nodes_[0].next;
    for (size_t k = out.size(); k > 0; --k, i = nodes_[i].next) out[k - 1] = nodes_[i].key;
    return out;
  }
  int64_t capacity() const noexcept { return capacity_; }

 private:
  friend struct LruCacheTestAccess;

  struct Node {
    uint32_t next = 0;  // next less recently used
    uint32_t prev = 0;  // next more recently used
    K key{};
    V value{};
  };
  // Node indices are 32-bit and index 0 is the sentinel (so it never names
  // an entry in the index).
  static constexpr uint64_t kMaxNodes = 0xFFFFFFFFull;

  static uint32_t tagOf(const K& key) { return HashIndex::tagOf(static_cast<uint64_t>(Hash{}(key))); }

  size_t bucketOf(uint32_t tag, const K& key) const {
    return index_.find(tag, [&](uint32_t i) { return nodes_[i].key == key; });
  }

  void unlink(uint32_t i) {
    nodes_[nodes_[i].prev].next = nodes_[i].next;
    nodes_[nodes_[i].next].prev = nodes_[i].prev;
  }

  void moveToFront(uint32_t i) {
    if (nodes_[0].next == i) return;
    unlink(i);
    uint32_t head = nodes_[0].next;
    nodes_[i].next = head;
    nodes_[i].prev = 0;
    nodes_[head].prev = i;
    nodes_[0].next = i;
  }

  void moveToBack(uint32_t i) {
    if (nodes_[0].prev == i) return;
    unlink(i);
    uint32_t tail = nodes_[0].prev;
    nodes_[i].next = 0;
    nodes_[i].prev = tail;
    nodes_[tail].next = i;
    nodes_[0].prev = i;
  }

  // Called when no free node is left: small steps while the cache is small,
  // then one large step; a step past half the capacity goes to all of it.
  void growForInsert() {
    uint64_t used = static_cast<uint64_t>(used_);
    uint64_t target = used <= 7 ? 16 : used <= 32767 ? 65536 : used * 3 / 2;
    uint64_t cap = static_cast<uint64_t>(capacity_);
    uint64_t t = (target < cap ? target : cap) + 1;
    uint64_t full = cap + 1 < kMaxNodes ? cap + 1 : kMaxNodes;
    if (full < 2 * t || t > kMaxNodes) t = full;
    if (t > 1 && t > nodes_.size()) grow(static_cast<uint32_t>(t));
  }

  void grow(uint32_t t) {
    uint32_t old = static_cast<uint32_t>(nodes_.size());
    nodes_.resize(t);
    for (uint32_t i = old; i < t; ++i) {
      nodes_[i].next = static_cast<uint32_t>((uint64_t{i} + 1) % t);
      nodes_[i].prev = static_cast<uint32_t>((uint64_t{i} + t - 1) % t);
    }
    if (old != 0) {
      uint32_t tail = nodes_[0].prev;
      nodes_[old].prev = tail;
      nodes_[tail].next = old;
      nodes_[0].prev = t - 1;
    }
    // At most 80 % of the buckets in use: next power of two >= ceil(t / 0.8).
    uint64_t want = (uint64_t{t} * 5 + 3) / 4;
    uint64_t need = 1;
    while (need < want) need <<= 1;
    if (index_.slots() < need) index_.resize(need);
  }

  std::vector<Node> nodes_;
  HashIndex index_;
  int64_t capacity_;
  int64_t used_ = 0;
};

}  // namespace utils
