#include "execution_chain/evm/code_bytes.hpp"

#include <cstring>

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
      i += b - 0x5F;
    }
  }
  return bits;
}

std::vector<uint8_t> jumpdestBitmap(std::span<const uint8_t> code) {
  const size_t n = code.size();
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  const uint8_t* p = code.data();
  size_t i = 0;
  while (i < n) {
    // Byte by byte up to the word boundary a little ahead, so the word scan
    // starts aligned to a bitmap byte.
    size_t stop = (i + 31) & ~size_t{7};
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
    if (pushed) continue;
    // Whole words free of PUSH opcodes.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (hasPushOpcode(w)) break;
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

}  // namespace code_bytes

bool CodeBytes::isValidJumpdest(uint64_t pos) {
  if (pos >= bytes.size()) return false;
  if (jumpdests.empty()) jumpdests = code_bytes::jumpdestBitmap(bytes);
  return (jumpdests[pos >> 3] >> (pos & 7)) & 1;
}

bool CodeBytes::isValidJumpdest(const uint256::UInt256& pos) {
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
