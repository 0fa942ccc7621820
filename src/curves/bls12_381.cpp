/*
 * Implements the curve arithmetic that depends on BLS12-381's own constants: subgroup tests,
 * cofactor clearing, compressed encodings and the pairing. Encoded points are decoded and checked
 * against the curve equation first, tested for subgroup membership separately, and then fed as
 * pairs to millerLoop, whose output means nothing until finalExponentiation has reduced it.
 * Derived constants sit in function-local statics, computed on first use and constant afterwards.
 */
#include "curves/bls12_381.hpp"

#include <cstring>

#include "curves/miller.hpp"

namespace curves::bls12_381 {

using results::err;
using results::ok;

const Fp& G1Params::b() {
  static const Fp v = Fp::fromU64(4);
  return v;
}
const Fp2& G2Params::b() {
  static const Fp2 v{Fp::fromU64(4), Fp::fromU64(4)};
  return v;
}

const G1Affine& g1Generator() {
  static const G1Affine g{
      Fp::fromHex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
      Fp::fromHex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
      false};
  return g;
}

const G2Affine& g2Generator() {
  static const G2Affine g{
      {Fp::fromHex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"),
       Fp::fromHex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e")},
      {Fp::fromHex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801"),
       Fp::fromHex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be")},
      false};
  return g;
}

// ---------------------------------------------------------------- subgroups

namespace {

// [x]P for the (negative) curve parameter x.
template <class J>
J mulByX(const J& p) {
  // X_ABS holds the magnitude only, so the sign is applied by negating the result. Applied twice,
  // the signs cancel and give [x^2]P.
  return p.mul(X_ABS).neg();
}

// The cube root of unity beta for which (beta x, y) = [-x^2](x, y) on G1.
const Fp& g1Beta() {
  static const Fp beta = [] {
    // 2^((p-1)/3) is a cube root of unity. Two nontrivial roots exist, b0 and its square, and just
    // one of them matches multiplication by -x^2.
    Fp b0 = Fp::fromU64(2).pow(big::divSmall(big::subSmall(Fp::MOD, 1), 3));
    const G1Affine& g = g1Generator();
    G1 target = mulByX(mulByX(G1::from(g))).neg();
    G1Affine t = target.toAffine();
    // Settles the choice on the generator: if b0 times its x coordinate does not give the x of
    // [-x^2]g, the other root is taken.
    return t.x == b0 * g.x ? b0 : b0.sqr();
  }();
  return beta;
}

}  // namespace

bool inG1(const G1Affine& p) {
  if (p.inf) return true;
  // Scott's test: sigma(P) == [-x^2] P.
  G1 xp = mulByX(mulByX(G1::from(p))).neg();
  // Costs one field multiplication, so the test is dominated by two multiplications by the 64-bit
  // X_ABS instead of one by the 255-bit group order.
  G1Affine sigma{g1Beta() * p.x, p.y, false};
  return xp == G1::from(sigma);
}

bool inG2(const G2Affine& p) {
  if (p.inf) return true;
  // Scott's test: psi(P) == [x] P.
  G2 q = G2::from(p);
  return psi(q) == mulByX(q);
}

bool inG1ByOrder(const G1Affine& p) { return G1::from(p).mul(R_ORDER).isInfinity(); }
bool inG2ByOrder(const G2Affine& p) { return G2::from(p).mul(R_ORDER).isInfinity(); }

namespace {
struct PsiConsts {
  Fp2 cx, cy;
};
// Inverses of (1+i)^((p-1)/3) and (1+i)^((p-1)/2), the factors psi applies to x and y after
// conjugation.
const PsiConsts& psiConsts() {
  static const PsiConsts c = [] {
    Fp2 base{Fp::one(), Fp::one()};  // 1 + i
    auto pm1 = big::subSmall(Fp::MOD, 1);
    return PsiConsts{base.pow(big::divSmall(pm1, 3)).inv(), base.pow(big::divSmall(pm1, 2)).inv()};
  }();
  return c;
}
}  // namespace

G2 psi(const G2& p) {
  const auto& c = psiConsts();
  // In Jacobian form the affine x is X/Z^2 and y is Y/Z^3, so conjugating Z and scaling only X and
  // Y applies the affine map without an inversion.
  return {p.x.conj() * c.cx, p.y.conj() * c.cy, p.z.conj()};
}

// Adds up to [x^2-x-1]P + [x-1]psi(P) + psi(psi(2P)). t1 must keep [x]P until the end, while t2 is
// reused: first psi(P), then [x]P + psi(P), then x times that sum.
G2 clearCofactorG2(const G2& p) {
  G2 t1 = mulByX(p);
  G2 t2 = psi(p);
  G2 t3 = psi(psi(p.dbl()));
  t3 = t3 - t2;
  t2 = t1 + t2;
  t2 = mulByX(t2);
  t3 = t3 + t2;
  t3 = t3 - t1;
  return t3 - p;
}

// The constant is X_ABS + 1, which equals 1 - x because x is negative.
G1 clearCofactorG1(const G1& p) { return p.mul(uint64_t{0xd201000000010001ULL}); }

// ---------------------------------------------------------------- encodings

results::Result<G1Affine, DecodeError> decompressG1(std::span<const uint8_t> in) {
  if (in.size() != 48) return err(DecodeError::badLength);
  // The modulus has 381 bits, so the top three of the 384 encoded bits are free for flags. They
  // are masked off before the field decoding, which would otherwise see them as part of x.
  uint8_t flags = in[0] & 0xe0;
  if (!(flags & 0x80)) return err(DecodeError::badEncoding);
  std::array<uint8_t, 48> buf;
  std::memcpy(buf.data(), in.data(), 48);
  buf[0] &= 0x1f;
  if (flags & 0x40) {
    if (flags & 0x20) return err(DecodeError::badEncoding);
    // Infinity has a single accepted form, 0xc0 followed by 47 zero bytes, the one compressG1
    // writes.
    for (uint8_t b : buf)
      if (b) return err(DecodeError::badEncoding);
    return ok(G1Affine::infinity());
  }
  Fp x;
  if (!Fp::fromBytes(buf, x)) return err(DecodeError::notInField);
  Fp y;
  if (!(x.sqr() * x + G1Params::b()).sqrt(y)) return err(DecodeError::notOnCurve);
  // sqrt yields either root; the sign flag says whether the lexicographically larger one is
  // wanted.
  if (y.isLexLargest() != static_cast<bool>(flags & 0x20)) y = -y;
  return ok(G1Affine{x, y, false});
}

results::Result<G2Affine, DecodeError> decompressG2(std::span<const uint8_t> in) {
  if (in.size() != 96) return err(DecodeError::badLength);
  uint8_t flags = in[0] & 0xe0;
  if (!(flags & 0x80)) return err(DecodeError::badEncoding);
  std::array<uint8_t, 96> buf;
  std::memcpy(buf.data(), in.data(), 96);
  buf[0] &= 0x1f;
  if (flags & 0x40) {
    if (flags & 0x20) return err(DecodeError::badEncoding);
    for (uint8_t b : buf)
      if (b) return err(DecodeError::badEncoding);
    return ok(G2Affine::infinity());
  }
  Fp2 x;
  // The c1 half comes first and carries the flag bits; compressG2 writes the same order.
  if (!Fp::fromBytes(std::span(buf).first(48), x.c1) || !Fp::fromBytes(std::span(buf).last(48), x.c0))
    return err(DecodeError::notInField);
  Fp2 y;
  if (!(x.sqr() * x + G2Params::b()).sqrt(y)) return err(DecodeError::notOnCurve);
  if (y.isLexLargest() != static_cast<bool>(flags & 0x20)) y = -y;
  return ok(G2Affine{x, y, false});
}

std::array<uint8_t, 48> compressG1(const G1Affine& p) {
  std::array<uint8_t, 48> out{};
  if (p.inf) {
    out[0] = 0xc0;
    return out;
  }
  p.x.toBytes(out);
  out[0] |= 0x80 | (p.y.isLexLargest() ? 0x20 : 0);
  return out;
}

std::array<uint8_t, 96> compressG2(const G2Affine& p) {
  std::array<uint8_t, 96> out{};
  if (p.inf) {
    out[0] = 0xc0;
    return out;
  }
  p.x.c1.toBytes(std::span(out).first(48));
  p.x.c0.toBytes(std::span(out).last(48));
  out[0] |= 0x80 | (p.y.isLexLargest() ? 0x20 : 0);
  return out;
}

// ---------------------------------------------------------------- pairing

Fp12 millerLoop(PairList pairs) {
  using StepT = miller::Step<TowerParams, true>;
  static const Fp twoInv = Fp::fromU64(2).inv();
  static const Fp2 b3 = G2Params::b().mulSmall(3);
  std::vector<StepT> st;
  st.reserve(pairs.size());
  for (const auto& [p, q] : pairs) {
    // Skipping the pair leaves f unchanged, which is a factor of one. If no pair remains, the
    // product is one.
    if (p.inf || q.inf) continue;
    st.push_back(StepT{q.x, q.y, Fp2::one(), q.x, q.y, p.x, p.y});
  }
  Fp12 f = Fp12::one();
  if (st.empty()) return f;
  // Bit 63 of X_ABS is set and is covered by starting each running point at Q, so the loop begins
  // at 62. Additions happen at bits 62, 60, 57, 48 and 16.
  for (int i = 62; i >= 0; --i) {
    // One squaring serves all pairs, which is why a product costs less than separate pairings.
    f = f.sqr();
    for (auto& s : st) s.dbl(f, b3, twoInv);
    if ((X_ABS >> i) & 1)
      for (auto& s : st) s.add(f, s.qx, s.qy);
  }
  return f.conj();  // x < 0
}

namespace {
// f^x for the negative curve parameter, f in the cyclotomic subgroup.
Fp12 cycExpX(const Fp12& f) { return f.cyclotomicPow(Limbs<1>{X_ABS}).conj(); }

Fp12 easyPart(const Fp12& f) {
  Fp12 t = f.conj() * f.inv();           // f^(p^6 - 1)
  return t.frobenius().frobenius() * t;  // ^(p^2 + 1)
}
}  // namespace

// Returns the cube of the reduced pairing. As 3 does not divide the group order, a result of one
// still means the same.
Fp12 finalExponentiation(const Fp12& in) {
  Fp12 f = easyPart(in);
  // Hard part to the power 3 (p^4 - p^2 + 1)/r = (x-1)^2 (x+p) (x^2+p^2-1) + 3.
  Fp12 t0 = cycExpX(f) * f.conj();                                          // f^(x-1)
  t0 = cycExpX(t0) * t0.conj();                                             // ^(x-1)
  Fp12 t1 = cycExpX(t0) * t0.frobenius();                                   // ^(x+p)
  Fp12 t2 = cycExpX(cycExpX(t1)) * t1.frobenius().frobenius() * t1.conj();  // ^(x^2+p^2-1)
  return t2 * f.cyclotomicSqr() * f;
}

// The exponent here has no factor 3, so finalExponentiation's result is the cube of this one.
Fp12 finalExponentiationByExponent(const Fp12& in) {
  static constexpr auto hard = big::fromHex<20>(
      "f686b3d807d01c0bd38c3195c899ed3cde88eeb996ca394506632528d6a9a2f230063cf081517f68f7764c28b6f8ae5a72bce8d63c"
      "b9f827eca0ba621315b2076995003fc77a17988f8761bdc51dc2378b9039096d1b767f17fcbde783765915c97f36c6f18212ed0b28"
      "3ed237db421d160aeb6a1e79983774940996754c8c71a2629b0dea236905ce937335d5b68fa9912aae208ccf1e516c3f438e3ba79");
  return easyPart(in).cyclotomicPow(hard);
}

Fp12 pairing(const G1Affine& p, const G2Affine& q) {
  std::pair<G1Affine, G2Affine> pr{p, q};
  return finalExponentiation(millerLoop(std::span(&pr, 1)));
}

bool pairingCheck(PairList pairs) { return finalExponentiation(millerLoop(pairs)).isOne(); }

}  // namespace curves::bls12_381
