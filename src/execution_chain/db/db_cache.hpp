#pragma once
// The shared caches of the state database: a bounded LRU map split into
// 2^shardBits shards, each behind its own read-write lock, so that several
// reader threads may share one database descriptor.
//
// This is the small form the state database needs (init, get, put, del); a
// cache created with capacity 0 stores nothing and every lookup misses.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "results/errors.hpp"
#include "results/results.hpp"
#include "utils/lru_cache.hpp"

namespace execution_chain {

// The shard exponent for a processor count: 4 shards per processor (1 to 16
// processors), at least 4 shards.
int64_t defaultShardBits(int64_t cpus) noexcept;
// defaultShardBits of sysconf(_SC_NPROCESSORS_ONLN); a negative count is 0.
int64_t onlineShardBits() noexcept;

template <class K, class V>
class DbCache {
 public:
  // REQUIRES: not initialised yet, 0 <= shardBits <= 30.
  void init(int64_t capacity, bool threadSafe, int64_t shardBits) {
    SVP_ASSERT(!initialised_, "lru.state == State.UNINITIALIZED");
    SVP_ASSERT(shardBits >= 0 && shardBits <= 30, "shardBits must be in 0 .. 30");
    initialised_ = true;
    shardBits_ = threadSafe ? shardBits : 0;
    const int64_t n = int64_t{1} << shardBits_;
    const int64_t each = (capacity + n - 1) / n;
    shards_ = std::make_unique<Shard[]>(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) shards_[static_cast<size_t>(i)].cache = utils::LruCache<K, V>(each);
  }

  bool initialised() const noexcept { return initialised_; }

  results::Opt<V> get(const K& key) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.lock);  // a hit refreshes recency
    return s.cache.get(key);
  }

  void put(const K& key, V value) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.lock);
    s.cache.put(key, std::move(value));
  }

  void del(const K& key) {
    Shard& s = shardOf(key);
    std::unique_lock lock(s.lock);
    s.cache.del(key);
  }

  int64_t len() const {
    int64_t total = 0;
    if (!initialised_) return 0;
    for (int64_t i = 0; i < (int64_t{1} << shardBits_); ++i) {
      Shard& s = shards_[static_cast<size_t>(i)];
      std::shared_lock lock(s.lock);
      total += s.cache.len();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    utils::LruCache<K, V> cache;
  };

  Shard& shardOf(const K& key) const {
    SVP_ASSERT(initialised_, "cache used before init");
    if (shardBits_ == 0) return shards_[0];
    const uint64_t h = static_cast<uint64_t>(utils::KeyHash<K>{}(key));
    return shards_[static_cast<size_t>(h >> (64 - shardBits_))];
  }

  bool initialised_ = false;
  int64_t shardBits_ = 0;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace execution_chain
