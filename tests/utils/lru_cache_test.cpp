#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>

#include "utils/hash_index_access.hpp"
#include "utils/lru_cache.hpp"

namespace utils {

// Reads the cache's storage and checks its invariants after operations.
struct LruCacheTestAccess {
  template <class C>
  static size_t nodeCount(const C& c) {
    return c.nodes_.size();
  }
  template <class C>
  static size_t bucketCount(const C& c) {
    return c.index_.slots();
  }

  template <class C>
  static void checkInvariants(const C& c) {
    const auto& nodes = c.nodes_;
    if (nodes.empty()) {
      ASSERT_EQ(c.used_, 0);
      return;
    }
    // One ring through every node, with consistent back links.
    size_t steps = 0;
    uint32_t i = 0;
    do {
      ASSERT_EQ(nodes[nodes[i].next].prev, i);
      i = nodes[i].next;
      ASSERT_LE(++steps, nodes.size());
    } while (i != 0);
    ASSERT_EQ(steps, nodes.size());
    // The first `used` nodes after the sentinel are live: each has exactly
    // one bucket, under its key's tag; nothing else does.
    std::vector<int> owners(nodes.size(), 0);
    size_t occupied = 0;
    HashIndexTestAccess::forEachBucket(c.index_, [&](size_t, uint32_t tag, uint32_t ref) {
      ++occupied;
      ASSERT_NE(ref, 0u);
      ASSERT_LT(ref, nodes.size());
      ++owners[ref];
      ASSERT_EQ(tag, C::tagOf(nodes[ref].key));
    });
    ASSERT_NO_FATAL_FAILURE(HashIndexTestAccess::checkOrder(c.index_));
    ASSERT_EQ(occupied, static_cast<size_t>(c.used_));
    ASSERT_LE(occupied * 10, c.index_.slots() * 8);
    i = nodes[0].next;
    for (int64_t k = 0; k < c.used_; ++k, i = nodes[i].next) ASSERT_EQ(owners[i], 1) << "live node " << i;
    for (; i != 0; i = nodes[i].next) ASSERT_EQ(owners[i], 0) << "free node " << i;
  }
};

}  // namespace utils

using utils::LruCache;
using utils::LruCacheTestAccess;

namespace {

// Sends every key to one of four tags: long probe chains.
struct CollidingHash {
  uint64_t operator()(uint64_t k) const { return k % 4; }
};

// The reference: a list in recency order (front = most recent).
struct Model {
  int64_t capacity;
  std::list<std::pair<uint64_t, int>> order;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, int>>::iterator> where;

  void put(uint64_t k, int v) {
    if (capacity == 0) return;
    if (auto it = where.find(k); it != where.end()) {
      it->second->second = v;
      order.splice(order.begin(), order, it->second);
      return;
    }
    if (static_cast<int64_t>(order.size()) == capacity) {
      where.erase(order.back().first);
      order.pop_back();
    }
    order.emplace_front(k, v);
    where[k] = order.begin();
  }
  results::Opt<int> get(uint64_t k, bool touch) {
    auto it = where.find(k);
    if (it == where.end()) return results::none();
    if (touch) order.splice(order.begin(), order, it->second);
    return results::ok(it->second->second);
  }
  void del(uint64_t k) {
    if (auto it = where.find(k); it != where.end()) {
      order.erase(it->second);
      where.erase(it);
    }
  }
};

template <class Hash>
void runAgainstModel(int64_t capacity, uint64_t keySpace, uint32_t seed, int ops) {
  SCOPED_TRACE("capacity " + std::to_string(capacity) + " keys " + std::to_string(keySpace) + " seed " +
               std::to_string(seed));
  LruCache<uint64_t, int, Hash> cache(capacity);
  Model model{capacity, {}, {}};
  std::mt19937 rng(seed);
  for (int n = 0; n < ops; ++n) {
    uint64_t k = rng() % keySpace;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        int v = static_cast<int>(rng());
        cache.put(k, v);
        model.put(k, v);
        break;
      }
      case 4:
      case 5: ASSERT_EQ(cache.get(k), model.get(k, true)) << "get " << k << " at op " << n; break;
      case 6: ASSERT_EQ(cache.peek(k), model.get(k, false)) << "peek " << k << " at op " << n; break;
      case 7:
        cache.del(k);
        model.del(k);
        break;
    }
    ASSERT_EQ(cache.len(), static_cast<int64_t>(model.order.size()));
    if (n % 64 == 0 || ops < 2000) {
      ASSERT_NO_FATAL_FAILURE(LruCacheTestAccess::checkInvariants(cache));
    }
  }
  ASSERT_NO_FATAL_FAILURE(LruCacheTestAccess::checkInvariants(cache));
  for (const auto& [k, v] : model.order) ASSERT_EQ(cache.peek(k), results::Opt<int>(results::ok(v)));
  std::vector<uint64_t> leastRecentFirst;
  for (auto it = model.order.rbegin(); it != model.order.rend(); ++it) leastRecentFirst.push_back(it->first);
  ASSERT_EQ(cache.keys(), leastRecentFirst);
}

}  // namespace

TEST(LruCache, RandomOperationsMatchAReferenceModel) {
  uint32_t seed = 12345;
  for (int64_t capacity : {0, 1, 2, 3, 7, 17, 40, 300}) {
    for (uint64_t keys : {uint64_t{4}, uint64_t(capacity + 3), uint64_t(capacity * 3 + 5)}) {
      runAgainstModel<utils::KeyHash<uint64_t>>(capacity, keys, seed++, 4000);
    }
  }
}

TEST(LruCache, CollidingSubHashesStayReachable) {
  uint32_t seed = 777;
  for (int64_t capacity : {5, 16, 40, 100}) {
    runAgainstModel<CollidingHash>(capacity, static_cast<uint64_t>(capacity * 2), seed++, 1500);
  }
  // Deleting one of several colliding keys leaves the others reachable.
  LruCache<uint64_t, int, CollidingHash> cache(10);
  for (uint64_t k : {0, 4, 8, 12, 1, 5}) cache.put(k, static_cast<int>(k));
  cache.del(4);
  for (uint64_t k : {0, 8, 12, 1, 5}) EXPECT_EQ(cache.peek(k).get(-1), static_cast<int>(k)) << k;
  EXPECT_TRUE(cache.peek(4).isNone());
  ASSERT_NO_FATAL_FAILURE(LruCacheTestAccess::checkInvariants(cache));
}

TEST(LruCache, SmallCapacities) {
  LruCache<uint64_t, int> none(0);
  none.put(1, 1);
  EXPECT_TRUE(none.get(1).isNone());
  EXPECT_EQ(none.len(), 0);
  EXPECT_EQ(LruCacheTestAccess::nodeCount(none), 0u);

  LruCache<uint64_t, int> one(1);
  one.put(1, 10);
  one.put(2, 20);
  EXPECT_TRUE(one.get(1).isNone());
  EXPECT_EQ(one.get(2).get(0), 20);
  one.put(2, 21);
  EXPECT_EQ(one.get(2).get(0), 21);
  EXPECT_EQ(one.len(), 1);

  // a, b, c; get a; put d: b goes.
  LruCache<std::string, int, std::hash<std::string>> three(3);
  for (const char* k : {"a", "b", "c"}) three.put(k, 1);
  EXPECT_TRUE(three.get("a").isSome());
  three.put("d", 1);
  EXPECT_TRUE(three.peek("b").isNone());
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(three.peek(k).isSome()) << k;
  // peek does not change which entry goes next.
  EXPECT_TRUE(three.peek("c").isSome());
  three.put("e", 1);
  EXPECT_TRUE(three.peek("c").isNone());
}

TEST(LruCache, DeletedNodesAreReusedAndStaleKeysIgnored) {
  LruCache<uint64_t, int> cache(3);
  cache.put(1, 1);
  cache.put(2, 2);
  cache.put(3, 3);
  cache.del(2);
  cache.del(2);  // absent: nothing changes
  EXPECT_EQ(cache.len(), 2);
  // Key 2 equals the stale key in the freed node: it is a new entry, and
  // nothing is evicted for it.
  cache.put(2, 22);
  EXPECT_EQ(cache.len(), 3);
  for (uint64_t k : {1, 2, 3}) EXPECT_TRUE(cache.peek(k).isSome()) << k;
  cache.put(4, 4);  // full now: the least recent (1) goes
  EXPECT_TRUE(cache.peek(1).isNone());
  // Key 0 equals the default key of never-used nodes.
  LruCache<uint64_t, int> zero(5);
  zero.put(0, 7);
  zero.put(9, 9);
  EXPECT_EQ(zero.len(), 2);
  EXPECT_EQ(zero.peek(0).get(-1), 7);
  ASSERT_NO_FATAL_FAILURE(LruCacheTestAccess::checkInvariants(zero));
}

TEST(LruCache, DeleteReleasesTheValue) {
  LruCache<uint64_t, std::shared_ptr<int>> cache(4);
  auto obj = std::make_shared<int>(5);
  cache.put(1, obj);
  EXPECT_EQ(obj.use_count(), 2);
  cache.del(1);
  EXPECT_EQ(obj.use_count(), 1);
}

TEST(LruCache, GrowthSteps) {
  struct Step {
    int64_t capacity;
    uint64_t afterKeys;
    size_t nodes;
    size_t buckets;
  };
  for (auto [capacity, afterKeys, nodes, buckets] : {
           Step{20, 1, 21, 32},
           Step{40, 1, 17, 32},
           Step{40, 16, 17, 32},
           Step{40, 17, 41, 64},
           Step{100000, 1, 17, 32},
           Step{100000, 17, 100001, 131072},
           Step{131073, 1, 17, 32},
           Step{131073, 17, 65537, 131072},
       }) {
    LruCache<uint64_t, uint64_t> cache(capacity);
    for (uint64_t k = 0; k < afterKeys; ++k) cache.put(k, k);
    EXPECT_EQ(LruCacheTestAccess::nodeCount(cache), nodes) << capacity << " after " << afterKeys;
    EXPECT_EQ(LruCacheTestAccess::bucketCount(cache), buckets) << capacity << " after " << afterKeys;
  }
  // Filling a large cache past its capacity keeps every invariant.
  LruCache<uint64_t, uint64_t> big(100000);
  for (uint64_t k = 0; k < 150000; ++k) big.put(k * 7919, k);
  EXPECT_EQ(big.len(), 100000);
  EXPECT_EQ(LruCacheTestAccess::nodeCount(big), 100001u);
  EXPECT_TRUE(big.peek(49999 * 7919).isNone());
  EXPECT_EQ(big.peek(50000 * 7919).get(0), 50000u);
  ASSERT_NO_FATAL_FAILURE(LruCacheTestAccess::checkInvariants(big));
}

TEST(LruCache, ByteArrayAndTupleKeys) {
  using Key = std::array<uint8_t, 50>;
  LruCache<Key, int> sessions(8);
  Key a{}, b{};
  b[49] = 1;
  sessions.put(a, 1);
  sessions.put(b, 2);
  EXPECT_EQ(sessions.get(a).get(0), 1);
  EXPECT_EQ(sessions.get(b).get(0), 2);
  EXPECT_NE(utils::hashOf(a), utils::hashOf(b));

  using Pair = std::tuple<std::array<uint8_t, 32>, uint64_t>;
  LruCache<Pair, int> pairs(8);
  pairs.put(Pair(std::array<uint8_t, 32>{}, 1), 1);
  pairs.put(Pair(std::array<uint8_t, 32>{}, 2), 2);
  EXPECT_EQ(pairs.get(Pair(std::array<uint8_t, 32>{}, 2)).get(0), 2);
  EXPECT_EQ(pairs.get(Pair(std::array<uint8_t, 32>{}, 1)).get(0), 1);
}
