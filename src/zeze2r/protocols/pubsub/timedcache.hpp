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
// key. Cost: a probe plus constant list work per call.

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
    nodes_ = std::move(o.nodes_);
    free_ = o.free_;
    head_ = o.head_;
    tail_ = o.tail_;
    size_ = o.size_;
    timeout_ = o.timeout_;
    maxSize_ = o.maxSize_;
    refreshOnPut_ = o.refreshOnPut_;
    o.nodes_.clear();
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
      nodes_[n].expiresAt = now + timeout_;
      insertOrdered(n);
      return true;
    }
    if (maxSize_ > 0 && static_cast<int64_t>(size_) >= maxSize_) popHead();
    index_.growFor(size_ + 1);
    const uint32_t n = newNode();
    Node& node = nodes_[n];
    node.key = key;
    node.addedAt = now;
    node.expiresAt = now + timeout_;
    node.tag = t;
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
    TimedEntry<K> out{nodes_[n].key, nodes_[n].addedAt, nodes_[n].expiresAt};
    remove(n);
    return out;
  }

  // The zero Moment when absent.
  orvane::Moment addedAt(const K& key) const {
    const size_t slot = find(key, tagOf(key));
    return slot != utils::HashIndex::npos ? nodes_[index_.ref(slot) - 1].addedAt : orvane::Moment{};
  }

  // Drops every entry whose expiry is strictly before `now`.
  void expire(orvane::Moment now) {
    while (head_ != kNone && nodes_[head_].expiresAt < now) popHead();
  }

  size_t len() const noexcept { return size_; }

  // The keys from the one due first; for tests of the order.
  template <class F>
  void forEachInOrder(F f) const {
    for (uint32_t n = head_; n != kNone; n = nodes_[n].next) f(nodes_[n].key, nodes_[n].addedAt, nodes_[n].expiresAt);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kCompactFrom = 64;  // pool entries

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
    return index_.find(t, [&](uint32_t ref) { return nodes_[ref - 1].key == key; });
  }

  uint32_t newNode() {
    if (free_ != kNone) {
      const uint32_t n = free_;
      free_ = nodes_[n].next;
      nodes_[n] = Node{};
      return n;
    }
    nodes_.emplace_back();
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  void remove(uint32_t n) {
    unlink(n);
    index_.erase(index_.findRef(nodes_[n].tag, n + 1));
    nodes_[n].next = free_;
    free_ = n;
    --size_;
    if (nodes_.size() >= kCompactFrom && size_ * 4 < nodes_.size()) compact();
  }

  // Once three quarters of the pool are free, the live entries move into
  // a pool and a table of their own size, so that memory follows what the
  // cache holds after a burst.
  void compact() {
    std::vector<Node> nodes;
    nodes.reserve(size_);
    for (uint32_t n = head_; n != kNone; n = nodes_[n].next) {
      Node copy = nodes_[n];
      copy.prev = nodes.empty() ? kNone : static_cast<uint32_t>(nodes.size() - 1);
      copy.next = static_cast<uint32_t>(nodes.size() + 1);
      nodes.push_back(copy);
    }
    if (!nodes.empty()) nodes.back().next = kNone;
    nodes_ = std::move(nodes);
    head_ = nodes_.empty() ? kNone : 0;
    tail_ = nodes_.empty() ? kNone : static_cast<uint32_t>(nodes_.size() - 1);
    free_ = kNone;
    index_ = utils::HashIndex(utils::HashIndex::slotsFor(size_));
    for (uint32_t n = 0; n < nodes_.size(); ++n) index_.insert(nodes_[n].tag, n + 1);
  }

  void popHead() { remove(head_); }

  void unlink(uint32_t n) {
    Node& node = nodes_[n];
    if (node.prev != kNone) nodes_[node.prev].next = node.next;
    else head_ = node.next;
    if (node.next != kNone) nodes_[node.next].prev = node.prev;
    else tail_ = node.prev;
    node.prev = node.next = kNone;
  }

  // After the last entry due no later than `n` (ties after the existing
  // ones); with the present time that is the tail.
  void insertOrdered(uint32_t n) {
    uint32_t after = tail_;
    while (after != kNone && nodes_[after].expiresAt > nodes_[n].expiresAt) after = nodes_[after].prev;
    Node& node = nodes_[n];
    if (after == kNone) {
      node.next = head_;
      if (head_ != kNone) nodes_[head_].prev = n;
      head_ = n;
      if (tail_ == kNone) tail_ = n;
      return;
    }
    node.prev = after;
    node.next = nodes_[after].next;
    if (node.next != kNone) nodes_[node.next].prev = n;
    else tail_ = n;
    nodes_[after].next = n;
  }

  utils::HashIndex index_;  // at most three quarters full
  std::vector<Node> nodes_;
  uint32_t free_ = kNone;
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
  size_t size_ = 0;
  orvane::Duration timeout_;
  int64_t maxSize_ = 0;
  bool refreshOnPut_ = true;
};

}  // namespace zeze2r::pubsub
