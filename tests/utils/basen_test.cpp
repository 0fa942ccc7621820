/*
 * Checks the Base32, Base58 and Base64 codecs against known texts, then their statuses and buffer
 * sizes, then by round trips. The buffer forms of encode and decode return a status and set a
 * length: the bytes or characters written on Done, the size needed on ShortBuffer. The
 * one-argument forms return the result itself, and decode throws when the text is bad. The
 * decodeAll helper joins status and bytes into one pair, so that a single comparison covers both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/base32.hpp"
#include "utils/base58.hpp"
#include "utils/base64.hpp"
#include "utils/byteutils.hpp"

using namespace utils;
using Bytes = std::vector<uint8_t>;

namespace {

// Decodes with a destination sized by decodedLength; "" + status on failure.
template <class K, class Status>
std::pair<Status, Bytes> decodeAll(std::string_view text, size_t extra = 0) {
  Bytes out(K::decodedLength(text.size()) + extra);
  // 99 is a marker: a decode that returned Done without setting len would give 99 bytes here and
  // fail the comparison.
  size_t len = 99;
  Status st = K::decode(text, out, len);
  // A failed decode yields an empty vector, so tests of bad input need to look at the status
  // alone.
  out.resize(st == Status::Done ? len : 0);
  return {st, out};
}

}  // namespace

// RFC 4648, section 10.
TEST(BaseN, Rfc4648Vectors) {
  // The tables below run parallel to this one. Lengths 0 to 6 cover each possible remainder of a
  // 3-byte Base64 group and of a 5-byte Base32 group, so each padding length occurs.
  const char* inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* b64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const char* b32[] = {"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======"};
  const char* b32hex[] = {"", "CO======", "CPNG====", "CPNMU===", "CPNMUOG=", "CPNMUOJ1", "CPNMUOJ1E8======"};
  for (size_t i = 0; i < 7; ++i) {
    auto in = asBytes(inputs[i]);
    Bytes raw(in.begin(), in.end());
    EXPECT_EQ(Base64Pad::encode(in), b64[i]);
    EXPECT_EQ(Base32UpperPad::encode(in), b32[i]);
    EXPECT_EQ(HexBase32UpperPad::encode(in), b32hex[i]);
    EXPECT_EQ(Base64Pad::decode(b64[i]), raw);
    EXPECT_EQ(Base32UpperPad::decode(b32[i]), raw);
    EXPECT_EQ(HexBase32UpperPad::decode(b32hex[i]), raw);
    // The unpadded kinds write the same text without "=".
    std::string nopad(b32[i]);
    // For "MY======" the last other character is at 1, so erasing starts at 2 and leaves "MY". For
    // the empty text the search gives npos, and npos + 1 wraps to 0, which is a valid place to
    // erase from.
    nopad.erase(nopad.find_last_not_of('=') + 1);
    EXPECT_EQ(Base32Upper::encode(in), nopad);
    EXPECT_EQ(Base32Upper::decode(nopad), raw);
  }
}

TEST(Base64, KindsAndStatuses) {
  EXPECT_EQ(Base64Url::encode(asBytes("f")), "Zg");
  EXPECT_EQ(Base64Url::encode(asBytes("fo")), "Zm8");
  EXPECT_EQ(Base64Url::encode(asBytes("foo")), "Zm9v");
  // 0xFB 0xFF splits into the 6-bit values 62, 63 and 60. The first two are where the standard and
  // URL alphabets differ, so these bytes tell the kinds apart.
  EXPECT_EQ(Base64Pad::encode(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(Base64Url::encode(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(Base64UrlPad::encode(Bytes{0xFB, 0xFF}), "-_8=");
  EXPECT_EQ(Base64::encode(Bytes{0xFB, 0xFF}), "+/8");

  char dst[5];
  size_t len = 0;
  // Base64 encoding wants room for one character more than the text: "abc" gives 4 characters but
  // needs 5. Done then reports 4, without the extra one.
  EXPECT_EQ(Base64Url::encode(asBytes("abc"), std::span(dst, 4), len), Base64Status::ShortBuffer);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(Base64Url::encode(asBytes("abc"), std::span(dst, 5), len), Base64Status::Done);
  EXPECT_EQ(len, 4u);
  // The extra character is needed for empty input too, so an empty destination is too short.
  EXPECT_EQ(Base64Url::encode({}, std::span(dst, 0), len), Base64Status::ShortBuffer);
  EXPECT_EQ(len, 1u);

  using R = std::pair<Base64Status, Bytes>;
  // The extra parentheses keep the commas in the template arguments and braces from splitting the
  // macro's arguments.
  EXPECT_EQ((decodeAll<Base64Url, Base64Status>("Zg")), (R{Base64Status::Done, {0x66}}));
  // One character carries 6 bits, too few for a byte, so no valid text has this length.
  EXPECT_EQ((decodeAll<Base64Url, Base64Status>("Z")).first, Base64Status::BadInput);
  EXPECT_EQ((decodeAll<Base64Url, Base64Status>("Zg==")).first, Base64Status::BadInput);
  EXPECT_EQ((decodeAll<Base64Pad, Base64Status>("Zg==")), (R{Base64Status::Done, {0x66}}));
  // Padded kinds accept text whose padding is missing, while the unpadded kind above rejects any
  // "=" it meets.
  EXPECT_EQ((decodeAll<Base64Pad, Base64Status>("Zg")), (R{Base64Status::Done, {0x66}}));
  EXPECT_EQ((decodeAll<Base64Url, Base64Status>("Zm+v")).first, Base64Status::BadInput);
  EXPECT_EQ((decodeAll<Base64Pad, Base64Status>("Zm-v")).first, Base64Status::BadInput);
  // A byte above 127 is negative where char is signed, so it must be refused before it can serve
  // as a table index.
  EXPECT_EQ((decodeAll<Base64Pad, Base64Status>("Zm9\x80")).first, Base64Status::BadInput);
  EXPECT_EQ((decodeAll<Base64Pad, Base64Status>("Zm=v")).first, Base64Status::BadInput);

  // Decoding asks for more room than the result takes: these 4 characters need a 6-byte
  // destination but yield 3 bytes.
  Bytes five(5);
  EXPECT_EQ(Base64Url::decode("Zm9v", five, len), Base64Status::ShortBuffer);
  EXPECT_EQ(len, 6u);
  Bytes six(6);
  EXPECT_EQ(Base64Url::decode("Zm9v", six, len), Base64Status::Done);
  EXPECT_EQ(len, 3u);

  // A bad character in a full group clears what was written before it.
  Bytes out(Base64Pad::decodedLength(8), 0xEE);
  EXPECT_EQ(Base64Pad::decode("Zm9v!m9v", out, len), Base64Status::BadInput);
  EXPECT_EQ(len, 0u);
  // The 0xEE fill makes untouched bytes visible. All seven must be zero, which includes bytes
  // beyond the three that the first group decodes to.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), Bytes(7, 0));
}

// The one-argument decode has no status to return, so bad input arrives as an exception of the
// codec's own error type. Empty text is valid and gives no bytes.
TEST(Base64, ConvenienceDecodeRaises) {
  EXPECT_EQ(Base64Pad::decode(""), Bytes{});
  try {
    (void)Base64Pad::decode("Z");
    FAIL() << "no error";
  } catch (const Base64Error& e) {
    EXPECT_STREQ(e.what(), "Incorrect base64 string");
    EXPECT_STREQ(e.name(), "Base64Error");
  }
  EXPECT_THROW((void)Base32Lower::decode("MZXW6"), Base32Error);
}

TEST(Base32, KindsAndStatuses) {
  EXPECT_EQ(Base32Lower::encode(asBytes("foobar")), "mzxw6ytboi");
  EXPECT_EQ(Base32UpperPad::encode(asBytes("f")), "MY======");
  EXPECT_EQ(HexBase32Lower::encode(asBytes("foobar")), "cpnmuoj1e8");
  using R = std::pair<Base32Status, Bytes>;
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("MZXW6")).first, Base32Status::BadInput);
  // Lengths of 3, 1 and 6 characters cannot end a Base32 text: whole bytes end a group after 2, 4,
  // 5, 7 or 8 characters.
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("mzx")).first, Base32Status::BadInput);
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("m")).first, Base32Status::BadInput);
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("mzxw6y")).first, Base32Status::BadInput);
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("my")), (R{Base32Status::Done, {0x66}}));
  EXPECT_EQ((decodeAll<Base32Lower, Base32Status>("my======")).first, Base32Status::BadInput);
  EXPECT_EQ((decodeAll<Base32LowerPad, Base32Status>("my")), (R{Base32Status::Done, {0x66}}));
  // Padded kinds also take incomplete padding: one "=" here instead of six.
  EXPECT_EQ((decodeAll<Base32UpperPad, Base32Status>("MY=")), (R{Base32Status::Done, {0x66}}));

  // Exactly decodedLength is enough; one byte less is ShortBuffer.
  size_t len = 0;
  Bytes exact(Base32Lower::decodedLength(10));
  EXPECT_EQ(Base32Lower::decode("mzxw6ytboi", exact, len), Base32Status::Done);
  EXPECT_EQ(len, 6u);
  Bytes shorter(exact.size() - 1);
  EXPECT_EQ(Base32Lower::decode("mzxw6ytboi", shorter, len), Base32Status::ShortBuffer);
  EXPECT_EQ(len, exact.size());
  char small[3];
  // Base32 needs room for the text alone: 16 bits make 4 characters. Empty input therefore fits an
  // empty destination, unlike in Base64.
  EXPECT_EQ(Base32Lower::encode(asBytes("fo"), std::span(small, 3), len), Base32Status::ShortBuffer);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(Base32Lower::encode({}, std::span(small, 0), len), Base32Status::Done);
  EXPECT_EQ(len, 0u);
}

TEST(Base32, GroupSteps) {
  uint8_t vals[8];
  const uint8_t src[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const size_t values[] = {0, 2, 4, 5, 7, 8};
  // The last pass, with all 5 bytes, fills all 8 entries of vals, so the convert8to5 loop below
  // reads no uninitialized value.
  for (size_t c = 1; c <= 5; ++c) EXPECT_EQ(convert5to8(src, vals, c), values[c]);
  EXPECT_EQ(convert5to8(src, vals, 1), 2u);
  EXPECT_EQ(vals[0], 31);
  // 0xFF splits into 11111 and 111; the second is filled up with two zero bits to 11100, which is
  // 28.
  EXPECT_EQ(vals[1], 28);  // unused low bits are zero
  const size_t bytes[] = {0, 0, 1, 1, 2, 3, 3, 4, 5};
  uint8_t out[5];
  // Only whole bytes count: c values hold 5 * c bits, so 6 values give 30 bits and 3 bytes.
  for (size_t c = 0; c <= 8; ++c) EXPECT_EQ(convert8to5(vals, out, c), bytes[c]);
}

TEST(Base58, KindsAndStatuses) {
  // Each leading zero byte becomes one '1', and the value 1 that remains is the digit '2'.
  EXPECT_EQ(BTCBase58::encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(BTCBase58::encode(Bytes{}), "");
  EXPECT_EQ(BTCBase58::encode(asBytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(FLCBase58::encode(asBytes("hello world")), "rTu1dk6cWsRYjYu");
  using R = std::pair<Base58Status, Bytes>;
  EXPECT_EQ((decodeAll<BTCBase58, Base58Status>("112")), (R{Base58Status::Done, {0, 0, 1}}));
  EXPECT_EQ((decodeAll<BTCBase58, Base58Status>("111")), (R{Base58Status::Done, {0, 0, 0}}));
  EXPECT_EQ((decodeAll<BTCBase58, Base58Status>("StV1DL6CwTryKyV")).second, toBytes("hello world"));
  EXPECT_EQ((decodeAll<FLCBase58, Base58Status>("rTu1dk6cWsRYjYu")).second, toBytes("hello world"));
  for (const char* bad : {"0", "O", "I", "l", "1 2", "\x80", "abc=", "z\xff"}) {
    EXPECT_EQ((decodeAll<BTCBase58, Base58Status>(bad)).first, Base58Status::BadInput) << bad;
  }
  size_t len = 0;
  Bytes small(6);
  // The size asked for depends on the text's length, not on its value: 3 characters need 7 bytes,
  // though "112" decodes to 3.
  EXPECT_EQ(BTCBase58::decode("112", small, len), Base58Status::ShortBuffer);
  EXPECT_EQ(len, 7u);
  char two[2];
  EXPECT_EQ(BTCBase58::encode(Bytes{0, 0, 1}, std::span(two, 2), len), Base58Status::ShortBuffer);
  EXPECT_EQ(len, 3u);
  // The largest value a text can hold fits: all-'z' texts decode.
  for (size_t n = 1; n < 40; ++n) {
    // 'z' is the highest digit of this alphabet, so each text is the largest number of its length.
    EXPECT_EQ((decodeAll<BTCBase58, Base58Status>(std::string(n, 'z'))).first, Base58Status::Done) << n;
  }
}

// Every kind round-trips every length through the buffer API.
TEST(BaseN, RoundTripsAllLengths) {
  Bytes data;
  for (size_t n = 0; n < 70; ++n) {
    std::string tag = "length " + std::to_string(n);
    // The unnamed parameter only lets the compiler deduce K, so each kind is passed as an empty
    // object.
    auto check = [&]<class K>(K) {
      std::string text = K::encode(data);
      Bytes out(K::decodedLength(text.size()));
      size_t len = 0;
      // The kinds return different status enums, so the result is compared as an int; 1 is Done in
      // each of them.
      ASSERT_EQ(static_cast<int>(K::decode(text, out, len)), 1) << tag << " " << text;
      out.resize(len);
      EXPECT_EQ(out, data) << tag;
    };
    check(Base32Upper{});
    check(Base32LowerPad{});
    check(HexBase32Lower{});
    check(HexBase32UpperPad{});
    check(BTCBase58{});
    check(FLCBase58{});
    check(Base64{});
    check(Base64Pad{});
    check(Base64Url{});
    check(Base64UrlPad{});
    // Appending after the checks makes the first pass test empty data. Every third byte is zero,
    // starting with the first, so Base58 also meets a leading zero at each length from 1.
    data.push_back(static_cast<uint8_t>(n % 3 == 0 ? 0 : n * 37));
  }
}

// Long values take the encoder past its inline working space; leading zero
// bytes stay '1's. The decoder is separate code, so a round trip checks
// the encoder.
TEST(Base58, LongValuesRoundTrip) {
  uint32_t x = 12345;
  for (size_t n : {233u, 234u, 235u, 236u, 300u, 517u}) {
    for (size_t zeros : {0u, 3u}) {
      Bytes data(n);
      for (size_t i = zeros; i < n; ++i) {
        // The unsigned product wraps, and the fixed start value gives the same bytes in each run.
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
      }
      std::string text = BTCBase58::encode(data);
      ASSERT_FALSE(text.empty());
      // The count of leading '1's equals zeros only if the first generated byte is not zero, so a
      // new seed or length can upset this check.
      EXPECT_EQ(text.find_first_not_of('1'), zeros) << n;
      Bytes out(BTCBase58::decodedLength(text.size()));
      size_t len = 0;
      ASSERT_EQ(BTCBase58::decode(text, out, len), Base58Status::Done) << n;
      out.resize(len);
      EXPECT_EQ(out, data) << n;
    }
  }
}
