/*
 * Pins the text and byte formats of the decimal and LEB128 codecs at their limits. The decimal
 * tests print values, print into a caller's buffer, and decode text with an exact error kind for
 * each rejected input. The LEB128 tests compare encodings with known bytes, then decode complete,
 * cut-off and oversized input. Decoding reports its outcome in len: the bytes consumed, 0 when
 * more input is needed, or an error constant. The helpers enc and nines build the byte strings for
 * these checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/base10.hpp"
#include "utils/leb128.hpp"

using namespace utils;
using Bytes = std::vector<uint8_t>;

TEST(Base10, Printing) {
  EXPECT_EQ(Base10::toString(uint64_t{0}), "0");
  EXPECT_EQ(Base10::toString(uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(Base10::toString(uint16_t{65535}), "65535");
  EXPECT_EQ(Base10::toString(uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(Base10::encodedLength(999999999999ull), 12);
  EXPECT_EQ(Base10::encodedLength(1000000000000ull), 13);
  EXPECT_EQ(Base10::encodedLength(18446744073709551615ull), 20);
  // Every power of ten and its predecessor: digit-count and pair-table edges.
  uint64_t p = 1;
  // The loop stops at 19 digits because the last p * 10 - 1 is 10^19 - 1, which still fits in 64
  // bits; a twentieth round would overflow.
  for (int digits = 1; digits <= 19; ++digits, p *= 10) {
    EXPECT_EQ(Base10::toString(p), "1" + std::string(static_cast<size_t>(digits - 1), '0'));
    EXPECT_EQ(Base10::toString(p * 10 - 1), std::string(static_cast<size_t>(digits), '9'));
  }
  auto buf = Base10::toBytes(uint64_t{1234567});
  EXPECT_EQ(buf.len, 7);
  EXPECT_EQ(buf.view(), "1234567");
  // The byte after the text is still zero, so the digits start at the front of the buffer and
  // nothing is written past len.
  EXPECT_EQ(buf.data[7], 0);
}

TEST(Base10, ToBytesIntoASpan) {
  std::array<uint8_t, 4> dst{};
  auto r = Base10::toBytes(uint64_t{1000}, dst);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value(), 4);
  EXPECT_EQ(dst, (std::array<uint8_t, 4>{'1', '0', '0', '0'}));
  // The value needs four bytes and gets three. The sevens make a partial write visible.
  std::array<uint8_t, 3> small{7, 7, 7};
  auto bad = Base10::toBytes(uint64_t{1000}, small);
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error(), Base10Error::noSpace);
  EXPECT_EQ(errorText(bad.error()), "Not enough space to store decimal value");
  EXPECT_EQ(small, (std::array<uint8_t, 3>{7, 7, 7}));  // nothing written
}

TEST(Base10, DecodeIsStrict) {
  EXPECT_EQ(Base10::decode<uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  // Leading zeros do not count towards overflow, so the limit must depend on the value and not on
  // the number of characters.
  EXPECT_EQ(Base10::decode<uint64_t>("00000000000000000000018446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(Base10::decode<uint64_t>("007").value(), 7u);
  EXPECT_EQ(Base10::decode<uint16_t>("65535").value(), 65535u);
  EXPECT_EQ(Base10::decode<uint16_t>("0065535").value(), 65535u);
  struct Bad {
    const char* text;
    bool wide;
    Base10Error kind;
    std::string_view message;
  };
  constexpr auto overflow = Base10Error::overflow, nonDecimal = Base10Error::nonDecimal;
  // The overflow cases fail at different steps. For 18446744073709551616, ten times the leading
  // digits still fits and adding the 6 overflows; for 18446744073709551620 the multiplication
  // itself overflows. 65536 and 70000 do the same for 16 bits.
  for (auto [text, wide, kind, message] : {
           Bad{"18446744073709551616", true, overflow, "Integer overflow"},
           Bad{"18446744073709551620", true, overflow, "Integer overflow"},
           Bad{"99999999999999999999999", true, overflow, "Integer overflow"},
           Bad{"65536", false, overflow, "Integer overflow"},
           Bad{"70000", false, overflow, "Integer overflow"},
           Bad{"+1", true, nonDecimal, "Non-decimal character encountered"},
           Bad{" 1", true, nonDecimal, "Non-decimal character encountered"},
           Bad{"1 ", true, nonDecimal, "Non-decimal character encountered"},
           Bad{"1a", false, nonDecimal, "Non-decimal character encountered"},
           Bad{"0x10", true, nonDecimal, "Non-decimal character encountered"},
           Bad{"-1", false, nonDecimal, "Non-decimal character encountered"},
           Bad{"", true, Base10Error::missing, "Missing decimal value"},
           Bad{"", false, Base10Error::missing, "Missing decimal value"},
       }) {
    // The wide flag picks the 64-bit or the 16-bit decoder, since the type must be fixed at
    // compile time.
    const Base10Error got = wide ? Base10::decode<uint64_t>(text).error() : Base10::decode<uint16_t>(text).error();
    EXPECT_EQ(got, kind) << '"' << text << '"';
    EXPECT_EQ(errorText(got), message) << '"' << text << '"';
  }
  // The first failing character decides.
  EXPECT_EQ(Base10::decode<uint16_t>("99999x").error(), Base10Error::overflow);
  // The x is met while the value is still 9. In the line above, 99999 has already passed 65535
  // before the x is reached.
  EXPECT_EQ(Base10::decode<uint16_t>("9x9999").error(), Base10Error::nonDecimal);
}

namespace {
Bytes enc(uint64_t v) {
  // The named buffer keeps the storage alive while both iterators are used.
  auto buf = Leb128::toBytes(v);
  return Bytes(buf.bytes().begin(), buf.bytes().end());
}
Bytes nines(uint8_t last) {
  // Nine bytes of 0xFF carry 63 bits and ask for more, so the tenth byte has room for one bit.
  // 0x01 completes the 64-bit maximum, 0x02 sets a bit beyond it, and 0x81 asks for an eleventh
  // byte.
  Bytes b(9, 0xFF);
  b.push_back(last);
  return b;
}
}  // namespace

TEST(Leb128, Encoding) {
  EXPECT_EQ(enc(0), Bytes{0x00});
  EXPECT_EQ(enc(127), Bytes{0x7F});
  EXPECT_EQ(enc(128), (Bytes{0x80, 0x01}));
  // 300 is 2 * 128 + 44. The low group 44 (0x2C) goes first with the continuation bit set, giving
  // 0xAC, and then the 2.
  EXPECT_EQ(enc(300), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(enc(UINT64_MAX), nines(0x01));
  auto b32 = Leb128::toBytes(uint32_t{0xFFFFFFFF});
  EXPECT_EQ(b32.data.size(), 5u);
  // Four bytes carry 28 bits, so the fifth holds the remaining four, 0x0F.
  EXPECT_EQ(Bytes(b32.bytes().begin(), b32.bytes().end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Leb128, DecodingAndItsErrors) {
  struct Case {
    Bytes in;
    uint64_t value;
    int8_t len;
  };
  Bytes nineContinued(9, 0x80);
  nineContinued.push_back(0x80);
  // Incomplete input and errors both give value 0, so a caller must look at len first. In the
  // third case the byte after the varint is left unread and len is 2.
  for (const auto& [in, value, len] : std::vector<Case>{
           {{}, 0, 0},
           {{0x80}, 0, 0},
           {{0xAC, 0x02, 0xFF}, 300, 2},
           {nines(0x01), UINT64_MAX, 10},
           {nines(0x02), 0, Leb128::kOverflow},
           {nines(0x81), 0, Leb128::kOverlong},
           {nineContinued, 0, Leb128::kOverlong},
           {{0x80, 0x00}, 0, 2},    // over-long but accepted
           {Bytes(9, 0xFF), 0, 0},  // ends inside the varint
       }) {
    auto r = Leb128::fromBytes(in);
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.len, len);
  }
  // Every truncation of a full-length encoding is "need more bytes".
  Bytes full = enc(UINT64_MAX);
  for (size_t n = 0; n < full.size(); ++n) EXPECT_EQ(Leb128::fromBytes(std::span(full).first(n)).len, 0) << n;
  // Round trip across every bit length.
  for (int bits = 0; bits < 64; ++bits) {
    // Sets bits 0 to bits, so bits = 2 gives 7. These are the largest values of each bit length,
    // and they reach encoded lengths from 1 to 10 bytes.
    uint64_t v = (uint64_t{1} << bits) | ((uint64_t{1} << bits) - 1);
    Bytes e = enc(v);
    EXPECT_EQ(Leb128::fromBytes(e), (Leb128Result{v, static_cast<int8_t>(e.size())}));
  }
}
