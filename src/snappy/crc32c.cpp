/*
 * Computes CRC-32C with either a table routine or the processor's instruction; both give the same
 * value. The first call to crc32c picks the routine and later calls reuse that choice. The tables
 * are computed at compile time and never change, so calls share no mutable state.
 */
#include "snappy/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace snappy {

namespace {

constexpr uint32_t poly = 0x82F63B78u;

constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    t[0][i] = c;
  }
  // Row k holds the effect of a byte followed by k zero bytes, so each row needs the one before
  // it.
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto tables = makeTables();

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using CrcFn = uint32_t (*)(std::span<const uint8_t>, uint32_t) noexcept;

CrcFn chooseCrc() noexcept { return hardwareCrc32cAvailable() ? crc32cHardware : crc32cPortable; }

}  // namespace

uint32_t crc32cPortable(std::span<const uint8_t> data, uint32_t crc) noexcept {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Inverting on entry undoes the inversion on return, which lets a previous result be passed in
  // to continue the sum.
  uint32_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xFF];
    --n;
  }
  while (n >= 8) {
    // The running CRC touches only the first four bytes. Byte 0 uses tables[7] because seven bytes
    // follow it in the group, and byte 7 uses tables[0]; this relies on little-endian loads.
    uint32_t one = load32(p) ^ c;
    uint32_t two = load32(p + 4);
    c = tables[7][one & 0xFF] ^ tables[6][(one >> 8) & 0xFF] ^ tables[5][(one >> 16) & 0xFF] ^ tables[4][one >> 24] ^
        tables[3][two & 0xFF] ^ tables[2][(two >> 8) & 0xFF] ^ tables[1][(two >> 16) & 0xFF] ^ tables[0][two >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

#if defined(__x86_64__)
bool hardwareCrc32cAvailable() noexcept { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2"))) uint32_t crc32cHardware(std::span<const uint8_t> data, uint32_t crc) noexcept {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
#else
bool hardwareCrc32cAvailable() noexcept { return false; }
uint32_t crc32cHardware(std::span<const uint8_t> data, uint32_t crc) noexcept { return crc32cPortable(data, crc); }
#endif

uint32_t crc32c(std::span<const uint8_t> data, uint32_t crc) noexcept {
  static const CrcFn fn = chooseCrc();
  return fn(data, crc);
}

}  // namespace snappy
