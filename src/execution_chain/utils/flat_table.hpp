#pragma once
// FlatTable<K, V>: a hash map for the ledger's per-account slot tables and
// its witness index. Entries live in a chunked sequence in insertion order
// (erasing moves the last entry into the hole); an open-addressed index of
// 8-byte buckets (32 bits of the key's hash and the entry's position + 1)
// finds them with linear probing and backward-shift deletion. A bucket's home
// comes from the top bits of its stored hash bits, so growing the index never
// hashes a key again, and no array is larger than the index.
//
// Pointers to values stay valid until the next erase; inserting never moves
// an entry. Without erases, iteration order is insertion order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "execution_chain/utils/chunked_seq.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

template <class K, class V, class Hash = utils::KeyHash<K>>
class FlatTable {
 public:
  V* find(const K& key) { return findHashed(key, Hash{}(key)); }
  // The same with the key's hash computed by the caller, for a key looked up
  // in several tables of one hash. REQUIRES: hash == Hash{}(key).
  V* findHashed(const K& key, uint64_t hash) {
    const size_t i = bucketOf(key, fragOfHash(hash));
    return i == npos ? nullptr : &entries_[buckets_[i].pos1 - 1].second;
  }
  const V* find(const K& key) const { return const_cast<FlatTable*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // The value under `key`, default-made when absent; second: it was absent.
  std::pair<V*, bool> tryEmplace(const K& key) { return tryEmplaceHashed(key, Hash{}(key)); }
  // REQUIRES: hash == Hash{}(key).
  std::pair<V*, bool> tryEmplaceHashed(const K& key, uint64_t hash) {
    if ((entries_.size() + 1) * 4 > buckets_.size() * 3) grow();
    const uint32_t f = fragOfHash(hash);
    const size_t mask = buckets_.size() - 1;
    for (size_t i = home(f);; i = (i + 1) & mask) {
      Bucket& b = buckets_[i];
      if (b.pos1 == 0) {
        entries_.emplaceBack(key, V{});
        b = Bucket{f, static_cast<uint32_t>(entries_.size())};
        return {&entries_.back().second, true};
      }
      if (b.frag == f && entries_[b.pos1 - 1].first == key) return {&entries_[b.pos1 - 1].second, false};
    }
  }
  void insertOrAssign(const K& key, V value) { *tryEmplace(key).first = std::move(value); }
  // Removes every entry; the storage stays for the next inserts.
  void clearKeepingStorage() {
    entries_.clearKeepingBlocks();
    std::fill(buckets_.begin(), buckets_.end(), Bucket{});
  }

  bool erase(const K& key) {
    size_t i = bucketOf(key, fragOf(key));
    if (i == npos) return false;
    const uint32_t pos = buckets_[i].pos1 - 1;
    removeBucket(i);
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    if (pos != last) {
      // Move the last entry into the hole and repoint its bucket.
      const size_t j = bucketOfPos(entries_[last].first, last);
      entries_[pos] = std::move(entries_[last]);
      buckets_[j].pos1 = pos + 1;
    }
    entries_.popBack();
    return true;
  }

  // Removes the most recently inserted entry, whose key's hash the caller
  // kept: a table used as a stack of insertions (an undo log) pops without
  // hashing the key again. REQUIRES: non-empty, hash == Hash{}(last key).
  void popLastHashed(uint64_t hash) {
    const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
    const size_t mask = buckets_.size() - 1;
    size_t i = home(fragOfHash(hash));
    while (buckets_[i].pos1 != last + 1) i = (i + 1) & mask;
    removeBucket(i);
    entries_.popBack();
  }

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() {
    entries_.clear();
    buckets_.clear();
    shift_ = 32;
  }
  // The entries, in insertion order while nothing was erased.
  const ChunkedSeq<std::pair<K, V>>& entries() const noexcept { return entries_; }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& [k, v] : entries_) f(k, v);
  }

 private:
  static constexpr size_t npos = SIZE_MAX;
  struct Bucket {
    uint32_t frag = 0;  // the top 32 bits of the key's hash
    uint32_t pos1 = 0;  // the entry's position + 1; 0: empty
  };

  static uint32_t fragOfHash(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  static uint32_t fragOf(const K& key) { return fragOfHash(static_cast<uint64_t>(Hash{}(key))); }
  size_t home(uint32_t frag) const noexcept { return shift_ >= 32 ? 0 : frag >> shift_; }

  size_t bucketOf(const K& key, uint32_t f) const {
    if (buckets_.empty()) return npos;
    const size_t mask = buckets_.size() - 1;
    for (size_t i = home(f);; i = (i + 1) & mask) {
      const Bucket& b = buckets_[i];
      if (b.pos1 == 0) return npos;
      if (b.frag == f && entries_[b.pos1 - 1].first == key) return i;
    }
  }
  size_t bucketOfPos(const K& key, uint32_t pos) const {
    const size_t mask = buckets_.size() - 1;
    for (size_t i = home(fragOf(key));; i = (i + 1) & mask) {
      if (buckets_[i].pos1 == pos + 1) return i;
    }
  }

  // Backward shift: later members of the run move into the hole when their
  // home allows it.
  void removeBucket(size_t i) {
    const size_t mask = buckets_.size() - 1;
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      const Bucket& b = buckets_[j];
      if (b.pos1 == 0) break;
      if (((j - home(b.frag)) & mask) >= ((j - i) & mask)) {
        buckets_[i] = b;
        i = j;
      }
    }
    buckets_[i] = Bucket{};
  }

  void grow() {
    const size_t n = buckets_.empty() ? 16 : buckets_.size() * 2;
    std::vector<Bucket> old = std::move(buckets_);
    buckets_.assign(n, Bucket{});
    unsigned bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    shift_ = 32 - bits;
    const size_t mask = n - 1;
    for (const Bucket& b : old) {
      if (b.pos1 == 0) continue;
      size_t i = home(b.frag);
      while (buckets_[i].pos1 != 0) i = (i + 1) & mask;
      buckets_[i] = b;
    }
  }

  ChunkedSeq<std::pair<K, V>> entries_;
  std::vector<Bucket> buckets_;
  unsigned shift_ = 32;
};

}  // namespace execution_chain
