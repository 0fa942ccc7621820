#include "eth/keccak/keccak.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace eth {

namespace {

// ---- the result cache ------------------------------------------------------
//
// A bucket is 16 words: [0] the sequence word, [1..11] the key (length byte
// then 87 data bytes, zero padded), [12..15] the digest. Every access to a
// shared word is atomic, so readers and writers never race on plain memory.
// In place of standalone fences, the key and digest words are stored with
// release and loaded with acquire ordering: a reader that sees any word of
// a store in progress also sees the odd sequence word on its reload. On x86
// these are plain moves.

constexpr size_t wordsPerBucket = 16;
constexpr size_t keyWords = 11;
static_assert(8 * (1 + keyWords + 4) == 128, "a bucket fills two cache lines");

struct FixedCache {
  uint64_t* buckets = nullptr;

  FixedCache() {
    // Shared by every thread for the life of the process; never freed.
    // Without it (the host refused the memory) nothing is cached.
    // Anonymous pages read as zeros and are only given memory once a
    // bucket in them is written: zeroing the whole cache up front cost the
    // first hash of a process 2048 page faults and 8 MiB written (a cold
    // read's first answers waited for it).
    void* mem =
        ::mmap(nullptr, keccak_cache::bucketCount * 128, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    buckets = static_cast<uint64_t*>(mem);
  }
  uint64_t* bucket(size_t slot) const noexcept { return buckets + slot * wordsPerBucket; }
};

const FixedCache& cache() {
  static const FixedCache c;
  return c;
}

inline std::atomic_ref<uint64_t> word(uint64_t* b, size_t i) noexcept { return std::atomic_ref<uint64_t>(b[i]); }

struct CacheKey {
  uint64_t words[keyWords];
  explicit CacheKey(std::span<const uint8_t> data) noexcept {
    uint8_t bytes[8 * keyWords] = {};
    bytes[0] = static_cast<uint8_t>(data.size());
    std::memcpy(bytes + 1, data.data(), data.size());
    std::memcpy(words, bytes, sizeof(words));
  }
};

size_t slotFor(std::span<const uint8_t> data) noexcept {
  return static_cast<size_t>(rapidhashMicro(data, keccakCacheSeed()) & (keccak_cache::bucketCount - 1));
}

bool getBySlot(size_t slot, const CacheKey& key, Hash32& out) noexcept {
  uint64_t* b = cache().bucket(slot);
  const uint64_t seq = word(b, 0).load(std::memory_order_acquire);
  if (seq & 1) return false;
  for (size_t i = 0; i < keyWords; ++i)
    if (word(b, 1 + i).load(std::memory_order_acquire) != key.words[i]) return false;
  uint64_t digest[4];
  for (size_t i = 0; i < 4; ++i) digest[i] = word(b, 12 + i).load(std::memory_order_acquire);
  if (word(b, 0).load(std::memory_order_relaxed) != seq) return false;
  std::memcpy(out.data.data(), digest, 32);
  return true;
}

void putBySlot(size_t slot, const CacheKey& key, const Hash32& digest) noexcept {
  uint64_t* b = cache().bucket(slot);
  uint64_t seq = word(b, 0).load(std::memory_order_relaxed);
  if (seq & 1) return;
  if (!word(b, 0).compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  for (size_t i = 0; i < keyWords; ++i) word(b, 1 + i).store(key.words[i], std::memory_order_release);
  uint64_t d[4];
  std::memcpy(d, digest.data.data(), 32);
  for (size_t i = 0; i < 4; ++i) word(b, 12 + i).store(d[i], std::memory_order_release);
  word(b, 0).store(seq + 2, std::memory_order_release);
}

}  // namespace

uint64_t keccakCacheSeed() noexcept {
  static const uint64_t seed = drawHashSeed();
  return seed;
}

Hash32 keccak256Xkcp(std::span<const uint8_t> data) noexcept {
  Hash32 out;
  KeccakXkcpCtx ctx;
  ctx.init();
  ctx.update(data);
  ctx.finish(std::span<uint8_t>(out.data));
  return out;
}

Hash32 keccak256(std::span<const uint8_t> data) noexcept {
  if (data.empty()) return EMPTY_KECCAK256_DIGEST;
  if (data.size() > keccak_cache::maxCachedLen) return keccak256Xkcp(data);
  if (cache().buckets == nullptr) return keccak256Xkcp(data);
  const size_t slot = slotFor(data);
  const CacheKey key(data);
  Hash32 out;
  if (getBySlot(slot, key, out)) return out;
  out = keccak256Xkcp(data);
  putBySlot(slot, key, out);
  return out;
}

namespace keccak_cache {
bool reserve() noexcept { return cache().buckets != nullptr; }
size_t slotOf(std::span<const uint8_t> data) noexcept { return slotFor(data); }
uint64_t sequenceOf(size_t slot) noexcept { return word(cache().bucket(slot), 0).load(std::memory_order_acquire); }
void setSequenceForTesting(size_t slot, uint64_t value) noexcept {
  word(cache().bucket(slot), 0).store(value, std::memory_order_release);
}
bool holds(std::span<const uint8_t> data) noexcept {
  if (data.empty() || data.size() > maxCachedLen) return false;
  Hash32 out;
  return getBySlot(slotFor(data), CacheKey(data), out) && out == keccak256Xkcp(data);
}
}  // namespace keccak_cache

}  // namespace eth
