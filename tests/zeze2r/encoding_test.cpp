// Varints, VBuffer, short log forms, multibase, multicodec and multihash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hashes/sha2.hpp"
#include "support/support.hpp"
#include "zeze2r/multibase.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/multihash.hpp"
#include "zeze2r/utils/shortlog.hpp"
#include "zeze2r/varint.hpp"
#include "zeze2r/vbuffer.hpp"

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Folds one decode into a single string, so that a table row can state either outcome. A refusal
// gives the name of its error, a success gives value and consumed length: "ac02" becomes "300/2".
// F picks the flavour, LP or PB.
template <class F>
std::string decodeOutcome(const Bytes& in) {
  int len = -1;
  uint64_t v = 0;
  auto r = F::getUVarint(in, len, v);
  if (!r) return enumName(r.error());
  return std::to_string(v) + "/" + std::to_string(len);
}

}  // namespace

// The values sit where the encoding grows: 127 to 128 and 16383 to 16384 each need one more group
// of seven bits, and 2^63 - 1 fills nine groups exactly. 300 shows the order: its low seven bits
// 0x2c go first with the continuation bit, giving ac, then the rest, 02.
TEST(Varint, EncodesShortestAndDecodesBothFlavours) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "8001"},
               {300, "ac02"},
               {16383, "ff7f"},
               {16384, "808001"},
               {(uint64_t{1} << 63) - 1, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    // A 64-bit value takes at most ten groups of seven bits, so a lack of room cannot be what
    // fails here.
    Bytes out(10);
    int len = 0;
    ASSERT_TRUE(LP::putUVarint(out, len, c.value)) << c.value;
    // The encoded length comes back in len; the spare bytes must go before the hex comparison and
    // the decoding.
    out.resize(static_cast<size_t>(len));
    EXPECT_EQ(toHex(out), c.hex);
    EXPECT_EQ(len, vsizeof(c.value));
    EXPECT_EQ(decodeOutcome<LP>(out), std::to_string(c.value) + "/" + std::to_string(len));
    EXPECT_EQ(decodeOutcome<PB>(out), std::to_string(c.value) + "/" + std::to_string(len));
  }
}

// The flavours part at 2^63: LP carries 63 bits, PB the full 64. In a ten-byte varint the last
// byte holds bit 63 alone, so 01 fits PB while 02 would be bit 64 and is too large for both.
// "8000" and "ff00" are 0 and 127 with a needless second byte, which both refuse.
TEST(Varint, RefusesTruncatedOverlongAndTooLarge) {
  const Bytes twoTo63 = fromHex("80808080808080808001");
  struct Case {
    const char* hex;
    // Expected texts in the form decodeOutcome gives, first for LP and then for PB.
    const char* lp;
    const char* pb;
  } cases[] = {
      {"80", "Truncated", "Truncated"},
      {"", "Truncated", "Truncated"},
      {"8000", "NotShortest", "NotShortest"},
      {"ff00", "NotShortest", "NotShortest"},
      {"80808080808080808001", "ValueTooLarge", "9223372036854775808/10"},
      {"ffffffffffffffffff01", "ValueTooLarge", "18446744073709551615/10"},
      {"ffffffffffffffffff02", "ValueTooLarge", "ValueTooLarge"},
      {"ffffffffffffffffff8101", "ValueTooLarge", "ValueTooLarge"},  // tenth byte continues
      {"8080808080808080808000", "ValueTooLarge", "ValueTooLarge"},
      {"ac02ff", "300/2", "300/2"},  // bytes after the varint are not read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeOutcome<LP>(fromHex(c.hex)), c.lp) << c.hex;
    EXPECT_EQ(decodeOutcome<PB>(fromHex(c.hex)), c.pb) << c.hex;
  }
  (void)twoTo63;
}

// The two refusals treat len differently: too little room stores the length needed, while a value
// out of range leaves len as it was.
TEST(Varint, PutReportsRoomAndRange) {
  Bytes one(1);
  int len = 0;
  // 300 needs two bytes and the area has one, so the call fails but leaves 2 in len, which a
  // caller can use to size a second try.
  auto r = LP::putUVarint(one, len, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VarintError::BufferTooSmall);
  EXPECT_EQ(len, 2);
  // A value no call here would produce, so that a write to len on the range failure would show.
  len = 7;
  Bytes ten(10);
  r = LP::putUVarint(ten, len, uint64_t{1} << 63);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VarintError::ValueTooLarge);
  EXPECT_EQ(len, 7);  // untouched
  ASSERT_TRUE(PB::putUVarint(ten, len, ~uint64_t{0}));
  EXPECT_EQ(len, 10);
  // The negative number goes out as its 64-bit two's complement, not zigzag: nine bytes ff carry
  // 63 ones and the final 01 carries the last.
  auto enc = PB::encodeVarint(-1);
  ASSERT_TRUE(enc);
  EXPECT_EQ(toHex(enc.value()), "ffffffffffffffffff01");
}

// Writes one of each kind, then reads them back in the same order. A failed read returns -1 and
// leaves the offset where it was, so the caller can still try another reading.
TEST(VBuffer, WritersAndReaders) {
  VBuffer vb = initVBuffer(64);
  vb.writeVarint((uint64_t{1} << 63) + 5);  // bit 63 dropped
  // An empty sequence still writes its length prefix 00, while the empty array below has no prefix
  // and adds nothing.
  vb.writeSeq(Bytes{});
  vb.writeSeq(std::string_view("ab"));
  vb.writeArray(Bytes{});
  vb.writePBVarint(uint64_t{1} << 63);
  EXPECT_EQ(toString(vb),
            "0500026162"
            "80808080808080808001");
  // 1 for the varint 5, 1 for the empty sequence, 3 for "ab" with its prefix, 0 for the empty
  // array and 10 for the PB varint.
  EXPECT_EQ(vb.offset, 15);
  // Puts the offset back to the start; the reads that follow begin at the first byte written.
  vb.finish();
  uint64_t v = 9;
  EXPECT_EQ(vb.readVarint(v), 1);
  EXPECT_EQ(v, 5u);
  // Starts non-empty, so the test sees that reading an empty sequence clears the target.
  Bytes seq{1};
  EXPECT_EQ(vb.readSeq(seq), 1);
  EXPECT_TRUE(seq.empty());
  std::string text;
  // Peeking returns the same count as reading but does not advance, which is why the read after it
  // finds the same "ab".
  EXPECT_EQ(vb.peekSeq(text), 3);
  EXPECT_EQ(vb.readSeq(text), 3);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(vb.readVarint(v), -1);  // 2^63 is no LP varint
  EXPECT_EQ(v, 0u);
  // 1 + 1 + 3 bytes were read; the refused varint did not move the offset.
  EXPECT_EQ(vb.offset, 5);
  // The last unread byte counted from the offset: 15 - 5 - 1.
  EXPECT_EQ(vb.high(), 9);

  // The prefix promises five bytes and two follow, so the read is refused as a whole: no partial
  // result, and the prefix is not consumed either.
  VBuffer shortSeq = initVBuffer(fromHex("056162"));
  EXPECT_EQ(shortSeq.readSeq(seq), -1);
  EXPECT_TRUE(seq.empty());
  EXPECT_EQ(shortSeq.offset, 0);

  VBuffer three = initVBuffer(fromHex("010203"));
  // An array carries no prefix, so the size of the target decides how much is wanted. Three bytes
  // cannot fill four, and the filler 9 shows that the target was not touched.
  std::array<uint8_t, 4> four{9, 9, 9, 9};
  EXPECT_EQ(three.readArray(four), -1);
  EXPECT_EQ(four[0], 9);
  three.writeArray(fromHex("04"));  // appends at the offset, here 0: overwrites nothing, grows
  VBuffer four4 = initVBuffer(fromHex("01020304"));
  EXPECT_EQ(four4.readArray(four), 4);
  // The array read took all four bytes, so a varint has no first byte to start from.
  EXPECT_EQ(four4.readVarint(v), -1);
  EXPECT_EQ(v, 0u);

  // The offset is already 1, yet the text covers the buffer from byte 0, in upper-case digits.
  VBuffer hex = initVBuffer(fromHex("047f"), 1);
  EXPECT_EQ(toString(hex), "047F");
}

// With the offset at the end there is no last unread byte to name, and high() ends the process
// instead of returning -1. Callers must check for unread data first.
TEST(VBufferDeath, HighWithoutUnreadBytes) {
  VBuffer vb = initVBuffer(fromHex("01"), 1);
  EXPECT_DEATH((void)vb.high(), "no unread byte");
}

// Up to twelve characters stay whole. From thirteen on the first six and last six remain, so here
// a single "g" gives way to the dots.
TEST(ShortLog, TextsAndBytes) {
  EXPECT_EQ(shortLog(std::string_view("abcdefghijklm")), "abcdef...hijklm");
  EXPECT_EQ(shortLog(std::string_view("abcdefghijkl")), "abcdefghijkl");
  Bytes thirteen;
  for (uint8_t i = 0; i < 13; ++i) thirteen.push_back(i);
  // The limit counts bytes, not hex digits: thirteen bytes lose the middle one, 06, and twelve are
  // printed.
  EXPECT_EQ(shortLog(std::span<const uint8_t>(thirteen)), "000102030405...0708090a0b0c");
  EXPECT_EQ(shortLog(std::span<const uint8_t>()), "");
}

// The length passed in includes the prefix character. For base32, 59 means 58 digits of five bits,
// 290 bits, hence 36 whole bytes. A prefix without a decoder and an unknown one both give -1, so
// the result must be checked before it is used as a size.
TEST(MultiBase, LengthsAndPrefixes) {
  EXPECT_EQ(MultiBase::decodedLength('z', 47), 50);
  EXPECT_EQ(MultiBase::decodedLength('b', 59), 36);
  EXPECT_EQ(MultiBase::decodedLength('h', 10), -1);
  EXPECT_EQ(MultiBase::decodedLength('!', 10), -1);
  EXPECT_EQ(multiBaseCodecs().size(), 22u);
  for (const char* name : {"base1", "base2", "base8", "base10", "base32z"}) {
    // These codecs are listed by name and code but have no decoder, so a lookup succeeds where
    // decoding must not.
    const MBCodec& c = MultiBase::codecByName(name);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.decr, nullptr);
    Bytes out(16);
    size_t len = 0;
    EXPECT_NE(MultiBase::decode(std::string(1, c.code) + "11", out, len), MultiBaseStatus::Succeeded);
  }
}

// Rows differ by alphabet, case and padding. "my" in base32 is 01100 11000, whose first eight bits
// are 0x66. A base58 "1" stands for a zero byte, so "1112" gives three zeros and then 1. Digits
// that cannot end on a byte, such as five base64 characters, are refused.
TEST(MultiBase, DecodingRules) {
  struct Case {
    const char* text;
    const char* result;  // hex, or the status
  } cases[] = {
      {"bmy", "66"},
      {"bmyb", "InvalidInput"},
      {"bMY", "InvalidInput"},
      {"bmy==", "InvalidInput"},
      {"cmy", "66"},
      {"cmy==", "66"},
      {"cmy======", "66"},
      {"BMY", "66"},
      {"mZg", "66"},
      {"mZg==", "InvalidInput"},
      {"MZg", "66"},
      {"MZg==", "66"},
      {"mZm9vY", "InvalidInput"},
      {"z1112", "00000001"},
      {"z0", "InvalidInput"},
      {"zO", "InvalidInput"},
      {"zI", "InvalidInput"},
      {"zl", "InvalidInput"},
      {"f0aff", "0aff"},
      {"F0AFF", "0aff"},
      {"f0AFF", "0aff"},
      {"F0aff", "0aff"},
      {"f0af", "InvalidInput"},
      {"fzz", "InvalidInput"},
      {"uA-_", "03ef"},
      {"mA-_", "InvalidInput"},
      {"vco", "66"},
      {"Z2", "01"},
  };
  for (const auto& c : cases) {
    std::string_view text = c.text;
    Bytes out(static_cast<size_t>(MultiBase::decodedLength(text[0], text.size())));
    // A starting value that would show if a refusal did not reset len to 0.
    size_t len = 99;
    MultiBaseStatus s = MultiBase::decode(text, out, len);
    // The area follows the size rule and may be larger than the result, so the first len bytes
    // alone are compared.
    std::string got = s == MultiBaseStatus::Succeeded ? toHex(Bytes(out.begin(), out.begin() + len)) : enumName(s);
    EXPECT_EQ(got, c.result) << c.text;
    if (s == MultiBaseStatus::InvalidInput) {
      EXPECT_EQ(len, 0u) << c.text;
    }
  }
  // The identity codec: empty input, and bytes copied as characters.
  Bytes none;
  size_t len = 5;
  // The explicit length keeps the zero byte as the prefix; built from a plain C string the view
  // would be empty.
  EXPECT_EQ(MultiBase::decode(std::string_view("\0", 1), none, len), MultiBaseStatus::Succeeded);
  EXPECT_EQ(len, 0u);
}

TEST(MultiBase, OutputAreaCheckedAgainstTheSizeRule) {
  // "bmy" needs decl(2) = 1 byte; "mZg" decl(2) = 2 although one byte comes out.
  for (std::string_view text : {"bmy", "mZg", "z1112", "f0aff"}) {
    const auto need = static_cast<size_t>(MultiBase::decodedLength(text[0], text.size()));
    // One byte short of the rule. The filler proves that the size is checked before anything is
    // written, and len then tells the caller how much to provide.
    Bytes out(need - 1, 0xEE);
    size_t len = 0;
    EXPECT_EQ(MultiBase::decode(text, out, len), MultiBaseStatus::OutputTooSmall) << text;
    EXPECT_EQ(len, need) << text;
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE) << text;
  }
}

// Names are matched exactly, with no aliases and no folding of case; an unknown name gives the
// code -1 instead of an error.
TEST(MultiCodec, NamesAndCodes) {
  struct Case {
    const char* name;
    int64_t code;
  } cases[] = {{"identity", 0x00},      {"sha2-256", 0x12},      {"libp2p-peer-record", 0x0301}, {"p2p", 0x01a5},
               {"ipfs", 0xe3},          {"libp2p-key", 0x72},    {"memorytransport", 0x0309},    {"blake2b-8", 0xb201},
               {"blake2b-512", 0xb240}, {"blake2s-256", 0xb260}, {"skein1024-1024", 0xb3e0},     {"quic-v1", 0x01cd}};
  for (const auto& c : cases) {
    EXPECT_EQ(MultiCodec::codec(c.name).code, c.code) << c.name;
    EXPECT_EQ(toString(MultiCodec{c.code}), c.name);
  }
  EXPECT_EQ(MultiCodec::codec("sha-256").code, -1);
  EXPECT_EQ(MultiCodec::codec("SHA2-256").code, -1);
  EXPECT_EQ(MultiCodec::codec("").code, -1);
  // The table is ascending and without a repeated name or code.
  auto table = multiCodecTable();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code) << table[i].name;
  // A repeated name would come back with the same code for both entries and fail for one of them,
  // which is how this loop proves names unique.
  for (const auto& e : table) EXPECT_EQ(MultiCodec::codec(e.name).code, e.code) << e.name;
}

// A code outside the table ends the process, so toString is for codes already known to have a
// name.
TEST(MultiCodecDeath, CodeWithoutName) { EXPECT_DEATH((void)toString(MultiCodec{0x7777777}), "multicodec"); }

// A multihash is the code and the digest length as varints, followed by the digest. dpos is where
// the digest starts: 2 for sha2-256, whose header is 12 20.
TEST(MultiHash, DigestAndWrap) {
  auto sha = MultiHash::digest("sha2-256", {});
  ASSERT_TRUE(sha);
  EXPECT_EQ(toHex(Bytes(sha->bytes().begin(), sha->bytes().end())),
            "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha->dpos, 2);
  EXPECT_EQ(sha->size, 32);

  // The identity digest is the input itself, so its length varies: 36 is the single byte 24, while
  // 200 takes c8 01 and moves the digest to position 3.
  Bytes input(36, 0xAB);
  auto id = MultiHash::digest("identity", input);
  ASSERT_TRUE(id);
  EXPECT_EQ(toHex(Bytes(id->bytes().begin(), id->bytes().begin() + 2)), "0024");
  EXPECT_EQ(id->dpos, 2);
  EXPECT_EQ(id->size, 36);
  auto big = MultiHash::digest("identity", Bytes(200, 1));
  ASSERT_TRUE(big);
  EXPECT_EQ(toHex(Bytes(big->bytes().begin(), big->bytes().begin() + 3)), "00c801");
  EXPECT_EQ(big->dpos, 3);

  // The errors separate two cases: "md5" and "ip4" are multicodec names with no hash function
  // behind them, while "sha-256" is no multicodec name at all.
  EXPECT_EQ(MultiHash::digest("md5", input).error(), "Hash not supported");
  EXPECT_EQ(MultiHash::digest("ip4", input).error(), "Hash not supported");
  EXPECT_EQ(MultiHash::digest("sha-256", input).error(), "Incorrect hash name");

  // init wraps a digest computed elsewhere; it can check that the length fits the function, not
  // that the bytes came from it.
  EXPECT_TRUE(MultiHash::init(MultiCodec::codec("blake2b-256"), Bytes(32)));
  EXPECT_EQ(MultiHash::init(MultiCodec::codec("sha2-256"), Bytes(20)).error(), "Incorrect digest size");
  EXPECT_EQ(MultiHash::init(MultiCodec::codec("md5"), Bytes(16)).error(), "Hash not supported");
  EXPECT_EQ(multiHashFunctions().size(), 111u);
}

// validate must accept exactly what decode accepts. The consumed count is header plus digest: 2 +
// 32 for sha2-256 with five trailing bytes left alone, and 3 + 1 + 32 for blake2b-256, whose code
// takes three bytes.
TEST(MultiHash, DecodeAndValidateAgree) {
  // Hex text, so 64 digits are 32 bytes and 62 are 31.
  const std::string d32(64, 'a'), d31(62, 'a');
  struct Case {
    std::string hex;
    int64_t consumed;  // -1: refused
  } cases[] = {
      {"1220" + d32 + "0102030405", 34},
      {"121f" + d31, -1},
      {"1220" + d31, -1},
      {"12", -1},
      {"", -1},
      {"0000", 2},
      {"12a000" + d32, -1},  // length not in its shortest form
      {"8080", -1},          // code varint truncated
      {"d5"
       "01"
       "10" +
           std::string(32, '0'),
       -1},  // md5: a multicodec without a hash
      {"00"
       "ffffffff0f",
       -1},  // length above 2^31 - 1
      {"8020"
       "20" +
           d32,
       -1},  // an unknown code
      {"a0e402"
       "20" +
           d32,
       36},  // blake2b-256
  };
  for (const auto& c : cases) {
    Bytes in = fromHex(c.hex);
    MultiHash mh;
    auto r = MultiHash::decode(in, mh);
    EXPECT_EQ(r.isOk() ? r.value() : -1, c.consumed) << c.hex;
    EXPECT_EQ(MultiHash::validate(in), c.consumed >= 0) << c.hex;
    if (r) {
      // The result holds just the bytes consumed, without what followed them in the input.
      EXPECT_EQ(Bytes(mh.bytes().begin(), mh.bytes().end()), Bytes(in.begin(), in.begin() + c.consumed));
      EXPECT_EQ(mh.dpos + mh.size, static_cast<int64_t>(mh.bytes().size()));
    }
  }
}

TEST(MultiHash, Blake2CarriesItsLengthInTheParameterBlock) {
  // BLAKE2b-256 and BLAKE2s-128 of nothing (RFC 7693 parameter block with
  // digest length 32 and 16): not a cut of the longer digests.
  auto b = MultiHash::digest("blake2b-256", {});
  ASSERT_TRUE(b);
  // digestBytes() leaves out the code and length that bytes() includes.
  EXPECT_EQ(toHex(Bytes(b->digestBytes().begin(), b->digestBytes().end())),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  auto s = MultiHash::digest("blake2s-128", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(toHex(Bytes(s->digestBytes().begin(), s->digestBytes().end())), "64550d6ffe2c0a01a14aba1eade0200c");
}
