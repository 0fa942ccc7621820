#pragma once
// RIPEMD-160 (the EVM precompile's hash).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hashes/sha2_common.hpp"

namespace hashes {

template <size_t bits>
struct RipemdContext;

template <>
struct RipemdContext<160> {
  static constexpr size_t digestSize = 20;

  std::array<uint32_t, 2> count{};  // bytes absorbed: low, high
  std::array<uint32_t, 5> h{};
  std::array<uint8_t, 64> buffer{};

  void init() noexcept;
  void update(std::span<const uint8_t> data) noexcept;
  MDigest<160> finish() noexcept;
  void finish(std::span<uint8_t> out) noexcept;  // first min(out.size(), 20) bytes
  void clear() noexcept;

  static MDigest<160> digest(std::span<const uint8_t> data) noexcept;
  static MDigest<160> digest(std::string_view text) noexcept {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// One RIPEMD-160 compression of a 64-byte block (sixteen little-endian words).
void ripemd160Transform(std::array<uint32_t, 5>& h, const uint8_t* block) noexcept;

using ripemd160 = RipemdContext<160>;

}  // namespace hashes
