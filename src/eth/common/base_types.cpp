/*
 * Renders byte values as hex, converts between sizes and computes table hashes. Hashing splits by
 * size: 32-byte values are summed as words, 20-byte values go through seeded rapidhash, and
 * hashOfBytes hands its input to utils::hashBytes. The Address seed is drawn once and then kept,
 * so those hashes agree within one process but must not be stored or shared with another.
 */
#include "eth/common/base_types.hpp"

#include "hashes/sysrand.hpp"
#include "results/errors.hpp"
#include "utils/byteutils.hpp"
#include "utils/key_hash.hpp"

namespace eth {

using utils::appendHex;

namespace {

// ---- rapidhash, version 3 -------------------------------------------------

constexpr uint64_t rapidSecret[8] = {0x2d358dccaa6c78a5ULL, 0x8bb84b93962eacc9ULL, 0x4b33a62ed433d4a3ULL,
                                     0x4d5a2da51de1aa47ULL, 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL,
                                     0x90ed1765281c388cULL, 0xaaaaaaaaaaaaaaaaULL};

inline void rapidMum(uint64_t& a, uint64_t& b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}
// Multiplies to 128 bits and folds the halves together; the arguments are copies, so the caller's
// values stay unchanged.
inline uint64_t rapidMix(uint64_t a, uint64_t b) noexcept {
  rapidMum(a, b);
  return a ^ b;
}
// Copying with memcpy allows an unaligned p; the word comes out in host byte order.
inline uint64_t read64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t read32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The short-input head and the common tail of both variants; `lanes` is 5
// for Micro (80-byte blocks) and 3 for Nano (48-byte blocks).
template <int lanes>
uint64_t rapidhashImpl(const uint8_t* p, size_t len, uint64_t seed) noexcept {
  const uint64_t* secret = rapidSecret;
  seed ^= rapidMix(seed ^ secret[2], secret[1]);
  uint64_t a = 0, b = 0;
  size_t i = len;
  if (len <= 16) {
    if (len >= 4) {
      seed ^= len;
      if (len >= 8) {
        // The two reads overlap to cover every byte: for len 11 they take bytes 0..7 and 3..10.
        a = read64(p);
        b = read64(p + len - 8);
      } else {
        a = read32(p);
        b = read32(p + len - 4);
      }
    } else if (len > 0) {
      // For len 3 this uses p[0] and p[2], and b takes p[1]; for len 1 all three reads are p[0].
      a = (static_cast<uint64_t>(p[0]) << 45) | p[len - 1];
      b = p[len >> 1];
    }
  } else {
    constexpr size_t block = 16 * lanes;
    // The strict comparison leaves 1 to block bytes for the tail: 100 bytes with 48-byte blocks
    // leave 4.
    if (i > block) {
      uint64_t see[lanes];
      for (auto& s : see) s = seed;
      do {
        // Lane 0 runs in seed itself, the others in see[l]; they are joined after the loop.
        seed = rapidMix(read64(p) ^ secret[0], read64(p + 8) ^ seed);
        for (int l = 1; l < lanes; ++l)
          see[l] = rapidMix(read64(p + 16 * l) ^ secret[l], read64(p + 16 * l + 8) ^ see[l]);
        p += block;
        i -= block;
      } while (i > block);
      for (int l = 1; l < lanes; ++l) seed ^= see[l];
    }
    // Stops with at most 16 bytes unmixed: i = 40 mixes bytes 0..31, and the tail reads 24..39.
    for (size_t off = 0; off + 16 < i; off += 16)
      seed = rapidMix(read64(p + off) ^ secret[2 - (off >= 32 ? 1 : 0)], read64(p + off + 8) ^ seed);
    // With i below 16 this reaches back into bytes already mixed, which stays in bounds because
    // len exceeds 16.
    a = read64(p + i - 16) ^ i;
    b = read64(p + i - 8);
  }
  a ^= secret[1];
  b ^= seed;
  rapidMum(a, b);
  return rapidMix(a ^ secret[7], b ^ secret[1] ^ i);
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
  std::string s;
  appendHex(s, bytes);
  return s;
}

std::string to0xHex(std::span<const uint8_t> bytes) {
  std::string s = "0x";
  appendHex(s, bytes);
  return s;
}

// Writes the digits without "0x", unlike the overload for plain fixed-size values.
void addQuoted(std::string& text, const results::Opt<Hash32>& v) {
  if (v.isSome()) appendHex(text, v.value().span());
  else text += "none";
}

Address toAddress(const Hash32& h) noexcept {
  Address a;
  std::memcpy(a.data.data(), h.data.data() + 12, 20);
  return a;
}

Bytes32 copyFrom(std::span<const uint8_t> bytes) noexcept {
  Bytes32 r;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(r.data.data(), bytes.data(), bytes.size() < 32 ? bytes.size() : 32);
  return r;
}

// The sum wraps modulo 2^64 and takes no seed. Bytes32 is the same type, so it hashes this way
// too.
uint64_t hashOf(const FixedBytes<32>& h) noexcept {
  uint64_t x = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t w;
    std::memcpy(&w, h.data.data() + 8 * i, 8);  // little-endian host
    x += w;
  }
  return x;
}

uint64_t rapidhashMicro(std::span<const uint8_t> data, uint64_t seed) noexcept {
  return rapidhashImpl<5>(data.data(), data.size(), seed);
}
uint64_t rapidhashNano(std::span<const uint8_t> data, uint64_t seed) noexcept {
  return rapidhashImpl<3>(data.data(), data.size(), seed);
}

uint64_t drawHashSeed() {
  uint64_t s = 0;
  // A short read counts as failure too.
  if (hashes::randomBytes(&s, sizeof(s)) != static_cast<ptrdiff_t>(sizeof(s)))
    results::raiseAssertionDefect("`randomBytes(s) == s.len`");
  return s;
}

uint64_t fixedBytesHashSeed() noexcept {
  // Initialised once even when threads race to the first call. An exception leaving drawHashSeed
  // would end the process, since this function is noexcept.
  static const uint64_t seed = drawHashSeed();
  return seed;
}

// Twenty bytes take one mixing step over bytes 0..15 and a tail over 4..19, never the block loop.
uint64_t hashOf(const FixedBytes<20>& a) noexcept { return rapidhashNano(a.span(), fixedBytesHashSeed()); }

uint64_t hashOfBytes(std::span<const uint8_t> bytes) noexcept { return utils::hashBytes(bytes.data(), bytes.size()); }

uint64_t hashOfPair(const Hash32& h, const Address& a) noexcept {
  return utils::hashFinish(utils::hashCombine(utils::hashCombine(0, hashOf(h)), hashOf(a)));
}

}  // namespace eth
