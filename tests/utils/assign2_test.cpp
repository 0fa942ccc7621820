/*
 * Checks that assign makes a target equal to its source for spans, sequences, flat arrays, records
 * and variants. Spans cannot change size, so unequal lengths abort, while sequences take the
 * source's length. Two tests also keep the target's data pointer from before the call and compare
 * it afterwards, to show that storage is reused. The structs nest these shapes inside one another,
 * and their defaulted equality compares all fields at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "utils/assign2.hpp"

using namespace utils;
using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

namespace {

// A record with references: scalars, flat arrays and a byte sequence.
struct PayloadHeader {
  uint64_t blockNumber = 0;
  Digest parentHash{};
  std::array<uint8_t, 256> logsBloom{};
  Bytes extraData;
  bool operator==(const PayloadHeader&) const = default;
};

// A hash-cached list: data and cache must travel together.
struct CachedList {
  std::vector<uint64_t> data;
  std::vector<Digest> hashes;
  std::array<int64_t, 4> indices{};
  bool operator==(const CachedList&) const = default;
};

// Both alternatives hold a CachedList, but assigning across them must still change the variant's
// active index.
struct ForkA {
  CachedList balances;
  bool operator==(const ForkA&) const = default;
};
struct ForkB {
  CachedList balances;
  PayloadHeader header;
  bool operator==(const ForkB&) const = default;
};
using Forked = std::variant<ForkA, ForkB>;

Digest digest(uint8_t fill) {
  Digest d;
  d.fill(fill);
  return d;
}

}  // namespace

TEST(Assign, SpansNeedEqualLengths) {
  std::array<uint8_t, 4> target{};
  const std::array<uint8_t, 4> source{1, 2, 3, 4};
  assign(std::span(target), std::span(source));
  EXPECT_EQ(target, source);
  std::array<uint8_t, 0> e1{}, e2{};
  assign(std::span(e1), std::span<const uint8_t>(e2));  // no-op
  const std::array<uint8_t, 3> three{};
  // The pattern is a regular expression, so the brackets around the defect name are escaped.
  EXPECT_DEATH(assign(std::span(target), std::span(three)),
               "Target and source lengths don't match: 4 vs 3 \\[AssertionDefect\\]");
}

TEST(Assign, SequencesTakeTheSourcesLength) {
  Bytes target(10, 9), source{1, 2, 3, 4, 5};
  // The target holds ten bytes and the source five, so the copy fits in the existing buffer and
  // the pointer must not change.
  const uint8_t* storage = target.data();
  assign(target, source);
  EXPECT_EQ(target, source);
  EXPECT_EQ(target.data(), storage);  // storage reused
  assign(target, Bytes{});
  EXPECT_TRUE(target.empty());
  assign(target, std::span<const uint8_t>(source).first(2));
  EXPECT_EQ(target, (Bytes{1, 2}));

  // The outer list shrinks from 5 to 3 while the inner ones go from 2 to 1, 0 and 3, so both
  // levels have to resize.
  std::vector<std::vector<Digest>> nested(5, std::vector<Digest>(2, digest(7)));
  const std::vector<std::vector<Digest>> src{{digest(1)}, {}, {digest(2), digest(3), digest(4)}};
  assign(nested, src);
  EXPECT_EQ(nested, src);
}

TEST(Assign, FlatValuesAndRecords) {
  Digest d = digest(0);
  assign(d, digest(0xAB));
  EXPECT_EQ(d, digest(0xAB));
  PayloadHeader target{1, digest(1), {}, Bytes(40, 1)};
  PayloadHeader source{99, digest(2), {}, Bytes{5, 6}};
  // Setting the last byte catches a copy of the array that stops short.
  source.logsBloom[255] = 0xFF;
  assign(target, source);
  EXPECT_EQ(target, source);
  CachedList list{{1, 2, 3}, {digest(1), digest(2)}, {1, 2, 3, 4}};
  CachedList other{{8}, {digest(9)}, {9, 9, 9, 9}};
  assign(list, other);
  EXPECT_EQ(list, other);  // the caches travel with the data
}

TEST(Assign, VariantsSwitchOrKeepTheirBranch) {
  ForkB b;
  b.balances = {{5, 6}, {digest(5)}, {1, 1, 1, 1}};
  b.header.extraData = {1, 2, 3};
  Forked target = ForkA{{{1}, {digest(1)}, {}}};
  Forked source = b;
  assign(target, source);
  ASSERT_EQ(target.index(), 1u);
  EXPECT_EQ(std::get<1>(target), b);

  // Same branch: the target's sequences are reused in place.
  const uint64_t* storage = std::get<1>(target).balances.data.data();
  // Two elements replace two, so the buffer is large enough and must stay where it is.
  std::get<1>(source).balances.data = {7, 8};
  assign(target, source);
  EXPECT_EQ(target, source);
  EXPECT_EQ(std::get<1>(target).balances.data.data(), storage);

  // Switches back to the first alternative, now from a target that already holds filled sequences.
  Forked back = ForkA{{{3}, {}, {}}};
  assign(target, back);
  EXPECT_EQ(target, back);
}
