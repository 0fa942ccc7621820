// The ABI codec: the word layouts and errors, then agreement with ethers'
// AbiCoder and id() on the shapes the anchoring calls use.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "eth/keccak/keccak.hpp"
#include "serialization/errors.hpp"
#include "support/support.hpp"
#include "web3/decoding.hpp"
#include "web3/encoding.hpp"

namespace {

using namespace web3;
using uint256::UInt256;

// Writes the values back to back, 32 bytes each, with no length in front; an empty list gives no
// bytes. The writer appends to `s`, so the result is read from there.
std::vector<uint8_t> encodeWords(const std::vector<UInt256>& values) {
  auto s = streams::memoryOutput();
  AbiWriter w = initAbiWriter(s);
  for (const auto& v : values) writeValue(w, v);
  return s.getOutputBytes();
}

// An empty string means nothing was thrown, so a decode that should have failed shows up as a
// mismatch. Other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const serialization::SerializationError& e) {
    return e.what();
  }
  return "";
}

// Offsets count from the high end of a big-endian word, so a 1 at offset i is 256 to the power 31
// - i: word(31) is 1 and word(28) is 0x01000000. The offset must be below 32.
std::vector<uint8_t> word(size_t nonzeroAt, uint8_t b = 1) {
  std::vector<uint8_t> w(32, 0);
  w[nonzeroAt] = b;
  return w;
}

TEST(Web3Abi, WordLayouts) {
  EXPECT_EQ(svptest::toHex(encodeWords({UInt256(1)})), std::string(62, '0') + "01");
  EXPECT_EQ(svptest::toHex(encodeWords({UInt256::max()})), std::string(64, 'f'));

  auto s = streams::memoryOutput();
  AbiEncoder enc{s};
  const uint8_t three[3] = {1, 2, 3};
  // Raw bytes are written as they are: three bytes stay three, with no padding to a word.
  write(enc, three);
  EXPECT_EQ(svptest::toHex(s.getOutputBytes()), "010203");
}

TEST(Web3Abi, DecodeErrors) {
  std::vector<uint8_t> short31(31, 0);
  auto d = initAbiDecoder(short31, 4);
  EXPECT_EQ(errorOf([&] { decodeUInt256(d); }), "reading past end of bytes");
  // A failed read must not move the position.
  EXPECT_EQ(d.pos, 0);

  // An address with a 1 at offset 11 has bad padding; as a uint256 it is fine.
  d = initAbiDecoder(word(11), 4);
  EXPECT_EQ(errorOf([&] { decodeAddress(d); }), "invalid padding found");
  d = initAbiDecoder(word(11), 4);
  // Offset 11 is the last padding byte of a 20-byte address, so the same bit is 2^160, one past
  // the largest address.
  EXPECT_EQ(decodeUInt256(d), UInt256(1) << 160);
  // A uint32 fills offsets 28 to 31, so 27 is padding and 28 its top byte. For the uint64 below
  // the value starts at 24, which makes 23 the last padding byte.
  d = initAbiDecoder(word(27), 4);
  EXPECT_EQ(errorOf([&] { decodeUint32(d); }), "invalid padding found");
  d = initAbiDecoder(word(28), 4);
  EXPECT_EQ(decodeUint32(d), 0x01000000u);
  d = initAbiDecoder(word(23), 4);
  EXPECT_EQ(errorOf([&] { decodeUint64(d); }), "invalid padding found");

  // 64 bytes decoded as one address: the second word is ignored.
  std::vector<uint8_t> two(64, 0xff);
  // Clearing 12 bytes gives the first word valid address padding. The second keeps 0xff there and
  // would fail if it were looked at.
  std::fill(two.begin(), two.begin() + 12, 0);
  d = initAbiDecoder(two, 4);
  EXPECT_EQ(decodeAddress(d)[0], 0xff);

  // (bytes32, uint256) with 63 bytes: the first decodes, the second fails.
  std::vector<uint8_t> b63(63, 0);
  d = initAbiDecoder(b63, 4);
  decodeBytes32(d);
  EXPECT_EQ(errorOf([&] { decodeUInt256(d); }), "reading past end of bytes");
}

// The input is read up to a bound, whether or not the stream knows its
// length; exactly the bound is still taken.
TEST(Web3Abi, InputIsBounded) {
  std::vector<uint8_t> data(200, 0);
  auto exact = streams::unsafeMemoryInput(data);
  EXPECT_EQ(initAbiDecoder(exact, 4, 200).data.size(), 200u);
  // A second stream, because the first has been read to its end.
  auto over = streams::unsafeMemoryInput(data);
  EXPECT_EQ(errorOf([&] { initAbiDecoder(over, 4, 199); }), "Failed to read bytes: input longer than 199 bytes");
}

TEST(Web3Abi, Budget) {
  std::vector<uint8_t> b96(96, 0);
  auto d = initAbiDecoder(b96, 4);
  EXPECT_EQ(d.remainingMemory, 384u);
  // Each value costs a full 32-byte word whatever its type, so three take 96 from 4 * 96 = 384.
  decodeTuple<uint32_t, uint64_t, eth::Address>(d);
  EXPECT_EQ(d.remainingMemory, 288u);

  d = initAbiDecoder(b96, 0);
  // A factor of 0 means no limit, not a budget of nothing.
  EXPECT_EQ(d.remainingMemory, ~uint64_t{0});
  d = initAbiDecoder(std::span<const uint8_t>(), 4);
  EXPECT_EQ(d.remainingMemory, 0u);
  // The budget is 0 as well, but the end of the input is reported first.
  EXPECT_EQ(errorOf([&] { decodeUInt256(d); }), "reading past end of bytes");

  // A budget smaller than a word (only reachable by hand) raises the budget message.
  d = initAbiDecoder(b96, 4);
  d.remainingMemory = 31;
  EXPECT_EQ(errorOf([&] { decodeUInt256(d); }), "decoded data exceeds maxMemoryFactor 4 times the input size 96");

  // From a stream, as the anchoring code reads return data.
  auto in = streams::unsafeMemoryInput(std::span<const uint8_t>(b96));
  d = initAbiDecoder(in, 4);
  EXPECT_EQ(d.data.size(), 96u);
}

// ---- agreement with ethers ----

std::string hex0x(std::span<const uint8_t> b) {
  return "0x" + svptest::toHex(std::vector<uint8_t>(b.begin(), b.end()));
}

TEST(Web3Abi, AgreesWithEthers) {
  using nlohmann::json;
  const std::vector<std::string> sigs = {"disputeGameFactory()",  "optimismPortal()", "unsafeBlockSigner()",
                                         "anchorStateRegistry()", "gameCount()",      "gameAtIndex(uint256)",
                                         "rootClaim()",           "l2BlockNumber()",  "getAnchorRoot()"};
  // The fixed seed gives the same cases on each run, so a mismatch can be repeated.
  std::mt19937_64 rng(7);
  auto randWord = [&] {
    std::vector<uint8_t> w(32);
    for (auto& b : w) b = static_cast<uint8_t>(rng());
    return w;
  };
  auto randU256 = [&] {
    auto w = randWord();
    // Mix small and full-width values.
    size_t keep = rng() % 33;
    // Keeps the last `keep` bytes: 0 gives zero, 2 a value below 65536, 32 the full width.
    std::fill(w.begin(), w.end() - static_cast<ptrdiff_t>(keep), 0);
    return uint256::fromBytesBE(std::span<const uint8_t>(w));
  };

  json req;
  req["selectors"] = sigs;
  std::vector<std::vector<UInt256>> encodes;
  req["encode"] = json::array();
  for (int i = 0; i < 20; ++i) {
    std::vector<UInt256> vals;
    for (int k = 0; k <= i % 3; ++k) vals.push_back(randU256());
    json types = json::array(), values = json::array();
    for (const auto& v : vals) {
      types.push_back("uint256");
      // Decimal text, because a JSON number in JavaScript would lose digits above 2^53.
      values.push_back(uint256::toString(v, 10));
    }
    req["encode"].push_back({{"types", types}, {"values", values}});
    encodes.push_back(vals);
  }
  // Return data of the anchoring calls: clean words of each shape, plus
  // short inputs (ethers' "out of bounds" is our "reading past end").
  struct Dec {
    std::vector<std::string> types;
    std::vector<uint8_t> data;
  };
  std::vector<Dec> decs;
  auto clean = [&](const std::string& t) {
    auto w = randWord();
    // Zero bytes in front per type: 32 minus its width, so 12 for the 20 bytes of an address.
    // uint256 and bytes32 use the whole word.
    size_t pad = t == "address" ? 12 : t == "uint64" ? 24 : t == "uint32" ? 28 : 0;
    std::fill(w.begin(), w.begin() + static_cast<ptrdiff_t>(pad), 0);
    return w;
  };
  const std::vector<std::vector<std::string>> shapes = {
      {"address"}, {"uint256"}, {"bytes32"}, {"uint32", "uint64", "address"}, {"bytes32", "uint256"}};
  for (int i = 0; i < 40; ++i) {
    Dec d;
    d.types = shapes[static_cast<size_t>(i) % shapes.size()];
    for (const auto& t : d.types) {
      auto w = clean(t);
      d.data.insert(d.data.end(), w.begin(), w.end());
    }
    // Cuts 1 to 31 bytes, so the last word is incomplete and decoding must fail. At i = 38 both
    // conditions hold and the cut wins.
    if (i % 7 == 3) d.data.resize(d.data.size() - 1 - rng() % 31);
    else if (i % 11 == 5) d.data.resize(d.data.size() + 32, 0xee);  // trailing bytes are ignored
    decs.push_back(d);
  }
  req["decode"] = json::array();
  for (const auto& d : decs) req["decode"].push_back({{"types", d.types}, {"hex", hex0x(d.data)}});

  auto res = svptest::runNode("abi_oracle.mjs", {}, req.dump());
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const json out = json::parse(res.out);
  ASSERT_EQ(out.at("selectors").size(), sigs.size());
  ASSERT_EQ(out.at("encode").size(), encodes.size());
  ASSERT_EQ(out.at("decode").size(), decs.size());

  for (size_t i = 0; i < sigs.size(); ++i) {
    auto h = eth::keccak256(std::string_view(sigs[i]));
    // A selector is the first four bytes of the signature's Keccak-256 hash.
    EXPECT_EQ(hex0x(std::span<const uint8_t>(h.data.data(), 4)), out["selectors"][i].get<std::string>()) << sigs[i];
  }
  for (size_t i = 0; i < encodes.size(); ++i) {
    EXPECT_EQ(hex0x(encodeWords(encodes[i])), out["encode"][i].get<std::string>());
  }
  for (size_t i = 0; i < decs.size(); ++i) {
    const auto& d = decs[i];
    const json& o = out["decode"][i];
    auto dec = initAbiDecoder(d.data, 4);
    std::vector<std::string> got;
    bool ok = true;
    try {
      for (const auto& t : d.types) {
        if (t == "address") got.push_back(hex0x(decodeAddress(dec).data));
        else if (t == "bytes32") got.push_back(hex0x(decodeBytes32(dec).data));
        else if (t == "uint32") got.push_back(std::to_string(decodeUint32(dec)));
        else if (t == "uint64") got.push_back(std::to_string(decodeUint64(dec)));
        else got.push_back(uint256::toString(decodeUInt256(dec), 10));
      }
    } catch (const serialization::SerializationError& e) {
      // Clean words cannot fail on padding, so the cut inputs are the sole reason to land here.
      EXPECT_EQ(std::string(e.what()), "reading past end of bytes");
      ok = false;
    }
    // Both sides must agree on failure before values are compared; `got` may be half filled when
    // decoding failed.
    ASSERT_EQ(ok, o["ok"].get<bool>()) << i << " " << hex0x(d.data);
    if (ok) {
      EXPECT_EQ(json(got), o["values"]) << i;
    }
  }
}

}  // namespace
