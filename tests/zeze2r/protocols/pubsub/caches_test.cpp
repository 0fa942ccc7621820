// The seen-message cache and the message cache, on explicit moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "zeze2r/protocols/pubsub/gossipsub/block_pool.hpp"
#include "zeze2r/protocols/pubsub/mcache.hpp"
#include "zeze2r/protocols/pubsub/timedcache.hpp"

using namespace zeze2r::pubsub;
using orvane::Duration;
using orvane::Moment;

namespace {

Moment at(int64_t ns) { return Moment{} + orvane::nanoseconds(ns); }

std::string order(const TimedCache<int>& c) {
  std::string out;
  c.forEachInOrder([&](int k, Moment, Moment) { out += std::to_string(k); });
  return out;
}

Message msgOn(const std::string& topic, uint8_t b) { return Message{{}, {b}, {}, topic, {}, {}}; }

}  // namespace

TEST(SeenCache, ExpiryBoundAndRefresh) {
  TimedCache<int> c(orvane::nanoseconds(10), 0, true);
  EXPECT_FALSE(c.put(1, at(100)));  // expires at 110
  EXPECT_FALSE(c.put(2, at(105)));  // 115
  EXPECT_FALSE(c.put(3, at(110)));  // at 110 the first one is due, not past
  EXPECT_TRUE(c.contains(1));
  EXPECT_FALSE(c.put(4, at(111)));  // now 1 is past
  EXPECT_FALSE(c.contains(1));
  EXPECT_EQ(order(c), "234");
  // Refreshing keeps addedAt and moves the expiry to the tail.
  EXPECT_TRUE(c.put(2, at(112)));
  EXPECT_EQ(c.addedAt(2), at(105));
  EXPECT_EQ(order(c), "342");
  // An expired key counts as present until a put drops it.
  c.expire(at(10'000));
  EXPECT_EQ(c.len(), 0u);
  EXPECT_EQ(c.addedAt(2), Moment{});

  TimedCache<int> one(orvane::seconds(60), 1, true);
  one.put(1, at(0));
  EXPECT_TRUE(one.put(1, at(1)));  // the same key evicts nothing
  EXPECT_TRUE(one.contains(1));
  EXPECT_FALSE(one.put(2, at(2)));  // a new key evicts the one due first
  EXPECT_FALSE(one.contains(1));
  EXPECT_EQ(one.len(), 1u);

  TimedCache<int> fixed(orvane::nanoseconds(10), 0, false);
  fixed.put(1, at(0));
  EXPECT_TRUE(fixed.put(1, at(5)));  // present: expiry unchanged
  fixed.forEachInOrder([](int, Moment added, Moment expires) {
    EXPECT_EQ(added, at(0));
    EXPECT_EQ(expires, at(10));
  });
  TimedCache<int> stale(orvane::nanoseconds(10), 0, true);
  stale.put(1, at(0));
  EXPECT_TRUE(stale.contains(1));
  EXPECT_FALSE(stale.put(1, at(11)));  // expired first, so new again
  EXPECT_EQ(stale.addedAt(1), at(11));
}

TEST(SeenCache, DeleteKeepsTheOrderAndBoundHolds) {
  TimedCache<int> c(orvane::nanoseconds(100), 3, true);
  for (int k = 1; k <= 3; ++k) c.put(k, at(k));
  auto e = c.del(2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->addedAt, at(2));
  EXPECT_EQ(e->expiresAt, at(102));
  EXPECT_FALSE(c.del(2));
  EXPECT_EQ(order(c), "13");
  c.del(1);
  c.del(3);
  EXPECT_EQ(order(c), "");
  for (int k = 1; k <= 10; ++k) c.put(k, at(10 + k));
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(order(c), "8910");
  // Entries put with moments out of order still sit by expiry.
  TimedCache<int> back(orvane::nanoseconds(10), 0, true);
  back.put(1, at(50));
  back.put(2, at(40));
  back.put(3, at(50));
  EXPECT_EQ(order(back), "213");
}

namespace {

// Few distinct hashes, so that keys share long probe runs, and removals
// have to move later members back. Times the index's odd multiplier, the
// hashes give the top tags, whose home is the table's last slot: the runs
// wrap round to its start.
struct CrowdedHash {
  size_t operator()(int k) const noexcept {
    return static_cast<size_t>(((0xFFFFFFFFull - static_cast<uint64_t>(k % 3)) << 32) * 0xF1DE83E19937733Dull);
  }
};

// The cache's rules written plainly: a list by expiry, ties after the
// existing entries.
struct ModelCache {
  struct Entry {
    int key;
    int64_t added, expires;
  };
  std::list<Entry> byExpiry;
  int64_t timeout;
  size_t bound;
  bool refresh;
  std::list<Entry>::iterator find(int k) {
    return std::find_if(byExpiry.begin(), byExpiry.end(), [&](const Entry& e) { return e.key == k; });
  }
  void place(Entry e) {
    auto it = byExpiry.end();
    while (it != byExpiry.begin() && std::prev(it)->expires > e.expires) --it;
    byExpiry.insert(it, e);
  }
  bool put(int k, int64_t now) {
    while (!byExpiry.empty() && byExpiry.front().expires < now) byExpiry.pop_front();
    if (auto it = find(k); it != byExpiry.end()) {
      if (!refresh) return true;
      Entry e{k, it->added, now + timeout};
      byExpiry.erase(it);
      place(e);
      return true;
    }
    if (bound > 0 && byExpiry.size() >= bound) byExpiry.pop_front();
    place(Entry{k, now, now + timeout});
    return false;
  }
};

}  // namespace

TEST(SeenCache, AgreesWithThePlainModelUnderCollisions) {
  // The last case holds thousands of entries at once: the pool spans
  // several blocks, and shrinks from them.
  for (auto [bound, refresh, keys, timeout, lapseEvery] :
       {std::tuple<size_t, bool, uint32_t, int64_t, int>{0, true, 200, 300, 2000},
        {0, false, 200, 300, 2000},
        {40, true, 200, 300, 2000},
        {0, true, 6000, 20'000, 8000}}) {
    SCOPED_TRACE(testing::Message() << "bound " << bound << " refresh " << refresh << " keys " << keys);
    TimedCache<int, CrowdedHash> c(orvane::nanoseconds(timeout), static_cast<int64_t>(bound), refresh);
    ModelCache m{{}, timeout, bound, refresh};
    std::mt19937 rng(7);
    int64_t now = 1;
    for (int step = 0; step < 20'000; ++step) {
      now += static_cast<int64_t>(rng() % 4);
      if (step % lapseEvery == lapseEvery - 1) now += timeout - 10;  // most entries lapse: the pool shrinks
      const int k = static_cast<int>(rng() % keys);
      switch (rng() % 4) {
        case 0:
        case 1: ASSERT_EQ(c.put(k, at(now)), m.put(k, now)) << "step " << step; break;
        case 2: {
          auto got = c.del(k);
          auto it = m.find(k);
          ASSERT_EQ(got.has_value(), it != m.byExpiry.end()) << "step " << step;
          if (got) {
            EXPECT_EQ(got->addedAt, at(it->added));
            EXPECT_EQ(got->expiresAt, at(it->expires));
            m.byExpiry.erase(it);
          }
          break;
        }
        default: {
          auto it = m.find(k);
          ASSERT_EQ(c.contains(k), it != m.byExpiry.end()) << "step " << step;
          EXPECT_EQ(c.addedAt(k), it == m.byExpiry.end() ? Moment{} : at(it->added));
        }
      }
      ASSERT_EQ(c.len(), m.byExpiry.size()) << "step " << step;
    }
    std::vector<std::tuple<int, Moment, Moment>> got, want;
    c.forEachInOrder([&](int k, Moment a, Moment e) { got.emplace_back(k, a, e); });
    for (const auto& e : m.byExpiry) want.emplace_back(e.key, at(e.added), at(e.expires));
    EXPECT_EQ(got, want);
    // Moved, the cache keeps its entries and the source is empty and usable.
    TimedCache<int, CrowdedHash> moved = std::move(c);
    EXPECT_EQ(moved.len(), m.byExpiry.size());
    EXPECT_EQ(c.len(), 0u);
    EXPECT_FALSE(c.put(1, at(now)));
    EXPECT_TRUE(c.contains(1));
  }
}

TEST(MessageCache, WindowsAndShifts) {
  MCache mc(2, 3);  // gossip over the newest 2 of 3 windows
  mc.put({1}, msgOn("a", 1));
  mc.put({2}, msgOn("b", 2));
  mc.put({1}, msgOn("a", 9));  // already cached: the first message stays
  EXPECT_EQ(mc.get({1})->data, (Bytes{1}));
  EXPECT_EQ(mc.window("a"), (std::set<MessageId>{{1}}));
  mc.shift();
  mc.put({3}, msgOn("a", 3));
  EXPECT_EQ(mc.window("a"), (std::set<MessageId>{{1}, {3}}));
  mc.shift();
  EXPECT_EQ(mc.window("a"), (std::set<MessageId>{{3}}));  // {1} is out of the gossip windows
  EXPECT_TRUE(mc.get({1}));                               // but kept for history - 1 = 2 shifts
  mc.shift();
  EXPECT_FALSE(mc.get({1}));
  EXPECT_FALSE(mc.get({2}));
  EXPECT_TRUE(mc.get({3}));
  EXPECT_EQ(mc.window("b"), std::set<MessageId>{});

  MCache none(0, 2);
  none.put({1}, msgOn("a", 1));
  EXPECT_TRUE(none.window("a").empty());
  MCache wide(9, 2);  // more windows asked than kept: each seen once
  wide.put({1}, msgOn("a", 1));
  wide.shift();
  wide.put({2}, msgOn("a", 2));
  EXPECT_EQ(wide.window("a"), (std::set<MessageId>{{1}, {2}}));
  EXPECT_EQ(wide.size(), 2u);
}

// Bursts of thousands of ids between quiet windows, repeats and ids put
// again after they dropped out, against a plain model: which ids are
// cached, which message each returns, and the gossip window, also after
// the pool shrank behind a burst.
TEST(MessageCache, AgreesWithThePlainModelAcrossBursts) {
  constexpr int64_t kWindow = 2, kHistory = 4;
  MCache mc(kWindow, kHistory);
  std::vector<std::map<MessageId, uint8_t>> model(kHistory);  // per window: id -> data byte
  size_t pos = 0;
  std::mt19937 rng(7);
  const auto idOf = [](uint32_t n) { return MessageId{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x5a}; };
  const auto cachedIn = [&](const MessageId& id) -> const uint8_t* {
    for (const auto& w : model)
      if (auto it = w.find(id); it != w.end()) return &it->second;
    return nullptr;
  };
  for (int round = 0; round < 40; ++round) {
    const uint32_t puts = round % 10 == 3 ? 5000 : rng() % 20;
    for (uint32_t i = 0; i < puts; ++i) {
      const MessageId id = idOf(rng() % 6000);
      const auto data = static_cast<uint8_t>(rng());
      mc.put(id, msgOn(data % 2 ? "odd" : "even", data));
      if (!cachedIn(id)) model[pos][id] = data;
    }
    size_t held = 0;
    for (const auto& w : model) held += w.size();
    ASSERT_EQ(mc.size(), held) << "round " << round;
    for (uint32_t n = 0; n < 6000; n += 7) {
      const auto* want = cachedIn(idOf(n));
      const auto got = mc.get(idOf(n));
      ASSERT_EQ(got.has_value(), want != nullptr) << "round " << round << " id " << n;
      if (want) {
        ASSERT_EQ(got->data, Bytes{*want});
      }
    }
    std::set<MessageId> odd;
    for (int64_t i = 0; i < kWindow; ++i)
      for (const auto& [id, data] : model[(pos + kHistory - static_cast<size_t>(i)) % kHistory])
        if (data % 2) odd.insert(id);
    ASSERT_EQ(mc.window("odd"), odd) << "round " << round;
    mc.shift();
    pos = (pos + 1) % kHistory;
    model[pos].clear();
  }
}

TEST(MessageCacheDeathTest, RefusesEmptyHistory) {
  EXPECT_DEATH(MCache(1, 0), "history must be > 0");
  EXPECT_DEATH(MCache(-1, 1), "window must be >= 0");
}

// Message homes freed in a burst are handed out again, the last freed
// first, up to the bound; the rest go to the heap, and the kept homes
// hold intact messages.
TEST(MessageHomes, FreedHomesAreReusedUpToTheBound) {
  using Alloc = KeptBlocksAllocator<Message, 2>;
  std::vector<std::shared_ptr<Message>> homes;
  for (uint8_t i = 0; i < 3; ++i) {
    Message m;
    m.data = Bytes(100, i);
    homes.push_back(std::allocate_shared<Message>(Alloc{}, std::move(m)));
  }
  std::vector<const void*> at;
  for (const auto& h : homes) at.push_back(h.get());
  homes.clear();  // the first two are kept, the third goes to the heap
  auto a = std::allocate_shared<Message>(Alloc{}, Message{});
  auto b = std::allocate_shared<Message>(Alloc{}, Message{});
  EXPECT_EQ(a.get(), at[1]);
  EXPECT_EQ(b.get(), at[0]);
  a->data = Bytes(5, 7);
  EXPECT_EQ(a->data, Bytes(5, 7));
  EXPECT_TRUE(b->data.empty());
}
