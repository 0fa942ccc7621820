#pragma once
// HMAC (RFC 2104) over a SHA-2 context; the system uses HMAC-SHA256.

#include <array>
#include <cstdint>
#include <span>

#include "hashes/sha2.hpp"
#include "hashes/utils.hpp"

namespace hashes {

template <class HashCtx>
struct HMAC {
  static constexpr size_t blockSize = HashCtx::blockSize;
  static constexpr size_t digestSize = HashCtx::digestSize;
  using Digest = MDigest<digestSize * 8>;

  HashCtx innerCtx;
  HashCtx outerCtx;
  std::array<uint8_t, blockSize> innerPad{};
  std::array<uint8_t, blockSize> outerPad{};

  // A key longer than one block is replaced by its digest, then zero-padded.
  void init(std::span<const uint8_t> key) {
    std::array<uint8_t, blockSize> k{};
    if (key.size() > blockSize) {
      Digest kd = HashCtx::digest(key);
      std::copy(kd.data.begin(), kd.data.end(), k.begin());
      secureZero(&kd, sizeof kd);
    } else if (!key.empty()) {
      std::copy(key.begin(), key.end(), k.begin());
    }
    for (size_t i = 0; i < blockSize; ++i) {
      innerPad[i] = k[i] ^ 0x36;
      outerPad[i] = k[i] ^ 0x5C;
    }
    secureZero(k.data(), k.size());
    innerCtx.init();
    outerCtx.init();
    innerCtx.update(innerPad);
    outerCtx.update(outerPad);
  }

  void update(std::span<const uint8_t> data) { innerCtx.update(data); }

  Digest finish() {
    Digest out;
    finish(out.data);
    return out;
  }
  // Writes the first min(out.size(), digest size) bytes of the MAC.
  void finish(std::span<uint8_t> out) {
    Digest inner = innerCtx.finish();
    outerCtx.update(inner.data);
    outerCtx.finish(out);
    secureZero(&inner, sizeof inner);
  }

  void clear() noexcept {
    innerCtx.clear();
    outerCtx.clear();
    secureZero(innerPad.data(), innerPad.size());
    secureZero(outerPad.data(), outerPad.size());
  }

  // One-shot MAC; the temporary context is wiped.
  static Digest mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    HMAC h;
    h.init(key);
    h.update(data);
    Digest d = h.finish();
    h.clear();
    return d;
  }
};

using hmac_sha256 = HMAC<sha256>;

}  // namespace hashes
