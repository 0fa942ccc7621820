/*
 * Decodes ABI-encoded integers, addresses and 32-byte values, one 32-byte big-endian word at a
 * time. An initAbiDecoder overload first copies the whole input into the decoder and sets its
 * memory budget. Each decode call then takes the next word, advancing the shared position and
 * spending 32 bytes of budget, so calls must follow the order of the encoded values. Short input,
 * nonzero padding or a spent budget raises SerializationError.
 */
#include "web3/decoding.hpp"

#include <cstring>
#include <limits>

#include "serialization/errors.hpp"
#include "streams/outputs.hpp"

namespace web3 {

namespace {

[[noreturn]] void fail(const std::string& msg) { throw serialization::SerializationError(msg); }

void setBudget(AbiDecoder& d, uint64_t factor) {
  d.pos = 0;
  d.maxMemoryFactor = factor;
  const uint64_t n = d.data.size();
  // Factor 0 means no limit, and a product that would overflow saturates. Otherwise 64 input bytes
  // with factor 2 give 128, enough for four words.
  if (factor == 0 || (n != 0 && factor > std::numeric_limits<uint64_t>::max() / n)) {
    d.remainingMemory = std::numeric_limits<uint64_t>::max();
  } else {
    d.remainingMemory = factor * n;
  }
}

// The next word; pos has moved past it.
const uint8_t* takeWord(AbiDecoder& d) {
  // pos moves only after this check, so the subtraction cannot wrap.
  if (d.data.size() - static_cast<uint64_t>(d.pos) < 32) fail("reading past end of bytes");
  charge(d);
  const uint8_t* w = d.data.data() + d.pos;
  d.pos += 32;
  return w;
}

void checkPadding(const uint8_t* w, size_t padding) {
  for (size_t i = 0; i < padding; ++i) {
    if (w[i] != 0) fail("invalid padding found");
  }
}

uint64_t loadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

AbiDecoder initAbiDecoder(streams::InputStream& input, uint64_t maxMemoryFactor, size_t maxInputSize) {
  AbiDecoder d;
  const auto tooLong = [&] {
    fail("Failed to read bytes: input longer than " + std::to_string(maxInputSize) + " bytes");
  };
  try {
    if (auto len = input.len()) {
      if (*len > maxInputSize) tooLong();
      d.data.resize(*len);
      // Shrinks to the bytes actually read; the loop below collects anything beyond the reported
      // length.
      d.data.resize(input.readIntoEx(d.data));
    }
    uint8_t buf[4096];
    for (;;) {
      size_t n = input.readIntoEx(buf);
      if (n == 0) break;
      // Comparing with the room left avoids an overflowing sum.
      if (n > maxInputSize - d.data.size()) tooLong();
      d.data.insert(d.data.end(), buf, buf + n);
    }
  } catch (const streams::IOError& e) {
    fail(std::string("Failed to read bytes: ") + e.what());
  }
  setBudget(d, maxMemoryFactor);
  return d;
}

AbiDecoder initAbiDecoder(std::span<const uint8_t> input, uint64_t maxMemoryFactor) {
  AbiDecoder d;
  d.data.assign(input.begin(), input.end());
  setBudget(d, maxMemoryFactor);
  return d;
}

void charge(AbiDecoder& d) {
  if (d.remainingMemory >= 32) {
    d.remainingMemory -= 32;
    return;
  }
  fail("decoded data exceeds maxMemoryFactor " + std::to_string(d.maxMemoryFactor) + " times the input size " +
       std::to_string(d.data.size()));
}

uint256::UInt256 decodeUInt256(AbiDecoder& d) {
  return uint256::fromBytesBE(std::span<const uint8_t>(takeWord(d), 32));
}

uint64_t decodeUint64(AbiDecoder& d) {
  const uint8_t* w = takeWord(d);
  // The value fills the last 8 bytes, so a nonzero byte before them means it exceeds 64 bits.
  checkPadding(w, 24);
  return loadBE(w + 24, 8);
}

uint32_t decodeUint32(AbiDecoder& d) {
  const uint8_t* w = takeWord(d);
  checkPadding(w, 28);
  return static_cast<uint32_t>(loadBE(w + 28, 4));
}

eth::Address decodeAddress(AbiDecoder& d) {
  const uint8_t* w = takeWord(d);
  checkPadding(w, 12);
  eth::Address a;
  std::memcpy(a.data.data(), w + 12, 20);
  return a;
}

eth::Bytes32 decodeBytes32(AbiDecoder& d) {
  // All 32 bytes are data, so no padding is checked.
  const uint8_t* w = takeWord(d);
  eth::Bytes32 b;
  std::memcpy(b.data.data(), w, 32);
  return b;
}

}  // namespace web3
