#pragma once
// Reads a HashIndex's buckets for tests of it and of the tables built on it.
#include <gtest/gtest.h>

#include <cstdint>

#include "utils/hash_index.hpp"

namespace utils {

struct HashIndexTestAccess {
  static size_t home(const HashIndex& x, uint32_t tag) { return x.home(tag); }

  // f(position, tag, ref) for each occupied bucket.
  template <class F>
  static void forEachBucket(const HashIndex& x, F f) {
    for (size_t pos = 0; pos < x.buckets_.size(); ++pos) {
      if (x.buckets_[pos].ref != 0) f(pos, x.buckets_[pos].tag, x.buckets_[pos].ref);
    }
  }

  // Robin Hood order: between a bucket's home and the bucket itself nothing
  // is empty or nearer its own home than the bucket is at that step.
  static void checkOrder(const HashIndex& x) {
    const auto& b = x.buckets_;
    if (b.empty()) return;
    const size_t m = b.size() - 1;
    size_t occupied = 0;
    for (size_t pos = 0; pos < b.size(); ++pos) {
      if (b[pos].ref == 0) continue;
      ++occupied;
      const size_t h = x.home(b[pos].tag);
      const size_t dist = (pos - h) & m;
      for (size_t d = 0; d < dist; ++d) {
        const size_t at = (h + d) & m;
        ASSERT_NE(b[at].ref, 0u) << "hole before bucket " << pos;
        ASSERT_GE((at - x.home(b[at].tag)) & m, d) << "bucket " << at << " before bucket " << pos;
      }
    }
    ASSERT_LT(occupied, b.size()) << "no free bucket";
  }
};

}  // namespace utils
