// Many threads on the read-write lock, the sharded LRU cache and the sender
// cache. Run under ThreadSanitizer too (the tsan tree), where a data race is
// a failure even when the values happen to come out right.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/concurrency/lru.hpp"
#include "execution_chain/transaction.hpp"

using namespace execution_chain;

namespace {

eth::Hash32 key(uint64_t i) {
  eth::Hash32 h;
  for (int b = 0; b < 8; ++b) h[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  h[31] = static_cast<uint8_t>(i * 131);
  return h;
}
// The value stored under key(i): readers can tell a torn or misplaced value.
eth::Address valueOf(uint64_t i) {
  const eth::Hash32 h = eth::keccak256(key(i));
  return eth::toAddress(h);
}

}  // namespace

// Writers update two fields that readers must always see equal; a stream of
// readers must not keep a writer out.
TEST(ConcurrencyStress, ReadWriteLockReadersAndWriters) {
  ReadWriteLock l;
  readwritelock::init(l);
  uint64_t a = 0, b = 0;  // guarded by l
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        readwritelock::lockRead(l);
        if (a != b) torn.fetch_add(1);
        readwritelock::unlockRead(l);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        readwritelock::lockWrite(l);
        ++a;
        std::this_thread::yield();
        ++b;
        readwritelock::unlockWrite(l);
      }
    });
  }
  for (auto& t : writers) t.join();  // finishing at all shows readers did not starve the writers
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 4000u);
  EXPECT_EQ(b, 4000u);
  EXPECT_GT(reads.load(), 0u);
  readwritelock::dispose(l);
}

TEST(ConcurrencyStress, ShardedCacheUnderMixedLoad) {
  ConcurrentLruCache<eth::Hash32, eth::Address> c;
  c.init(512, true, 3, 0);  // small shards: constant eviction
  std::atomic<uint64_t> wrong{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919);
      for (int i = 0; i < 20000; ++i) {
        const uint64_t k = rng() % 2048;
        const uint64_t op = rng() % 10;
        if (op < 6) {
          auto v = c.get(key(k));
          if (v.isOk()) {
            hits.fetch_add(1, std::memory_order_relaxed);
            if (!(v.value() == valueOf(k))) wrong.fetch_add(1);
          }
        } else if (op < 9) {
          c.put(key(k), valueOf(k));
        } else {
          c.del(key(k));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
  for (int64_t s = 0; s < c.shardCount(); ++s) EXPECT_LE(c.usedCount(s), 64);
  c.dispose();
}

TEST(ConcurrencyStress, CapacityZeroUnderLoad) {
  ConcurrentLruCache<uint64_t, eth::Hash32> c;
  c.init(0, true, lru::defaultShardBits(), 0);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < 5000; ++i) {
        c.put(i, key(i));
        if (c.get(i).isOk()) hits.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 0u);
}

TEST(ConcurrencyStress, SenderCacheFromManyThreads) {
  std::vector<std::pair<eth::Hash32, secp256k1::SkRecoverableSignature>> sigs;
  std::vector<eth::Address> expected;
  for (uint8_t i = 1; i <= 16; ++i) {
    std::array<uint8_t, 32> secret{};
    secret[31] = i;
    secret[0] = 0x42;
    const auto sk = secp256k1::SkSecretKey::fromRaw(secret).value();
    const eth::Hash32 msg = eth::keccak256(std::string_view("stress message "));
    eth::Hash32 m = msg;
    m[0] = i;
    sigs.emplace_back(m, secp256k1::signRecoverable(sk, m.data));
    const auto pub = secp256k1::toPublicKey(sk).toRaw();
    expected.push_back(eth::toAddress(eth::keccak256(std::span<const uint8_t>(pub.data() + 1, 64))));
  }
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const size_t i = static_cast<size_t>(round * 7 + t) % sigs.size();
        const auto r = transaction::recoverSenderCached(sigs[i].first, sigs[i].second);
        if (r.isErr() || !(r.value() == expected[i])) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}
