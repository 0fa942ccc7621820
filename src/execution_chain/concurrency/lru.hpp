#pragma once
// ConcurrentLruCache<K, V>: a bounded least-recently-used map that several
// threads may share. Thread-safe, it is 2^shardBits shards, each its own LRU
// cache guarded by its own read-write lock; the top bits of a key's hash
// pick the shard, the low bits of its sub-hash the bucket in the shard.
// Otherwise it is one plain cache.
//
// Thread safety: lookups hold one shard's read lock; puts, deletes and
// recency refreshes hold it exclusively; no operation holds two shard
// locks. A hit refreshes recency only on every sixteenth hit of a thread,
// so the shared path stays under the read lock. A capacity-0 cache stores
// nothing and every lookup misses (still taking the shard's read lock).

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "eth/common/base_types.hpp"
#include "execution_chain/concurrency/readwritelock.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"
#include "utils/lru_cache.hpp"

namespace execution_chain {

namespace lru {

// The shard exponent for a processor count: c = count clamped to 1..16,
// then the smallest i >= 2 with 2^i >= 4c (4 to 64 shards).
constexpr int64_t defaultShardBits(int64_t cpus) noexcept {
  const int64_t c = cpus < 1 ? 1 : cpus > 16 ? 16 : cpus;
  int64_t i = 2;
  while ((int64_t{1} << i) < 4 * c) ++i;
  return i;
}
// From the number of online processors.
int64_t defaultShardBits() noexcept;

constexpr uint64_t mulFold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

// The 64-bit key hashes: a hash's four little-endian words summed; an
// integer mixed twice through a folded 128-bit product.
inline uint64_t keyHash64(const eth::Hash32& h) noexcept { return eth::hashOf(h); }
constexpr uint64_t keyHash64(uint64_t k) noexcept {
  return mulFold(mulFold(0xA0761D6478BD642FULL, k ^ 0xE7037ED1A0B428DBULL), 0xEB44ACCAB455D16DULL);
}

template <class K>
struct Hasher {
  uint64_t operator()(const K& k) const noexcept { return keyHash64(k); }
};

// The calling thread's count of cache hits (recency is refreshed on every
// sixteenth).
uint64_t& threadHitCounter() noexcept;

}  // namespace lru

struct KeyHash {
  uint32_t subhash = 0;
  int64_t shardIdx = 0;
};

template <class K, class V>
class ConcurrentLruCache {
 public:
  using Cache = utils::LruCache<K, V, lru::Hasher<K>>;

  struct alignas(64) Shard {
    ReadWriteLock lock;
    Cache cache;
    std::atomic<int64_t> usedCount{0};  // a copy of cache.len() readers may load without the lock
  };

  ConcurrentLruCache() = default;
  ConcurrentLruCache(const ConcurrentLruCache&) = delete;
  ConcurrentLruCache& operator=(const ConcurrentLruCache&) = delete;
  ~ConcurrentLruCache() { dispose(); }

  void init(int64_t capacity, bool threadSafe, int64_t shardBits, int64_t initialSize) {
    SVP_ASSERT(state_ == SyncState::UNINITIALIZED, "`lru.state == State.UNINITIALIZED`");
    SVP_ASSERT(shardBits >= 0 && shardBits <= 30, "shardBits must be within 0 .. 30");
    SVP_ASSERT(initialSize <= capacity, "initialSize must not exceed capacity");
    threadSafe_ = threadSafe;
    shardBits_ = shardBits;
    if (threadSafe) {
      const int64_t n = int64_t{1} << shardBits;
      shards_ = std::make_unique<Shard[]>(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        Shard& s = shards_[static_cast<size_t>(i)];
        s.cache = Cache((capacity + n - 1) / n);
        s.cache.reserve((initialSize + n - 1) / n);
        readwritelock::init(s.lock);
      }
    } else {
      cache_ = Cache(capacity);
      cache_.reserve(initialSize);
    }
    state_ = SyncState::INITIALIZED;
  }

  KeyHash toKeyHash(const K& key) const noexcept {
    const uint64_t h = lru::keyHash64(key);
    KeyHash kh;
    kh.subhash = static_cast<uint32_t>(h) + static_cast<uint32_t>(h >> 32);
    kh.shardIdx = (threadSafe_ && shardBits_ > 0) ? static_cast<int64_t>(h >> (64 - shardBits_)) : 0;
    return kh;
  }

  results::Opt<V> get(const K& key) {
    if (!threadSafe_) return cache_.get(key);
    Shard& s = shardOf(key);
    results::Opt<V> r;
    readwritelock::lockRead(s.lock);
    if (s.cache.len() > 0) r = s.cache.peek(key);
    readwritelock::unlockRead(s.lock);
    if (r.isOk() && ++lru::threadHitCounter() % 16 == 0) {
      readwritelock::lockWrite(s.lock);
      (void)s.cache.get(key);  // moves the entry to the front when still present
      readwritelock::unlockWrite(s.lock);
    }
    return r;
  }

  void putByHashImpl(const KeyHash& kh, const K& key, V value) {
    if (!threadSafe_) {
      cache_.put(key, std::move(value));
      return;
    }
    Shard& s = shards_[static_cast<size_t>(kh.shardIdx)];
    readwritelock::lockWrite(s.lock);
    s.cache.put(key, std::move(value));
    s.usedCount.store(s.cache.len(), std::memory_order_relaxed);
    readwritelock::unlockWrite(s.lock);
  }

  void put(const K& key, V value) { putByHashImpl(toKeyHash(key), key, std::move(value)); }

  void del(const K& key) {
    if (!threadSafe_) {
      cache_.del(key);
      return;
    }
    Shard& s = shardOf(key);
    readwritelock::lockWrite(s.lock);
    s.cache.del(key);
    s.usedCount.store(s.cache.len(), std::memory_order_relaxed);
    readwritelock::unlockWrite(s.lock);
  }

  void dispose() {
    if (state_ != SyncState::INITIALIZED) return;
    if (threadSafe_) {
      const size_t n = size_t{1} << shardBits_;
      for (size_t i = 0; i < n; ++i) readwritelock::dispose(shards_[i].lock);
      shards_.reset();
    } else {
      cache_ = Cache();
    }
    state_ = SyncState::DISPOSED;
  }

  SyncState state() const noexcept { return state_; }
  bool threadSafe() const noexcept { return threadSafe_; }
  int64_t shardBits() const noexcept { return shardBits_; }
  int64_t shardCount() const noexcept { return threadSafe_ ? int64_t{1} << shardBits_ : 1; }
  // Entries held by one shard (or by the single cache), without a lock.
  int64_t usedCount(int64_t shardIdx) const noexcept {
    if (!threadSafe_) return cache_.len();
    return shards_[static_cast<size_t>(shardIdx)].usedCount.load(std::memory_order_relaxed);
  }

 private:
  Shard& shardOf(const K& key) noexcept { return shards_[static_cast<size_t>(toKeyHash(key).shardIdx)]; }

  SyncState state_ = SyncState::UNINITIALIZED;
  Cache cache_;
  bool threadSafe_ = false;
  std::unique_ptr<Shard[]> shards_;
  int64_t shardBits_ = 0;
};

}  // namespace execution_chain
