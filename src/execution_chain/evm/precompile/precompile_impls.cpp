/*
 * Carries out precompiled contracts on a frame, reading the message's data and leaving the answer
 * in the frame's output. ecRecover and blsG1MultiExp charge for themselves, while the one-line
 * curve wrappers expect the caller to have charged and only translate the curve library's answer
 * through takeOutput. blake2b_F knows nothing of frames and works on fixed-size spans, so its
 * caller prices the rounds. The discount tables and calcBlsMultiExpGas serve the pricing both here
 * and in the dispatcher.
 */
#include "execution_chain/evm/precompile/precompile_impls.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "curves/bn254.hpp"
#include "curves/eip2537.hpp"
#include "execution_chain/transaction.hpp"

namespace execution_chain::precompile {

namespace {

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

// A curve operation's answer becomes the output; a length refusal is a
// parameter error, every other refusal an invalid point.
template <class Output>
EvmResultVoid takeOutput(Computation& c, Output&& r) {
  if (r.isErr()) {
    return fail(r.error() == curves::PointError::invalidLength ? EvmErrorCode::PrcInvalidParam
                                                               : EvmErrorCode::PrcInvalidPoint);
  }
  c.output = std::move(r).value();
  return EvmResultVoid::ok();
}

}  // namespace

EvmResultVoid ecRecover(Computation& c) {
  // The charge comes first, so each refusal below has already cost the 3000 gas, and it leaves the
  // output untouched.
  if (auto r = chargeGas(c, 3000); r.isErr()) return r;
  const auto input = c.msg->data();
  if (input.size() < 64) return fail(EvmErrorCode::PrcInvalidSig);
  // v is a 32-byte word whose value must be 27 or 28, so the 31 bytes before its last one must be
  // zero.
  const uint8_t v = input[63];
  for (size_t i = 32; i < 63; ++i) {
    if (input[i] != 0) return fail(EvmErrorCode::PrcInvalidSig);
  }
  if (v != 27 && v != 28) return fail(EvmErrorCode::PrcInvalidSig);
  std::array<uint8_t, 65> raw{};
  // raw starts as zeros, so a short input reads as if zero-padded: 100 bytes give 36 here, all of
  // r and the first 4 bytes of s.
  const size_t avail = std::min<size_t>(input.size() - 64, 64);
  std::memcpy(raw.data(), input.data() + 64, avail);
  raw[64] = static_cast<uint8_t>(v - 27);
  auto sig = secp256k1::SkRecoverableSignature::fromRaw(raw);
  if (sig.isErr()) return fail(EvmErrorCode::PrcInvalidSig);
  eth::Hash32 msgHash;
  std::memcpy(msgHash.data.data(), input.data(), 32);
  auto signer = transaction::recoverSenderCached(msgHash, sig.value());
  if (!signer) return fail(EvmErrorCode::PrcInvalidSig);
  c.output.assign(32, 0);
  std::memcpy(c.output.data() + 12, signer.value().data.data(), 20);
  return EvmResultVoid::ok();
}

namespace {

constexpr std::array<uint64_t, 8> blake2bIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Each row is a permutation of the 16 message word indices, and a round feeds them to mix in
// pairs, so each word enters a round exactly once.
constexpr uint8_t blake2bSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint64_t loadLe64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline uint64_t rotr(uint64_t x, int n) noexcept { return x >> n | x << (64 - n); }

inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y) noexcept {
  a = a + b + x;
  d = rotr(d ^ a, 32);
  c = c + d;
  b = rotr(b ^ c, 24);
  a = a + b + y;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 63);
}

// One round with its message schedule row fixed at compile time, so the
// working vector stays in registers (the precompile may run 2^32 - 1 rounds).
template <size_t R>
[[gnu::always_inline]] inline void blake2bRound(uint64_t (&v)[16], const uint64_t (&m)[16]) noexcept {
  constexpr const uint8_t* s = blake2bSigma[R];
  mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// The fold stops at the first row whose index reaches count, so 0 runs nothing, and a count above
// the number of rows would run just those rows.
template <size_t... R>
[[gnu::always_inline]] inline void blake2bRounds(uint64_t (&v)[16], const uint64_t (&m)[16], uint32_t count,
                                                 std::index_sequence<R...>) noexcept {
  // The first `count` rows of the schedule, in order.
  (void)((R < count ? (blake2bRound<R>(v, m), true) : false) && ...);
}

}  // namespace

bool blake2b_F(std::span<const uint8_t, 213> input, std::span<uint8_t, 64> output) noexcept {
  const uint8_t f = input[212];
  if (f > 1) return false;
  const uint32_t rounds = static_cast<uint32_t>(input[0]) << 24 | static_cast<uint32_t>(input[1]) << 16 |
                          static_cast<uint32_t>(input[2]) << 8 | input[3];
  uint64_t h[8], m[16], v[16];
  // After the big-endian round count in bytes 0 to 3 come h at 4, m at 68, t0 at 196 and t1 at
  // 204, all as little-endian 64-bit words, then the flag byte at 212.
  for (int i = 0; i < 8; ++i) h[i] = loadLe64(input.data() + 4 + 8 * i);
  for (int i = 0; i < 16; ++i) m[i] = loadLe64(input.data() + 68 + 8 * i);
  const uint64_t t0 = loadLe64(input.data() + 196);
  const uint64_t t1 = loadLe64(input.data() + 204);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = blake2bIV[static_cast<size_t>(i)];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (f == 1) v[14] = ~v[14];
  constexpr auto rows = std::make_index_sequence<10>();
  // done never exceeds rounds, so the unsigned difference cannot wrap. For 12 rounds this runs the
  // ten rows once and the call below runs rows 0 and 1, as the schedule repeats every ten rounds.
  for (uint32_t done = 0; rounds - done >= 10; done += 10) blake2bRounds(v, m, 10, rows);
  blake2bRounds(v, m, rounds % 10, rows);
  for (int i = 0; i < 8; ++i) {
    // The starting state is folded back in here, which is why the rounds work on v and leave h
    // alone. The bytes go out little-endian.
    const uint64_t w = h[i] ^ v[i] ^ v[i + 8];
    for (int b = 0; b < 8; ++b) output[static_cast<size_t>(8 * i + b)] = static_cast<uint8_t>(w >> (8 * b));
  }
  return true;
}

// This wrapper and the eight after it neither check lengths nor charge gas, so the dispatcher must
// have done its part before calling them.
EvmResultVoid bn256ecAddImpl(Computation& c) { return takeOutput(c, curves::bn254::add(c.msg->data())); }
EvmResultVoid bn256ecMulImpl(Computation& c) { return takeOutput(c, curves::bn254::scalarMul(c.msg->data())); }
EvmResultVoid bn256ecPairingImpl(Computation& c) { return takeOutput(c, curves::bn254::pairingCheck(c.msg->data())); }
EvmResultVoid blsG1AddImpl(Computation& c) { return takeOutput(c, curves::eip2537::g1Add(c.msg->data())); }
EvmResultVoid blsG2AddImpl(Computation& c) { return takeOutput(c, curves::eip2537::g2Add(c.msg->data())); }
EvmResultVoid blsG2MultiExpImpl(Computation& c) { return takeOutput(c, curves::eip2537::g2Msm(c.msg->data())); }
EvmResultVoid blsPairingImpl(Computation& c) { return takeOutput(c, curves::eip2537::pairingCheck(c.msg->data())); }
EvmResultVoid blsMapG1Impl(Computation& c) { return takeOutput(c, curves::eip2537::mapFpToG1(c.msg->data())); }
EvmResultVoid blsMapG2Impl(Computation& c) { return takeOutput(c, curves::eip2537::mapFp2ToG2(c.msg->data())); }

// Entry k - 1 is the rate for k pairs, in thousandths of the full price. The last one, 519, is
// also the rate blsG1MultiExp passes for more than 128 pairs.
const std::array<uint16_t, 128> MSMG1DiscountTable = {
    1000, 949, 848, 797, 764, 750, 738, 728, 719, 712, 705, 698, 692, 687, 682, 677, 673, 669, 665, 661, 658, 654,
    651,  648, 645, 642, 640, 637, 635, 632, 630, 627, 625, 623, 621, 619, 617, 615, 613, 611, 609, 608, 606, 604,
    603,  601, 599, 598, 596, 595, 593, 592, 591, 589, 588, 586, 585, 584, 582, 581, 580, 579, 577, 576, 575, 574,
    573,  572, 570, 569, 568, 567, 566, 565, 564, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554, 553, 552, 551,
    550,  549, 548, 547, 547, 546, 545, 544, 543, 542, 541, 540, 540, 539, 538, 537, 536, 536, 535, 534, 533, 532,
    532,  531, 530, 529, 528, 528, 527, 526, 525, 525, 524, 523, 522, 522, 521, 520, 520, 519,
};

// For G2 two pairs still pay the full price, and the last entry, 524, matches the rate the
// dispatcher passes for more than 128.
const std::array<uint16_t, 128> MSMG2DiscountTable = {
    1000, 1000, 923, 884, 855, 832, 812, 796, 782, 770, 759, 749, 740, 732, 724, 717, 711, 704, 699, 693, 688, 683,
    679,  674,  670, 666, 663, 659, 655, 652, 649, 646, 643, 640, 637, 634, 632, 629, 627, 624, 622, 620, 618, 615,
    613,  611,  609, 607, 606, 604, 602, 600, 598, 597, 595, 593, 592, 590, 589, 587, 586, 584, 583, 582, 580, 579,
    578,  576,  575, 574, 573, 571, 570, 569, 568, 567, 566, 565, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554,
    553,  552,  552, 551, 550, 549, 548, 547, 546, 545, 545, 544, 543, 542, 541, 541, 540, 539, 538, 537, 537, 536,
    535,  535,  534, 533, 532, 532, 531, 530, 530, 529, 528, 528, 527, 526, 526, 525, 524, 524,
};

GasInt calcBlsMultiExpGas(int64_t inputLen, int64_t pairLen, GasInt mulCost, std::span<const uint16_t> discounts,
                          GasInt maxDiscount) noexcept {
  const auto k = static_cast<GasInt>(inputLen / pairLen);
  // The index k - 1 below needs k to be at least 1.
  if (k == 0) return 0;
  const GasInt discount = k <= discounts.size() ? discounts[k - 1] : maxDiscount;
  // Dividing last loses the least to rounding: two G1 pairs cost 2 * 949 * 12000 / 1000 = 22776
  // gas.
  return k * discount * mulCost / 1000;
}

EvmResultVoid blsG1MultiExp(Computation& c) {
  const int64_t len = c.msg->dataLen;
  // The length is settled before the charge, so the gas is counted over whole pairs and a refused
  // length is not charged here.
  if (len == 0 || len % 160 != 0) return fail(EvmErrorCode::PrcInvalidParam);
  if (auto r = chargeGas(c, calcBlsMultiExpGas(len, 160, 12000, MSMG1DiscountTable, 519)); r.isErr()) return r;
  return takeOutput(c, curves::eip2537::g1Msm(c.msg->data()));
}

}  // namespace execution_chain::precompile
