#pragma once
// TimedCache: a set of keys that expire a fixed time after they were last
// put, with an optional size bound that evicts the entry due first. Expiry
// happens inside put (no timer) and only ever removes from the head of the
// list ordered by expiry.
//
// The seen caches hold millions of ids and are probed for every received
// message, so the layout keeps a probe to about one cache miss: an
// open-addressing table of (hash tag, entry index) pairs with linear
// probing, over a pool of entries that holds the keys and the expiry list
// (linked by index). Cost: a probe plus constant list work per call.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvane/time.hpp"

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
    slots_ = std::move(o.slots_);
    nodes_ = std::move(o.nodes_);
    free_ = o.free_;
    head_ = o.head_;
    tail_ = o.tail_;
    size_ = o.size_;
    timeout_ = o.timeout_;
    maxSize_ = o.maxSize_;
    refreshOnPut_ = o.refreshOnPut_;
    o.slots_.clear();
    o.nodes_.clear();
    o.free_ = o.head_ = o.tail_ = kNone;
    o.size_ = 0;
    return *this;
  }

  // Adds or refreshes `key`; true when it was present (after the expiry
  // of stale entries).
  bool put(const K& key, orvane::Moment now) {
    expire(now);
    const uint64_t h = mix(key);
    size_t slot = 0;
    if (find(key, h, slot)) {
      if (!refreshOnPut_) return true;
      const uint32_t n = slots_[slot].node;
      unlink(n);
      nodes_[n].expiresAt = now + timeout_;
      insertOrdered(n);
      return true;
    }
    if (maxSize_ > 0 && static_cast<int64_t>(size_) >= maxSize_) popHead();
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    (void)find(key, h, slot);  // the free slot, after any move
    const uint32_t n = newNode();
    Node& node = nodes_[n];
    node.key = key;
    node.addedAt = now;
    node.expiresAt = now + timeout_;
    node.slot = static_cast<uint32_t>(slot);
    slots_[slot] = Slot{tag(h), n};
    ++size_;
    insertOrdered(n);
    return false;
  }

  // Membership only: an entry past its expiry counts until a put drops it.
  bool contains(const K& key) const {
    size_t slot = 0;
    return find(key, mix(key), slot);
  }

  std::optional<TimedEntry<K>> del(const K& key) {
    size_t slot = 0;
    if (!find(key, mix(key), slot)) return std::nullopt;
    const uint32_t n = slots_[slot].node;
    TimedEntry<K> out{nodes_[n].key, nodes_[n].addedAt, nodes_[n].expiresAt};
    remove(n);
    return out;
  }

  // The zero Moment when absent.
  orvane::Moment addedAt(const K& key) const {
    size_t slot = 0;
    return find(key, mix(key), slot) ? nodes_[slots_[slot].node].addedAt : orvane::Moment{};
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

  struct Slot {
    uint32_t tag = 0;
    uint32_t node = kNone;  // kNone: a free slot
  };
  struct Node {
    K key{};
    orvane::Moment addedAt;
    orvane::Moment expiresAt;
    uint32_t prev = kNone;
    uint32_t next = kNone;  // also the free list's link
    uint32_t slot = 0;
  };

  // The key's hash spread over all bits, so that small integer keys with
  // an identity hash do not crowd one run of slots.
  static uint64_t mix(const K& key) { return static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull; }
  static uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h); }
  size_t home(uint64_t h) const { return static_cast<size_t>(h >> 32) & (slots_.size() - 1); }

  // The key's slot when present (true), else the free slot that ends its
  // probe (false, and no slot at all in an empty table).
  bool find(const K& key, uint64_t h, size_t& slot) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    const uint32_t t = tag(h);
    for (size_t i = home(h);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.node == kNone || (s.tag == t && nodes_[s.node].key == key)) {
        slot = i;
        return s.node != kNone;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.node == kNone) continue;
      size_t i = home(mix(nodes_[s.node].key));
      while (slots_[i].node != kNone) i = (i + 1) & mask;
      slots_[i] = s;
      nodes_[s.node].slot = static_cast<uint32_t>(i);
    }
  }

  // Frees slot `i`, moving later members of its probe run back so that no
  // probe stops short of its key.
  void eraseSlot(size_t i) {
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].node != kNone; j = (j + 1) & mask) {
      const size_t k = home(mix(nodes_[slots_[j].node].key));
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      nodes_[slots_[i].node].slot = static_cast<uint32_t>(i);
      i = j;
    }
    slots_[i] = Slot{};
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
    eraseSlot(nodes_[n].slot);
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
    size_t cap = 16;
    while (size_ * 4 > cap * 3) cap *= 2;
    slots_.assign(cap, Slot{});
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      const uint64_t h = mix(nodes_[n].key);
      size_t i = home(h);
      while (slots_[i].node != kNone) i = (i + 1) & (cap - 1);
      slots_[i] = Slot{tag(h), n};
      nodes_[n].slot = static_cast<uint32_t>(i);
    }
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

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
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
