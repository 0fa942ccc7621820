/*
 * Computes SHA-1 incrementally over 64-byte blocks. An update first completes a partly filled
 * buffer, then compresses whole blocks straight from the input and keeps the rest; finishing pads
 * that rest and emits the chaining words high byte first. init must precede the first update,
 * since the field defaults leave the chaining words zero.
 */
#include "hashes/sha.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashes/utils.hpp"

namespace hashes {

void sha1Transform(std::array<uint32_t, 5>& h, const uint8_t* block) noexcept {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
           uint32_t{block[4 * i + 3]};
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
  for (int t = 0; t < 80; ++t) {
    // The 80-word schedule lives in a ring of 16: t + 13, t + 8 and t + 2 are t - 3, t - 8 and t -
    // 14 modulo 16, and slot t still holds word t - 16. Step 16 mixes w[13], w[8], w[2] and w[0]
    // into w[0].
    if (t >= 16) w[t & 15] = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    uint32_t f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t tmp = std::rotl(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = tmp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  secureZero(w, sizeof w);
}

void Sha1Context::init() noexcept {
  size = 0;
  h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  w.fill(0);
}

void Sha1Context::update(std::span<const uint8_t> data) noexcept {
  const uint8_t* p = data.data();
  size_t n = data.size();
  size_t pos = size % 64;
  size += n;
  if (pos != 0) {
    const size_t take = std::min(n, 64 - pos);
    std::memcpy(w.data() + pos, p, take);
    p += take;
    n -= take;
    if (pos + take < 64) return;
    sha1Transform(h, w.data());
  }
  for (; n >= 64; n -= 64, p += 64) sha1Transform(h, p);  // whole blocks in place
  if (n > 0) std::memcpy(w.data(), p, n);
}

MDigest<160> Sha1Context::finish() noexcept {
  MDigest<160> out;
  finish(out.data);
  return out;
}

void Sha1Context::finish(std::span<uint8_t> out) noexcept {
  const uint64_t bitLength = size * 8;
  size_t pos = size % 64;
  w[pos++] = 0x80;
  // pos already counts the 0x80 byte. A 55-byte tail gives 56 and leaves room for the length; a
  // 56-byte tail gives 57 and costs an extra block.
  if (pos > 56) {
    std::fill(w.begin() + static_cast<ptrdiff_t>(pos), w.end(), 0);
    sha1Transform(h, w.data());
    pos = 0;
  }
  std::fill(w.begin() + static_cast<ptrdiff_t>(pos), w.begin() + 56, 0);
  for (int k = 0; k < 8; ++k) w[56 + k] = static_cast<uint8_t>(bitLength >> (56 - 8 * k));
  sha1Transform(h, w.data());
  // Rounds size up to the next block boundary, 3 to 64 and 64 to 128. It no longer holds the
  // message length, which bitLength took beforehand.
  size += 64 - size % 64;
  std::array<uint8_t, 20> all;
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) all[4 * i + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
  std::memcpy(out.data(), all.data(), std::min<size_t>(out.size(), 20));
}

void Sha1Context::clear() noexcept { secureZero(this, sizeof(*this)); }

MDigest<160> Sha1Context::digest(std::span<const uint8_t> data) noexcept {
  Sha1Context ctx;
  ctx.init();
  ctx.update(data);
  MDigest<160> d = ctx.finish();
  ctx.clear();
  return d;
}

}  // namespace hashes
