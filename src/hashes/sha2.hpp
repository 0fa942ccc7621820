#pragma once
// SHA-2 (FIPS 180-4): SHA-224, SHA-256, SHA-384, SHA-512, SHA-512/224 and
// SHA-512/256 as one context template, with the SHA-256 compression routine
// chosen once per process by processor capability.
//
// Call order: init (either form) before update/finish; any number of
// update calls of any length; one finish; then clear or init again.
// update/finish on an uninitialised or cleared context is a defect.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "hashes/cpufeatures.hpp"
#include "hashes/sha2_common.hpp"
#include "hashes/utils.hpp"
#include "results/errors.hpp"

namespace hashes {

// Picks the SHA-256 routine for an implementation choice and a feature set.
// An explicit choice that `features` cannot run gives the reference routine.
Sha256CompressFunc getSha256CompressFunction(Sha2Implementation implementation, const CpuFeatureSet& features) noexcept;
Sha512CompressFunc getSha512CompressFunction(Sha2Implementation implementation, const CpuFeatureSet& features) noexcept;

// Whether `implementation` would really run its own routine on `features`.
bool sha256ImplementationAvailable(Sha2Implementation implementation, const CpuFeatureSet& features) noexcept;

// The process-wide default routines. Each slot starts as a resolver that
// picks the routine by cpuFeatures(), stores it in the slot, and then
// compresses with it; contexts initialised later bind the final routine.
extern std::atomic<Sha256CompressFunc> default_sha256_compress_func;
extern std::atomic<Sha512CompressFunc> default_sha512_compress_func;

// SHA-256 block compression with the default routine: `blocks` 64-byte
// blocks from the start of `data` into `state` (no padding, no length).
inline void sha256Compress(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks) {
  default_sha256_compress_func.load(std::memory_order_relaxed)(state, data, blocks);
}

namespace detail {

template <size_t bits, class T>
struct Sha2Traits;
template <>
struct Sha2Traits<224, uint32_t> {
  static constexpr std::array<uint32_t, 8> iv = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                                 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
};
template <>
struct Sha2Traits<256, uint32_t> {
  static constexpr std::array<uint32_t, 8> iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};
template <>
struct Sha2Traits<384, uint64_t> {
  static constexpr std::array<uint64_t, 8> iv = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                                 0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                                 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
};
template <>
struct Sha2Traits<512, uint64_t> {
  static constexpr std::array<uint64_t, 8> iv = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
};
template <>
struct Sha2Traits<224, uint64_t> {
  static constexpr std::array<uint64_t, 8> iv = {0x8c3d37c819544da2, 0x73e1996689dcd4d6, 0x1dfab7ae32ff9c82,
                                                 0x679dd514582f9fcf, 0x0f6d2b697bd44da8, 0x77e36f7304c48942,
                                                 0x3f9d85a86a1d36c8, 0x1112e6ad91d692a1};
};
template <>
struct Sha2Traits<256, uint64_t> {
  static constexpr std::array<uint64_t, 8> iv = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                                 0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                                 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};
};

[[noreturn]] void raiseUninitialisedSha2();

}  // namespace detail

template <size_t bits, class T>
struct Sha2Context {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  static constexpr size_t blockSize = sizeof(T) == 4 ? 64 : 128;
  static constexpr size_t digestSize = bits / 8;
  using CompressFunc = std::conditional_t<sizeof(T) == 4, Sha256CompressFunc, Sha512CompressFunc>;

  alignas(32) std::array<T, 8> state{};
  alignas(32) std::array<uint8_t, 2 * blockSize> buffer{};
  CompressFunc compressFunc = nullptr;  // empty: not initialised
  uint64_t length = 0;
  ptrdiff_t reminder = 0;

  // Binds the process-wide default routine.
  void init() noexcept {
    if constexpr (sizeof(T) == 4) reset(default_sha256_compress_func.load(std::memory_order_relaxed));
    else reset(default_sha512_compress_func.load(std::memory_order_relaxed));
  }

  // Binds the routine of an explicit choice.
  void init(Sha2Implementation implementation, const CpuFeatureSet& features) noexcept {
    if constexpr (sizeof(T) == 4) reset(getSha256CompressFunction(implementation, features));
    else reset(getSha512CompressFunction(implementation, features));
  }

  void update(std::span<const uint8_t> data) {
    if (compressFunc == nullptr) [[unlikely]]
      detail::raiseUninitialisedSha2();
    if (data.empty()) return;
    length += data.size();
    size_t p = 0;
    if (reminder > 0) {
      const size_t r = static_cast<size_t>(reminder);
      if (r + data.size() < blockSize) {
        std::memcpy(buffer.data() + r, data.data(), data.size());
        reminder += static_cast<ptrdiff_t>(data.size());
        return;
      }
      p = blockSize - r;
      std::memcpy(buffer.data() + r, data.data(), p);
      compressFunc(state, buffer, 1);
      reminder = 0;
    }
    const size_t blocks = (data.size() - p) / blockSize;
    if (blocks > 0) {
      compressFunc(state, data.subspan(p, blocks * blockSize), static_cast<ptrdiff_t>(blocks));
      p += blocks * blockSize;
    }
    const size_t tail = data.size() - p;
    if (tail > 0) std::memcpy(buffer.data(), data.data() + p, tail);
    reminder = static_cast<ptrdiff_t>(tail);
  }
  void update(std::string_view text) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Pads and compresses; the context keeps its final state (not wiped).
  MDigest<bits> finish() {
    MDigest<bits> out;
    finish(out.data);
    return out;
  }
  // Writes the first min(out.size(), digest size) digest bytes to `out`.
  void finish(std::span<uint8_t> out) {
    if (compressFunc == nullptr) [[unlikely]]
      detail::raiseUninitialisedSha2();
    const size_t i = static_cast<size_t>(reminder);
    buffer[i] = 0x80;
    reminder = static_cast<ptrdiff_t>(i + 1);
    std::memset(buffer.data() + i + 1, 0, buffer.size() - i - 1);
    // The length field is 8 bytes for SHA-224/256 and 16 for the SHA-512
    // family (upper half zero), so one block suffices only below
    // B - 8 or B - 16 bytes of tail.
    const bool oneBlock = i < blockSize - 2 * sizeof(T);
    const uint64_t bitLength = length * 8;
    const size_t lenPos = oneBlock ? blockSize - 8 : 2 * blockSize - 8;
    for (int k = 0; k < 8; ++k) buffer[lenPos + k] = static_cast<uint8_t>(bitLength >> (56 - 8 * k));
    compressFunc(state, buffer, oneBlock ? 1 : 2);
    std::array<uint8_t, 8 * sizeof(T)> all;
    for (size_t w = 0; w < 8; ++w)
      for (size_t k = 0; k < sizeof(T); ++k)
        all[w * sizeof(T) + k] = static_cast<uint8_t>(state[w] >> (8 * (sizeof(T) - 1 - k)));
    std::memcpy(out.data(), all.data(), std::min(out.size(), digestSize));
    secureZero(all.data(), all.size());
  }

  // Wipes the whole context; it counts as uninitialised afterwards.
  void clear() noexcept { secureZero(this, sizeof(*this)); }

  // One-shot digest with the default choice; the temporary context is wiped.
  static MDigest<bits> digest(std::span<const uint8_t> data) {
    Sha2Context ctx;
    ctx.init(Sha2Implementation::Default, cpuFeatures());
    ctx.update(data);
    MDigest<bits> out = ctx.finish();
    ctx.clear();
    return out;
  }
  static MDigest<bits> digest(std::string_view text) {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 private:
  void reset(CompressFunc func) noexcept {
    state = detail::Sha2Traits<bits, T>::iv;
    buffer.fill(0);
    length = 0;
    reminder = 0;
    compressFunc = func;
  }
};

using sha224 = Sha2Context<224, uint32_t>;
using sha256 = Sha2Context<256, uint32_t>;
using sha384 = Sha2Context<384, uint64_t>;
using sha512 = Sha2Context<512, uint64_t>;
using sha512_224 = Sha2Context<224, uint64_t>;
using sha512_256 = Sha2Context<256, uint64_t>;

// The free-function forms of the same operations.
template <size_t bits, class T>
void init(Sha2Context<bits, T>& ctx) noexcept {
  ctx.init();
}
template <size_t bits, class T>
void init(Sha2Context<bits, T>& ctx, Sha2Implementation impl, const CpuFeatureSet& features) noexcept {
  ctx.init(impl, features);
}
template <size_t bits, class T>
void update(Sha2Context<bits, T>& ctx, std::span<const uint8_t> data) {
  ctx.update(data);
}
template <size_t bits, class T>
MDigest<bits> finish(Sha2Context<bits, T>& ctx) {
  return ctx.finish();
}
template <size_t bits, class T>
void finish(Sha2Context<bits, T>& ctx, std::span<uint8_t> out) {
  ctx.finish(out);
}
template <size_t bits, class T>
void clear(Sha2Context<bits, T>& ctx) noexcept {
  ctx.clear();
}

// Reads a digest from hex text: starts all zero, then decodes with the
// lenient hexToBytes (bytes the text does not reach stay zero).
template <size_t bits>
MDigest<bits> fromHex(std::string_view text) noexcept {
  MDigest<bits> d;
  (void)hexToBytes(text, d.data, HexFlags::SkipPrefix);
  return d;
}

}  // namespace hashes
