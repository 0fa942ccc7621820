/*
 * Groups registry positions by key bucket with a counting sort: one pass counts, a running sum
 * turns counts into bucket ends, and a second pass places the positions.
 */
#include "beacon_chain/spec/validator_bucket_sort.hpp"

namespace beacon_chain {

BucketSortedValidators sortBuckets(size_t n, const ValidatorPubKey& (*keyAt)(const void*, size_t), const void* reg) {
  std::array<uint64_t, NUM_BUCKETS> insert{};
  for (size_t i = 0; i < n; ++i) ++insert[bucketOf(keyAt(reg, i))];
  for (size_t k = 1; k < NUM_BUCKETS; ++k) insert[k] += insert[k - 1];
  SVP_ASSERT(insert[NUM_BUCKETS - 1] == n, "accum == validators.len.uint");
  BucketSortedValidators res;
  res.bucketSorted.resize(n);
  res.bucketUpperBounds = insert;
  // Each bucket fills from its upper end, so it ends in descending order.
  for (size_t i = 0; i < n; ++i) res.bucketSorted[--insert[bucketOf(keyAt(reg, i))]] = ValidatorIndex(i);
  // Placement has lowered each end to its bucket's start: counts 2, 0, 3 give ends 2, 2, 5 and
  // then starts 0, 2, 2.
  SVP_ASSERT(insert[0] == 0, "bucketInsertPositions[0] == 0");
  for (size_t k = 1; k < NUM_BUCKETS; ++k)
    SVP_ASSERT(res.bucketUpperBounds[k - 1] == insert[k], "res.bucketUpperBounds[i - 1] == bucketInsertPositions[i]");
  return res;
}

}  // namespace beacon_chain
