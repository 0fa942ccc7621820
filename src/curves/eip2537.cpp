/*
 * Turns encoded operands into checked field elements or points, hands them to the bls12_381 group,
 * pairing or map code, and encodes the result. Each entry point tests the total length first,
 * which keeps the fixed-offset slicing behind it in range. The decoded values are dereferenced
 * right after SVP_TRY, so a failed decode has to leave the function there. The point decoders test
 * only the curve equation; the multi-scalar and pairing operations add a subgroup test, while the
 * two additions accept any point on the curve.
 */
#include "curves/eip2537.hpp"

#include "curves/bls12_381.hpp"
#include "results/try.hpp"

namespace curves::eip2537 {

using bls12_381::Fp;
using bls12_381::Fp2;
using bls12_381::G1;
using bls12_381::G1Affine;
using bls12_381::G2;
using bls12_381::G2Affine;
using bls12_381::inG1;
using bls12_381::inG2;
using results::err;
using results::ok;

}  // namespace curves::eip2537

namespace curves {

const char* errorText(PointError e) {
  switch (e) {
    case PointError::invalidLength: return "invalid input length";
    case PointError::invalidFieldElement: return "invalid field element";
    case PointError::notOnCurve: return "point is not on curve";
    case PointError::notInSubgroup: return "point is not in the correct subgroup";
  }
  // Reached by a value that has no case above, so callers get printable text for it too.
  return "invalid input";
}

}  // namespace curves

namespace curves::eip2537 {

namespace {

template <class T>
using R = results::Result<T, Error>;

R<Fp> decodeFe(std::span<const uint8_t> in) {
  // Nonzero padding is refused, not ignored, so a field element has just one accepted encoding.
  for (size_t i = 0; i < 16; ++i)
    if (in[i] != 0) return err(Error::invalidFieldElement);
  Fp v;
  if (!Fp::fromBytes(in.subspan(16, 48), v)) return err(Error::invalidFieldElement);
  return ok(v);
}

// The c0 coefficient comes first here, the reverse of the im, re order in the BN254 encoding.
R<Fp2> decodeFe2(std::span<const uint8_t> in) {
  auto a = decodeFe(in.first(64));
  SVP_TRY(a);
  auto b = decodeFe(in.subspan(64, 64));
  SVP_TRY(b);
  return ok(Fp2{*a, *b});
}

// Decodes and checks the curve equation; subgroup membership is separate.
R<G1Affine> decodeG1(std::span<const uint8_t> in) {
  auto x = decodeFe(in.first(64));
  SVP_TRY(x);
  auto y = decodeFe(in.subspan(64, 64));
  SVP_TRY(y);
  // This has to precede the curve test: (0, 0) does not satisfy the curve equation, so infinity
  // would otherwise be refused as notOnCurve.
  if (x->isZero() && y->isZero()) return ok(G1Affine::infinity());
  G1Affine p{*x, *y, false};
  if (!G1::onCurve(p)) return err(Error::notOnCurve);
  return ok(p);
}

R<G2Affine> decodeG2(std::span<const uint8_t> in) {
  auto x = decodeFe2(in.first(128));
  SVP_TRY(x);
  auto y = decodeFe2(in.subspan(128, 128));
  SVP_TRY(y);
  if (x->isZero() && y->isZero()) return ok(G2Affine::infinity());
  G2Affine p{*x, *y, false};
  if (!G2::onCurve(p)) return err(Error::notOnCurve);
  return ok(p);
}

// Writes only the low 48 of the 64 bytes; the caller's buffer must already hold zeros in the first
// 16.
void encodeFe(const Fp& v, uint8_t* out) { v.toBytes(std::span(out + 16, 48)); }

Bytes encodeG1(const G1Affine& p) {
  Bytes out(128, 0);
  if (!p.inf) {
    encodeFe(p.x, &out[0]);
    encodeFe(p.y, &out[64]);
  }
  return out;
}

Bytes encodeG2(const G2Affine& p) {
  Bytes out(256, 0);
  if (!p.inf) {
    encodeFe(p.x.c0, &out[0]);
    encodeFe(p.x.c1, &out[64]);
    encodeFe(p.y.c0, &out[128]);
    encodeFe(p.y.c1, &out[192]);
  }
  return out;
}

// Byte 0 lands in s[3] shifted by 56 and byte 31 in s[0] unshifted. The value is not reduced by
// the group order, so multiplication has to cover all 256 bits.
Limbs<4> decodeScalar(std::span<const uint8_t> in) {
  Limbs<4> s{};
  for (size_t i = 0; i < 32; ++i) s[(31 - i) / 8] |= static_cast<uint64_t>(in[i]) << (8 * ((31 - i) % 8));
  return s;
}

// Bucket (Pippenger) multi-scalar multiplication over 256-bit scalars.
template <class J, class A>
J pippenger(const std::vector<A>& points, const std::vector<Limbs<4>>& scalars) {
  const size_t n = points.size();
  const size_t c = n <= 8 ? 3 : n <= 32 ? 4 : n <= 128 ? 5 : n <= 512 ? 6 : n <= 2048 ? 7 : 8;
  // Rounded up: with c = 3 there are 86 windows, and the top one starts at bit 255 and holds a
  // single bit, hence the bound on lo + k below.
  const size_t windows = (256 + c - 1) / c;
  // One bucket for each nonzero digit, digit d at index d - 1; a zero digit adds nothing.
  std::vector<J> buckets((size_t{1} << c) - 1);
  J result = J::infinity();
  for (size_t w = windows; w-- > 0;) {
    // Moves the higher windows up by c bits before this window's sum joins them.
    for (size_t k = 0; k < c; ++k) result = result.dbl();
    for (auto& b : buckets) b = J::infinity();
    const size_t lo = w * c;
    for (size_t i = 0; i < n; ++i) {
      size_t idx = 0;
      for (size_t k = 0; k < c && lo + k < 256; ++k) idx |= static_cast<size_t>(big::bit(scalars[i], lo + k)) << k;
      if (idx) buckets[idx - 1] = buckets[idx - 1].addAffine(points[i]);
    }
    // Weights each bucket by its digit using additions alone. For buckets B1..B3, running becomes
    // B3, B3+B2, B3+B2+B1, and these add up to 3*B3 + 2*B2 + B1.
    J running = J::infinity(), sum = J::infinity();
    for (size_t b = buckets.size(); b-- > 0;) {
      running += buckets[b];
      sum += running;
    }
    result += sum;
  }
  return result;
}

template <class J, class A, size_t PointSize, class Decode, class Check, class Encode>
Output msm(std::span<const uint8_t> input, Decode decode, Check inGroup, Encode encode) {
  constexpr size_t pairSize = PointSize + 32;
  if (input.empty() || input.size() % pairSize != 0) return err(Error::invalidLength);
  const size_t k = input.size() / pairSize;
  std::vector<A> points;
  std::vector<Limbs<4>> scalars;
  points.reserve(k);
  scalars.reserve(k);
  for (size_t off = 0; off < input.size(); off += pairSize) {
    auto p = decode(input.subspan(off, PointSize));
    SVP_TRY(p);
    if (!inGroup(*p)) return err(Error::notInSubgroup);
    points.push_back(*p);
    scalars.push_back(decodeScalar(input.subspan(off + PointSize, 32)));
  }
  if (k >= 6) return ok(encode(pippenger<J>(points, scalars).toAffine()));
  // below six pairs single multiplications cost less than the buckets
  J acc = J::infinity();
  for (size_t i = 0; i < k; ++i) acc += J::from(points[i]).mul(scalars[i]);
  return ok(encode(acc.toAffine()));
}

}  // namespace

Output g1Add(std::span<const uint8_t> input) {
  if (input.size() != 256) return err(Error::invalidLength);
  auto a = decodeG1(input.first(128));
  SVP_TRY(a);
  auto b = decodeG1(input.subspan(128, 128));
  SVP_TRY(b);
  return ok(encodeG1(G1::from(*a).addAffine(*b).toAffine()));
}

Output g2Add(std::span<const uint8_t> input) {
  if (input.size() != 512) return err(Error::invalidLength);
  auto a = decodeG2(input.first(256));
  SVP_TRY(a);
  auto b = decodeG2(input.subspan(256, 256));
  SVP_TRY(b);
  return ok(encodeG2(G2::from(*a).addAffine(*b).toAffine()));
}

Output g1Msm(std::span<const uint8_t> input) { return msm<G1, G1Affine, 128>(input, decodeG1, inG1, encodeG1); }

Output g2Msm(std::span<const uint8_t> input) { return msm<G2, G2Affine, 256>(input, decodeG2, inG2, encodeG2); }

Output pairingCheck(std::span<const uint8_t> input) {
  if (input.empty() || input.size() % 384 != 0) return err(Error::invalidLength);
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  for (size_t off = 0; off < input.size(); off += 384) {
    auto p = decodeG1(input.subspan(off, 128));
    SVP_TRY(p);
    auto q = decodeG2(input.subspan(off + 128, 256));
    SVP_TRY(q);
    // Tested before infinity is skipped, so a bad point is refused even when its partner is
    // infinity.
    if (!inG1(*p) || !inG2(*q)) return err(Error::notInSubgroup);
    if (!p->inf && !q->inf) pairs.emplace_back(*p, *q);
  }
  Bytes out(32, 0);
  // Pairs with infinity contribute the factor one, so an empty list stands for a product of one.
  if (pairs.empty() || bls12_381::pairingCheck(pairs)) out[31] = 1;
  return ok(std::move(out));
}

Output mapFpToG1(std::span<const uint8_t> input) {
  if (input.size() != 64) return err(Error::invalidLength);
  auto u = decodeFe(input);
  SVP_TRY(u);
  return ok(encodeG1(bls12_381::mapFpToG1(*u)));
}

Output mapFp2ToG2(std::span<const uint8_t> input) {
  if (input.size() != 128) return err(Error::invalidLength);
  auto u = decodeFe2(input);
  SVP_TRY(u);
  return ok(encodeG2(bls12_381::mapFp2ToG2(*u)));
}

}  // namespace curves::eip2537
