// The ledger's open-addressing table against std::unordered_map, with a
// weak hash so that probe runs are long and wrap around the array end.
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "execution_chain/utils/flat_table.hpp"

namespace {

struct FewBuckets {
  size_t operator()(uint64_t k) const noexcept { return (k % 7) * 0x9e3779b97f4a7c15ULL; }
};

TEST(FlatTable, AgreesWithAStandardMapUnderInsertsErasesAndPops) {
  std::mt19937_64 rng(11);
  execution_chain::FlatTable<uint64_t, uint64_t, FewBuckets> t;
  std::unordered_map<uint64_t, uint64_t> m;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t k = rng() % 200;
    switch (rng() % 4) {
      case 0: {
        auto [v, fresh] = t.tryEmplace(k);
        ASSERT_EQ(fresh, !m.contains(k));
        *v = i;
        m[k] = static_cast<uint64_t>(i);
        break;
      }
      case 1: ASSERT_EQ(t.erase(k), m.erase(k) == 1); break;
      case 2:  // the undo log's pop of the newest entry
        if (!t.empty()) {
          const uint64_t last = t.entries().back().first;
          t.popLastHashed(FewBuckets{}(last));
          m.erase(last);
        }
        break;
      default: {
        const uint64_t* v = t.find(k);
        auto it = m.find(k);
        ASSERT_EQ(v != nullptr, it != m.end());
        if (v != nullptr) {
          ASSERT_EQ(*v, it->second);
        }
      }
    }
    ASSERT_EQ(t.size(), m.size());
  }
  size_t seen = 0;
  t.forEach([&](uint64_t k, uint64_t v) {
    ++seen;
    EXPECT_EQ(m.at(k), v);
  });
  EXPECT_EQ(seen, m.size());
}

}  // namespace
