#pragma once
// Contract code shared by every frame and cache that holds it, with its
// jump-destination bitmap.
//
// The bitmap is built the first time a jump target in the code is checked
// and kept for the life of the object: bit (i mod 8) of byte i / 8 stands
// for code position i. A JUMPDEST byte (0x5B) is a destination unless it is
// immediate data of a PUSH1..PUSH32.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "uint256/uint256.hpp"

namespace execution_chain {

struct CodeBytes {
  // Zero bytes (STOP) after the end of paddedCode(): enough for a PUSH32 in
  // the last byte, its data and one more fetch.
  static constexpr size_t padding = 33;

  std::vector<uint8_t> bytes;
  std::vector<uint8_t> jumpdests;  // empty until first needed
  bool persisted = false;          // read from the database, not set or created by execution

  CodeBytes() = default;
  CodeBytes(std::vector<uint8_t> code, bool fromDb) : bytes(std::move(code)), persisted(fromDb) {}

  // Whether `pos` is a valid jump destination; builds the bitmap on first use.
  bool isValidJumpdest(uint64_t pos);
  bool isValidJumpdest(const uint256::UInt256& pos);
  // The bitmap, built on first use.
  const uint8_t* jumpdestBitmap();
  // The bytes followed by `padding` zero bytes, so that the interpreter loop
  // fetches and reads immediate data without testing for the end; made on
  // first use.
  const uint8_t* paddedCode();

 private:
  std::vector<uint8_t> padded_;
};
using CodeBytesRef = std::shared_ptr<CodeBytes>;

// Takes the bytes over.
CodeBytesRef newCodeBytes(std::vector<uint8_t> bytes, bool persisted);
// Copies the bytes.
CodeBytesRef newCodeBytesCopy(std::span<const uint8_t> bytes, bool persisted);

namespace code_bytes {

constexpr bool isPushOpcode(uint8_t b) noexcept { return b >= 0x60 && b <= 0x7F; }

// Whether any byte of the little-endian word is a PUSH (top three bits 011).
constexpr bool hasPushOpcode(uint64_t word) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  uint64_t x = (word & (0xE0 * ones)) ^ (0x60 * ones);  // zero bytes are pushes
  uint64_t nonzero = ((x & lows) + lows) | x;           // high bit set in non-zero bytes
  return (~nonzero & ~lows) != 0;
}

// Bit k set when byte k of the little-endian word is 0x5B.
constexpr uint8_t jumpdestBits(uint64_t word) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  uint64_t x = word ^ (0x5B * ones);
  uint64_t nonzero = ((x & lows) + lows) | x;  // high bit set in non-zero bytes
  uint64_t zero = ~nonzero & ~lows;            // high bit set in zero bytes
  return static_cast<uint8_t>(((zero >> 7) * 0x0102040810204080ULL) >> 56);
}

// The bitmap, (code length + 7) / 8 bytes, built byte by byte.
std::vector<uint8_t> jumpdestBitmapBytewise(std::span<const uint8_t> code);
// The same bitmap, with runs of PUSH-free words marked 8 bytes at a time
// (markPushFreeWords).
std::vector<uint8_t> jumpdestBitmapWordScan(std::span<const uint8_t> code);
// The same bitmap, 64 positions at a time: masks of the JUMPDEST and PUSH
// bytes of a block, then one step per PUSH that starts an instruction. This
// is the one code objects use (contract code has a PUSH every few bytes,
// where the word scan seldom finds a free word).
std::vector<uint8_t> jumpdestBitmap(std::span<const uint8_t> code);

}  // namespace code_bytes
}  // namespace execution_chain
