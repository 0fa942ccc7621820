#pragma once
// HashIndex: the open-addressed index under the in-memory hash tables
// (LruCache, the pubsub seen cache). The owner keeps its entries in storage
// of its own; each bucket of the index holds a 32-bit tag of the key's hash
// and a 32-bit reference to the entry (0: an empty bucket, so references
// start at 1 or skip a sentinel).
//
// The tag is the top half of the hash times a 64-bit odd constant, so that
// hashes with weak high bits (identity hashes of small integers, a shard
// already chosen by the top bits) still spread. A bucket's home is the top
// bits of its tag: probing, growing, shrinking and the moves of a deletion
// read the tags alone and never touch or hash a key again. The owner's
// predicate sees a reference only once its tag matched.
//
// Robin Hood linear probing: no bucket sits nearer its home than one it
// passed, so a search for an absent key stops at the first bucket that is
// nearer its home than the probe is; deletion shifts the rest of the run
// back (no tombstones). The owner chooses the size (a power of two) and
// when to resize, and keeps at least one bucket free.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "results/errors.hpp"

namespace utils {

struct HashIndexTestAccess;

class HashIndex {
 public:
  static constexpr size_t npos = SIZE_MAX;

  static constexpr uint32_t tagOf(uint64_t hash) noexcept {
    return static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
  }

  HashIndex() = default;
  // `slots` empty buckets (a power of two, or 0).
  explicit HashIndex(size_t slots) { resize(slots); }
  HashIndex(const HashIndex&) = default;
  HashIndex& operator=(const HashIndex&) = default;
  // The source is left with no buckets.
  HashIndex(HashIndex&& o) noexcept : buckets_(std::move(o.buckets_)), shift_(o.shift_) { o.release(); }
  HashIndex& operator=(HashIndex&& o) noexcept {
    if (this != &o) {
      buckets_ = std::move(o.buckets_);
      shift_ = o.shift_;
      o.release();
    }
    return *this;
  }

  size_t slots() const noexcept { return buckets_.size(); }
  uint32_t ref(size_t pos) const noexcept { return buckets_[pos].ref; }
  // Points the bucket at `pos` to another entry with the same key.
  void setRef(size_t pos, uint32_t ref) noexcept { buckets_[pos].ref = ref; }

  // The position of the bucket with `tag` whose reference `matches(ref)`
  // accepts, or npos.
  template <class Match>
  size_t find(uint32_t tag, Match&& matches) const {
    if (buckets_.empty()) return npos;
    const size_t m = buckets_.size() - 1;
    size_t pos = home(tag);
    for (size_t dist = 0;; ++dist, pos = (pos + 1) & m) {
      const Bucket& b = buckets_[pos];
      if (b.ref == 0 || ((pos - home(b.tag)) & m) < dist) return npos;
      if (b.tag == tag && matches(b.ref)) return pos;
    }
  }
  // The position of the bucket that holds `ref` under `tag`, or npos.
  size_t findRef(uint32_t tag, uint32_t ref) const {
    return find(tag, [ref](uint32_t r) { return r == ref; });
  }

  // Adds `ref` under `tag` for a key that is absent; a bucket must be free.
  void insert(uint32_t tag, uint32_t ref) noexcept {
    const size_t m = buckets_.size() - 1;
    Bucket carry{tag, ref};
    size_t pos = home(tag);
    for (size_t dist = 0;; ++dist, pos = (pos + 1) & m) {
      Bucket& b = buckets_[pos];
      if (b.ref == 0) {
        b = carry;
        return;
      }
      const size_t held = (pos - home(b.tag)) & m;
      if (held < dist) {
        std::swap(b, carry);
        dist = held;
      }
    }
  }

  // Frees the bucket at `pos`, moving the rest of its run one step back.
  void erase(size_t pos) noexcept {
    const size_t m = buckets_.size() - 1;
    for (;;) {
      const size_t next = (pos + 1) & m;
      const Bucket& b = buckets_[next];
      if (b.ref == 0 || home(b.tag) == next) break;
      buckets_[pos] = b;
      pos = next;
    }
    buckets_[pos] = Bucket{};
  }

  // Grows or shrinks to `slots` buckets (a power of two, more than the
  // buckets in use; 0 only when none is), keeping every reference.
  void resize(size_t slots) {
    // Homes are the top bits of a 32-bit tag.
    SVP_ASSERT((slots & (slots - 1)) == 0 && slots <= (size_t{1} << 32),
               "HashIndex size must be a power of two of at most 2^32 buckets");
    std::vector<Bucket> old = std::move(buckets_);
    buckets_.assign(slots, Bucket{});
    unsigned bits = 0;
    while ((size_t{1} << bits) < slots) ++bits;
    shift_ = 32 - bits;
    for (const Bucket& b : old) {
      if (b.ref != 0) insert(b.tag, b.ref);
    }
  }

  // The usual sizing, for owners that keep at most three quarters of the
  // buckets in use: the fewest buckets (16 or more) for `count` entries,
  // and doubling once one more entry would pass the bound.
  static size_t slotsFor(size_t count) noexcept {
    size_t slots = 16;
    while (count * 4 > slots * 3) slots *= 2;
    return slots;
  }
  void growFor(size_t count) {
    if (count * 4 > buckets_.size() * 3) resize(buckets_.empty() ? 16 : buckets_.size() * 2);
  }

  // Empties every bucket and keeps the storage.
  void clear() noexcept {
    for (Bucket& b : buckets_) b = Bucket{};
  }
  // Empties the index and frees its storage.
  void release() noexcept {
    buckets_ = {};
    shift_ = 32;
  }

 private:
  friend struct HashIndexTestAccess;

  struct Bucket {
    uint32_t tag = 0;
    uint32_t ref = 0;  // 0: empty
  };

  size_t home(uint32_t tag) const noexcept { return static_cast<size_t>(uint64_t{tag} >> shift_); }

  std::vector<Bucket> buckets_;
  unsigned shift_ = 32;  // 32 - log2(slots)
};

}  // namespace utils
