#pragma once
// A sync committee of 512 keys made from small secret keys, and signatures
// by any number of its members, for the benchmarks of the committee check
// and of the light-client rules that call it.

#include <array>
#include <random>
#include <span>
#include <vector>

#include "beacon_chain/spec/crypto.hpp"
#include "curves/bls12_381.hpp"

namespace benchfix {

using namespace beacon_chain;
using namespace curves;

inline std::mt19937_64 rng(42);

struct Fixture {
  std::array<ValidatorPubKey, 512> keys;
  ValidatorPubKey aggregate;
  std::vector<Limbs<4>> sks;
};

inline const Fixture& committee() {
  static const Fixture f = [] {
    using namespace bls12_381;
    Fixture f;
    G1 total = G1::infinity();
    for (size_t i = 0; i < 512; ++i) {
      Limbs<4> sk{rng(), rng() & 0xffff, 0, 0};  // small, so sums stay below 2^256
      G1Affine pk = G1::from(g1Generator()).mul(sk).toAffine();
      f.keys[i].data = compressG1(pk);
      f.sks.push_back(sk);
      total = total.addAffine(pk);
    }
    f.aggregate.data = compressG1(total.toAffine());
    return f;
  }();
  return f;
}

inline ValidatorSig sign(const Limbs<4>& sk, std::span<const uint8_t> msg) {
  using namespace bls12_381;
  auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
  ValidatorSig s;
  s.data = compressG2(G2::from(hashToG2(msg, dst)).mul(sk).toAffine());
  return s;
}

struct Signed {
  SyncCommitteeBits bits{};
  std::array<uint8_t, 32> msg{};
  ValidatorSig sig;
};

inline Signed signedBy(size_t participants) {
  const auto& f = committee();
  Signed s;
  s.msg.fill(9);
  Limbs<4> sum{};
  for (size_t i = 0; i < participants; ++i) {
    s.bits[i / 8] |= uint8_t(1u << (i % 8));
    big::addTo(sum, f.sks[i]);
  }
  s.sig = sign(sum, s.msg);
  return s;
}

}  // namespace benchfix
