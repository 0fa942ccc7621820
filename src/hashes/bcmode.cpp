/*
 * Encrypts and authenticates data with a 16-byte block cipher, as a plain keystream or with a
 * GHASH tag over additional data and ciphertext. Both contexts must be initialised first, and keep
 * a counter block and a position within the current block, so input may arrive in pieces of any
 * size. Each has a portable path and, on x86-64, a whole-block path chosen from the cipher's
 * implementation; the two paths share state, so one call can use both. Opening a message hashes
 * and compares first, and decrypts only after a match.
 */
#include "hashes/bcmode.hpp"

#include <algorithm>
#include <cstring>

#include "hashes/cpufeatures.hpp"
#include "hashes/rijndael_x86.hpp"
#include "hashes/utils.hpp"
#include "results/errors.hpp"

namespace hashes {

namespace {
inline uint64_t load64be(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store64be(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
bool useX86(const RijndaelContext& c) noexcept {
#if defined(__x86_64__)
  return c.impl == AesImplementation::X86AesNi;
#else
  (void)c;
  return false;
#endif
}
}  // namespace

void inc128(Block16& block) noexcept {
  // Branch-free carry from the last byte towards the first.
  unsigned carry = 1;
  // All 16 bytes are visited whatever the carry, so the time does not depend on the value. A block
  // ending in 01 FF ends in 02 00 afterwards: 0xFF + 1 = 0x100 leaves 00 and carries 1 into the
  // next byte.
  for (int i = 15; i >= 0; --i) {
    const unsigned v = block[static_cast<size_t>(i)] + carry;
    block[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

uint64_t bmul64(uint64_t x, uint64_t y) noexcept {
  // Operands masked to every fourth bit: the carries of each integer
  // product land in bits that the final masks discard.
  const uint64_t x0 = x & 0x1111111111111111, x1 = x & 0x2222222222222222;
  const uint64_t x2 = x & 0x4444444444444444, x3 = x & 0x8888888888888888;
  const uint64_t y0 = y & 0x1111111111111111, y1 = y & 0x2222222222222222;
  const uint64_t y2 = y & 0x4444444444444444, y3 = y & 0x8888888888888888;
  // Products are paired so that the bit offsets of each sum agree modulo 4. A column adds up to 15
  // one-bit terms, which fits its four bits, and only the topmost can reach 16, whose carry leaves
  // the word. For 3 times 3, z0 = 1, z1 = 2 ^ 2 = 0 and z2 = 4, giving 5 rather than the integer
  // product 9.
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  z0 &= 0x1111111111111111;
  z1 &= 0x2222222222222222;
  z2 &= 0x4444444444444444;
  z3 &= 0x8888888888888888;
  return z0 | z1 | z2 | z3;
}

uint64_t rev64(uint64_t x) noexcept {
  // Swaps neighbouring bits, then pairs, nibbles, bytes and 16-bit halves; the final rotation
  // swaps the 32-bit halves. Input 1 becomes 1 << 63.
  x = ((x & 0x5555555555555555) << 1) | ((x >> 1) & 0x5555555555555555);
  x = ((x & 0x3333333333333333) << 2) | ((x >> 2) & 0x3333333333333333);
  x = ((x & 0x0F0F0F0F0F0F0F0F) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0F);
  x = ((x & 0x00FF00FF00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF00FF00FF);
  x = ((x & 0x0000FFFF0000FFFF) << 16) | ((x >> 16) & 0x0000FFFF0000FFFF);
  return (x << 32) | (x >> 32);
}

namespace {
// y <- (y ^ block) * h on the two big-endian halves (y1 high, y0 low).
struct GhashKey {
  // h1 is the high half of the hash key and h0 the low half; h2 is their XOR for the Karatsuba
  // middle product. The r versions are bit-reversed. All are fixed per key, so they are computed
  // once and reused for each block.
  uint64_t h0, h1, h2, h0r, h1r, h2r;
  explicit GhashKey(const Block16& h) noexcept {
    h1 = load64be(h.data());
    h0 = load64be(h.data() + 8);
    h0r = rev64(h0);
    h1r = rev64(h1);
    h2 = h0 ^ h1;
    h2r = h0r ^ h1r;
  }
  void mulBlock(uint64_t& y0, uint64_t& y1, const uint8_t* block) const noexcept {
    y1 ^= load64be(block);
    y0 ^= load64be(block + 8);
    const uint64_t y0r = rev64(y0), y1r = rev64(y1);
    const uint64_t y2 = y0 ^ y1, y2r = y0r ^ y1r;
    // Karatsuba: three low products, three from the bit-reversed operands
    // for the high halves.
    const uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1);
    uint64_t z2 = bmul64(y2, h2);
    uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r), z2h = bmul64(y2r, h2r);
    z2 ^= z0 ^ z1;
    z2h ^= z0h ^ z1h;
    // The low half of a product of reversed operands is the upper part of the true product,
    // reversed. Reversing it back yields bits 63 to 126, and the shift drops bit 63, which the
    // direct product already holds. With both operands 1 << 63, the reversed product is 1, which
    // ends as 1 << 62, that is bit 126.
    z0h = rev64(z0h) >> 1;
    z1h = rev64(z1h) >> 1;
    z2h = rev64(z2h) >> 1;
    uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
    // GCM numbers bits in reflected order, which leaves the 255-bit product one place too low, so
    // the four words move left by one. The words are shifted from the top down because each needs
    // the old top bit of the one below.
    v3 = (v3 << 1) | (v2 >> 63);
    v2 = (v2 << 1) | (v1 >> 63);
    v1 = (v1 << 1) | (v0 >> 63);
    v0 = v0 << 1;
    // Reduction by x^128 + x^7 + x^2 + x + 1.
    v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
    v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
    // v1 must already hold the bits folded out of v0 by the previous step, so the two folds cannot
    // be swapped.
    v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
    v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
    y0 = v2;
    y1 = v3;
  }
};

// Continues from the value in y, so a long input can be hashed over several calls. A short tail is
// padded with zeros on each call, so all pieces of one section except the last must be multiples
// of 16 bytes; 20 bytes become one full block and one of 4 bytes plus 12 zeros. Empty data leaves
// y unchanged.
void ghashPortable(Block16& y, const Block16& h, std::span<const uint8_t> data) noexcept {
  const GhashKey key(h);
  uint64_t y1 = load64be(y.data()), y0 = load64be(y.data() + 8);
  size_t off = 0;
  for (; off + 16 <= data.size(); off += 16) key.mulBlock(y0, y1, data.data() + off);
  if (off < data.size()) {
    uint8_t tmp[16] = {};
    std::memcpy(tmp, data.data() + off, data.size() - off);
    key.mulBlock(y0, y1, tmp);
    secureZero(tmp, sizeof tmp);
  }
  store64be(y.data(), y1);
  store64be(y.data() + 8, y0);
}
}  // namespace

void ghash(Block16& y, const Block16& h, std::span<const uint8_t> data) noexcept { ghashPortable(y, h, data); }

bool ctEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;  // lengths are public
  uint8_t acc = 0;
  // Differences are collected over the full length with no early exit, so the time does not reveal
  // where the first mismatch lies. In the return below, acc 0 wraps to 0xFFFFFFFF and bit 8 is
  // set, while 1 to 255 give 0 to 254, where it is clear.
  for (size_t i = a.size(); i-- > 0;) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Turn "acc == 0" into a bool without a branch on acc.
  return ((static_cast<unsigned>(acc) - 1U) >> 8) & 1U;
}

// ---------------------------------------------------------------------------
// CTR

void Ctr::init(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv, AesImplementation impl) noexcept {
  cipher.init(key, impl);
  std::copy(iv.begin(), iv.end(), counter.begin());
  keystream.fill(0);
  // Position 0 forces a new keystream block on the first byte, so the zeroed keystream is never
  // used as output.
  position = 0;
}

void Ctr::encrypt(std::span<const uint8_t> input, std::span<uint8_t> output) {
  SVP_ASSERT(output.size() >= input.size(), "CTR output shorter than input");
  size_t i = 0;
  const size_t n = input.size();
  // Finish the keystream block in progress.
  while (i < n && position != 0) {
    output[i] = input[i] ^ keystream[position];
    position = static_cast<uint8_t>((position + 1) & 15);
    ++i;
  }
#if defined(__x86_64__)
  // With at least 16 bytes left, the loop above can only have ended at position 0, so the block
  // routine starts on a block boundary.
  if (useX86(cipher) && n - i >= 16) {
    // Whole blocks with AES-NI: counter blocks are encrypted then incremented,
    // exactly as the byte loop below does.
    const size_t blocks = (n - i) / 16;
    // ctrBlocks pre-increments; step back one so the first block uses `counter`.
    Block16 before = counter;
    unsigned borrow = 1;
    // Subtracts one from the big-endian counter. An all-zero counter becomes all 0xFF, which the
    // first increment turns back to zero.
    for (int k = 15; k >= 0; --k) {
      const unsigned v = static_cast<unsigned>(before[static_cast<size_t>(k)]) - borrow;
      before[static_cast<size_t>(k)] = static_cast<uint8_t>(v);
      borrow = (v >> 8) & 1U;
    }
    rijndael_x86::ctrBlocks(cipher.skey.data(), before.data(), input.data() + i, output.data() + i, blocks);
    counter = before;
    // The routine leaves the last counter it used, while this context stores the next one to use,
    // hence the extra step.
    inc128(counter);
    i += blocks * 16;
  }
#endif
  for (; i < n; ++i) {
    if (position == 0) {
      cipher.encrypt(counter, keystream);
      inc128(counter);
    }
    output[i] = input[i] ^ keystream[position];
    position = static_cast<uint8_t>((position + 1) & 15);
  }
}

void Ctr::clear() noexcept { secureZero(this, sizeof(*this)); }

// ---------------------------------------------------------------------------
// GCM

void Gcm::init(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> aad,
               AesImplementation impl) noexcept {
  cipher.init(key, impl);
  hashKey.fill(0);
  // The hash key is the encryption of the all-zero block, made in place.
  cipher.encrypt(hashKey, hashKey);
  std::copy(iv.begin(), iv.end(), counter.begin());
  counter[12] = 0;
  counter[13] = 0;
  counter[14] = 0;
  counter[15] = 1;
  // The tag mask uses the block with counter value 1. The counter is advanced before each data
  // block, so data starts at 2 and the mask block is not reused as keystream.
  cipher.encrypt(counter, tagMask);
  clmul = false;
  hPowers.fill(0);
#if defined(__x86_64__)
  // Both CPU features are needed, since the combined routine encrypts and hashes together. A
  // context set to another cipher implementation also hashes portably.
  if (useX86(cipher) && cpuFeatures().contains(CpuFeature::X86Pclmul)) {
    clmul = true;
    rijndael_x86::ghashPowers(hPowers.data(), hashKey.data());
  }
#endif
  ghashAcc.fill(0);
  partial.fill(0);
  if (!aad.empty()) {
#if defined(__x86_64__)
    if (clmul) {
      const size_t whole = aad.size() / 16;
      rijndael_x86::ghashBlocks(hPowers.data(), ghashAcc.data(), aad.data(), whole);
      // Only the tail of fewer than 16 bytes goes through the portable code, which pads it with
      // zeros.
      if (aad.size() % 16 != 0) ghashPortable(ghashAcc, hashKey, aad.subspan(whole * 16));
    } else
#endif
    {
      ghashPortable(ghashAcc, hashKey, aad);
    }
  }
  aadLength = aad.size();
  dataLength = 0;
  position = 0;
}

void Gcm::encrypt(std::span<const uint8_t> input, std::span<uint8_t> output) {
  SVP_ASSERT(output.size() >= input.size(), "GCM output shorter than input");
  size_t i = 0;
  const size_t n = input.size();
  dataLength += n;
  Block16 ks;
  while (i < n) {
#if defined(__x86_64__)
    // The block routine needs an empty partial block. It takes every whole block left, so after
    // the continue fewer than 16 bytes remain for the path below.
    if (position == 0 && clmul && n - i >= 16) {
      const size_t blocks = (n - i) / 16;
      rijndael_x86::gcmEncryptBlocks(cipher.skey.data(), hPowers.data(), counter.data(), ghashAcc.data(),
                                     input.data() + i, output.data() + i, blocks);
      i += blocks * 16;
      continue;
    }
#endif
    // The counter names the block in use, so it moves only when a new block starts. A call that
    // resumes mid-block encrypts the same counter again to recover its keystream: after 20 bytes
    // the position is 4, and the next call uses keystream bytes 4 to 15 first.
    if (position == 0) inc128(counter);
    cipher.encrypt(counter, ks);
    const size_t take = std::min<size_t>(n - i, 16 - position);
    for (size_t j = 0; j < take; ++j) {
      const uint8_t c = input[i + j] ^ ks[position + j];
      output[i + j] = c;
      partial[position + j] = c;
    }
    position = static_cast<uint8_t>((position + take) & 15);
    i += take;
    // Ciphertext enters the hash only as full blocks; an unfinished one waits in partial for later
    // data or the tag.
    if (position == 0) ghashPortable(ghashAcc, hashKey, partial);
  }
  secureZero(ks.data(), ks.size());
}

void Gcm::absorbCiphertext(std::span<const uint8_t> data) {
  // Only called on a fresh context (position 0).
  dataLength += data.size();
#if defined(__x86_64__)
  if (clmul) {
    const size_t whole = data.size() / 16;
    rijndael_x86::ghashBlocks(hPowers.data(), ghashAcc.data(), data.data(), whole);
    const size_t rest = data.size() - whole * 16;
    // The tail is kept unhashed, with its length in position, so that computeTag pads it just as
    // it does after encrypt.
    std::copy_n(data.data() + whole * 16, rest, partial.begin());
    position = static_cast<uint8_t>(rest);
    return;
  }
#endif
  const size_t whole = data.size() / 16;
  ghashPortable(ghashAcc, hashKey, data.first(whole * 16));
  const size_t rest = data.size() - whole * 16;
  std::copy_n(data.data() + whole * 16, rest, partial.begin());
  position = static_cast<uint8_t>(rest);
}

void Gcm::computeTag(Block16& tag) {
  // Works on a copy, so a tag can be taken midway and encryption continued afterwards.
  Block16 acc = ghashAcc;
  // Only the first position bytes are current; those after them may be left from an earlier block.
  if (position != 0) ghashPortable(acc, hashKey, std::span<const uint8_t>(partial.data(), position));
  Block16 lengths;
  // The closing block holds both lengths in bits, so 20 bytes of additional data are recorded as
  // 160.
  store64be(lengths.data(), aadLength * 8);
  store64be(lengths.data() + 8, dataLength * 8);
  ghashPortable(acc, hashKey, lengths);
  for (size_t i = 0; i < 16; ++i) tag[i] = tagMask[i] ^ acc[i];
  secureZero(acc.data(), acc.size());
}

void Gcm::getTag(std::span<uint8_t> tag) {
  Block16 t;
  computeTag(t);
  std::copy_n(t.begin(), std::min<size_t>(tag.size(), 16), tag.begin());
}

bool Gcm::open(std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag, std::span<uint8_t> plaintext) {
  SVP_ASSERT(dataLength == 0 && position == 0, "GCM open must follow init");
  SVP_ASSERT(plaintext.size() == ciphertext.size(), "GCM plaintext and ciphertext lengths differ");
  // Truncated tags are refused here, although getTag can produce them.
  if (tag.size() != 16) return false;
  absorbCiphertext(ciphertext);
  Block16 expected;
  computeTag(expected);
  const bool ok = ctEqual(expected, tag);
  secureZero(expected.data(), expected.size());
  if (!ok) return false;
  // Authentic: decrypt as CTR from J0 + 1.
  size_t i = 0;
  const size_t n = ciphertext.size();
#if defined(__x86_64__)
  // Hashing is finished, so AES-NI alone is enough here. The counter still has its value from
  // init, and the routine advances it to the last block used, from which the tail loop continues.
  if (useX86(cipher) && n >= 16) {
    const size_t blocks = n / 16;
    rijndael_x86::ctrBlocks(cipher.skey.data(), counter.data(), ciphertext.data(), plaintext.data(), blocks);
    i = blocks * 16;
  }
#endif
  Block16 ks;
  while (i < n) {
    inc128(counter);
    cipher.encrypt(counter, ks);
    const size_t take = std::min<size_t>(n - i, 16);
    for (size_t j = 0; j < take; ++j) plaintext[i + j] = ciphertext[i + j] ^ ks[j];
    i += take;
  }
  secureZero(ks.data(), ks.size());
  return true;
}

void Gcm::clear() noexcept { secureZero(this, sizeof(*this)); }

void gcmSeal(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> aad,
             std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertext, std::span<uint8_t, 16> tag) {
  Gcm g;
  g.init(key, iv, aad);
  g.encrypt(plaintext, ciphertext);
  g.getTag(tag);
  g.clear();
}

// The context is wiped whether or not the tag matched, and the caller must check the result before
// using plaintext.
bool gcmOpen(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> aad,
             std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag, std::span<uint8_t> plaintext) {
  Gcm g;
  g.init(key, iv, aad);
  const bool ok = g.open(ciphertext, tag, plaintext);
  g.clear();
  return ok;
}

}  // namespace hashes
