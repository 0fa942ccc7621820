#pragma once
// Small helpers shared by the curve tests.

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "curves/bls12_381.hpp"

namespace curvestest {

// A deterministic pseudo-random scalar below 2^bits.
template <size_t N>
curves::Limbs<N> randomScalar(std::mt19937_64& rng, size_t bits = 64 * N) {
  curves::Limbs<N> r{};
  for (auto& l : r) l = rng();
  for (size_t i = bits; i < 64 * N; ++i) r[i / 64] &= ~(uint64_t{1} << (i % 64));
  return r;
}

inline curves::bls12_381::Fp randomFp(std::mt19937_64& rng) {
  auto l = randomScalar<6>(rng, 380);
  return curves::bls12_381::Fp::fromLimbs(l);
}

// "0x..,0x.." as in the hash-to-curve vectors.
inline curves::bls12_381::Fp2 fp2FromPair(std::string_view s) {
  auto comma = s.find(',');
  return {curves::bls12_381::Fp::fromHex(s.substr(0, comma)), curves::bls12_381::Fp::fromHex(s.substr(comma + 1))};
}

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace curvestest
