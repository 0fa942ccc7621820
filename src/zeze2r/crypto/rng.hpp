#pragma once
// The node's random generator: a BearSSL HMAC-DRBG (SHA-256) context shared
// by reference. Every drawing operation treats a null generator as a defect
// ("Rng is nil").

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane/streams/hmacdrbg.hpp"
#include "results/errors.hpp"

namespace zeze2r {

class Rng {
 public:
  explicit Rng(orvane::HmacDrbgContext drbg) : drbg(std::move(drbg)) {}
  orvane::HmacDrbgContext drbg;
};
using RngRef = std::shared_ptr<Rng>;

// A generator seeded from the system; null when there is no entropy source
// or seeding fails.
RngRef newRng();
// A generator sharing `drbg`; null for a null context.
RngRef newBearSslRng(orvane::HmacDrbgContext drbg);

void generate(Rng* rng, std::span<uint8_t> area);

// sizeof(T) drawn bytes; integers read little-endian.
template <class T>
requires std::is_trivially_copyable_v<T> T generate(Rng* rng) {
  std::array<uint8_t, sizeof(T)> bytes{};
  generate(rng, bytes);
  T v;
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(U{bytes[i]} << (8 * i));
    v = static_cast<T>(u);
  } else {
    std::memcpy(&v, bytes.data(), sizeof(T));
  }
  return v;
}

std::vector<uint8_t> generateBytes(Rng* rng, size_t n);

// Uniform in [0, n) by rejection; n must be positive.
uint32_t randBelow(Rng* rng, uint32_t n);

std::optional<std::vector<uint8_t>> pickOne(Rng* rng, std::span<const std::vector<uint8_t>> list);

// Draws for a run of randBelow calls, taken from the generator a block at
// a time: each generator call costs several HMACs whatever its length.
class RandomBatch {
 public:
  // `draws`: how many values the caller expects to take (a hint).
  RandomBatch(Rng* rng, size_t draws) : rng_(rng), hint_(draws) {}
  // Uniform in [0, n) by rejection; n must be positive.
  uint32_t below(uint32_t n);

 private:
  uint32_t next32();
  Rng* rng_;
  size_t hint_;
  std::array<uint8_t, 256> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// An unbiased Fisher-Yates permutation: every order equally likely.
template <class T>
void shuffle(Rng* rng, std::vector<T>& list) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  if (list.size() < 2) return;
  RandomBatch draws(rng, list.size() - 1);
  for (size_t i = list.size(); i > 1; --i) {
    const size_t j = draws.below(static_cast<uint32_t>(i));
    std::swap(list[i - 1], list[j]);
  }
}

}  // namespace zeze2r
