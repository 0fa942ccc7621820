#pragma once
// SHA-256 of exactly one 64-byte message: the node hash of every Merkle
// tree. The message is one full block; the second block is always the same
// padding (0x80, zeros, bit length 512), so its message schedule, with the
// round constants added, is a build-time table and the second compression
// runs the rounds alone.
//
// The routine is chosen once per process by processor capability: the SHA
// extensions when present, else the library's default block compression
// for the message block followed by scalar rounds over the table.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

#include "hashes/cpufeatures.hpp"
#include "hashes/sha2_common.hpp"

namespace ssz_serialization {

using Sha256PairFunc = void (*)(uint8_t* out32, const uint8_t* in64);

namespace sha256pair_detail {

inline constexpr std::array<uint32_t, 8> iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t s0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t s1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// W[t] + K[t] of the padding block of a 64-byte message.
constexpr std::array<uint32_t, 64> makePaddingWk() {
  std::array<uint32_t, 64> w{};
  w[0] = 0x80000000U;
  w[15] = 512;
  for (int t = 16; t < 64; ++t) w[t] = s1(w[t - 2]) + w[t - 7] + s0(w[t - 15]) + w[t - 16];
  for (int t = 0; t < 64; ++t) w[t] += hashes::K0[t];
  return w;
}
inline constexpr std::array<uint32_t, 64> paddingWk = makePaddingWk();

// The 64 rounds over a prepared W + K, added into the state.
constexpr void roundsWk(std::array<uint32_t, 8>& st, const uint32_t* wk) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + wk[t];
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

// One message block, scalar (usable at build time).
constexpr void compressScalar(std::array<uint32_t, 8>& st, const uint8_t* p) {
  uint32_t w[64]{};
  for (int t = 0; t < 16; ++t)
    w[t] = (uint32_t{p[4 * t]} << 24) | (uint32_t{p[4 * t + 1]} << 16) | (uint32_t{p[4 * t + 2]} << 8) | p[4 * t + 3];
  for (int t = 16; t < 64; ++t) w[t] = s1(w[t - 2]) + w[t - 7] + s0(w[t - 15]) + w[t - 16];
  for (int t = 0; t < 64; ++t) w[t] += hashes::K0[t];
  roundsWk(st, w);
}

constexpr void storeState(const std::array<uint32_t, 8>& st, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(st[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(st[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(st[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(st[i]);
  }
}

}  // namespace sha256pair_detail

// Build-time form, for constant tables.
constexpr void sha256PairConstexpr(uint8_t* out32, const uint8_t* in64) {
  std::array<uint32_t, 8> st = sha256pair_detail::iv;
  sha256pair_detail::compressScalar(st, in64);
  sha256pair_detail::roundsWk(st, sha256pair_detail::paddingWk.data());
  sha256pair_detail::storeState(st, out32);
}

// The routine an implementation choice gives on a feature set (an explicit
// choice the processor cannot run gives the portable routine).
Sha256PairFunc getSha256PairFunction(hashes::Sha2Implementation implementation,
                                     const hashes::CpuFeatureSet& features) noexcept;

namespace sha256pair_detail {
extern std::atomic<Sha256PairFunc> activePairFunc;  // chosen on first use
}

// SHA-256 of the 64 bytes at `in64` into the 32 bytes at `out32`; the two
// may overlap only if they are the same address.
inline void sha256Pair(uint8_t* out32, const uint8_t* in64) {
  sha256pair_detail::activePairFunc.load(std::memory_order_relaxed)(out32, in64);
}

// SHA-256 of n independent 64-byte messages: out[i] = SHA-256(in[i]).
// Where the processor has AVX2 but no SHA extensions, eight messages are
// hashed at once in the eight lanes of the vector registers; otherwise one
// after the other with sha256Pair. Outputs must not overlap other inputs.
void sha256PairsBatch(const uint8_t* const* in, uint8_t* const* out, size_t n);

// Whether sha256PairsBatch hashes several messages at once here.
bool sha256PairsBatchIsParallel() noexcept;

// Counts the 64-byte digests of a scope, for tests and benchmarks that
// measure what a root costs: while it lives, sha256Pair goes through a
// counting wrapper of the routine in use. One at a time, on one thread;
// the eight-lane batch (sha256PairsBatchIsParallel) is not counted.
class ScopedPairCounter {
 public:
  ScopedPairCounter();
  ~ScopedPairCounter();
  ScopedPairCounter(const ScopedPairCounter&) = delete;
  ScopedPairCounter& operator=(const ScopedPairCounter&) = delete;
  // Digests since construction or the last reset.
  uint64_t count() const noexcept;
  void reset() noexcept;

 private:
  Sha256PairFunc saved_;
};

}  // namespace ssz_serialization
