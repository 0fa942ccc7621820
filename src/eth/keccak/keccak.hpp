#pragma once
// Keccak-256 (pad byte 0x01) of every Ethereum identity: block and
// transaction hashes, trie node references, account and storage keys.
//
// `keccak256` sits in front of a process-wide cache of results for inputs of
// 1 to 87 bytes (one rate block): 65,536 buckets of 128 bytes, each guarded
// by a sequence word. Readers that meet a writer or a changed sequence
// recompute; writers that find a bucket busy give up. No thread ever waits,
// and a torn bucket can never yield a wrong digest. Where the host refuses
// the cache's 8 MiB (an address-space limit), every digest is computed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "eth/common/base_types.hpp"
#include "hashes/keccak.hpp"

namespace eth {

// The incremental sponge: init, update..., finish.
using KeccakXkcpCtx = hashes::keccak256;

inline constexpr size_t keccakRate = 136;

// Digest of the empty input.
inline constexpr Hash32 EMPTY_KECCAK256_DIGEST{{0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
                                                0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
                                                0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70}};

// Uncached one-shot Keccak-256.
Hash32 keccak256Xkcp(std::span<const uint8_t> data) noexcept;

// The front function: cached for inputs of 1 to 87 bytes.
Hash32 keccak256(std::span<const uint8_t> data) noexcept;
inline Hash32 keccak256(std::string_view text) noexcept {
  return keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The per-process random seed of the cache's slot hash (rapidhashMicro),
// drawn on first use.
uint64_t keccakCacheSeed() noexcept;

namespace keccak_cache {
inline constexpr size_t bucketCount = 65536;

// Takes the cache's memory now rather than at the first hash (the start
// measures what the process maps); false where the host refused it.
bool reserve() noexcept;
inline constexpr size_t maxCachedLen = 87;

// Test hooks on the shared cache: the slot of an input, and a bucket's
// sequence word (set odd to simulate a writer inside).
size_t slotOf(std::span<const uint8_t> data) noexcept;
uint64_t sequenceOf(size_t slot) noexcept;
void setSequenceForTesting(size_t slot, uint64_t value) noexcept;
// Whether the bucket currently holds the digest of `data`.
bool holds(std::span<const uint8_t> data) noexcept;
}  // namespace keccak_cache

}  // namespace eth
