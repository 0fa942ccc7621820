// The lenient hex reader of the hash library.

#include <gtest/gtest.h>

#include "hashes/utils.hpp"

using hashes::HexFlags;
using hashes::hexToBytes;

TEST(HexToBytes, LenientCases) {
  struct Case {
    const char* text;
    int count;
    std::vector<uint8_t> head;
  };
  // After the prefix, digits pair up from the left and a lone last digit becomes the high half:
  // "abcz" gives ab, then c0, and stops at z, so the count is 2.
  const Case cases[] = {
      {"", 0, {}},          {"0x", 0, {}},
      {"0X", 0, {}},        {"0xabc", 2, {0xab, 0xc0}},
      {"xab", 1, {0xab}},   {"Xab", 1, {0xab}},
      {"ab cd", 1, {0xab}}, {"a", 1, {0xa0}},
      {"x", 0, {}},         {"0xAbCd", 2, {0xab, 0xcd}},
      {"abz1", 1, {0xab}},  {"abcz", 2, {0xab, 0xc0}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> dst;
    // The 0x55 fill shows up a write past the count, even of a zero byte.
    dst.fill(0x55);
    EXPECT_EQ(hexToBytes(c.text, dst, HexFlags::SkipPrefix), c.count) << c.text;
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(dst[i], c.head[i]) << c.text;
    // Bytes past the count are left as they were.
    for (size_t i = static_cast<size_t>(c.count); i < dst.size(); ++i) EXPECT_EQ(dst[i], 0x55) << c.text;
  }
}

TEST(HexToBytes, StopsWhenTheDestinationIsFull) {
  std::array<uint8_t, 32> dst{};
  const std::string text(70, 'f');
  EXPECT_EQ(hexToBytes(text, dst, HexFlags::SkipPrefix), 32);
  for (uint8_t b : dst) EXPECT_EQ(b, 0xff);
  std::array<uint8_t, 2> small{};
  // Five digits would make 12 34 50; only two bytes fit, so the last digit is dropped and the
  // count is 2.
  EXPECT_EQ(hexToBytes("12345", small, HexFlags::SkipPrefix), 2);
  EXPECT_EQ(small[1], 0x34);
}
