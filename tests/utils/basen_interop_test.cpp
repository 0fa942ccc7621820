// The base-N and LEB128 codecs against independent implementations
// (@scure/base, bs58, varint), in both directions, on random inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "utils/base32.hpp"
#include "utils/base58.hpp"
#include "utils/base64.hpp"
#include "utils/byteutils.hpp"
#include "utils/leb128.hpp"

using namespace utils;
using Bytes = std::vector<uint8_t>;

namespace {

// The clock gives new inputs on each run. The tests put the seed in their failure trace, so a
// failing run can be repeated with it.
uint32_t freshSeed() { return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so a result that may be empty has to be written as a dash or the
    // rows would no longer line up.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// An empty field would vanish when a row is split on whitespace. The dash stands for it in both
// directions and cannot be mistaken for data: in Base64Url, which uses that character, even one
// byte takes two characters.
std::string dashed(const std::string& s) { return s.empty() ? "-" : s; }
std::string undash(const std::string& s) { return s == "-" ? "" : s; }

// Runs f(kindType) for the kind named `name`; false for an unknown name.
template <class F>
bool withKind(const std::string& name, F&& f) {
  // The comma runs f first and then returns true. The empty object passed in only carries the
  // codec type, which a templated lambda deduces as K.
  if (name == "Base32Upper") return f(Base32Upper{}), true;
  if (name == "Base32Lower") return f(Base32Lower{}), true;
  if (name == "Base32UpperPad") return f(Base32UpperPad{}), true;
  if (name == "Base32LowerPad") return f(Base32LowerPad{}), true;
  if (name == "HexBase32Upper") return f(HexBase32Upper{}), true;
  if (name == "HexBase32Lower") return f(HexBase32Lower{}), true;
  if (name == "HexBase32UpperPad") return f(HexBase32UpperPad{}), true;
  if (name == "HexBase32LowerPad") return f(HexBase32LowerPad{}), true;
  // Two row names share this codec, so the peer can check it twice under separate names.
  if (name == "BTCBase58" || name == "BTCBase58Scure") return f(BTCBase58{}), true;
  if (name == "FLCBase58") return f(FLCBase58{}), true;
  if (name == "Base64") return f(Base64{}), true;
  if (name == "Base64Pad") return f(Base64Pad{}), true;
  if (name == "Base64Url") return f(Base64Url{}), true;
  if (name == "Base64UrlPad") return f(Base64UrlPad{}), true;
  return false;
}

template <class K>
bool decodeWith(const std::string& text, Bytes& out) {
  // The size computed from the text length is used as room for the output. The true length comes
  // back through len, and the buffer is then cut to it.
  out.assign(K::decodedLength(text.size()), 0);
  size_t len = 0;
  // Just this one status counts as success, so anything else makes the caller's check fail.
  if (static_cast<int>(K::decode(text, out, len)) != 1) return false;
  out.resize(len);
  return true;
}

}  // namespace

TEST(BaseNInterop, PeerEncodingsDecodeHereAndMatchOurEncoding) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto res = svptest::runNode("basen_oracle.mjs", {"gen", std::to_string(seed), "150"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  auto rows = lines(res.out);
  // 150 rounds for 15 kind names make 2250 rows. Without this check, a short output would pass by
  // testing fewer rows.
  ASSERT_EQ(rows.size(), 150u * 15);
  for (const auto& row : rows) {
    std::istringstream in(row);
    std::string kind, hex, text;
    in >> kind >> hex >> text;
    Bytes raw = svptest::fromHex(undash(hex));
    text = undash(text);
    bool known = withKind(kind, [&]<class K>(K) {
      // Both directions are checked on one row: our encoding must equal the peer's text, and
      // decoding that text must return the raw bytes.
      EXPECT_EQ(K::encode(raw), text) << row;
      Bytes got;
      EXPECT_TRUE(decodeWith<K>(text, got)) << row;
      EXPECT_EQ(got, raw) << row;
    });
    // For an unknown name the lambda does not run and none of its checks fire, so the row would
    // otherwise pass silently.
    ASSERT_TRUE(known) << kind;
  }
}

TEST(BaseNInterop, OurEncodingsDecodeAtThePeer) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* kinds[] = {"Base32Upper",    "Base32Lower",    "Base32UpperPad",    "Base32LowerPad",
                         "HexBase32Upper", "HexBase32Lower", "HexBase32UpperPad", "HexBase32LowerPad",
                         "BTCBase58",      "BTCBase58Scure", "FLCBase58",         "Base64",
                         "Base64Pad",      "Base64Url",      "Base64UrlPad"};
  std::string input;
  std::vector<Bytes> expected;
  for (int i = 0; i < 120; ++i) {
    Bytes raw(rng() % 100);
    // About one input in four may get up to three leading zero bytes. Base58 writes each of these
    // as a separate leading character, a case that random bytes seldom produce.
    size_t zeros = rng() % 4 == 0 ? rng() % 4 : 0;
    for (size_t j = 0; j < raw.size(); ++j) raw[j] = j < zeros ? 0 : static_cast<uint8_t>(rng());
    for (const char* kind : kinds) {
      withKind(kind, [&]<class K>(K) { input += std::string(kind) + " " + dashed(K::encode(raw)) + "\n"; });
      // One expected entry goes in for each line sent. If a kind were unknown, no line would be
      // added and the size check below would fail.
      expected.push_back(raw);
    }
  }
  // The whole batch goes to one process, since starting one for each of the 1800 lines would be
  // slow. Answers are matched to inputs by position.
  auto res = svptest::runNode("basen_oracle.mjs", {"dec"}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  auto got = lines(res.out);
  // Used for failure messages, to show which line was sent for a wrong answer.
  auto sent = lines(input);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], dashed(svptest::toHex(expected[i]))) << sent[i];
  }
}

TEST(Leb128Interop, AgreesWithThePeerBothWays) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto res = svptest::runNode("leb128_oracle.mjs", {"gen", std::to_string(seed), "300"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const auto rows = lines(res.out);
  ASSERT_EQ(rows.size(), 300u);
  for (const auto& row : rows) {
    std::istringstream in(row);
    uint64_t v = 0;
    std::string hex;
    in >> v >> hex;
    Bytes peer = svptest::fromHex(hex);
    auto ours = Leb128::toBytes(v);
    EXPECT_EQ(Bytes(ours.bytes().begin(), ours.bytes().end()), peer) << row;
    auto dec = Leb128::fromBytes(peer);
    EXPECT_EQ(dec.value, v) << row;
    // Comparing with the full size shows that the decoder consumed the whole encoding. It also
    // rules out the result 0 for incomplete input, as a varint has at least one byte.
    EXPECT_EQ(static_cast<size_t>(dec.len), peer.size()) << row;
  }

  // Our encodings of values in the peer's safe range (below 2^53).
  std::mt19937_64 rng(seed);
  std::string input;
  std::vector<uint64_t> values;
  for (int i = 0; i < 300; ++i) {
    // The shift is 11 to 63, which leaves at most 64 - 11 = 53 bits and spreads the values over
    // short and long encodings.
    uint64_t v = rng() >> (11 + rng() % 53);
    values.push_back(v);
    input += svptest::toHex([&] {
               // The lambda copies the bytes out while buf is still alive.
               auto buf = Leb128::toBytes(v);
               return Bytes(buf.bytes().begin(), buf.bytes().end());
             }()) +
             "\n";
  }
  auto back = svptest::runNode("leb128_oracle.mjs", {"dec"}, input);
  ASSERT_EQ(back.exitCode, 0) << back.err;
  auto got = lines(back.out);
  ASSERT_EQ(got.size(), values.size());
  for (size_t i = 0; i < got.size(); ++i) {
    auto b = Leb128::toBytes(values[i]);
    // The peer answers with the value and the number of bytes it read, so both the content and the
    // length of our encoding are confirmed.
    EXPECT_EQ(got[i], std::to_string(values[i]) + " " + std::to_string(b.len));
  }
}
