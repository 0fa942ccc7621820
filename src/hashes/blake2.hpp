#pragma once
// BLAKE2b-512 and BLAKE2s-256 (RFC 7693), unkeyed.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hashes/sha2_common.hpp"

namespace hashes {

// The ten-row message permutation of RFC 7693.
extern const std::array<std::array<uint8_t, 16>, 10> Sigma;

template <class Word, size_t bits>
struct Blake2Context {
  static constexpr size_t blockSize = 16 * sizeof(Word);
  static constexpr size_t digestSize = bits / 8;

  std::array<uint8_t, blockSize> buffer{};
  std::array<Word, 8> h{};
  std::array<Word, 2> t{};  // byte counter: low, high
  ptrdiff_t c = 0;          // bytes in buffer
  size_t outlen = digestSize;

  void init() noexcept;
  // A digest of `digestLength` bytes (1 to digestSize): the length is part
  // of the parameter block, so this is no truncation of the full digest.
  void init(size_t digestLength) noexcept;
  // The last block stays buffered until finish, which compresses it with
  // the final flag set.
  void update(std::span<const uint8_t> data) noexcept;
  void update(std::string_view text) noexcept {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  MDigest<bits> finish() noexcept;
  void finish(std::span<uint8_t> out) noexcept;  // first min(out.size(), outlen) bytes
  void clear() noexcept;

  static MDigest<bits> digest(std::span<const uint8_t> data) noexcept;
  static MDigest<bits> digest(std::string_view text) noexcept {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

using Blake2bContext = Blake2Context<uint64_t, 512>;
using Blake2sContext = Blake2Context<uint32_t, 256>;
using blake2_512 = Blake2bContext;
using blake2_256 = Blake2sContext;

// One BLAKE2 compression of ctx.buffer with the final-block flag `last`.
template <class Word, size_t bits>
void blake2Transform(Blake2Context<Word, bits>& ctx, bool last) noexcept;

extern template struct Blake2Context<uint64_t, 512>;
extern template struct Blake2Context<uint32_t, 256>;

}  // namespace hashes
