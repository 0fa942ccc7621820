// The read-write lock, the semaphore and the sharded LRU cache, one scenario
// at a time (the many-thread runs are in the stress test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/concurrency/lru.hpp"

using namespace execution_chain;
using namespace std::chrono_literals;
using Cache = ConcurrentLruCache<eth::Hash32, eth::Address>;

namespace {

// The number is laid out as eight little-endian bytes before hashing, so a given i yields the same
// key on any machine.
eth::Hash32 key(uint64_t i) {
  std::array<uint8_t, 8> le;
  for (size_t b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(i >> (8 * b));
  return eth::keccak256(le);  // spread over the shards like real keys
}
// Only the low 16 bits of i are used, so values stay distinct below 65536.
eth::Address addr(uint64_t i) {
  eth::Address a;
  a[19] = static_cast<uint8_t>(i);
  a[0] = static_cast<uint8_t>(i >> 8);
  return a;
}

// Keys that land in shard `shard` of `c`.
std::vector<eth::Hash32> keysInShard(const Cache& c, int64_t shard, size_t n) {
  // Tries i = 1, 2, 3 and so on until n keys fit. The shard must be one the cache has, or the loop
  // would never end.
  std::vector<eth::Hash32> out;
  for (uint64_t i = 1; out.size() < n; ++i) {
    if (c.toKeyHash(key(i)).shardIdx == shard) out.push_back(key(i));
  }
  return out;
}

// Polls up to 2000 times, 5 ms apart, so a condition that never comes true fails after about ten
// seconds and does not hang the run.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 2000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

TEST(Lru, DefaultShardBits) {
  // The pairs fit four shards per CPU, rounded up to a power of two and capped at 64: 3 CPUs give
  // 12, rounded to 16, which is 4 bits. Zero and negative counts are treated like one CPU.
  const std::pair<int64_t, int64_t> cases[] = {{-3, 2}, {0, 2}, {1, 2}, {2, 3},  {3, 4},  {4, 4},
                                               {5, 5},  {8, 5}, {9, 6}, {16, 6}, {200, 6}};
  for (auto [cpus, bits] : cases) EXPECT_EQ(lru::defaultShardBits(cpus), bits) << cpus;
}

TEST(Lru, IntegerKeyHash) {
  // Worked out with Python's unbounded integers: (a*b >> 64) ^ (a*b mod 2^64).
  EXPECT_EQ(lru::mulFold(~uint64_t{0}, ~uint64_t{0}), ~uint64_t{0});
  // 2^63 times 2 is 2^64: the high half is 1 and the low half 0, so the fold is 1.
  EXPECT_EQ(lru::mulFold(uint64_t{1} << 63, 2), 1u);
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0xad8f7077779c7c69ULL}, {1, 0x77edff7f3a25b5bdULL}, {~uint64_t{0}, 0x723d7e148f2b00fdULL}};
  for (auto [k, h] : cases) EXPECT_EQ(lru::keyHash64(k), h) << k;
}

TEST(Lru, CapacityZeroStoresNothing) {
  Cache c;
  // Three shard bits make eight shards, none of which has room; put must then drop the entry
  // quietly.
  c.init(0, true, 3, 0);
  c.put(key(1), addr(1));
  EXPECT_TRUE(c.get(key(1)).isErr());
  for (int64_t s = 0; s < c.shardCount(); ++s) EXPECT_EQ(c.usedCount(s), 0);
  c.dispose();
  EXPECT_EQ(c.state(), SyncState::DISPOSED);
  c.dispose();  // a second dispose does nothing
}

TEST(Lru, EvictsWithinOneShard) {
  Cache c;
  c.init(8, true, 2, 0);  // 4 shards of 2
  // Three keys for a shard that holds two, so the third put has to evict.
  const auto k = keysInShard(c, 0, 3);
  const auto other = keysInShard(c, 1, 2);
  // Shard 1 is filled first, making its entries the oldest in the cache; they survive because
  // eviction looks only inside the shard being written.
  c.put(other[0], addr(90));
  c.put(other[1], addr(91));
  c.put(k[0], addr(0));
  c.put(k[1], addr(1));
  c.put(k[2], addr(2));  // shard 0 is full: its least recently used entry goes
  EXPECT_TRUE(c.get(k[0]).isErr());
  EXPECT_EQ(c.get(k[1]).value(), addr(1));
  EXPECT_EQ(c.get(k[2]).value(), addr(2));
  EXPECT_EQ(c.get(other[0]).value(), addr(90));
  EXPECT_EQ(c.get(other[1]).value(), addr(91));
  EXPECT_EQ(c.usedCount(0), 2);
  EXPECT_EQ(c.usedCount(1), 2);

  c.put(k[1], addr(11));  // replaced in place
  EXPECT_EQ(c.get(k[1]).value(), addr(11));
  EXPECT_EQ(c.usedCount(0), 2);

  c.del(k[2]);  // the freed node is reused: k[1] survives the next put
  EXPECT_EQ(c.usedCount(0), 1);
  // The count was down to 1 after the delete, so this put fills the gap and evicts nothing.
  c.put(k[0], addr(0));
  EXPECT_EQ(c.usedCount(0), 2);
  EXPECT_EQ(c.get(k[1]).value(), addr(11));
  EXPECT_EQ(c.get(k[0]).value(), addr(0));
}

TEST(Lru, EverySixteenthHitRefreshes) {
  for (int hits : {15, 16}) {
    Cache c;
    // Zero shard bits give a single shard, so both entries compete for the same two places.
    c.init(2, true, 0, 0);
    c.put(key(1), addr(1));
    c.put(key(2), addr(2));  // key 1 is now the least recently used
    std::thread([&] {        // a fresh thread: its hit counter starts at 0
      for (int i = 0; i < hits; ++i) ASSERT_TRUE(c.get(key(1)).isOk());
    })
        .join();
    // After 15 hits key 1 is still the oldest and is evicted; the sixteenth hit moves it to the
    // front, and key 2 goes instead.
    c.put(key(3), addr(3));
    EXPECT_EQ(c.get(key(1)).isOk(), hits == 16) << hits;
    EXPECT_EQ(c.get(key(2)).isOk(), hits == 15) << hits;
  }
}

TEST(Lru, SingleCacheRefreshesOnEveryHit) {
  Cache c;
  // With false as the second argument, a single hit is enough to refresh key 1, so key 2 is the
  // one evicted below.
  c.init(2, false, 0, 2);
  c.put(key(1), addr(1));
  c.put(key(2), addr(2));
  ASSERT_TRUE(c.get(key(1)).isOk());
  c.put(key(3), addr(3));
  EXPECT_TRUE(c.get(key(1)).isOk());
  EXPECT_TRUE(c.get(key(2)).isErr());
}

TEST(Lru, IntegerKeys) {
  ConcurrentLruCache<uint64_t, eth::Hash32> c;
  // 400 entries over four shards leave 100 places in each, twice the number of keys, so no
  // eviction can disturb the lookups.
  c.init(400, true, 2, 10);  // room for every key whatever its shard
  for (uint64_t i = 0; i < 50; ++i) c.put(i, key(i));
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(c.get(i).value(), key(i));
  EXPECT_TRUE(c.get(50).isErr());
}

TEST(LruDeathTest, BrokenInvariants) {
  EXPECT_DEATH(
      {
        Cache c;
        c.init(1, true, 0, 0);
        c.init(1, true, 0, 0);
      },
      "lru.state == State.UNINITIALIZED");
  EXPECT_DEATH(
      {
        Cache c;
        c.init(1, true, 0, 2);
      },
      "initialSize must not exceed capacity");
}

TEST(Semaphore, SignalBeforeWait) {
  Semaphore s;
  semaphore::init(s, 0);
  // tryWait must report failure at a count of zero and not block, or the test would hang here.
  EXPECT_FALSE(semaphore::tryWait(s));
  semaphore::signal(s);
  semaphore::wait(s);  // returns at once
  EXPECT_EQ(s.count.load(), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    semaphore::wait(s);
    done = true;
  });
  // Signalling before the thread is registered as a waiter would only repeat the signal-first case
  // above; this makes sure that it really sleeps.
  EXPECT_TRUE(eventually([&] { return s.waiters.load() == 1; }));
  EXPECT_FALSE(done.load());
  semaphore::signal(s);
  // The thread must be done with the semaphore before it is disposed.
  t.join();
  EXPECT_TRUE(done.load());
  semaphore::dispose(s);
  EXPECT_EQ(s.state, SyncState::DISPOSED);
}

TEST(ReadWriteLock, WriterWaitsForReadersInsideAndBlocksNewOnes) {
  ReadWriteLock l;
  readwritelock::init(l);
  // Both read locks are taken by this one thread: the lock counts readers and does not ask who
  // they are.
  readwritelock::lockRead(l);
  readwritelock::lockRead(l);
  std::atomic<bool> writerIn{false}, writerOut{false}, reader3In{false};
  std::thread writer([&] {
    readwritelock::lockWrite(l);
    writerIn = true;
    // Holding the lock for a while gives the third reader a chance to slip in wrongly, which the
    // next check would catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reader3In.load());
    // Set before the release, so a reader admitted by that release is bound to find it true.
    writerOut = true;
    readwritelock::unlockWrite(l);
  });
  // The third reader may start only after this point; earlier it could join the two readers
  // inside, and its check of writerOut would fail.
  ASSERT_TRUE(eventually([&] { return l.numPending.load() < 0; }));  // the writer has announced itself
  std::thread reader3([&] {
    readwritelock::lockRead(l);
    EXPECT_TRUE(writerOut.load());
    reader3In = true;
    readwritelock::unlockRead(l);
  });
  // Time for either thread to enter by mistake. A slow machine can only make this check weaker,
  // not make it fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writerIn.load());
  EXPECT_FALSE(reader3In.load());
  readwritelock::unlockRead(l);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writerIn.load());  // one reader still inside
  readwritelock::unlockRead(l);
  writer.join();
  reader3.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(reader3In.load());
  readwritelock::dispose(l);
}

TEST(ReadWriteLock, LoneWriterLeavesTheSemaphoresAlone) {
  ReadWriteLock l;
  readwritelock::init(l);
  readwritelock::lockWrite(l);
  // A writer announces itself by taking MAX_READERS off the count, so with no readers the count is
  // exactly that negative value.
  EXPECT_EQ(l.numPending.load(), -MAX_READERS);
  EXPECT_EQ(l.readersDeparting.load(), 0);
  readwritelock::unlockWrite(l);
  // Nobody waited, so no signal may be left over: a stray one would let a later waiter through too
  // early.
  EXPECT_EQ(l.writerWait.count.load(), 0);
  EXPECT_EQ(l.readerWait.count.load(), 0);
  EXPECT_EQ(l.numPending.load(), 0);
  readwritelock::dispose(l);
  readwritelock::dispose(l);
}

TEST(ReadWriteLockDeathTest, UnbalancedReleases) {
  // A release without a lock takes the count from 0 to -1, so r + 1 is 0. The plus signs are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        ReadWriteLock l;
        readwritelock::init(l);
        readwritelock::unlockRead(l);
      },
      "r \\+ 1 != 0 and r \\+ 1 != -MAX_READERS");
  // With no writer inside, adding MAX_READERS back to 0 gives MAX_READERS itself, which breaks the
  // strict bound.
  EXPECT_DEATH(
      {
        ReadWriteLock l;
        readwritelock::init(l);
        readwritelock::unlockWrite(l);
      },
      "r < MAX_READERS");
  EXPECT_DEATH(
      {
        ReadWriteLock l;
        readwritelock::init(l);
        readwritelock::init(l);
      },
      "l.state == State.UNINITIALIZED");
}
