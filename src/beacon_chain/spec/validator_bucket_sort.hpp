#pragma once
// The public-key index of a registry: positions grouped into 512 buckets by
// nine bits of the key (counting sort, two passes, 4 bytes per entry), plus
// a side list of entries appended after the build, scanned first. A lookup
// compares keys in place in the registry, so the index is valid only with
// the registry it was built from (and the entries registered with add).
// Built per call that needs it, never stored.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "beacon_chain/spec/datatypes/gloas.hpp"

namespace beacon_chain {

inline constexpr size_t NUM_BUCKETS = 512;

// The first two key bytes, big-endian, modulo 512.
inline size_t bucketOf(const ValidatorPubKey& k) { return ((size_t(k.data[0]) << 8) | k.data[1]) % NUM_BUCKETS; }

inline const ValidatorPubKey& registryKey(const Validator& v) { return v.pubkeyData.pubkey(); }
inline const ValidatorPubKey& registryKey(const gloas::Builder& b) { return b.pubkey; }

struct BucketSortedValidators {
  std::vector<ValidatorIndex> bucketSorted;               // positions, bucket 0 first, descending in a bucket
  std::array<uint64_t, NUM_BUCKETS> bucketUpperBounds{};  // end (exclusive) of each bucket
  std::vector<ValidatorIndex> extraItems;                 // appended after the build, in order
};

BucketSortedValidators sortBuckets(size_t n, const ValidatorPubKey& (*keyAt)(const void*, size_t), const void* reg);

template <class Registry>
BucketSortedValidators sortValidatorBuckets(const Registry& registry) {
  return sortBuckets(
      registry.size(),
      [](const void* r, size_t i) -> const ValidatorPubKey& {
        return registryKey(static_cast<const Registry*>(r)->data[i]);
      },
      &registry);
}

template <class Registry>
std::optional<ValidatorIndex> findValidatorIndex(const Registry& registry, const BucketSortedValidators& bsv,
                                                 const ValidatorPubKey& pubkey) {
  for (ValidatorIndex i : bsv.extraItems)
    if (registryKey(registry.data[i]) == pubkey) return i;
  const size_t k = bucketOf(pubkey);
  const uint64_t lower = k == 0 ? 0 : bsv.bucketUpperBounds[k - 1];
  for (uint64_t p = lower; p < bsv.bucketUpperBounds[k]; ++p) {
    const ValidatorIndex i = bsv.bucketSorted[p];
    if (registryKey(registry.data[i]) == pubkey) return i;
  }
  return std::nullopt;
}

// Registers a position appended to the registry after the build.
inline void add(BucketSortedValidators& bsv, ValidatorIndex validatorIndex) {
  bsv.extraItems.push_back(validatorIndex);
}

}  // namespace beacon_chain
