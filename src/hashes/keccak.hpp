#pragma once
// The Keccak sponge over Keccak-f[1600] (FIPS 202): pre-standard Keccak
// (pad byte 0x01), SHA-3 (0x06) and the SHAKE extendable-output functions
// (0x1F). Contexts are plain values: init, update..., finish (or xof then
// output... for SHAKE), clear.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "hashes/sha2_common.hpp"
#include "hashes/utils.hpp"

namespace hashes {

enum class KeccakKind : uint8_t { Keccak, Sha3, Shake };

// The permutation routine: portable C, or the same code compiled for BMI1
// and BMI2 (chosen by default when the processor has them).
enum class KeccakImplementation : uint8_t { Default, Generic, X86Bmi };
bool keccakImplementationAvailable(KeccakImplementation impl) noexcept;

// Keccak-f[1600], 24 rounds, in place on the 200-byte state (lane i is the
// little-endian word in bytes 8i..8i+7).
void keccakTransform(std::array<uint8_t, 200>& q) noexcept;

namespace detail {
// XORs `blocks` whole blocks of `rate` bytes into the state, permuting
// after each; the state stays in registers between blocks.
void keccakAbsorbBlocks(std::array<uint8_t, 200>& q, const uint8_t* data, size_t blocks, size_t rate) noexcept;
// keccakTransform with an explicit routine (unavailable ones fall back to Generic).
void keccakTransformWith(std::array<uint8_t, 200>& q, KeccakImplementation impl) noexcept;
}  // namespace detail

template <size_t bits, KeccakKind kind>
struct KeccakContext {
  static constexpr size_t rate = 200 - 2 * (bits / 8);
  static constexpr size_t digestSize = bits / 8;  // fixed-output kinds
  static constexpr uint8_t padByte = kind == KeccakKind::Keccak ? 0x01 : kind == KeccakKind::Sha3 ? 0x06 : 0x1F;

  alignas(8) std::array<uint8_t, 200> q{};
  ptrdiff_t pt = 0;

  void init() noexcept {
    q.fill(0);
    pt = 0;
  }

  void update(std::span<const uint8_t> data) noexcept {
    const uint8_t* p = data.data();
    size_t n = data.size();
    if (pt != 0) {
      const size_t take = std::min(n, rate - static_cast<size_t>(pt));
      for (size_t i = 0; i < take; ++i) q[static_cast<size_t>(pt) + i] ^= p[i];
      pt += static_cast<ptrdiff_t>(take);
      p += take;
      n -= take;
      if (static_cast<size_t>(pt) == rate) {
        keccakTransform(q);
        pt = 0;
      }
    }
    if (n >= rate) {
      const size_t blocks = n / rate;
      detail::keccakAbsorbBlocks(q, p, blocks, rate);
      p += blocks * rate;
      n -= blocks * rate;
    }
    for (size_t i = 0; i < n; ++i) q[i] ^= p[i];
    pt += static_cast<ptrdiff_t>(n);
  }
  void update(std::string_view text) noexcept {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  MDigest<bits> finish() noexcept requires(kind != KeccakKind::Shake) {
    MDigest<bits> out;
    finish(out.data);
    return out;
  }
  // Writes the first min(out.size(), digest size) digest bytes.
  void finish(std::span<uint8_t> out) noexcept requires(kind != KeccakKind::Shake) {
    pad();
    std::memcpy(out.data(), q.data(), std::min(out.size(), digestSize));
  }

  // SHAKE: ends absorbing.
  void xof() noexcept requires(kind == KeccakKind::Shake) {
    pad();
    pt = 0;
  }
  // SHAKE: squeezes out.size() bytes, continuing where the last call stopped.
  void output(std::span<uint8_t> out) noexcept requires(kind == KeccakKind::Shake) {
    size_t done = 0;
    while (done < out.size()) {
      if (static_cast<size_t>(pt) == rate) {
        keccakTransform(q);
        pt = 0;
      }
      const size_t n = std::min(out.size() - done, rate - static_cast<size_t>(pt));
      std::memcpy(out.data() + done, q.data() + pt, n);
      pt += static_cast<ptrdiff_t>(n);
      done += n;
    }
  }

  void clear() noexcept { secureZero(this, sizeof(*this)); }

  static MDigest<bits> digest(std::span<const uint8_t> data) noexcept requires(kind != KeccakKind::Shake) {
    KeccakContext ctx;
    ctx.init();
    ctx.update(data);
    MDigest<bits> out = ctx.finish();
    ctx.clear();
    return out;
  }
  static MDigest<bits> digest(std::string_view text) noexcept requires(kind != KeccakKind::Shake) {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // SHAKE one-shot: out.size() bytes of output.
  static void digest(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept
      requires(kind == KeccakKind::Shake) {
    KeccakContext ctx;
    ctx.init();
    ctx.update(data);
    ctx.xof();
    ctx.output(out);
    ctx.clear();
  }

 private:
  void pad() noexcept {
    q[static_cast<size_t>(pt)] ^= padByte;
    q[rate - 1] ^= 0x80;
    keccakTransform(q);
  }
};

using keccak224 = KeccakContext<224, KeccakKind::Keccak>;
using keccak256 = KeccakContext<256, KeccakKind::Keccak>;
using keccak384 = KeccakContext<384, KeccakKind::Keccak>;
using keccak512 = KeccakContext<512, KeccakKind::Keccak>;
using sha3_224 = KeccakContext<224, KeccakKind::Sha3>;
using sha3_256 = KeccakContext<256, KeccakKind::Sha3>;
using sha3_384 = KeccakContext<384, KeccakKind::Sha3>;
using sha3_512 = KeccakContext<512, KeccakKind::Sha3>;
using shake128 = KeccakContext<128, KeccakKind::Shake>;
using shake256 = KeccakContext<256, KeccakKind::Shake>;

}  // namespace hashes
