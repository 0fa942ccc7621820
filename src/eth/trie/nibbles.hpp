#pragma once
// Trie key paths: up to 64 nibbles in four 64-bit words (first nibble in the
// top bits of word 0) with a length; every nibble past the length is zero,
// which makes whole-word comparison exact. Plain values, never allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "eth/rlp/writer.hpp"

namespace eth {

struct NibblesBuf {
  std::array<uint64_t, 4> limbs{};
  uint8_t iend = 0;

  // The nibbles of the bytes, high half first; at most the first 32 bytes.
  static NibblesBuf fromBytes(std::span<const uint8_t> bytes) noexcept;
  // (isLeaf, path) of a hex-prefix encoded segment; flag bits 0x80 and 0x40
  // and the low nibble of an even path's first byte are ignored.
  static std::pair<bool, NibblesBuf> fromHexPrefix(std::span<const uint8_t> bytes) noexcept;
  static NibblesBuf nibble(uint8_t v) noexcept;

  size_t len() const noexcept { return iend; }
  // Nibble i; 0 at or after the length. REQUIRES: i < 64.
  uint8_t operator[](size_t i) const;
  // Nibbles [ibegin, iend); a negative iend counts from the end (-1: all).
  NibblesBuf slice(size_t ibegin, ptrdiff_t iend = -1) const noexcept;
  size_t sharedPrefixLen(const NibblesBuf& o) const noexcept;
  // The four words as 32 big-endian bytes.
  std::array<uint8_t, 32> getBytes() const noexcept;
  ArrayBuf<33> toHexPrefix(bool isLeaf) const noexcept;
  std::string toString() const;

  friend NibblesBuf operator&(const NibblesBuf& a, const NibblesBuf& b) noexcept;
  friend bool operator==(const NibblesBuf& a, const NibblesBuf& b) noexcept;
};

void addQuoted(std::string& text, const NibblesBuf& n);

}  // namespace eth
