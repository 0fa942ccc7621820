// The open-addressed index under the in-memory tables, against a plain map
// of references to tags.
#include "utils/hash_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "utils/hash_index_access.hpp"

using utils::HashIndex;
using utils::HashIndexTestAccess;

namespace {

void checkAgainst(const HashIndex& x, const std::map<uint32_t, uint32_t>& model, uint32_t nextRef) {
  ASSERT_NO_FATAL_FAILURE(HashIndexTestAccess::checkOrder(x));
  size_t occupied = 0;
  HashIndexTestAccess::forEachBucket(x, [&](size_t, uint32_t tag, uint32_t ref) {
    ++occupied;
    auto it = model.find(ref);
    ASSERT_TRUE(it != model.end()) << "stray ref " << ref;
    EXPECT_EQ(it->second, tag) << "ref " << ref;
  });
  ASSERT_EQ(occupied, model.size());
  for (const auto& [ref, tag] : model) {
    const size_t pos = x.findRef(tag, ref);
    ASSERT_NE(pos, HashIndex::npos) << "ref " << ref;
    ASSERT_EQ(x.ref(pos), ref);
  }
  // Refs never stored, and stored refs under another tag, are not found.
  for (uint32_t ref = nextRef; ref < nextRef + 4; ++ref) ASSERT_EQ(x.findRef(0xFFFFFFFFu, ref), HashIndex::npos);
  for (const auto& [ref, tag] : model) ASSERT_EQ(x.findRef(tag ^ 1u, ref), HashIndex::npos);
}

}  // namespace

// Tags from a few values, some at the top of the tag space (their home is
// the last bucket, so runs wrap round to the start), inserted, erased and
// looked up at random while the index grows and shrinks.
TEST(HashIndex, AgreesWithAPlainMapUnderCrowdedTags) {
  for (auto [tagValues, seed] : {std::tuple<uint32_t, uint32_t>{3, 1}, {9, 2}, {0, 3}}) {
    SCOPED_TRACE(testing::Message() << "tag values " << tagValues << " seed " << seed);
    std::mt19937 rng(seed);
    auto tagFor = [&] {
      if (tagValues == 0) return static_cast<uint32_t>(rng());  // spread
      const uint32_t v = rng() % tagValues;
      return v % 2 == 0 ? 0xFFFFFFFFu - v : v * 0x01000000u;
    };
    HashIndex x;
    std::map<uint32_t, uint32_t> model;  // ref -> tag
    uint32_t nextRef = 1;
    for (int step = 0; step < 6000; ++step) {
      const uint32_t op = rng() % 8;
      if (op < 4 || model.empty()) {
        x.growFor(model.size() + 1);
        const uint32_t tag = tagFor();
        x.insert(tag, nextRef);
        model[nextRef++] = tag;
      } else if (op < 7) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const size_t pos = x.findRef(it->second, it->first);
        ASSERT_NE(pos, HashIndex::npos);
        x.erase(pos);
        model.erase(it);
      } else if (step % 5 == 0) {
        x.resize(HashIndex::slotsFor(model.size()));  // shrink to fit
      }
      if (step % 16 == 0 || step > 5900) {
        ASSERT_NO_FATAL_FAILURE(checkAgainst(x, model, nextRef)) << "step " << step;
      }
    }
    // Repointing a bucket keeps its place; clearing keeps the size.
    if (!model.empty()) {
      auto [ref, tag] = *model.begin();
      const size_t pos = x.findRef(tag, ref);
      x.setRef(pos, nextRef);
      EXPECT_EQ(x.findRef(tag, nextRef), pos);
      EXPECT_EQ(x.findRef(tag, ref), HashIndex::npos);
    }
    const size_t slots = x.slots();
    x.clear();
    EXPECT_EQ(x.slots(), slots);
    checkAgainst(x, {}, nextRef + 1);
    HashIndex moved = std::move(x);
    EXPECT_EQ(moved.slots(), slots);
    EXPECT_EQ(x.slots(), 0u);
    EXPECT_EQ(x.findRef(1, 1), HashIndex::npos);
  }
}

// The owner's predicate decides among equal tags, and sees only refs whose
// tag matched.
TEST(HashIndex, PredicateSeesOnlyMatchingTags) {
  HashIndex x(16);
  for (uint32_t ref = 1; ref <= 6; ++ref) x.insert(ref <= 3 ? 7u : 0xFFFFFFF0u, ref);
  std::set<uint32_t> asked;
  const size_t pos = x.find(7u, [&](uint32_t ref) {
    asked.insert(ref);
    return ref == 3;
  });
  ASSERT_NE(pos, HashIndex::npos);
  EXPECT_EQ(x.ref(pos), 3u);
  for (uint32_t ref : asked) EXPECT_LE(ref, 3u);
  EXPECT_EQ(x.find(7u, [](uint32_t) { return false; }), HashIndex::npos);
  EXPECT_EQ(HashIndex().find(7u, [](uint32_t) { return true; }), HashIndex::npos);
}

// Hashes that differ only in their low bits (identity hashes of small
// integers) or that share their top bits (keys of one shard) still get
// homes all over the index.
TEST(HashIndex, TagsSpreadWeakHashes) {
  const HashIndex x(1024);
  for (auto [name, base, step] : {std::tuple<const char*, uint64_t, uint64_t>{"small integers", 0, 1},
                                  {"one shard", 0xABC0000000000000ull, 1},
                                  {"multiples of 4096", 0, 4096}}) {
    std::set<size_t> homes;
    for (uint64_t i = 0; i < 1024; ++i) homes.insert(HashIndexTestAccess::home(x, HashIndex::tagOf(base + i * step)));
    EXPECT_GT(homes.size(), 512u) << name;
  }
}
