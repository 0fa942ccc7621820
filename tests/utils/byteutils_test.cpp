#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "results/errors.hpp"
#include "utils/arrayops.hpp"
#include "utils/asciitext.hpp"
#include "utils/bitops2.hpp"
#include "utils/byteutils.hpp"
#include "utils/ctops.hpp"
#include "utils/hexdigits.hpp"
#include "utils/ptrops.hpp"
#include "utils/utf8text.hpp"

using namespace utils;
using Bytes = std::vector<uint8_t>;

namespace {

// The ValueError message a call raises, or "" when it raises nothing.
template <class F>
std::string valueErrorOf(F&& f) {
  try {
    f();
  } catch (const results::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ByteUtils, ToHexWritesLowerCaseIntoTheCallersBuffer) {
  const Bytes src{0x00, 0xab, 0xff};
  std::string dst(8, '.');
  toHex(std::span<char>(dst.data(), 6), src);
  EXPECT_EQ(dst, "00abff..");
  EXPECT_EQ(toHex(src), "00abff");
  EXPECT_EQ(to0xHex(src), "0x00abff");
  EXPECT_EQ(to0xHex({}), "0x");
  EXPECT_DEATH(toHex(std::span<char>(dst.data(), 5), src), "dst.len >= ba.len \\* 2 \\[AssertionDefect\\]");
}

TEST(ByteUtils, HexToSeqByte) {
  EXPECT_EQ(hexToSeqByte(""), Bytes{});
  EXPECT_EQ(hexToSeqByte("0x"), Bytes{});
  EXPECT_EQ(hexToSeqByte("0xABcd"), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(hexToSeqByte("0X00ff"), (Bytes{0x00, 0xff}));
  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& bad :
       {Bad{"abc", "hex string must have even length"}, Bad{"0x1", "hex string must have even length"},
        Bad{"zz", "hex string contains invalid characters"}, Bad{"0xzz", "hex string contains invalid characters"},
        Bad{"x0ab", "hex string contains invalid characters"}, Bad{"0g", "hex string contains invalid characters"},
        Bad{"\xff\x80", "hex string contains invalid characters"}}) {
    EXPECT_EQ(valueErrorOf([&] { (void)hexToSeqByte(bad.text); }), bad.message) << bad.text;
  }
}

TEST(ByteUtils, HexToByteArrayStrictAndLenient) {
  std::array<uint8_t, 2> out{};
  hexToByteArrayStrict("0x1234", out);
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0x12, 0x34}));
  hexToByteArrayStrict("abCD", out);
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xab, 0xcd}));
  EXPECT_EQ(valueErrorOf([&] { hexToByteArrayStrict("0x12", out); }), "hex string too short");
  EXPECT_EQ(valueErrorOf([&] { hexToByteArrayStrict("", out); }), "hex string too short");
  EXPECT_EQ(valueErrorOf([&] { hexToByteArrayStrict("123456", out); }), "hex string too long");
  EXPECT_EQ(valueErrorOf([&] { hexToByteArrayStrict("0x12zz", out); }), "hex string contains invalid characters");
  // The lenient form ignores what follows the bytes it needs.
  hexToByteArray("123456", out);
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(hexToByteArray<4>("0xdeadbeefXX"), (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  // Consumed count includes the prefix; a sub-range is filled alone.
  std::array<uint8_t, 4> four{9, 9, 9, 9};
  EXPECT_EQ(hexToByteArrayImpl("0xaabb", four, 1, 2), 6u);
  EXPECT_EQ(four, (std::array<uint8_t, 4>{9, 0xaa, 0xbb, 9}));
  EXPECT_EQ(hexToByteArrayImpl("zz", four, 2, 1), 0u);  // an empty range reads nothing
  EXPECT_DEATH((void)hexToByteArrayImpl("00", four, 0, 4), "AssertionDefect");
}

TEST(ByteUtils, ConversionsAndOrdering) {
  EXPECT_EQ(fromBytes(Bytes{0x61, 0x00, 0x62}), std::string("a\0b", 3));
  EXPECT_EQ(fromBytes(Bytes{}), "");
  EXPECT_EQ(toBytes("ab"), (Bytes{0x61, 0x62}));
  EXPECT_TRUE(lessThan(Bytes{1, 2}, Bytes{1, 2, 0}));
  EXPECT_FALSE(lessThan(Bytes{1, 2, 0}, Bytes{1, 2}));
  EXPECT_FALSE(lessThan(Bytes{2}, Bytes{1, 9}));
  EXPECT_TRUE(lessThan(Bytes{0x7f}, Bytes{0x80}));  // unsigned
  EXPECT_FALSE(lessThan(Bytes{}, Bytes{}));
  EXPECT_FALSE(lessThan(Bytes{1, 2}, Bytes{1, 2}));
}

TEST(ArrayOps, CopyFromAndSliceAssignment) {
  std::array<uint8_t, 3> dst{};
  EXPECT_EQ(copyFrom(dst, Bytes{1, 2, 3, 4, 5}), 3u);
  EXPECT_EQ(dst, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(copyFrom(dst, Bytes{7}), 1u);
  EXPECT_EQ(dst, (std::array<uint8_t, 3>{7, 2, 3}));
  // Overlapping spans.
  std::array<uint8_t, 5> buf{1, 2, 3, 4, 5};
  EXPECT_EQ(copyFrom(std::span(buf).subspan(1), std::span<const uint8_t>(buf).first(4)), 4u);
  EXPECT_EQ(buf, (std::array<uint8_t, 5>{1, 1, 2, 3, 4}));

  assignSlice(buf, 1, 2, Bytes{8, 9});
  EXPECT_EQ(buf, (std::array<uint8_t, 5>{1, 8, 9, 3, 4}));
  assignSlice(buf, 3, 2, Bytes{});  // empty source: nothing changes
  EXPECT_EQ(buf, (std::array<uint8_t, 5>{1, 8, 9, 3, 4}));
  EXPECT_DEATH(assignSlice(buf, 0, 2, Bytes{1, 2}),
               "different lengths for slice assignment: 3 vs 2 \\[AssertionDefect\\]");
  EXPECT_DEATH(assignSlice(buf, 4, 5, Bytes{1, 2}), "index 5 not in 0 .. 4 \\[IndexDefect\\]");
}

TEST(CtOps, IsEqualComparesWholeSpansOfEqualLength) {
  EXPECT_TRUE(isEqual(CT{}, Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(isEqual(CT{}, Bytes{1}, Bytes{2}));
  EXPECT_FALSE(isEqual(CT{}, Bytes{1, 2, 3}, Bytes{2, 2, 3}));  // first byte differs
  // A prefix is never equal: a truncated key must not match.
  EXPECT_FALSE(isEqual(CT{}, Bytes{1, 2, 3}, Bytes{1, 2}));
  EXPECT_FALSE(isEqual(CT{}, Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_FALSE(isEqual(CT{}, Bytes{1}, Bytes{}));
  EXPECT_DEATH((void)isEqual(CT{}, Bytes{}, Bytes{}), "AssertionDefect");
}

TEST(PtrAndBitOps, BaseAddrAndTrailingZeros) {
  Bytes empty, one{1};
  EXPECT_EQ(baseAddr(empty), nullptr);
  EXPECT_EQ(baseAddr(one), one.data());
  EXPECT_EQ(trailingZeros(0), 64);
  EXPECT_EQ(trailingZeros(8), 3);
  EXPECT_EQ(trailingZeros(1ull << 63), 63);
}

// Every byte against the C library's reading of a one-digit hex number.
TEST(HexDigits, EveryByteAgreesWithStrtol) {
  for (int b = 0; b < 256; ++b) {
    const char text[2] = {static_cast<char>(b), '\0'};
    char* end = nullptr;
    const long v = std::strtol(text, &end, 16);
    const bool digit = b != 0 && end == text + 1 && std::isxdigit(b);
    EXPECT_EQ(utils::hexDigitValue(static_cast<char>(b)), digit ? static_cast<int>(v) : -1) << b;
    EXPECT_EQ(utils::hexDigitOrFF(static_cast<char>(b)), digit ? static_cast<uint8_t>(v) : 0xFF) << b;
  }
  static_assert(utils::hexDigitValue('F') == 15 && utils::hexDigitValue('g') == -1);
}

// The readers that used the C library's classifiers (and its case mapping)
// read exactly the same bytes through these: every byte, the C locale.
TEST(AsciiText, EveryByteAgreesWithTheCLocale) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(utils::isDecimalDigit(c), std::isdigit(b) != 0) << b;
    EXPECT_EQ(utils::isAsciiLetter(c), std::isalpha(b) != 0) << b;
    EXPECT_EQ(utils::isBlank(c), std::isspace(b) != 0) << b;
    EXPECT_EQ(utils::isSpaceOrTab(c), std::isblank(b) != 0) << b;
    EXPECT_EQ(utils::toLowerAscii(c), static_cast<char>(std::tolower(b))) << b;
    EXPECT_EQ(utils::toUpperAscii(c), static_cast<char>(std::toupper(b))) << b;
  }
  // Whole texts: bytes outside ASCII pass through.
  EXPECT_EQ(utils::toUpperAscii(std::string_view("aZ-09_\xC3\xA9")), "AZ-09_\xC3\xA9");
  EXPECT_EQ(utils::toLowerAscii(std::string_view("aZ-09_\xC3\x89")), "az-09_\xC3\x89");
}

TEST(HexDigits, ZeroXPrefixOfEitherCase) {
  for (std::string_view yes : {"0x", "0X", "0x1", "0Xab"}) EXPECT_TRUE(utils::has0xPrefix(yes)) << yes;
  for (std::string_view no : {"", "0", "x0", "00x", " 0x", "0b1", "Ox"}) EXPECT_FALSE(utils::has0xPrefix(no)) << no;
}

// A cut never ends inside a character: "é" is two bytes, "€" three.
TEST(Utf8Prefix, CutsBeforeACharacterThatWouldCrossTheLimit) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC"
       "b",
       2, "a"},
      {"a\xE2\x82\xAC"
       "b",
       3, "a"},
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
      {"\xC3\xA9", 1, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8Prefix(c.text, c.max), c.want) << c.text << " " << c.max;
}

// The encoding's boundaries (RFC 3629, section 4): the first and last code
// point of each length, the forms one byte too long, the surrogates, the
// end of the code space, and sequences cut short or broken.
TEST(Utf8Text, DecodeReadsOneCharacterByEveryRule) {
  struct Case {
    std::string text;
    uint32_t codePoint;
    size_t length;  // 0: no character starts there
  };
  const Case cases[] = {
      {"A", 0x41, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xE2\x80\xA6x", 0x2026, 3},  // what follows is not read
      {"\xC0\x80", 0, 0},            // overlong U+0000
      {"\xC1\xBF", 0, 0},            // overlong U+007F
      {"\xE0\x9F\xBF", 0, 0},        // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},    // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0},        // U+D800
      {"\xED\xBF\xBF", 0, 0},        // U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},    // U+110000
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},  // a continuation byte alone
      {"\xE2\x80", 0, 0},
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x90\x80\x41", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char ch = decodeUtf8(c.text, 0);
    EXPECT_EQ(ch.length, c.length) << c.text;
    if (c.length > 0) {
      EXPECT_EQ(ch.codePoint, c.codePoint) << c.text;
    }
  }
  EXPECT_EQ(decodeUtf8("a\xC3\xA9", 1).codePoint, 0xE9u);
  EXPECT_EQ(decodeUtf8("a\xC3\xA9", 2).length, 0u);
  EXPECT_EQ(decodeUtf8("a", 1).length, 0u);  // past the end
}

// What a message shows of a value from outside: every byte of what does not
// print as it is written out, a control (C0, DEL, C1), a bidirectional
// control, a byte that is no UTF-8; other characters, quotes and
// backslashes as they are.
TEST(Utf8Text, VisibleTextWritesOutWhatDoesNotPrintAsItIs) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"5\r", "5\\r"},
      {"a\tb\nc", "a\\tb\\nc"},
      {"x\x1b[31m", "x\\x1B[31m"},
      {"\x7f", "\\x7F"},
      {"\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},  // C1 CSI
      {"ab\xE2\x80\xAE"
       "cd",
       "ab\\xE2\\x80\\xAEcd"},  // right-to-left override
      {"\xFF"
       "a",
       "\\xFFa"},
      {"caf\xC3\xA9 \"q\" \\", "caf\xC3\xA9 \"q\" \\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleText(c.text), c.shown) << c.shown;
}
