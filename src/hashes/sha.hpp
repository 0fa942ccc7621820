#pragma once
// SHA-1 (FIPS 180-4). Kept for the protocols that still name it (the
// WebSocket accept key, the multihash code); never for new security uses.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hashes/sha2_common.hpp"

namespace hashes {

struct Sha1Context {
  static constexpr size_t blockSize = 64;
  static constexpr size_t digestSize = 20;

  uint64_t size = 0;  // bytes processed
  std::array<uint32_t, 5> h{};
  std::array<uint8_t, 64> w{};

  void init() noexcept;
  void update(std::span<const uint8_t> data) noexcept;
  void update(std::string_view text) noexcept {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  MDigest<160> finish() noexcept;
  void finish(std::span<uint8_t> out) noexcept;  // first min(out.size(), 20) bytes
  void clear() noexcept;

  static MDigest<160> digest(std::span<const uint8_t> data) noexcept;
  static MDigest<160> digest(std::string_view text) noexcept {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// SHA-1 compression of the 64 bytes at `block` into `h`.
void sha1Transform(std::array<uint32_t, 5>& h, const uint8_t* block) noexcept;

using sha1 = Sha1Context;

}  // namespace hashes
