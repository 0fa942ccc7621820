#pragma once
// FlatTable<K, V>: an open-addressing hash map with linear probing and
// backward-shift deletion, for the ledger's per-account slot tables and its
// witness index. One array of slots, each holding its key's hash, so growth
// never rehashes keys and a probe compares keys only on a hash match.
//
// Pointers to values stay valid until the next insertion or erase.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "utils/key_hash.hpp"

namespace execution_chain {

template <class K, class V, class Hash = utils::KeyHash<K>>
class FlatTable {
 public:
  V* find(const K& key) {
    if (size_ == 0) return nullptr;
    const uint64_t h = tag(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && s.kv.first == key) return &s.kv.second;
    }
  }
  const V* find(const K& key) const { return const_cast<FlatTable*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // The value under `key`, default-made when absent; second: it was absent.
  std::pair<V*, bool> tryEmplace(const K& key) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const uint64_t h = tag(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) {
        s.hash = h;
        s.kv.first = key;
        s.kv.second = V{};
        ++size_;
        return {&s.kv.second, true};
      }
      if (s.hash == h && s.kv.first == key) return {&s.kv.second, false};
    }
  }
  void insertOrAssign(const K& key, V value) { *tryEmplace(key).first = std::move(value); }

  bool erase(const K& key) {
    if (size_ == 0) return false;
    const uint64_t h = tag(key);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.hash == 0) return false;
      if (s.hash == h && s.kv.first == key) break;
    }
    // Backward shift: move later members of the run into the hole when their
    // home position allows it.
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.hash == 0) break;
      const size_t home = s.hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(s);
        i = j;
      }
    }
    slots_[i].hash = 0;
    slots_[i].kv = {};
    --size_;
    return true;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in table order.
  template <class F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.hash != 0) f(s.kv.first, s.kv.second);
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    std::pair<K, V> kv{};
  };

  static uint64_t tag(const K& key) {
    const uint64_t h = static_cast<uint64_t>(Hash{}(key));
    return h == 0 ? 1 : h;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 16 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    for (Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].hash != 0) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace execution_chain
