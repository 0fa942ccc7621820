#pragma once
// LruCache<K, V>: a fixed-capacity map that keeps the most recently used
// entries and drops the least recently used one when a new key arrives and
// the cache is full.
//
// Storage: one array of nodes linked into a recency ring by 32-bit indices
// (node 0 is the ring's sentinel; live entries follow it most recent first,
// then the free nodes), and an open-addressed index of (sub-hash, node)
// pairs with Robin Hood probing and backward-shift deletion. Nothing is
// allocated per entry: both arrays grow in a few large steps up to the
// capacity and never shrink.
//
// Keys are hashed with `hashOf` (see key_hash.hpp). Not synchronised: a
// cache belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "results/errors.hpp"
#include "results/results.hpp"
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
    uint32_t sh = subhash(key);
    uint32_t pos;
    if (tableBucket(sh, key, pos)) {
      uint32_t i = buckets_[pos].index;
      nodes_[i].value = std::move(value);
      moveToFront(i);
      return;
    }
    // The tail is the least recently used entry when the cache is full and a
    // free node otherwise; its stored key tells which (a free node's key is
    // stale or default, and is either absent or owned by another node).
    uint32_t n = nodes_[0].prev;
    uint32_t tailPos;
    if (tableBucket(subhash(nodes_[n].key), nodes_[n].key, tailPos) && buckets_[tailPos].index == n) {
      onEvict(std::as_const(nodes_[n].key), std::as_const(nodes_[n].value));
      tableDel(tailPos);
    } else {
      ++used_;
    }
    nodes_[n].key = key;
    nodes_[n].value = std::move(value);
    tablePut(sh, n);
    moveToFront(n);
  }

  // The value when present (the key becomes the most recently used).
  results::Opt<V> get(const K& key) {
    if (used_ == 0) return results::none();
    uint32_t pos;
    if (!tableBucket(subhash(key), key, pos)) return results::none();
    uint32_t i = buckets_[pos].index;
    moveToFront(i);
    return results::ok(nodes_[i].value);
  }

  // The value when present; recency unchanged.
  results::Opt<V> peek(const K& key) const {
    if (used_ == 0) return results::none();
    uint32_t pos;
    if (!tableBucket(subhash(key), key, pos)) return results::none();
    return results::ok(nodes_[buckets_[pos].index].value);
  }

  // Removes the key when present; its node is the next one put reuses.
  void del(const K& key) {
    if (used_ == 0) return;
    uint32_t pos;
    if (!tableBucket(subhash(key), key, pos)) return;
    uint32_t i = buckets_[pos].index;
    tableDel(pos);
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
  struct Bucket {
    uint32_t subhash = 0;
    uint32_t index = 0;  // 0: empty (node 0 is never an entry)
  };

  // Node indices are 32-bit and index 0 is the sentinel.
  static constexpr uint64_t kMaxNodes = 0xFFFFFFFFull;

  static uint32_t subhash(const K& key) {
    uint64_t h = Hash{}(key);
    return static_cast<uint32_t>(h) + static_cast<uint32_t>(h >> 32);
  }

  uint32_t mask() const noexcept { return static_cast<uint32_t>(buckets_.size() - 1); }

  // The position of the bucket holding `key`, if any.
  bool tableBucket(uint32_t sh, const K& key, uint32_t& out) const {
    if (buckets_.empty()) return false;
    const uint32_t m = mask();
    uint32_t pos = sh & m;
    for (uint32_t dist = 0;; ++dist, pos = (pos + 1) & m) {
      const Bucket& b = buckets_[pos];
      if (b.index == 0 || ((pos - b.subhash) & m) < dist) return false;
      if (b.subhash == sh && nodes_[b.index].key == key) {
        out = pos;
        return true;
      }
    }
  }

  static void tablePut(std::vector<Bucket>& buckets, uint32_t sh, uint32_t index) {
    const uint32_t m = static_cast<uint32_t>(buckets.size() - 1);
    Bucket carry{sh, index};
    uint32_t pos = sh & m;
    for (uint32_t dist = 0;; ++dist, pos = (pos + 1) & m) {
      Bucket& b = buckets[pos];
      if (b.index == 0) {
        b = carry;
        return;
      }
      uint32_t bd = (pos - b.subhash) & m;
      if (bd < dist) {
        std::swap(b, carry);
        dist = bd;
      }
    }
  }
  void tablePut(uint32_t sh, uint32_t index) { tablePut(buckets_, sh, index); }

  // Backward-shift removal: no tombstones.
  void tableDel(uint32_t pos) {
    const uint32_t m = mask();
    while (true) {
      uint32_t nxt = (pos + 1) & m;
      const Bucket& b = buckets_[nxt];
      if (b.index == 0 || ((nxt - b.subhash) & m) == 0) {
        buckets_[pos].index = 0;
        return;
      }
      buckets_[pos] = b;
      pos = nxt;
    }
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
    if (buckets_.size() < need) {
      std::vector<Bucket> fresh(need);
      for (const Bucket& b : buckets_) {
        if (b.index != 0) tablePut(fresh, b.subhash, b.index);
      }
      buckets_ = std::move(fresh);
    }
  }

  std::vector<Node> nodes_;
  std::vector<Bucket> buckets_;
  int64_t capacity_;
  int64_t used_ = 0;
};

}  // namespace utils
