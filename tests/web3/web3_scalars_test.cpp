// Table-driven cases of the EthJson scalar readers and writers: each row is
// a JSON input, the type it is read as, and either the exact text written
// back or the exact error message of the read.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web3/conversions.hpp"

namespace {

using namespace web3;

// Reads `input` as T and writes it back; the error message on failure,
// prefixed with "!".
template <class T>
std::string roundTripText(const std::string& input) {
  // Reading and writing share one try, so a row sees one outcome: the text or the reader's
  // message. Exceptions of other types pass through and fail the test.
  try {
    return encodeEth(decodeEth<T>(input));
  } catch (const json_serialization::JsonReaderError& e) {
    // Written JSON cannot begin with "!", so an error can never be mistaken for a result.
    return std::string("!") + e.what();
  }
}

// Turns the type name of a row into the matching reader and writer pair. Several keys cover the
// same kind of text under different rules: "topics" takes hashes without 0x while "hashes" refuses
// them, and "storageKeys" also takes short ones.
const std::map<std::string, std::function<std::string(const std::string&)>>& codecs() {
  // A function-local static, so each call returns the same map and iterators from separate calls
  // may be compared.
  static const std::map<std::string, std::function<std::string(const std::string&)>> m = {
      {"Quantity", roundTripText<Quantity>},
      {"uint64", roundTripText<uint64_t>},
      {"uint8", roundTripText<uint8_t>},
      {"UInt256", roundTripText<UInt256>},
      {"bytes", roundTripText<Bytes>},
      {"extraData", roundTripText<DynamicBytes<0, 4096>>},
      {"Address", roundTripText<Address>},
      {"Hash32", roundTripText<Hash32>},
      {"Bytes8", roundTripText<Bytes8>},
      {"topics", roundTripText<std::vector<Bytes32>>},
      {"hashes", roundTripText<Hash32List>},
      {"storageKeys", roundTripText<std::vector<StorageKey>>},
      {"blockId", roundTripText<RtBlockIdentifier>},
      {"floats", roundTripText<std::vector<double>>},
      {"optAddress", roundTripText<Opt<Address>>},
  };
  return m;
}

// One row. Unlike the record table there is no piecewise matching: the expected text is compared
// in full, quotes included.
struct Case {
  const char* type;
  std::string input;
  std::string expected;  // written text, or "!" and the error message
};

// 32 bytes as bare digits, without quotes or prefix, so that rows can put "0x", "0X" or nothing in
// front. Neighbouring bytes differ, so a byte lost or moved would show in the result.
const std::string h64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The first 40 digits of the same pattern, enough for a 20-byte address.
const std::string a40 = "00112233445566778899aabbccddeeff00112233";

// Rows for one rule stand side by side to show where types differ. "0x1_0" is 16 as a Quantity but
// no block identifier; a storage key "0x00" is answered as "0x0", while one given with all 64
// digits keeps them. The 67 in the UInt256 message counts the prefix: 2 + 65 digits. Among floats,
// 1e400 is refused but 1e-400 becomes 0.0, and a whole number is written with ".0".
const Case cases[] = {
    // Quantity, uint64, uint8
    {"Quantity", R"("0x0")", R"("0x0")"},
    {"Quantity", R"("0x00ff")", R"("0xff")"},
    {"Quantity", R"("0xAbC")", R"("0xabc")"},
    {"Quantity", R"("0x1_0")", R"("0x10")"},
    {"Quantity", R"("0xffffffffffffffff")", R"("0xffffffffffffffff")"},
    {"Quantity", R"("0x0000ffffffffffffffff")", R"("0xffffffffffffffff")"},
    {"Quantity", R"("0x10000000000000000")", "!hex integer out of range: 0x10000000000000000"},
    {"Quantity", R"("0x")", "!Quantity value has invalid leading 0"},
    {"Quantity", R"("")", "!Quantity value has invalid leading 0"},
    {"Quantity", R"("1a")", "!Quantity value has invalid leading 0"},
    {"Quantity", R"("0X1a")", "!Quantity value has invalid leading 0"},
    {"Quantity", R"("0x_")", "!invalid hex integer: 0x_"},
    {"Quantity", R"("0x1g")", "!invalid hex integer: 0x1g"},
    {"Quantity", "16", "!string expected"},
    {"uint64", R"("12")", "!Uint64 value has invalid leading 0"},
    {"uint64", R"("0x2a")", R"("0x2a")"},
    {"uint8", R"("0x1b")", R"("0x1b")"},
    {"uint8", R"("0x0")", R"("0x0")"},
    {"uint8", R"("0xff")", R"("0xff")"},
    {"uint8", R"("0x100")", "!hex integer out of range: 0x100"},
    // UInt256
    {"UInt256", "\"0x" + std::string(64, 'f') + "\"", "\"0x" + std::string(64, 'f') + "\""},
    {"UInt256", "\"0x" + std::string(65, 'f') + "\"", "!String value too long for UInt256: 67"},
    {"UInt256", R"("0x12 34")", R"("0x1234")"},
    {"UInt256", R"("0x1_000")", R"("0x1000")"},
    {"UInt256", R"("0x_1")", "![_] is not a hexadecimal character"},
    {"UInt256", R"("0x000")", R"("0x0")"},
    {"UInt256", R"("0x")", "!UInt256 value has invalid leading 0"},
    {"UInt256", R"("12")", "!UInt256 value has invalid leading 0"},
    {"UInt256", "true", "!Expected string for UInt256, got=Bool"},
    {"UInt256", "12", "!Expected string for UInt256, got=Number"},
    // byte strings
    {"bytes", R"("0x")", R"("0x")"},
    {"bytes", R"("")", R"("0x")"},
    {"bytes", R"("abcd")", R"("0xabcd")"},
    {"bytes", R"("0XABCD")", R"("0xabcd")"},
    {"bytes", R"("0x123")", "!hex string must have even length"},
    {"bytes", R"("0x12zz")", "!hex string contains invalid characters"},
    {"bytes", "1", "!string expected"},
    // escapes take the lexer's road and decode the same
    {"bytes", R"("0x\u0031\u0032")", R"("0x12")"},
    {"bytes", R"("0x1\"")", "!hex string contains invalid characters"},
    {"bytes", R"("0x\"")", "!hex string must have even length"},
    {"bytes", "\"0x\x01\"", "!control character x00-x1F must be escaped"},
    {"Quantity", R"("0x\u0031")", R"("0x1")"},
    {"UInt256", R"("0x1\u0030")", R"("0x10")"},
    {"Hash32", "\"0\\u0078" + h64 + "\"", "\"0x" + h64 + "\""},
    {"extraData", "\"0x" + std::string(8192, 'a') + "\"", "\"0x" + std::string(8192, 'a') + "\""},
    {"extraData", "\"0x" + std::string(8194, 'a') + "\"", "!hex input too large"},
    // fixed sizes
    {"Address", "\"" + a40 + "\"", "\"0x" + a40 + "\""},
    {"Address", "\"0X" + std::string(40, 'A') + "\"", "\"0x" + std::string(40, 'a') + "\""},
    {"Address", "\"0x" + a40.substr(1) + "\"", "!hex string too short"},
    {"Address", "\"0x" + a40 + "00\"", "!hex string too long"},
    {"Address", "\"0x" + a40.substr(2) + "zz\"", "!hex string contains invalid characters"},
    {"Bytes8", R"("0x0000000000000042")", R"("0x0000000000000042")"},
    {"Hash32", "\"0x" + h64 + "\"", "\"0x" + h64 + "\""},
    {"Hash32", "\"0X" + h64 + "\"", "\"0x" + h64 + "\""},
    {"Hash32", "\"" + h64 + "\"", "!hex string without 0x prefix"},
    {"Hash32", "\"0x" + h64.substr(2) + "zz\"", "!hex string without 0x prefix"},
    {"Hash32", R"("0x")", "!hex string too short"},
    {"topics", "[\"" + h64 + "\"]", "[\"0x" + h64 + "\"]"},
    {"hashes", "[\"" + h64 + "\"]", "!hex string without 0x prefix"},
    {"hashes", "[]", "[]"},
    // eth_getProof's keys: up to 32 bytes, a short one answered as a quantity
    {"storageKeys", R"(["0x0","0x1","0x00","0x","0x0001","0x100","0Xff"])",
     R"(["0x0","0x1","0x0","0x0","0x1","0x100","0xff"])"},
    {"storageKeys", "[\"0x" + h64 + "\",\"" + h64 + "\"]", "[\"0x" + h64 + "\",\"0x" + h64 + "\"]"},
    {"storageKeys", "[\"0x" + std::string(64, '0') + "\"]", "[\"0x" + std::string(64, '0') + "\"]"},
    {"storageKeys", "[\"0x0" + h64 + "\"]", "!hex string too long"},
    {"storageKeys", R"(["0xg0"])", "!hex string contains invalid characters"},
    {"storageKeys", R"([1])", "!string expected"},
    {"optAddress", "null", "null"},
    // block identifiers
    {"blockId", R"("latest")", R"("latest")"},
    {"blockId", R"("LATEST")", R"("LATEST")"},
    {"blockId", R"("Finalized")", R"("Finalized")"},
    {"blockId", R"("0x10")", R"("0x10")"},
    {"blockId", R"("0x0010")", R"("0x10")"},
    {"blockId", "\"0x" + h64 + "\"", "\"0x" + h64 + "\""},
    {"blockId", R"("0X10")", "!Quantity value has invalid leading 0"},
    {"blockId", R"("0x")", "!Quantity value has invalid leading 0"},
    {"blockId", R"("0x10000000000000000")", "!hex integer out of range: 0x10000000000000000"},
    {"blockId", R"("lastest")", "!RtBlockIdentifier: expected hex quantity, block hash, or block tag"},
    {"blockId", R"("123")", "!RtBlockIdentifier: expected hex quantity, block hash, or block tag"},
    {"blockId", R"("0x1_0")", "!RtBlockIdentifier: expected hex quantity, block hash, or block tag"},
    {"blockId", "5", "!RtBlockIdentifier: string or object expected"},
    {"blockId", "null", "!RtBlockIdentifier: string or object expected"},
    {"blockId", R"({"blockNumber":"0x5"})", R"("0x5")"},
    {"blockId", R"({"blockNumber":"0x5","foo":1})", "!Unexpected field in block identifier: foo"},
    {"blockId", "{\"blockHash\":\"0x" + h64 + "\",\"requireCanonical\":true,}", "\"0x" + h64 + "\""},
    {"blockId", "{\"blockHash\":\"" + h64 + "\"}", "!hex string without 0x prefix"},
    {"blockId", R"({"requireCanonical":1})", "!boolean value expected"},
    // An object names exactly one block: none is not block 0, both is not one of the two.
    {"blockId", R"({})", "!Block identifier names no block: blockHash or blockNumber expected"},
    {"blockId", R"({"blockHash":null,"requireCanonical":true})",
     "!Block identifier names no block: blockHash or blockNumber expected"},
    {"blockId", "{\"blockHash\":\"0x" + h64 + "\",\"blockNumber\":\"0x7\"}",
     "!Block identifier names both blockHash and blockNumber"},
    // float lists (correctly rounded reading, shortest round-trip writing)
    {"floats", "[0.3]", "[0.3]"},
    {"floats", "[0.5, 0.25, 5e-1]", "[0.5,0.25,0.5]"},
    {"floats", "[1e22]", "[1e+22]"},
    {"floats", "[1e23]", "[1e+23]"},
    {"floats", "[1.5e300]", "[1.5e+300]"},
    {"floats", "[1e400]", "!exponent too large"},
    {"floats", "[1e-400]", "[0.0]"},
    {"floats", "[1, +1, .5]", "[1.0,1.0,0.5]"},
    {"floats", "[-0, 0]", "[-0.0,0.0]"},
    {"floats", "[1e16, 1e17, 1e-7, 1e-8]", "[10000000000000000.0,1e+17,0.0000001,1e-8]"},
    {"floats", "[123456.789, 0.5123, 1.25]", "[123456.789,0.5123,1.25]"},
    {"floats", "[0.00072868]", "[0.00072868]"},
    {"floats", "[0.1e1, 12.5e-1]", "[1.0,1.25]"},
    {"floats", "[\"0.5\"]", "!number expected"},
    {"floats", "[01]", "!leading zero is not allowed in integer"},
    {"floats", "[]", "[]"},
    {"floats", "{}", "!'[' expected"},
};

// Runs each row and compares the complete text. Since errors carry their mark in both the result
// and the row, one comparison serves for both outcomes.
TEST(Web3Scalars, Table) {
  for (const Case& c : cases) {
    auto it = codecs().find(c.type);
    // Ends the test on an unknown type name, before the end iterator is used.
    ASSERT_NE(it, codecs().end()) << c.type;
    // The input is cut to 120 characters for the message only, as the extraData rows are over 8000
    // characters long.
    EXPECT_EQ(it->second(c.input), c.expected) << c.type << " " << c.input.substr(0, 120);
  }
}

// Hashes and long byte strings (a bloom's 256) read at every position of
// their digits: each digit in either case lands in its byte, and a byte next
// to the digit ranges, a control byte or one above 0x7F anywhere refuses
// the text (an address, byte by byte: HexDigitsAtEveryPosition).
TEST(Web3Scalars, HashesAndLongBytesAtEveryPosition) {
  // All 22 characters that count as hex digits, with the letters in both cases.
  const std::string digits = "0123456789abcdefABCDEF";
  // The size also chooses the type in `read` below: 20 is an Address, 32 a Hash32, and 256 goes
  // through Bytes.
  for (size_t n : {20, 32, 256}) {
    // The expected bytes, worked out from the digits' own values.
    std::string text;
    // Built next to the text without using the decoder under test, so an error there cannot cancel
    // itself out.
    std::vector<uint8_t> expected;
    // One round adds one byte: two characters of text and one expected value.
    for (size_t i = 0; i < n; ++i) {
      // The steps 3 and 7 share no factor with 22, so each half of the byte runs through all 22
      // digits before it repeats. Byte 0 takes digits[0] and digits[5], giving "05"; byte 1 takes
      // digits[3] and digits[12], giving "3c".
      const char hi = digits[(3 * i) % digits.size()], lo = digits[(7 * i + 5) % digits.size()];
      text += hi;
      text += lo;
      // Holds for hex digits only, which is all it is given. Digits sort below letters, and
      // setting bit 0x20 turns a capital into its small letter: 'C' becomes 'c', then 2 + 10 = 12.
      const auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      // The shift binds tighter than the or, so the first digit fills the upper half: 3 and 12
      // give 0x3c. The cast is needed because the lambda works in int.
      expected.push_back(static_cast<uint8_t>(val(hi) << 4 | val(lo)));
    }
    // Brings the three types to one result: the bytes read, or nullopt when the reader refused.
    // The reason for a refusal is dropped, since the types word it differently.
    const auto read = [&](const std::string& hex) -> std::optional<std::vector<uint8_t>> {
      try {
        // The prefix is added here because Hash32 insists on it; the other two accept it.
        const std::string json = "\"0x" + hex + "\"";
        // The fixed-size types keep their bytes in a `data` member, so they are copied out through
        // it.
        if (n == 20) {
          const auto v = decodeEth<Address>(json);
          return std::vector<uint8_t>(v.data.begin(), v.data.end());
        }
        if (n == 32) {
          const auto v = decodeEth<Hash32>(json);
          return std::vector<uint8_t>(v.data.begin(), v.data.end());
        }
        // The remaining size, 256, is read as a byte string of free length.
        const auto v = decodeEth<Bytes>(json);
        return std::vector<uint8_t>(v.begin(), v.end());
      } catch (const json_serialization::JsonReaderError&) {
        // Only a reader's refusal counts as nullopt; any other exception would end the test.
        return std::nullopt;
      }
    };
    // The untouched text has to decode first. Without this, a reader that refused everything would
    // pass all the checks below.
    EXPECT_EQ(read(text), expected) << n;
    // The first six are the direct neighbours of 0-9, A-F and a-f. 0xb0 and 0xe6 are '0' and 'f'
    // with the top bit set, which a decoder that ignores that bit would take for digits.
    for (const char bad : {'/', ':', '@', 'G', '`', 'g', '\x01', '\x7f', '\x80', '\xb0', '\xe6', '\xff'}) {
      // Goes over characters, not bytes, so both halves of each byte are hit: 40, 64 and 512
      // positions.
      for (size_t at = 0; at < text.size(); ++at) {
        // A fresh copy each time, so the text holds exactly one bad character and the refusal can
        // only come from it.
        std::string cut = text;
        cut[at] = bad;
        // The bad byte is printed as a number, going through uint8_t so that values above 0x7F do
        // not come out negative.
        EXPECT_EQ(read(cut), std::nullopt)
            << n << " byte " << static_cast<int>(static_cast<uint8_t>(bad)) << " at " << at;
      }
    }
  }
}

// Checks the writers without reading first. encodeQuantity gives the bare text, while encodeEth
// gives JSON and so adds the quotes.
TEST(Web3Scalars, QuantityTexts) {
  // Zero keeps one digit; stripping all leading zeros would leave "0x", which the Quantity reader
  // refuses.
  EXPECT_EQ(encodeQuantity(0), "0x0");
  EXPECT_EQ(encodeQuantity(255), "0xff");
  // The largest uint64, 2^64 - 1, needs all 16 digits.
  EXPECT_EQ(encodeQuantity(~uint64_t{0}), "0xffffffffffffffff");
  // blockId takes a number or a tag; the number is written as a quantity, so 16 becomes "0x10".
  EXPECT_EQ(encodeEth(blockId(16)), R"("0x10")");
  EXPECT_EQ(encodeEth(blockId("finalized")), R"("finalized")");
}

// Checks what the identifier's text does not show: the table writes a hash back without its
// requireCanonical flag, so the flag can only be seen in the decoded value.
TEST(Web3Scalars, BlockIdentifierFields) {
  auto id = decodeEth<RtBlockIdentifier>("{\"blockHash\":\"0x" + h64 + "\",\"requireCanonical\":true}");
  EXPECT_EQ(id.kind, BlockIdentifierKind::bidHash);
  EXPECT_TRUE(id.requireCanonical);
  // The flag belongs to the hash in either order; a number ignores it.
  id = decodeEth<RtBlockIdentifier>("{\"requireCanonical\":true,\"blockHash\":\"0x" + h64 + "\"}");
  // The flag arrives before the reader knows which kind of block follows, so it has to be kept
  // until the hash is seen.
  EXPECT_EQ(id.kind, BlockIdentifierKind::bidHash);
  EXPECT_TRUE(id.requireCanonical);
  id = decodeEth<RtBlockIdentifier>(R"({"requireCanonical":true,"blockNumber":"0x7"})");
  // The flag given with the number neither causes an error nor changes the kind.
  EXPECT_EQ(id.kind, BlockIdentifierKind::bidNumber);
  EXPECT_EQ(id.number, 7u);
  // A tag is recognized in any of the cases tried, but is stored as it was given, so it goes back
  // out with the same capitals.
  id = decodeEth<RtBlockIdentifier>(R"("Latest")");
  EXPECT_EQ(id.kind, BlockIdentifierKind::bidAlias);
  EXPECT_EQ(id.alias, "Latest");
}

// Compares doubles with plain equality, because correct rounding leaves exactly one right answer
// and a tolerance would hide an error in the last bit.
TEST(Web3Scalars, FloatsReadCorrectlyRounded) {
  // Correct rounding, not a sum of digit weights: 0.3 is the double nearest 0.3.
  auto v = decodeEth<std::vector<double>>("[0.3, 2.2250738585072014e-308, 9007199254740993]");
  EXPECT_EQ(v[0], 0.3);
  // The smallest normal double, at the edge where precision starts to drop.
  EXPECT_EQ(v[1], 2.2250738585072014e-308);
  // The input is 2^53 + 1, halfway between the doubles 9007199254740992 and 9007199254740994; the
  // tie goes to the one with the even significand.
  EXPECT_EQ(v[2], 9007199254740992.0);  // ties to even
  // Every written text reads back to the same double.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123.456e-10, 6.02214076e23}) {
    // The values include the smallest subnormal, 5e-324, and the largest finite double, where a
    // writer with too few digits or a wrong exponent would show first.
    std::string t = formatFloat64(d);
    // The text is wrapped in brackets because it is read as a list, then its only element is
    // compared bit for bit in effect, as none of the values is zero or NaN.
    EXPECT_EQ(decodeEth<std::vector<double>>("[" + t + "]")[0], d) << t;
  }
}

TEST(Web3Scalars, BlobsWriteAndReadBack) {
  // Both blobs are held on the heap, which keeps such large objects out of the test's own stack
  // frame.
  auto blob = std::make_unique<Blob>();
  // The cast keeps the value modulo 256, so byte 37 holds 259 - 256 = 3. As 7 is odd, any 256
  // bytes in a row take all 256 values, and a shifted or swapped byte would differ.
  for (size_t i = 0; i < blob->size(); ++i) (*blob)[i] = static_cast<uint8_t>(i * 7);
  std::string text = encodeEth(*blob);
  // Two quotes, two characters for "0x" and two digits per byte. Checked first, so that a text of
  // the wrong length is not read back.
  ASSERT_EQ(text.size(), 2 + 2 + 2 * Blob::len);
  auto back = std::make_unique<Blob>(decodeEth<Blob>(text));
  // Compares the blobs as a whole inside EXPECT_TRUE, so a failure does not print their contents.
  EXPECT_TRUE(*back == *blob);
}

// Pins the limit from both sides, so that neither a lower nor a higher one would pass.
TEST(Web3Scalars, NestingLimit) {
  // 512 levels of arrays are accepted, 513 are refused.
  auto nested = [](int depth) { return std::string(depth - 1, '[') + "[]" + std::string(depth - 1, ']'); };
  // The innermost pair counts as a level: nested(3) is "[[[]]]", with 2 opening brackets, "[]" and
  // 2 closing ones. The depth must be at least 1, since depth - 1 is used as a length.
  EXPECT_NO_THROW(decodeEth<json_serialization::JsonString>(nested(512)));
  // The text is well formed, so the depth is the only ground for refusing it.
  EXPECT_THROW(decodeEth<json_serialization::JsonString>(nested(513)), json_serialization::JsonReaderError);
}

}  // namespace

namespace {

// Tries single characters in an otherwise valid address of zeros, and checks the value of a digit
// as well as the exact message for a wrong one.
TEST(Web3Scalars, HexDigitsAtEveryPosition) {
  // Every byte value at every position of an address text: only the 22 hex
  // digits decode, each to its value; everything else is refused.
  const std::string base(40, '0');
  // The text has no prefix, which an Address allows, so position 0 is already the first digit.
  for (size_t pos = 0; pos < 40; ++pos) {
    // An int, because a char counter could not run up to 256 and stop.
    for (int c = 1; c < 256; ++c) {
      // A bare quote would end the JSON string and a backslash would start an escape, so these two
      // would test the string's syntax and not the digit.
      if (c == '"' || c == '\\') continue;
      std::string text = base;
      text[pos] = static_cast<char>(c);
      std::string json = "\"" + text + "\"";
      // Passing c as an int from 1 to 255 keeps within the range isxdigit is defined for; a
      // negative char would not be.
      bool isHex = std::isxdigit(c) != 0;
      std::string got;
      try {
        auto a = web3::decodeEth<web3::Address>(json);
        // Two characters share a byte, the even position being the upper half: position 4 is a[2]
        // >> 4 and position 5 is a[2] & 15.
        int nib = (pos % 2 == 0) ? a[pos / 2] >> 4 : a[pos / 2] & 15;
        // Kept as text so that `got` can hold either the digit's value or the error message.
        got = std::to_string(nib);
      } catch (const json_serialization::JsonReaderError& e) {
        got = e.what();
      }
      if (isHex) {
        // stoi in base 16 gives the value independently of the reader, so 'b' and 'B' both expect
        // "11".
        EXPECT_EQ(got, std::to_string(std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16))) << pos << " " << c;
      } else if (c >= 0x20 && !(pos == 1 && (c == 'x' || c == 'X'))) {
        // Two groups are not held to this message. Control characters below 0x20 break a rule of
        // JSON strings before the digits matter, and an x at position 1 forms a "0x" prefix with
        // only 38 digits behind it.
        EXPECT_EQ(got, "hex string contains invalid characters") << pos << " " << c;
      }
    }
  }
}

// The state override set is bounded while it is read: accounts, slots over
// all accounts, code of one account and of all; at each bound it is taken.
TEST(Web3Scalars, StateOverrideSetsAreBounded) {
  // Writes i as a quoted address padded to 40 digits. That is 44 characters and the terminator,
  // which fits the 48 of the buffer.
  auto address = [](size_t i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"0x%040zx\"", i);
    return std::string(buf);
  };
  // An object of n slots numbered from `from` upwards, each set to 1. The caller picks the start,
  // so accounts can be given separate or overlapping ranges.
  auto slotsOf = [](size_t from, size_t n) {
    std::string out = "{";
    for (size_t k = 0; k < n; ++k) {
      char buf[160];
      // Keys and values are padded to 64 digits, as a storage word is 32 bytes. The longest piece,
      // with its comma, is 138 characters plus the terminator.
      std::snprintf(buf, sizeof buf, "%s\"0x%064zx\":\"0x%064x\"", k ? "," : "", from + k, 1u);
      out += buf;
    }
    return out + "}";
  };
  // Builds a set of n accounts, with body(i) giving the JSON object for account i.
  auto accounts = [&](size_t n, const std::function<std::string(size_t)>& body) {
    std::string out = "{";
    // Addresses start at 1 and are all different, so the number of names equals the number of
    // accounts.
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + address(i + 1) + ":" + body(i);
    return out + "}";
  };
  // Two digits make one byte, so this code is exactly as long as one account may have.
  const std::string code = "{\"code\":\"0x" + std::string(2 * kMaxOverrideCodeBytes, 'f') + "\"}";
  // Two more digits, which is one byte past the bound while the digit count stays even, so the
  // length is the only thing wrong with it.
  const std::string overCode = "{\"code\":\"0x" + std::string(2 * kMaxOverrideCodeBytes + 2, 'f') + "\"}";
  // A quarter of the slots each, so that four accounts together reach the bound exactly; with
  // 16384 slots that is 4096 per account.
  const size_t perAccount = kMaxOverrideSlots / 4;
  // Local to this test, where it hides the Case and the table of the same names above.
  struct Case {
    const char* what;
    std::string set;
    const char* error;  // none: taken
  };
  // The totals are tested with accounts that are each within bounds. Two accounts with 8192 and
  // 8193 slots make 16385, one too many, although their keys overlap: slots are counted per
  // account. For the code total, enough accounts carry the largest single code to reach the bound,
  // and one more goes past it.
  const Case cases[] = {
      {"accounts at the bound", accounts(kMaxOverrideAccounts, [](size_t) { return "{}"; }), nullptr},
      {"accounts past it", accounts(kMaxOverrideAccounts + 1, [](size_t) { return "{}"; }),
       "state override names more than 1024 accounts"},
      {"slots at the bound",
       accounts(4, [&](size_t i) { return "{\"stateDiff\":" + slotsOf(i * perAccount, perAccount) + "}"; }), nullptr},
      {"slots past it, over two accounts",
       accounts(2,
                [&](size_t i) {
                  // The second account gets the extra slot, so the bound is crossed only when the
                  // count carries on from the first.
                  return "{\"state\":" + slotsOf(0, i ? kMaxOverrideSlots / 2 + 1 : kMaxOverrideSlots / 2) + "}";
                }),
       "state override sets more than 16384 slots"},
      {"code at the bound", accounts(1, [&](size_t) { return code; }), nullptr},
      {"code past it", accounts(1, [&](size_t) { return overCode; }), "hex input too large"},
      {"code of all accounts past its bound",
       accounts(kMaxOverrideTotalCodeBytes / kMaxOverrideCodeBytes + 1, [&](size_t) { return code; }),
       "state override sets more than 4194304 bytes of code"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below; the set itself is far too long to print.
    SCOPED_TRACE(c.what);
    try {
      const auto set = decodeEth<StateOverrideSet>(c.set);
      // Being here means the set was read, which is right only for rows without an error.
      EXPECT_EQ(c.error, nullptr) << "taken";
      // A reader that skipped the accounts would also raise no error, so the result must hold
      // something.
      EXPECT_FALSE(set.empty());
    } catch (const json_serialization::JsonReaderError& e) {
      // Must be an ASSERT: the next line passes c.error to find(), which may not be given a null
      // pointer.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The set is written back as execution servers read it.
  const std::string one = "{\"0x" + std::string(40, 'a') +
                          "\":{\"balance\":\"0x10\",\"nonce\":\"0x2\",\"code\":\"0x6000\"," + "\"stateDiff\":{\"0x" +
                          std::string(63, '0') + "1\":\"0x" + std::string(63, '0') + "5\"}}}";
  // The input is already in the writer's order and spelling, so the comparison covers member
  // order, short quantities for balance and nonce, and full 64-digit slots and values.
  EXPECT_EQ(encodeEth(decodeEth<StateOverrideSet>(one)), one);
  // A set that names no account is valid and stays an empty object.
  EXPECT_EQ(roundTripText<StateOverrideSet>("{}"), "{}");
  // An empty state is a value and is written back, while a null stateDiff counts as not given and
  // is left out.
  EXPECT_EQ(roundTripText<StateOverrideSet>("{\"0x" + std::string(40, 'a') + "\":{\"state\":{},\"stateDiff\":null}}"),
            "{\"0x" + std::string(40, 'a') + "\":{\"state\":{}}}");
}

}  // namespace
