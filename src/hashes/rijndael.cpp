/*
 * Encrypts 16-byte blocks with AES-128, through AES-NI where the processor has it and a bitsliced
 * Boolean circuit otherwise. RijndaelContext::init resolves the routine and writes skey in the
 * layout that routine reads; encrypt then dispatches on the stored impl, so init has to come
 * first. On the bitsliced path a block enters eight bit planes through interleaveIn and ortho,
 * passes the rounds there, and leaves through ortho and interleaveOut. The key schedule uses the
 * same S-box circuit and stores its round keys already as bit planes.
 */
#include "hashes/rijndael.hpp"

#include <cstring>

#include "hashes/cpufeatures.hpp"
#include "hashes/rijndael_x86.hpp"
#include "hashes/utils.hpp"
#include "results/errors.hpp"

namespace hashes {

// The 64-bit bitsliced layout: the state is eight words q[0..7] that can
// hold four blocks; bit i of every byte position of all blocks sits in q[i]
// after interleaving and the 8x8 transposition `ortho`.
namespace aes_ct64 {

namespace {
// Exchanges the bits of x under ch with the bits of y under cl, s places lower. With the 4-bit
// masks, x = 0x12 and y = 0x34 become 0x42 and 0x31. A second call restores both.
inline void swapN(uint64_t cl, uint64_t ch, int s, uint64_t& x, uint64_t& y) noexcept {
  const uint64_t a = x, b = y;
  x = (a & cl) | ((b & cl) << s);
  y = ((a & ch) >> s) | (b & ch);
}
}  // namespace

// Transposes the 8x8 bit matrix that q[0] to q[7] form at each byte position: afterwards q[i]
// holds bit i of every byte, and the position inside a byte tells which word the bit came from.
// The transposition is its own inverse, so the same call enters and leaves the bit-plane form.
void ortho(uint64_t* q) noexcept {
  constexpr uint64_t c2l = 0x5555555555555555, c2h = 0xAAAAAAAAAAAAAAAA;
  constexpr uint64_t c4l = 0x3333333333333333, c4h = 0xCCCCCCCCCCCCCCCC;
  constexpr uint64_t c8l = 0x0F0F0F0F0F0F0F0F, c8h = 0xF0F0F0F0F0F0F0F0;
  swapN(c2l, c2h, 1, q[0], q[1]);
  swapN(c2l, c2h, 1, q[2], q[3]);
  swapN(c2l, c2h, 1, q[4], q[5]);
  swapN(c2l, c2h, 1, q[6], q[7]);
  swapN(c4l, c4h, 2, q[0], q[2]);
  swapN(c4l, c4h, 2, q[1], q[3]);
  swapN(c4l, c4h, 2, q[4], q[6]);
  swapN(c4l, c4h, 2, q[5], q[7]);
  swapN(c8l, c8h, 4, q[0], q[4]);
  swapN(c8l, c8h, 4, q[1], q[5]);
  swapN(c8l, c8h, 4, q[2], q[6]);
  swapN(c8l, c8h, 4, q[3], q[7]);
}

// The AES S-box as a fixed Boolean circuit (Boyar-Peralta) on 64 byte
// positions at once.
void bitsliceSbox(uint64_t* q) noexcept {
  // The circuit numbers bits from the most significant end, so x0 is plane q[7]; s0 to s7 are
  // written back in the same reversed order.
  const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

  // Top linear transformation.
  const uint64_t y14 = x3 ^ x5;
  const uint64_t y13 = x0 ^ x6;
  const uint64_t y9 = x0 ^ x3;
  const uint64_t y8 = x0 ^ x5;
  const uint64_t t0 = x1 ^ x2;
  const uint64_t y1 = t0 ^ x7;
  const uint64_t y4 = y1 ^ x3;
  const uint64_t y12 = y13 ^ y14;
  const uint64_t y2 = y1 ^ x0;
  const uint64_t y5 = y1 ^ x6;
  const uint64_t y3 = y5 ^ y8;
  const uint64_t t1 = x4 ^ y12;
  const uint64_t y15 = t1 ^ x5;
  const uint64_t y20 = t1 ^ x1;
  const uint64_t y6 = y15 ^ x7;
  const uint64_t y10 = y15 ^ t0;
  const uint64_t y11 = y20 ^ y9;
  const uint64_t y7 = x7 ^ y11;
  const uint64_t y17 = y10 ^ y11;
  const uint64_t y19 = y10 ^ y8;
  const uint64_t y16 = t0 ^ y11;
  const uint64_t y21 = y13 ^ y16;
  const uint64_t y18 = x0 ^ y16;

  // Non-linear section.
  const uint64_t t2 = y12 & y15;
  const uint64_t t3 = y3 & y6;
  const uint64_t t4 = t3 ^ t2;
  const uint64_t t5 = y4 & x7;
  const uint64_t t6 = t5 ^ t2;
  const uint64_t t7 = y13 & y16;
  const uint64_t t8 = y5 & y1;
  const uint64_t t9 = t8 ^ t7;
  const uint64_t t10 = y2 & y7;
  const uint64_t t11 = t10 ^ t7;
  const uint64_t t12 = y9 & y11;
  const uint64_t t13 = y14 & y17;
  const uint64_t t14 = t13 ^ t12;
  const uint64_t t15 = y8 & y10;
  const uint64_t t16 = t15 ^ t12;
  const uint64_t t17 = t4 ^ t14;
  const uint64_t t18 = t6 ^ t16;
  const uint64_t t19 = t9 ^ t14;
  const uint64_t t20 = t11 ^ t16;
  const uint64_t t21 = t17 ^ y20;
  const uint64_t t22 = t18 ^ y19;
  const uint64_t t23 = t19 ^ y21;
  const uint64_t t24 = t20 ^ y18;

  // Inverts the 4-bit field element in t21 to t24, giving t29, t33, t37 and t40. Zero maps to zero
  // here without a special case.
  const uint64_t t25 = t21 ^ t22;
  const uint64_t t26 = t21 & t23;
  const uint64_t t27 = t24 ^ t26;
  const uint64_t t28 = t25 & t27;
  const uint64_t t29 = t28 ^ t22;
  const uint64_t t30 = t23 ^ t24;
  const uint64_t t31 = t22 ^ t26;
  const uint64_t t32 = t31 & t30;
  const uint64_t t33 = t32 ^ t24;
  const uint64_t t34 = t23 ^ t33;
  const uint64_t t35 = t27 ^ t33;
  const uint64_t t36 = t24 & t35;
  const uint64_t t37 = t36 ^ t34;
  const uint64_t t38 = t27 ^ t36;
  const uint64_t t39 = t29 & t38;
  const uint64_t t40 = t25 ^ t39;

  const uint64_t t41 = t40 ^ t37;
  const uint64_t t42 = t29 ^ t33;
  const uint64_t t43 = t29 ^ t40;
  const uint64_t t44 = t33 ^ t37;
  const uint64_t t45 = t42 ^ t41;
  const uint64_t z0 = t44 & y15;
  const uint64_t z1 = t37 & y6;
  const uint64_t z2 = t33 & x7;
  const uint64_t z3 = t43 & y16;
  const uint64_t z4 = t40 & y1;
  const uint64_t z5 = t29 & y7;
  const uint64_t z6 = t42 & y11;
  const uint64_t z7 = t45 & y17;
  const uint64_t z8 = t41 & y10;
  const uint64_t z9 = t44 & y12;
  const uint64_t z10 = t37 & y3;
  const uint64_t z11 = t33 & y4;
  const uint64_t z12 = t43 & y13;
  const uint64_t z13 = t40 & y5;
  const uint64_t z14 = t29 & y2;
  const uint64_t z15 = t42 & y9;
  const uint64_t z16 = t45 & y14;
  const uint64_t z17 = t41 & y8;

  // Bottom linear transformation.
  const uint64_t t46 = z15 ^ z16;
  const uint64_t t47 = z10 ^ z11;
  const uint64_t t48 = z5 ^ z13;
  const uint64_t t49 = z9 ^ z10;
  const uint64_t t50 = z2 ^ z12;
  const uint64_t t51 = z2 ^ z5;
  const uint64_t t52 = z7 ^ z8;
  const uint64_t t53 = z0 ^ z3;
  const uint64_t t54 = z6 ^ z7;
  const uint64_t t55 = z16 ^ z17;
  const uint64_t t56 = z12 ^ t48;
  const uint64_t t57 = t50 ^ t53;
  const uint64_t t58 = z4 ^ t46;
  const uint64_t t59 = z3 ^ t54;
  const uint64_t t60 = t46 ^ t57;
  const uint64_t t61 = z14 ^ t57;
  const uint64_t t62 = t52 ^ t58;
  const uint64_t t63 = t49 ^ t58;
  const uint64_t t64 = z4 ^ t59;
  const uint64_t t65 = t61 ^ t62;
  const uint64_t t66 = z1 ^ t63;
  const uint64_t s0 = t59 ^ t63;
  // The complements in s6, s7, s1 and s2 add the S-box constant 0x63, whose set bits are 1, 0, 6
  // and 5. A zero input byte leaves every other term at 0 and so comes out as 0x63.
  const uint64_t s6 = t56 ^ ~t62;
  const uint64_t s7 = t48 ^ ~t60;
  const uint64_t t67 = t64 ^ t65;
  const uint64_t s3 = t53 ^ t66;
  const uint64_t s4 = t51 ^ t66;
  const uint64_t s5 = t47 ^ t65;
  const uint64_t s1 = t64 ^ ~s3;
  const uint64_t s2 = t55 ^ ~t67;

  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// Spreads each column word so that a zero byte follows every source byte, then merges two columns
// per output: w[0] = 0x44332211 becomes 0x0044003300220011, and w[2] fills the gaps. Each 16-bit
// group thus holds one row of the state, which shiftRows and mixColumns rely on.
void interleaveIn(uint64_t& q0, uint64_t& q1, const uint32_t* w) noexcept {
  uint64_t x0 = w[0], x1 = w[1], x2 = w[2], x3 = w[3];
  x0 |= (x0 << 16);
  x1 |= (x1 << 16);
  x2 |= (x2 << 16);
  x3 |= (x3 << 16);
  x0 &= 0x0000FFFF0000FFFF;
  x1 &= 0x0000FFFF0000FFFF;
  x2 &= 0x0000FFFF0000FFFF;
  x3 &= 0x0000FFFF0000FFFF;
  x0 |= (x0 << 8);
  x1 |= (x1 << 8);
  x2 |= (x2 << 8);
  x3 |= (x3 << 8);
  x0 &= 0x00FF00FF00FF00FF;
  x1 &= 0x00FF00FF00FF00FF;
  x2 &= 0x00FF00FF00FF00FF;
  x3 &= 0x00FF00FF00FF00FF;
  q0 = x0 | (x2 << 8);
  q1 = x1 | (x3 << 8);
}

// Undoes interleaveIn by closing the gaps in reverse order: 0x0044003300220011 becomes
// 0x0000443300002211, then 0x44332211.
void interleaveOut(uint32_t* w, uint64_t q0, uint64_t q1) noexcept {
  uint64_t x0 = q0 & 0x00FF00FF00FF00FF;
  uint64_t x1 = q1 & 0x00FF00FF00FF00FF;
  uint64_t x2 = (q0 >> 8) & 0x00FF00FF00FF00FF;
  uint64_t x3 = (q1 >> 8) & 0x00FF00FF00FF00FF;
  x0 |= (x0 >> 8);
  x1 |= (x1 >> 8);
  x2 |= (x2 >> 8);
  x3 |= (x3 >> 8);
  x0 &= 0x0000FFFF0000FFFF;
  x1 &= 0x0000FFFF0000FFFF;
  x2 &= 0x0000FFFF0000FFFF;
  x3 &= 0x0000FFFF0000FFFF;
  w[0] = static_cast<uint32_t>(x0) | static_cast<uint32_t>(x0 >> 16);
  w[1] = static_cast<uint32_t>(x1) | static_cast<uint32_t>(x1 >> 16);
  w[2] = static_cast<uint32_t>(x2) | static_cast<uint32_t>(x2 >> 16);
  w[3] = static_cast<uint32_t>(x3) | static_cast<uint32_t>(x3 >> 16);
}

namespace {

// Substitutes the four bytes of a key word by running the whole circuit, so no table is indexed by
// key bytes. The second ortho puts each byte back in its place; the unused zero bytes are
// substituted too and dropped by the cast.
uint32_t subWord(uint32_t x) noexcept {
  uint64_t q[8] = {};
  q[0] = x;
  ortho(q);
  bitsliceSbox(q);
  ortho(q);
  const uint32_t r = static_cast<uint32_t>(q[0]);
  secureZero(q, sizeof q);
  return r;
}

inline void addRoundKey(uint64_t* q, const uint64_t* sk) noexcept {
  for (int i = 0; i < 8; ++i) q[i] ^= sk[i];
}

inline void shiftRows(uint64_t* q) noexcept {
  for (int i = 0; i < 8; ++i) {
    const uint64_t x = q[i];
    // Row r occupies bits 16r to 16r+15, with four bits per column, one for each block. Rotating a
    // row left by one column is therefore a right rotation of its 16 bits by 4: in row 1, bits
    // 20-23 move to 16-19 and bits 16-19 wrap to 28-31. Row 2 swaps its bytes, and row 3 rotates
    // by three columns, written as 4 bits to the left.
    q[i] = (x & 0x000000000000FFFF) | ((x & 0x00000000FFF00000) >> 4) | ((x & 0x00000000000F0000) << 12) |
           ((x & 0x0000FF0000000000) >> 8) | ((x & 0x000000FF00000000) << 8) | ((x & 0xF000000000000000) >> 12) |
           ((x & 0x0FFF000000000000) << 4);
  }
}

inline uint64_t rotr32(uint64_t x) noexcept { return (x << 32) | (x >> 32); }

// For a byte a and the next three rows b, c, d, computes 2(a ^ b) ^ b ^ c ^ d. The r words supply
// b, and rotr32(q ^ r) supplies c ^ d. Doubling moves plane i-1 to plane i and folds plane 7 into
// planes 0, 1, 3 and 4, the set bits of 0x1B. The inputs are copied first because later planes
// still need the old values.
inline void mixColumns(uint64_t* q) noexcept {
  const uint64_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5], q6 = q[6], q7 = q[7];
  const uint64_t r0 = (q0 >> 16) | (q0 << 48);
  const uint64_t r1 = (q1 >> 16) | (q1 << 48);
  const uint64_t r2 = (q2 >> 16) | (q2 << 48);
  const uint64_t r3 = (q3 >> 16) | (q3 << 48);
  const uint64_t r4 = (q4 >> 16) | (q4 << 48);
  const uint64_t r5 = (q5 >> 16) | (q5 << 48);
  const uint64_t r6 = (q6 >> 16) | (q6 << 48);
  const uint64_t r7 = (q7 >> 16) | (q7 << 48);
  q[0] = q7 ^ r7 ^ r0 ^ rotr32(q0 ^ r0);
  q[1] = q0 ^ r0 ^ q7 ^ r7 ^ r1 ^ rotr32(q1 ^ r1);
  q[2] = q1 ^ r1 ^ r2 ^ rotr32(q2 ^ r2);
  q[3] = q2 ^ r2 ^ q7 ^ r7 ^ r3 ^ rotr32(q3 ^ r3);
  q[4] = q3 ^ r3 ^ q7 ^ r7 ^ r4 ^ rotr32(q4 ^ r4);
  q[5] = q4 ^ r4 ^ r5 ^ rotr32(q5 ^ r5);
  q[6] = q5 ^ r5 ^ r6 ^ rotr32(q6 ^ r6);
  q[7] = q6 ^ r6 ^ r7 ^ rotr32(q7 ^ r7);
}

// Writes 88 words to skey: eleven round keys of eight planes each.
void keySchedule128(uint64_t* skey, const uint8_t* key) noexcept {
  uint32_t w[44];
  for (int i = 0; i < 4; ++i) {
    w[i] = uint32_t{key[4 * i]} | (uint32_t{key[4 * i + 1]} << 8) | (uint32_t{key[4 * i + 2]} << 16) |
           (uint32_t{key[4 * i + 3]} << 24);
  }
  uint32_t tmp = w[3];
  // j is the position within a round key. The rotation, S-box and constant apply at i = 4, 8, ...,
  // 40, which uses Rcon[0] to Rcon[9] once each.
  for (int i = 4, j = 0, k = 0; i < 44; ++i) {
    if (j == 0) {
      tmp = (tmp << 24) | (tmp >> 8);  // RotWord on a little-endian word
      tmp = subWord(tmp) ^ Rcon[static_cast<size_t>(k)];
    }
    tmp ^= w[i - 4];
    w[i] = tmp;
    if (++j == 4) {
      j = 0;
      ++k;
    }
  }
  // Compress each round key to two words, then spread every bit of each
  // nibble group to a full 4-bit group (x * 15): 8 words per round key.
  for (int i = 0; i < 44; i += 4) {
    uint64_t q[8];
    // The same round key goes into all four block lanes, so after ortho each 4-bit group is either
    // 0 or F and one bit of it is enough to keep.
    interleaveIn(q[0], q[4], w + i);
    q[1] = q[0];
    q[2] = q[0];
    q[3] = q[0];
    q[5] = q[4];
    q[6] = q[4];
    q[7] = q[4];
    ortho(q);
    const uint64_t comp[2] = {(q[0] & 0x1111111111111111) | (q[1] & 0x2222222222222222) | (q[2] & 0x4444444444444444) |
                                  (q[3] & 0x8888888888888888),
                              (q[4] & 0x1111111111111111) | (q[5] & 0x2222222222222222) | (q[6] & 0x4444444444444444) |
                                  (q[7] & 0x8888888888888888)};
    for (int u = 0; u < 2; ++u) {
      const uint64_t x0 = comp[u] & 0x1111111111111111;
      const uint64_t x1 = (comp[u] & 0x2222222222222222) >> 1;
      const uint64_t x2 = (comp[u] & 0x4444444444444444) >> 2;
      const uint64_t x3 = (comp[u] & 0x8888888888888888) >> 3;
      uint64_t* out = skey + 2 * i + 4 * u;  // round key i/4, words 4u..4u+3
      // Multiplying by 15 widens the low bit of each group without a carry into the next: 0x11
      // gives 0x110 - 0x11 = 0xFF.
      out[0] = (x0 << 4) - x0;
      out[1] = (x1 << 4) - x1;
      out[2] = (x2 << 4) - x2;
      out[3] = (x3 << 4) - x3;
    }
    secureZero(q, sizeof q);
  }
  secureZero(w, sizeof w);
}

// Needs 8 * (nr + 1) words of schedule from keySchedule128. The input is read completely before
// out is written, which is what permits in-place use.
void encryptBitsliced(const uint64_t* skey, int nr, const uint8_t* in, uint8_t* out) noexcept {
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = uint32_t{in[4 * i]} | (uint32_t{in[4 * i + 1]} << 8) | (uint32_t{in[4 * i + 2]} << 16) |
           (uint32_t{in[4 * i + 3]} << 24);
  }
  // Only block lane 0 is loaded. The other three run along as zero blocks and are not read back.
  uint64_t q[8] = {};
  interleaveIn(q[0], q[4], w);
  ortho(q);
  addRoundKey(q, skey);
  for (int u = 1; u < nr; ++u) {
    bitsliceSbox(q);
    shiftRows(q);
    mixColumns(q);
    addRoundKey(q, skey + 8 * u);
  }
  // The last round has no mixColumns, so it stays outside the loop; with nr = 10 its key starts at
  // skey[80].
  bitsliceSbox(q);
  shiftRows(q);
  addRoundKey(q, skey + 8 * nr);
  ortho(q);
  interleaveOut(w, q[0], q[4]);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  secureZero(q, sizeof q);
  secureZero(w, sizeof w);
}

}  // namespace
}  // namespace aes_ct64

// Lets a caller tell a real choice from a fallback, since init accepts X86AesNi on any processor
// but runs the bitsliced code where the instructions are missing.
bool aesImplementationAvailable(AesImplementation impl) noexcept {
  switch (impl) {
    case AesImplementation::Default:
    case AesImplementation::Bitsliced: return true;
    case AesImplementation::X86AesNi:
#if defined(__x86_64__)
      return cpuFeatures().contains(CpuFeature::X86AesNi);
#else
      return false;
#endif
  }
  return false;
}

void RijndaelContext::init(std::span<const uint8_t, 16> key, AesImplementation choice) noexcept {
  // The schedules fill 88 words (bitsliced) or 22 (AES-NI) of the 120, so clearing first keeps
  // words of an earlier key from remaining behind the new one.
  skey.fill(0);
  nr = 10;
  impl = AesImplementation::Bitsliced;
#if defined(__x86_64__)
  if ((choice == AesImplementation::Default || choice == AesImplementation::X86AesNi) &&
      cpuFeatures().contains(CpuFeature::X86AesNi)) {
    impl = AesImplementation::X86AesNi;
    rijndael_x86::keySchedule(skey.data(), key.data());
    return;
  }
#else
  (void)choice;
#endif
  aes_ct64::keySchedule128(skey.data(), key.data());
}

void RijndaelContext::encrypt(std::span<const uint8_t> input, std::span<uint8_t> output) const {
  // The routines below take raw pointers and cannot see the lengths, so the sizes are checked
  // here.
  SVP_ASSERT(input.size() >= 16 && output.size() >= 16, "AES block buffers must hold 16 bytes");
#if defined(__x86_64__)
  // The layout of skey depends on impl, so the stored choice decides, not a new look at the
  // processor.
  if (impl == AesImplementation::X86AesNi) {
    rijndael_x86::encryptBlock(skey.data(), input.data(), output.data());
    return;
  }
#endif
  aes_ct64::encryptBitsliced(skey.data(), nr, input.data(), output.data());
}

// Wipes nr and impl along with the keys, so init must run again before the next encrypt.
void RijndaelContext::clear() noexcept { secureZero(this, sizeof(*this)); }

}  // namespace hashes
