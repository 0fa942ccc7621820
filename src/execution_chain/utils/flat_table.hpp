#pragma once
// FlatTable<K, V>: a hash map for the ledger's per-account slot tables and
// its witness index. Entries live in a chunked sequence in insertion order
// (erasing moves the last entry into the hole); a utils::HashIndex of their
// positions + 1 finds them, so growing the index never hashes a key again,
// and no array is larger than the index.
//
// Pointers to values stay valid until the next erase; inserting never moves
// an entry. Without erases, iteration order is insertion order.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "execution_chain/utils/chunked_seq.hpp"
#include "utils/hash_index.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

template <class K, class V, class Hash = utils::KeyHash<K>>
class FlatTable {
 public:
  V* find(const K& key) {
    const size_t i = bucketOf(tagOf(key), key);
    return i == npos ? nullptr : &entries_[index_.ref(i) - 1].second;
  }
  const V* find(const K& key) const { return const_cast<FlatTable*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // The value under `key`, default-made when absent; second: it was absent.
  std::pair<V*, bool> tryEmplace(const K& key) {
    index_.growFor(entries_.size() + 1);
    const uint32_t tag = tagOf(key);
    if (const size_t i = bucketOf(tag, key); i != npos) return {&entries_[index_.ref(i) - 1].second, false};
    entries_.emplaceBack(key, V{});
    index_.insert(tag, static_cast<uint32_t>(entries_.size()));
    return {&entries_.back().second, true};
  }
  void insertOrAssign(const K& key, V value) { *tryEmplace(key).first = std::move(value); }
  // Removes every entry; the storage stays for the next inserts.
  void clearKeepingStorage() {
    entries_.clearKeepingBlocks();
    index_.clear();
  }

  bool erase(const K& key) {
    const size_t i = bucketOf(tagOf(key), key);
    if (i == npos) return false;
    const uint32_t pos = index_.ref(i) - 1;
    index_.erase(i);
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    if (pos != last) {
      // Move the last entry into the hole and repoint its bucket.
      const size_t j = index_.findRef(tagOf(entries_[last].first), last + 1);
      entries_[pos] = std::move(entries_[last]);
      index_.setRef(j, pos + 1);
    }
    entries_.popBack();
    return true;
  }

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.release();
  }
  // The entries, in insertion order while nothing was erased.
  const ChunkedSeq<std::pair<K, V>>& entries() const noexcept { return entries_; }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& [k, v] : entries_) f(k, v);
  }

 private:
  static constexpr size_t npos = utils::HashIndex::npos;

  static uint32_t tagOf(const K& key) { return utils::HashIndex::tagOf(static_cast<uint64_t>(Hash{}(key))); }
  size_t bucketOf(uint32_t tag, const K& key) const {
    return index_.find(tag, [&](uint32_t pos1) { return entries_[pos1 - 1].first == key; });
  }

  ChunkedSeq<std::pair<K, V>> entries_;
  utils::HashIndex index_;
};

}  // namespace execution_chain
