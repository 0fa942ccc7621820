/*
 * Computes BLAKE2b and BLAKE2s digests from one set of templates, with the word type selecting
 * constants, rotations and round count. A context is initialised, fed any number of times and
 * finished once; input collects in its buffer and is compressed into the chaining words h together
 * with the running byte count t. A full block is held back until more input arrives, because the
 * final block must be compressed with a different flag. A finished context needs init before it
 * can be used again.
 */
#include "hashes/blake2.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashes/utils.hpp"

namespace hashes {

// Row r lists the order in which round r takes the sixteen message words, two for each call of the
// mixing function.
const std::array<std::array<uint8_t, 16>, 10> Sigma = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
}};

namespace {

// Left undefined for other word types, so using one fails to compile.
template <class Word>
struct B2Params;
template <>
struct B2Params<uint64_t> {
  static constexpr std::array<uint64_t, 8> iv = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  static constexpr int r1 = 32, r2 = 24, r3 = 16, r4 = 63;
  static constexpr int rounds = 12;
};
template <>
struct B2Params<uint32_t> {
  static constexpr std::array<uint32_t, 8> iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static constexpr int r1 = 16, r2 = 12, r3 = 8, r4 = 7;
  static constexpr int rounds = 10;
};

// Mixes two message words into four words of the state. Additions wrap at the word size, and each
// step uses the result of the one before, so the order is fixed.
template <class Word>
inline void g(Word* v, int a, int b, int c, int d, Word x, Word y) noexcept {
  using P = B2Params<Word>;
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(static_cast<Word>(v[d] ^ v[a]), P::r1);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(static_cast<Word>(v[b] ^ v[c]), P::r2);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(static_cast<Word>(v[d] ^ v[a]), P::r3);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(static_cast<Word>(v[b] ^ v[c]), P::r4);
}

// One round on the working vector; BLAKE2b's rounds 10 and 11 reuse rows 0 and 1.
template <class Word>
inline void round(Word* v, const Word* m, int r) noexcept {
  const auto& s = Sigma[static_cast<size_t>(r)];
  // The first four calls mix the columns of the 4 x 4 state and the last four its diagonals, which
  // spreads each column's changes into the others.
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <class Word>
inline void addCounter(std::array<Word, 2>& t, Word n) noexcept {
  t[0] += n;
  // An unsigned sum smaller than the addend has wrapped. With 32-bit words, 0xFFFFFFC0 + 64 gives
  // 0, which is below 64, so the high word goes up by one.
  if (t[0] < n) ++t[1];
}

}  // namespace

template <class Word, size_t bits>
void blake2Transform(Blake2Context<Word, bits>& ctx, bool last) noexcept {
  using P = B2Params<Word>;
  Word m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    Word w = 0;
    // Words are assembled byte by byte in little-endian order, so the result does not depend on
    // the host.
    for (size_t k = 0; k < sizeof(Word); ++k) w |= static_cast<Word>(ctx.buffer[i * sizeof(Word) + k]) << (8 * k);
    m[i] = w;
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = ctx.h[i];
    v[i + 8] = P::iv[i];
  }
  // The count must already include the bytes of this block, so callers add to t before calling.
  v[12] ^= ctx.t[0];
  v[13] ^= ctx.t[1];
  if (last) v[14] = ~v[14];
  for (int r = 0; r < P::rounds; ++r) round(v, m, r % 10);
  for (int i = 0; i < 8; ++i) ctx.h[i] ^= v[i] ^ v[i + 8];
  secureZero(m, sizeof m);
  secureZero(v, sizeof v);
}

template <class Word, size_t bits>
void Blake2Context<Word, bits>::init() noexcept {
  init(digestSize);
}

template <class Word, size_t bits>
void Blake2Context<Word, bits>::init(size_t digestLength) noexcept {
  outlen = digestLength;
  h = B2Params<Word>::iv;
  // The digest length enters the starting state, so a shorter digest is not a prefix of a longer
  // one. For a 32-byte BLAKE2s digest the constant is 0x01010020 and h[0] becomes 0x6b08e647.
  h[0] ^= static_cast<Word>(0x01010000U ^ outlen);  // fan-out 1, depth 1, no key
  t = {0, 0};
  c = 0;
  buffer.fill(0);
}

template <class Word, size_t bits>
void Blake2Context<Word, bits>::update(std::span<const uint8_t> data) noexcept {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // Compresses a full buffer only once another byte is known to follow. With BLAKE2s, 64 bytes
    // stay buffered for finish, while a 65th triggers compression with a count of 64.
    if (static_cast<size_t>(c) == blockSize) {
      addCounter<Word>(t, static_cast<Word>(blockSize));
      blake2Transform(*this, false);
      c = 0;
    }
    const size_t take = std::min(n, blockSize - static_cast<size_t>(c));
    std::memcpy(buffer.data() + c, p, take);
    c += static_cast<ptrdiff_t>(take);
    p += take;
    n -= take;
  }
}

template <class Word, size_t bits>
MDigest<bits> Blake2Context<Word, bits>::finish() noexcept {
  MDigest<bits> out;
  finish(out.data);
  return out;
}

template <class Word, size_t bits>
void Blake2Context<Word, bits>::finish(std::span<uint8_t> out) noexcept {
  // Adds only the bytes really buffered, not the zero padding. Empty input still compresses one
  // zero block, with a count of 0.
  addCounter<Word>(t, static_cast<Word>(c));
  // Clears bytes left over from an earlier block, which would otherwise change the digest.
  std::fill(buffer.begin() + c, buffer.end(), 0);
  blake2Transform(*this, true);
  std::array<uint8_t, 8 * sizeof(Word)> all;
  for (size_t i = 0; i < 8; ++i)
    for (size_t k = 0; k < sizeof(Word); ++k) all[i * sizeof(Word) + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  std::memcpy(out.data(), all.data(), std::min(out.size(), outlen));
  secureZero(all.data(), all.size());
}

template <class Word, size_t bits>
void Blake2Context<Word, bits>::clear() noexcept {
  secureZero(this, sizeof(*this));
}

template <class Word, size_t bits>
MDigest<bits> Blake2Context<Word, bits>::digest(std::span<const uint8_t> data) noexcept {
  Blake2Context ctx;
  ctx.init();
  ctx.update(data);
  MDigest<bits> d = ctx.finish();
  ctx.clear();
  return d;
}

// The member definitions live in this source file, so only the two instantiated variants can be
// linked from elsewhere.
template struct Blake2Context<uint64_t, 512>;
template struct Blake2Context<uint32_t, 256>;
template void blake2Transform(Blake2Context<uint64_t, 512>&, bool) noexcept;
template void blake2Transform(Blake2Context<uint32_t, 256>&, bool) noexcept;

}  // namespace hashes
