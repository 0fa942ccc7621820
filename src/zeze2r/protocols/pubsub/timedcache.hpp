#pragma once
// TimedCache: a set of keys that expire a fixed time after they were last
// put, with an optional size bound that evicts the entry due first. Expiry
// happens inside put (no timer) and only ever removes from the head of the
// list ordered by expiry.
//
// The seen caches hold millions of ids and are probed for every received
// message, so the layout keeps a probe to about one cache miss: a
// utils::HashIndex of (hash tag, entry index + 1) pairs over a pool of
// entries that holds the keys and the expiry list (linked by index). An
// entry keeps its tag, so dropping it finds its bucket without hashing the
// key. The pool grows in blocks of kBlockNodes entries that never move (the
// first block grows up to that size): a growing cache copies no entry and
// needs no second pool beside the first. Cost: a probe plus constant list
// work per call.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvane/time.hpp"
#include "utils/hash_index.hpp"

namespace zeze2r::pubsub {

template <class K>
struct TimedEntry {
  K key;
  orvane::Moment addedAt;
  orvane::Moment expiresAt;
};

template <class K, class Hash = std::hash<K>>
class TimedCache {
 public:
  TimedCache() = default;
  // A bound of 0 or less means none.
  TimedCache(orvane::Duration timeout, int64_t maxSize, bool refreshOnPut)
      : timeout_(timeout), maxSize_(maxSize), refreshOnPut_(refreshOnPut) {}
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;
  TimedCache(TimedCache&& o) noexcept { *this = std::move(o); }
  TimedCache& operator=(TimedCache&& o) noexcept {
    if (this == &o) return *this;
    index_ = std::move(o.index_);
    blocks_ = std::move(o.blocks_);
    made_ = o.made_;
    free_ = o.free_;
    head_ = o.head_;
    tail_ = o.tail_;
    size_ = o.size_;
    timeout_ = o.timeout_;
    maxSize_ = o.maxSize_;
    refreshOnPut_ = o.refreshOnPut_;
    o.blocks_.clear();
    o.made_ = 0;
    o.free_ = o.head_ = o.tail_ = kNone;
    o.size_ = 0;
    return *this;
  }

  // Adds or refreshes `key`; true when it was present (after the expiry
  // of stale entries).
  bool put(const K& key, orvane::Moment now) {
    expire(now);
    const uint32_t t = tagOf(key);
    if (const size_t slot = find(key, t); slot != utils::HashIndex::npos) {
      if (!refreshOnPut_) return true;
      const uint32_t n = index_.ref(slot) - 1;
      unlink(n);
      node(n).expiresAt = now + timeout_;
      insertOrdered(n);
      return true;
    }
    if (maxSize_ > 0 && static_cast<int64_t>(size_) >= maxSize_) popHead();
    index_.growFor(size_ + 1);
    const uint32_t n = newNode();
    Node& e = node(n);
    e.key = key;
    e.addedAt = now;
    e.expiresAt = now + timeout_;
    e.tag = t;
    index_.insert(t, n + 1);
    ++size_;
    insertOrdered(n);
    return false;
  }

  // Membership only: an entry past its expiry counts until a put drops it.
  bool contains(const K& key) const { return find(key, tagOf(key)) != utils::HashIndex::npos; }

  std::optional<TimedEntry<K>> del(const K& key) {
    const size_t slot = find(key, tagOf(key));
    if (slot == utils::HashIndex::npos) return std::nullopt;
    const uint32_t n = index_.ref(slot) - 1;
    TimedEntry<K> out{node(n).key, node(n).addedAt, node(n).expiresAt};
    remove(n);
    return out;
  }

  // The zero Moment when absent.
  orvane::Moment addedAt(const K& key) const {
    const size_t slot = find(key, tagOf(key));
    return slot != utils::HashIndex::npos ? node(index_.ref(slot) - 1).addedAt : orvane::Moment{};
  }

  // Drops every entry whose expiry is strictly before `now`.
  void expire(orvane::Moment now) {
    while (head_ != kNone && node(head_).expiresAt < now) popHead();
  }

  size_t len() const noexcept { return size_; }

  // The keys from the one due first; for tests of the order.
  template <class F>
  void forEachInOrder(F f) const {
    for (uint32_t n = head_; n != kNone; n = node(n).next) f(node(n).key, node(n).addedAt, node(n).expiresAt);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kCompactFrom = 64;  // pool entries
  static constexpr unsigned kBlockShift = 10;
  static constexpr uint32_t kBlockNodes = 1u << kBlockShift;

  struct Node {
    K key{};
    orvane::Moment addedAt;
    orvane::Moment expiresAt;
    uint32_t prev = kNone;
    uint32_t next = kNone;  // also the free list's link
    uint32_t tag = 0;       // the key's tag in the index
  };

  static uint32_t tagOf(const K& key) { return utils::HashIndex::tagOf(static_cast<uint64_t>(Hash{}(key))); }

  // The key's bucket, or npos.
  size_t find(const K& key, uint32_t t) const {
    return index_.find(t, [&](uint32_t ref) { return node(ref - 1).key == key; });
  }

  Node& node(uint32_t n) noexcept { return blocks_[n >> kBlockShift][n & (kBlockNodes - 1)]; }
  const Node& node(uint32_t n) const noexcept { return blocks_[n >> kBlockShift][n & (kBlockNodes - 1)]; }

  // A pool entry made after the `made_` made so far: in the last block
  // while it has room (the first grows like a vector up to a full block),
  // else in a new full block.
  uint32_t makeNode() {
    if (blocks_.empty() || blocks_.back().size() == kBlockNodes) {
      blocks_.emplace_back();
      if (blocks_.size() > 1) blocks_.back().reserve(kBlockNodes);
    }
    blocks_.back().emplace_back();
    return made_++;
  }

  uint32_t newNode() {
    if (free_ != kNone) {
      const uint32_t n = free_;
      free_ = node(n).next;
      node(n) = Node{};
      return n;
    }
    return makeNode();
  }

  void remove(uint32_t n) {
    unlink(n);
    index_.erase(index_.findRef(node(n).tag, n + 1));
    node(n).next = free_;
    free_ = n;
    --size_;
    if (made_ >= kCompactFrom && size_ * 4 < made_) compact();
  }

  // Once three quarters of the pool are free, the live entries move into
  // a pool and a table of their own size, so that memory follows what the
  // cache holds after a burst.
  void compact() {
    TimedCache fresh(timeout_, maxSize_, refreshOnPut_);
    fresh.index_ = utils::HashIndex(utils::HashIndex::slotsFor(size_));
    for (uint32_t n = head_; n != kNone; n = node(n).next) {
      const uint32_t m = fresh.makeNode();
      Node& copy = fresh.node(m);
      copy = node(n);
      copy.prev = m == 0 ? kNone : m - 1;
      copy.next = m + 1;
      fresh.index_.insert(copy.tag, m + 1);
    }
    if (fresh.made_ != 0) {
      fresh.node(fresh.made_ - 1).next = kNone;
      fresh.head_ = 0;
      fresh.tail_ = fresh.made_ - 1;
    }
    fresh.size_ = fresh.made_;
    *this = std::move(fresh);
  }

  void popHead() { remove(head_); }

  void unlink(uint32_t n) {
    Node& e = node(n);
    if (e.prev != kNone) node(e.prev).next = e.next;
    else head_ = e.next;
    if (e.next != kNone) node(e.next).prev = e.prev;
    else tail_ = e.prev;
    e.prev = e.next = kNone;
  }

  // After the last entry due no later than `n` (ties after the existing
  // ones); with the present time that is the tail.
  void insertOrdered(uint32_t n) {
    Node& e = node(n);
    uint32_t after = tail_;
    while (after != kNone && node(after).expiresAt > e.expiresAt) after = node(after).prev;
    if (after == kNone) {
      e.next = head_;
      if (head_ != kNone) node(head_).prev = n;
      head_ = n;
      if (tail_ == kNone) tail_ = n;
      return;
    }
    e.prev = after;
    e.next = node(after).next;
    if (e.next != kNone) node(e.next).prev = n;
    else tail_ = n;
    node(after).next = n;
  }

  utils::HashIndex index_;                 // at most three quarters full
  std::vector<std::vector<Node>> blocks_;  // full blocks of kBlockNodes, but the last
  uint32_t made_ = 0;                      // pool entries made: in use or free
  uint32_t free_ = kNone;
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
  size_t size_ = 0;
  orvane::Duration timeout_;
  int64_t maxSize_ = 0;
  bool refreshOnPut_ = true;
};

}  // namespace zeze2r::pubsub
