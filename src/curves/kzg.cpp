/*
 * Decides KZG openings with a product of two pairings and wraps that check in the precompile's
 * byte format. pointEvaluation compares the hash, then passes slices of its input to verifyProof,
 * which decodes the points and scalars before doing curve arithmetic. A well-formed but false
 * proof leaves verifyProof as ok(false) and becomes verifyFailed only in pointEvaluation.
 */
#include "curves/kzg.hpp"

#include <algorithm>

#include "curves/bls12_381.hpp"
#include "hashes/sha2.hpp"
#include "results/try.hpp"

namespace curves::kzg {

using namespace curves::bls12_381;
using results::err;
using results::ok;

const char* errorText(Error e) {
  switch (e) {
    case Error::invalidLength: return "invalid input length";
    case Error::versionedHash: return "versionedHash should equal to kzgToVersionedHash(commitment)";
    case Error::badArgs: return "kzg badargs";
    case Error::verifyFailed: return "Failed to verify KZG proof";
  }
  return "kzg error";
}

namespace {

// g2_monomial[1] of the trusted setup (trusted_setup_4096.json), compressed.
constexpr const char* TAU_G2_HEX =
    "b5bfd7dd8cdeb128843bc287230af38926187075cbfbefa81009a2ce615ac53d2914e5870cb452d2afaaab24f3499f72"
    "185cbfee53492714734429b7b38608e23926c911cceceac9a36851477ba4c60b087041de621000edc98edada20c1def2";

// Decoded and checked on the first call; later calls return a reference to the same static point.
const G2Affine& tauG2() {
  static const G2Affine p = [] {
    std::array<uint8_t, 96> b{};
    for (size_t i = 0; i < 96; ++i)
      b[i] = static_cast<uint8_t>(big::hexDigit(TAU_G2_HEX[2 * i]) << 4 | big::hexDigit(TAU_G2_HEX[2 * i + 1]));
    auto d = decompressG2(b);
    SVP_ASSERT(d.isOk() && inG2(*d), "the built-in trusted-setup point decodes");
    return *d;
  }();
  return p;
}

// Reads big-endian bytes into little-endian limbs: in[0] lands in the top byte of out[3], in[31]
// in the low byte of out[0]. On false, out still holds the unreduced value.
bool scalarFromBytes(std::span<const uint8_t, 32> in, Limbs<4>& out) {
  out = {};
  for (size_t i = 0; i < 32; ++i) out[(31 - i) / 8] |= static_cast<uint64_t>(in[i]) << (8 * ((31 - i) % 8));
  return !big::geq(out, R_ORDER);
}

// The subgroup needs its own test, because the curve has points outside the prime-order group.
results::Opt<G1Affine> loadG1(std::span<const uint8_t, 48> in) {
  auto p = decompressG1(in);
  if (!p || !inG1(*p)) return results::none();
  return ok(*p);
}

}  // namespace

std::array<uint8_t, 32> versionedHash(std::span<const uint8_t, 48> commitment) {
  auto d = hashes::sha256::digest(commitment).data;
  d[0] = VERSIONED_HASH_VERSION_KZG;
  return d;
}

results::Result<bool, Error> verifyProof(std::span<const uint8_t, 48> commitment, std::span<const uint8_t, 32> z,
                                         std::span<const uint8_t, 32> y, std::span<const uint8_t, 48> proof) {
  auto c = loadG1(commitment);
  auto pi = loadG1(proof);
  Limbs<4> zs, ys;
  if (!c || !pi || !scalarFromBytes(z, zs) || !scalarFromBytes(y, ys)) return err(Error::badArgs);
  // e(C - [y]G1, -G2) * e(proof, [tau]G2 - [z]G2) == 1
  G1Affine lhs = (G1::from(*c) - G1::from(g1Generator()).mul(ys)).toAffine();
  G2Affine rhs = (G2::from(tauG2()) - G2::from(g2Generator()).mul(zs)).toAffine();
  // Negating the generator turns the equality of two pairings into a product that must be one.
  const std::pair<G1Affine, G2Affine> pairs[2] = {{lhs, g2Generator().neg()}, {*pi, rhs}};
  return ok(pairingCheck(pairs));
}

results::Result<std::vector<uint8_t>, Error> pointEvaluation(std::span<const uint8_t> input) {
  if (input.size() != 192) return err(Error::invalidLength);
  // The fixed-size slices here and below rely on the length check above.
  auto commitment = input.subspan<96, 48>();
  auto vh = versionedHash(commitment);
  if (!std::equal(vh.begin(), vh.end(), input.begin())) return err(Error::versionedHash);
  auto r = verifyProof(commitment, input.subspan<32, 32>(), input.subspan<64, 32>(), input.subspan<144, 48>());
  SVP_TRY(r);
  if (!*r) return err(Error::verifyFailed);
  std::vector<uint8_t> out(64, 0);
  // Big-endian in bytes 0..31: byte 30 weighs 256, and 0x10 * 256 = 4096.
  out[30] = 0x10;  // 4096 field elements per blob
  auto mod = R_ORDER;
  for (size_t i = 0; i < 32; ++i) out[32 + i] = static_cast<uint8_t>(mod[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
  return ok(std::move(out));
}

}  // namespace curves::kzg
