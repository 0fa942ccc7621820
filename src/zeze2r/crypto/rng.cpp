/*
 * Draws bytes, bounded integers and secp256k1 keys from a shared HMAC-DRBG. Single draws go
 * straight to the generator, while RandomBatch serves 32-bit values from a buffered block; both
 * bound their values by the same rejection rule.
 */
#include "zeze2r/crypto/rng.hpp"

#include <algorithm>

#include "secp256k1/secp256k1.hpp"
#include "zeze2r/crypto/crypto.hpp"

namespace zeze2r {

RngRef newRng() {
  auto drbg = orvane::newHmacDrbg();
  if (!drbg->seeded) return nullptr;
  return std::make_shared<Rng>(std::move(drbg));
}

RngRef newBearSslRng(orvane::HmacDrbgContext drbg) {
  if (!drbg) return nullptr;
  return std::make_shared<Rng>(std::move(drbg));
}

void generate(Rng* rng, std::span<uint8_t> area) {
  // Checked before the empty case, so a null generator raises even when no bytes are wanted.
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  if (area.empty()) return;
  br_hmac_drbg_generate(&rng->drbg->context, area.data(), area.size());
}

std::vector<uint8_t> generateBytes(Rng* rng, size_t n) {
  std::vector<uint8_t> out(n);
  generate(rng, out);
  return out;
}

uint32_t randBelow(Rng* rng, uint32_t n) {
  SVP_ASSERT(n > 0, "randBelow of an empty range");
  // This is 2^32 mod n in 32-bit arithmetic. For n = 10 it is 6: draws 0 to 5 are rejected, and
  // the remaining 4294967290 values divide evenly among ten results.
  const uint32_t threshold = (0u - n) % n;
  for (;;) {
    const uint32_t x = generate<uint32_t>(rng);
    if (x >= threshold) return x % n;
  }
}

uint32_t RandomBatch::next32() {
  if (pos_ + 4 > len_) {
    // A refill covers the draws still expected, between 4 and 256 bytes. A hint of 100 fetches 256
    // bytes for 64 draws, then 144 for the other 36; draws past the hint fetch 4 each.
    len_ = std::min(buf_.size(), std::max<size_t>(4 * hint_, 4));
    generate(rng_, std::span<uint8_t>(buf_.data(), len_));
    pos_ = 0;
  }
  uint32_t x = 0;
  for (size_t i = 0; i < 4; ++i) x |= uint32_t{buf_[pos_ + i]} << (8 * i);
  pos_ += 4;
  if (hint_ > 0) --hint_;
  return x;
}

uint32_t RandomBatch::below(uint32_t n) {
  SVP_ASSERT(n > 0, "randBelow of an empty range");
  const uint32_t threshold = (0u - n) % n;
  for (;;) {
    const uint32_t x = next32();
    if (x >= threshold) return x % n;
  }
}

std::optional<std::vector<uint8_t>> pickOne(Rng* rng, std::span<const std::vector<uint8_t>> list) {
  // randBelow raises on an empty range, so an empty list must return first.
  if (list.empty()) return std::nullopt;
  return list[randBelow(rng, static_cast<uint32_t>(list.size()))];
}

CryptoResult<PrivateKey> PrivateKey::random(Rng* rng) { return random(PKScheme::Secp256k1, rng); }

CryptoResult<PrivateKey> PrivateKey::random(PKScheme scheme, Rng* rng) {
  if (scheme != PKScheme::Secp256k1) return results::err(CryptoError::SchemeError);
  auto key = secp256k1::random([rng](std::span<uint8_t> area) { generate(rng, area); });
  return results::ok(PrivateKey{PKScheme::Secp256k1, key});
}

}  // namespace zeze2r
