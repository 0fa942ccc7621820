/*
 * Finds the valid jump targets of contract code and caches them with the code. Three builders give
 * the same bitmap: byte by byte, by PUSH-free words, and by 64-byte blocks, which is the one
 * CodeBytes uses. Each walks from the start, because whether a byte is an opcode or PUSH data
 * depends on the instructions before it. The bitmap and the zero-padded copy are made on first
 * request and then kept, so the bytes must not change afterwards.
 */
#include "execution_chain/evm/types/code_bytes.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace execution_chain {

namespace code_bytes {

std::vector<uint8_t> jumpdestBitmapBytewise(std::span<const uint8_t> code) {
  const size_t n = code.size();
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = code[i];
    if (b == 0x5B) {
      bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    } else if (isPushOpcode(b)) {
      // Skips the data only; the loop's ++i passes the opcode. PUSH2 (0x61) adds 2 here and moves
      // 3 in all.
      i += b - 0x5F;
    }
  }
  return bits;
}

std::vector<uint8_t> jumpdestBitmapWordScan(std::span<const uint8_t> code) {
  const size_t n = code.size();
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  const uint8_t* p = code.data();
  size_t i = 0;
  while (i < n) {
    // Byte by byte up to the word boundary a little ahead, so the word scan
    // starts aligned to a bitmap byte.
    size_t stop = (i + 31) & ~size_t{7};
    // The boundary lies 24 to 31 bytes ahead: i = 0 gives 24, i = 1 gives 32.
    if (stop > n) stop = n;
    bool pushed = false;
    while (i < stop) {
      const uint8_t b = p[i];
      if (b == 0x5B) {
        bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        ++i;
      } else if (isPushOpcode(b)) {
        i += static_cast<size_t>(b - 0x5F) + 1;
        pushed = true;
        break;
      } else {
        ++i;
      }
    }
    // After a PUSH, i may be unaligned, or past n when the code ends inside the data, so the outer
    // loop must test and align again.
    if (pushed) continue;
    // Whole words free of PUSH opcodes.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (hasPushOpcode(w)) break;
      // A plain store is enough because i is a multiple of 8 here: the word covers exactly one
      // bitmap byte that nothing has written yet.
      bits[i >> 3] = jumpdestBits(w);
      i += 8;
    }
    // From the first word with a PUSH (or the tail) byte by byte up to and
    // past the next PUSH.
    while (i < n) {
      const uint8_t b = p[i];
      if (b == 0x5B) {
        bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        ++i;
      } else if (isPushOpcode(b)) {
        i += static_cast<size_t>(b - 0x5F) + 1;
        break;
      } else {
        ++i;
      }
    }
  }
  return bits;
}

namespace {

struct BlockMasks {
  uint64_t jumpdest;  // bit k: byte k is 0x5B
  uint64_t push;      // bit k: byte k is PUSH1..PUSH32
};

#if defined(__SSE2__)
BlockMasks blockMasks(const uint8_t* block) noexcept {
  const __m128i jd = _mm_set1_epi8(0x5B);
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i pushTop = _mm_set1_epi8(0x60);
  BlockMasks m{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const auto j = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, jd)));
    // PUSH1..PUSH32 are 0x60..0x7F, the bytes whose top three bits are 011, so one masked compare
    // finds them all.
    const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top3), pushTop)));
    m.jumpdest |= uint64_t{j} << (16 * k);
    m.push |= uint64_t{q} << (16 * k);
  }
  return m;
}
#else
uint8_t pushBits(uint64_t word) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = (word & (0xE0 * ones)) ^ (0x60 * ones);
  const uint64_t zero = ~(((x & lows) + lows) | x) & ~lows;
  // Gathers the flags, now in bit 0 of each byte, into the top byte: the flag of byte k sits at
  // bit 8k and the multiplier's bit 56 - 7k moves it to 56 + k.
  return static_cast<uint8_t>(((zero >> 7) * 0x0102040810204080ULL) >> 56);
}
BlockMasks blockMasks(const uint8_t* block) noexcept {
  BlockMasks m{0, 0};
  for (int k = 0; k < 8; ++k) {
    uint64_t w;
    std::memcpy(&w, block + 8 * k, 8);
    m.jumpdest |= uint64_t{jumpdestBits(w)} << (8 * k);
    m.push |= uint64_t{pushBits(w)} << (8 * k);
  }
  return m;
}
#endif

// Bits [from, to) of a 64-bit mask, 0 <= from <= to <= 64.
constexpr uint64_t bitRange(unsigned from, unsigned to) noexcept {
  // A shift by 64 would be undefined, hence the separate case. For [2, 5) the result is 0x1F &
  // ~0x03 = 0x1C.
  const uint64_t upTo = to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1;
  const uint64_t below = from >= 64 ? ~uint64_t{0} : (uint64_t{1} << from) - 1;
  return upTo & ~below;
}

}  // namespace

std::vector<uint8_t> jumpdestBitmap(std::span<const uint8_t> code) {
  const size_t n = code.size();
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  size_t next = 0;  // where the next instruction starts (past the data of the last PUSH)
  std::array<uint8_t, 64> tail;
  for (size_t start = 0; start < n; start += 64) {
    const uint8_t* block = code.data() + start;
    const size_t have = n - start < 64 ? n - start : 64;
    if (have < 64) [[unlikely]] {  // padded with zero bytes: neither JUMPDEST nor PUSH
      tail.fill(0);
      std::memcpy(tail.data(), block, have);
      block = tail.data();
    }
    const BlockMasks m = blockMasks(block);
    // Data of a PUSH that started in an earlier block.
    const unsigned carried = next > start ? static_cast<unsigned>(next - start < 64 ? next - start : 64) : 0;
    // A PUSH32 at position 60 sets next to 93, so in the block starting at 64 the first 29 bytes
    // are data, and PUSH or JUMPDEST values among them must not count.
    uint64_t data = bitRange(0, carried);
    uint64_t pushes = m.push & ~bitRange(0, carried);
    unsigned end = 0;
    while (pushes != 0) {
      const auto pos = static_cast<unsigned>(__builtin_ctzll(pushes));
      end = pos + 1 + static_cast<unsigned>(block[pos] - 0x5F);  // may pass the block
      const uint64_t below = end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1;
      // The complement is taken before the shift, giving the bits above pos. A PUSH2 at pos 3 has
      // end 6, so bits 4 and 5 become data.
      data |= below & (~uint64_t{1} << pos);
      // Drops this PUSH and any PUSH-like bytes in its data, so the lowest bit left is again a
      // real instruction.
      pushes &= ~below;
    }
    if (end != 0) next = start + end;
    const uint64_t valid = m.jumpdest & ~data;
    uint8_t out[8];
    for (size_t k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(valid >> (8 * k));
    if (have == 64) [[likely]] {
      std::memcpy(bits.data() + start / 8, out, 8);
    } else {
      // The bitmap ends here: 10 remaining code bytes own 2 bitmap bytes, and copying all 8 would
      // write past the vector.
      std::memcpy(bits.data() + start / 8, out, (have + 7) / 8);
    }
  }
  return bits;
}

}  // namespace code_bytes

const uint8_t* CodeBytes::jumpdestBitmap() {
  if (jumpdests.empty()) jumpdests = code_bytes::jumpdestBitmap(bytes);
  return jumpdests.data();
}

bool CodeBytes::isValidJumpdest(uint64_t pos) {
  if (pos >= bytes.size()) return false;
  return (jumpdestBitmap()[pos >> 3] >> (pos & 7)) & 1;
}

const uint8_t* CodeBytes::paddedCode() {
  // The padded copy holds at least the 33 zero bytes, even for empty code, so empty means not made
  // yet.
  if (padded_.empty()) {
    padded_.reserve(bytes.size() + padding);
    padded_.assign(bytes.begin(), bytes.end());
    padded_.resize(bytes.size() + padding, 0);
  }
  return padded_.data();
}

bool CodeBytes::isValidJumpdest(const uint256::UInt256& pos) {
  // Without this test a target of 2^64 + 5 would be cut to 5 and might pass.
  if ((pos.limbs[1] | pos.limbs[2] | pos.limbs[3]) != 0) return false;
  return isValidJumpdest(pos.limbs[0]);
}

CodeBytesRef newCodeBytes(std::vector<uint8_t> bytes, bool persisted) {
  return std::make_shared<CodeBytes>(std::move(bytes), persisted);
}

CodeBytesRef newCodeBytesCopy(std::span<const uint8_t> bytes, bool persisted) {
  return std::make_shared<CodeBytes>(std::vector<uint8_t>(bytes.begin(), bytes.end()), persisted);
}

}  // namespace execution_chain
