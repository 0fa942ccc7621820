// Hashing and mapping to BLS12-381 G1 and G2: expand_message_xmd (SHA-256),
// hash_to_field, simplified SWU onto the isogenous curves and the isogenies.
// Inputs are public messages, so the maps may branch on their values.

#include <array>
#include <cstring>
#include <vector>

#include "curves/bls12_381.hpp"
#include "curves/iso_constants.hpp"
#include "hashes/sha2.hpp"

namespace curves::bls12_381 {

bool expandMessageXmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, std::span<uint8_t> out) {
  size_t len = out.size();
  size_t ell = (len + 31) / 32;
  if (ell > 255 || len > 65535) return false;
  std::array<uint8_t, 32> longDst;
  if (dst.size() > 255) {  // oversize tags are hashed down first
    static constexpr std::string_view prefix = "H2C-OVERSIZE-DST-";
    std::vector<uint8_t> tagged(prefix.begin(), prefix.end());
    tagged.insert(tagged.end(), dst.begin(), dst.end());
    longDst = hashes::sha256::digest(std::span<const uint8_t>(tagged)).data;
    dst = longDst;
  }
  const uint8_t dstLen = static_cast<uint8_t>(dst.size());
  static constexpr std::array<uint8_t, 64> zPad{};
  const uint8_t lenBytes[3] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0};

  hashes::sha256 ctx;
  ctx.init();
  ctx.update(zPad);
  ctx.update(msg);
  ctx.update(std::span(lenBytes, 3));
  ctx.update(dst);
  ctx.update(std::span(&dstLen, 1));
  auto b0 = ctx.finish().data;

  std::array<uint8_t, 32> prev{};
  for (size_t i = 1; i <= ell; ++i) {
    std::array<uint8_t, 32> in;
    for (size_t k = 0; k < 32; ++k) in[k] = static_cast<uint8_t>(b0[k] ^ (i == 1 ? 0 : prev[k]));
    uint8_t idx = static_cast<uint8_t>(i);
    ctx.init();
    ctx.update(in);
    ctx.update(std::span(&idx, 1));
    ctx.update(dst);
    ctx.update(std::span(&dstLen, 1));
    prev = ctx.finish().data;
    size_t off = (i - 1) * 32;
    std::memcpy(out.data() + off, prev.data(), std::min<size_t>(32, len - off));
  }
  return true;
}

namespace {

// A 64-byte big-endian integer reduced modulo p.
Fp reduce64(const uint8_t* b) {
  static const Fp two256 = [] {
    Limbs<6> v{};
    v[4] = 1;
    return Fp::fromLimbs(v);
  }();
  Fp hi, lo;
  Fp::fromBytes(std::span(b, 32), hi);  // 256-bit halves are always < p
  Fp::fromBytes(std::span(b + 32, 32), lo);
  return hi * two256 + lo;
}

// Simplified SWU onto y^2 = x^3 + A x + B; negBA = -B/A and bZA = B/(Z A).
template <class F>
void sswu(const F& u, const F& a, const F& b, const F& z, const F& negBA, const F& bZA, F& x, F& y) {
  F u2 = u.sqr();
  F zu2 = z * u2;
  F tv1 = zu2.sqr() + zu2;
  F x1 = tv1.isZero() ? bZA : negBA * (F::one() + tv1.inv());
  F gx1 = (x1.sqr() + a) * x1 + b;
  if (gx1.sqrt(y)) {  // a failed root costs one exponentiation, like a square test
    x = x1;
  } else {
    x = zu2 * x1;
    F gx2 = (x.sqr() + a) * x + b;
    gx2.sqrt(y);  // gx2 is square whenever gx1 is not, for this Z
  }
  if (u.sgn0() != y.sgn0()) y = -y;
}

template <class F>
F horner(const std::vector<F>& k, const F& x, bool monic) {
  F acc = monic ? F::one() : k.back();
  for (size_t i = k.size() - (monic ? 0 : 1); i-- > 0;) acc = acc * x + k[i];
  return acc;
}

template <class F, size_t M>
std::vector<F> loadFp(const char* const (&c)[M]) {
  std::vector<F> v;
  for (auto s : c) v.push_back(F::fromHex(s));
  return v;
}
template <size_t M>
std::vector<Fp2> loadFp2(const char* const (&c)[M][2]) {
  std::vector<Fp2> v;
  for (auto& s : c) v.push_back(Fp2{Fp::fromHex(s[0]), Fp::fromHex(s[1])});
  return v;
}

template <class F>
struct Iso {
  std::vector<F> xNum, xDen, yNum, yDen;
  F a, b, z;
  F negBA = -b * a.inv();
  F bZA = b * (z * a).inv();
};

const Iso<Fp2>& isoG2() {
  static const Iso<Fp2> iso{loadFp2(iso::g2XNum),           loadFp2(iso::g2XDen),
                            loadFp2(iso::g2YNum),           loadFp2(iso::g2YDen),
                            {Fp::zero(), Fp::fromU64(240)}, {Fp::fromU64(1012), Fp::fromU64(1012)},
                            {-Fp::fromU64(2), -Fp::one()}};
  return iso;
}

const Iso<Fp>& isoG1() {
  static const Iso<Fp> iso{
      loadFp<Fp>(iso::g1XNum),
      loadFp<Fp>(iso::g1XDen),
      loadFp<Fp>(iso::g1YNum),
      loadFp<Fp>(iso::g1YDen),
      Fp::fromHex("144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d"),
      Fp::fromHex("12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e172be0"),
      Fp::fromU64(11)};
  return iso;
}

template <class F>
Affine<F> mapWith(const Iso<F>& iso, const F& u) {
  F xp, yp;
  sswu(u, iso.a, iso.b, iso.z, iso.negBA, iso.bZA, xp, yp);
  F xd = horner(iso.xDen, xp, true);
  F yd = horner(iso.yDen, xp, true);
  F d = xd * yd;
  if (d.isZero()) return Affine<F>::infinity();  // exceptional case of the isogeny
  F dInv = d.inv();                              // one inversion for both denominators
  F x = horner(iso.xNum, xp, false) * yd * dInv;
  F y = yp * horner(iso.yNum, xp, false) * xd * dInv;
  return {x, y, false};
}

}  // namespace

void hashToFieldFp2(std::span<const uint8_t> msg, std::span<const uint8_t> dst, Fp2 out[2]) {
  std::array<uint8_t, 256> buf;
  if (!expandMessageXmd(msg, dst, buf)) {
    out[0] = out[1] = Fp2::zero();  // only a DST over 255 bytes gets here; callers use fixed tags
    return;
  }
  for (int j = 0; j < 2; ++j) out[j] = Fp2{reduce64(&buf[128 * j]), reduce64(&buf[128 * j + 64])};
}

G2Affine mapToCurveG2(const Fp2& u) { return mapWith(isoG2(), u); }
G1Affine mapToCurveG1(const Fp& u) { return mapWith(isoG1(), u); }

G2Affine hashToG2(std::span<const uint8_t> msg, std::span<const uint8_t> dst) {
  Fp2 u[2];
  hashToFieldFp2(msg, dst, u);
  G2 q = G2::from(mapToCurveG2(u[0])).addAffine(mapToCurveG2(u[1]));
  return clearCofactorG2(q).toAffine();
}

G1Affine mapFpToG1(const Fp& u) { return clearCofactorG1(G1::from(mapToCurveG1(u))).toAffine(); }
G2Affine mapFp2ToG2(const Fp2& u) { return clearCofactorG2(G2::from(mapToCurveG2(u))).toAffine(); }

}  // namespace curves::bls12_381
