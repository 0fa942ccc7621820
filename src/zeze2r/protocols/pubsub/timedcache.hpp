#pragma once
// TimedCache: a set of keys that expire a fixed time after they were last
// put, with an optional size bound that evicts the entry due first. Entries
// are kept in a hash table and, through it, in a list ordered by expiry;
// expiry happens inside put (no timer) and only ever removes from the head.
// Cost: a hash lookup plus constant list work per call, one node per entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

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
    entries_ = std::move(o.entries_);  // nodes keep their addresses
    head_ = o.head_;
    tail_ = o.tail_;
    timeout_ = o.timeout_;
    maxSize_ = o.maxSize_;
    refreshOnPut_ = o.refreshOnPut_;
    o.head_ = o.tail_ = nullptr;
    o.entries_.clear();
    return *this;
  }

  // Adds or refreshes `key`; true when it was present (after the expiry
  // of stale entries).
  bool put(const K& key, orvane::Moment now) {
    expire(now);
    // One lookup unless the bound is reached.
    if (maxSize_ > 0 && static_cast<int64_t>(entries_.size()) >= maxSize_ && entries_.count(key) == 0) popHead();
    auto [it, inserted] = entries_.try_emplace(key);
    const bool existed = !inserted;
    if (existed && !refreshOnPut_) return true;
    orvane::Moment added = now;
    if (existed) {
      added = it->second.addedAt;
      unlink(&it->second);
    }
    Node* n = &it->second;
    n->key = &it->first;
    n->addedAt = added;
    n->expiresAt = now + timeout_;
    insertOrdered(n);
    return existed;
  }

  // Membership only: an entry past its expiry counts until a put drops it.
  bool contains(const K& key) const { return entries_.count(key) != 0; }

  std::optional<TimedEntry<K>> del(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    TimedEntry<K> out{it->first, it->second.addedAt, it->second.expiresAt};
    unlink(&it->second);
    entries_.erase(it);
    return out;
  }

  // The zero Moment when absent.
  orvane::Moment addedAt(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? orvane::Moment{} : it->second.addedAt;
  }

  // Drops every entry whose expiry is strictly before `now`.
  void expire(orvane::Moment now) {
    while (head_ && head_->expiresAt < now) popHead();
  }

  size_t len() const noexcept { return entries_.size(); }

  // The keys from the one due first; for tests of the order.
  template <class F>
  void forEachInOrder(F f) const {
    for (const Node* n = head_; n; n = n->next) f(*n->key, n->addedAt, n->expiresAt);
  }

 private:
  struct Node {
    const K* key = nullptr;
    orvane::Moment addedAt;
    orvane::Moment expiresAt;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  void popHead() {
    Node* n = head_;
    unlink(n);
    entries_.erase(entries_.find(*n->key));  // by iterator: the key lives in the node
  }

  void unlink(Node* n) {
    if (n->prev) n->prev->next = n->next;
    else head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    else tail_ = n->prev;
    n->prev = n->next = nullptr;
  }

  // After the last entry due no later than `n` (ties after the existing
  // ones); with the present time that is the tail.
  void insertOrdered(Node* n) {
    Node* after = tail_;
    while (after && after->expiresAt > n->expiresAt) after = after->prev;
    if (!after) {
      n->next = head_;
      if (head_) head_->prev = n;
      head_ = n;
      if (!tail_) tail_ = n;
      return;
    }
    n->prev = after;
    n->next = after->next;
    if (after->next) after->next->prev = n;
    else tail_ = n;
    after->next = n;
  }

  std::unordered_map<K, Node, Hash> entries_;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  orvane::Duration timeout_;
  int64_t maxSize_ = 0;
  bool refreshOnPut_ = true;
};

}  // namespace zeze2r::pubsub
