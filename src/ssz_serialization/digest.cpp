/*
 * Both overloads send exactly 64 bytes of input to sha256Pair and stream every other length, so
 * the digest is plain SHA-256 on either path.
 */
#include "ssz_serialization/digest.hpp"

#include <cstring>

#include "hashes/sha2.hpp"

namespace ssz_serialization {

Eth2Digest digest(std::span<const uint8_t> data) {
  Eth2Digest out;
  if (data.size() == 64) {
    sha256Pair(out.data.data(), data.data());
    return out;
  }
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(data);
  ctx.finish(out.data);
  return out;
}

Eth2Digest digest(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Eth2Digest out;
  if (a.size() + b.size() == 64) {
    // With b empty, a alone holds the 64 bytes; with b starting where a ends, reading 64 bytes
    // from a.data() runs on into b.
    if (a.data() + a.size() == b.data() || b.empty()) {
      sha256Pair(out.data.data(), a.data());
    } else if (a.empty()) {
      sha256Pair(out.data.data(), b.data());
    } else {
      alignas(16) uint8_t buf[64];
      std::memcpy(buf, a.data(), a.size());
      std::memcpy(buf + a.size(), b.data(), b.size());
      sha256Pair(out.data.data(), buf);
    }
    return out;
  }
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(a);
  ctx.update(b);
  ctx.finish(out.data);
  return out;
}

}  // namespace ssz_serialization
