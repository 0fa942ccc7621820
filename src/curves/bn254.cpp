/*
 * Implements the BN254 pairing and three byte-level operations on top of it: point addition,
 * scalar multiplication and a pairing product check. Input bytes are decoded into field elements,
 * then into points checked against the curve (and the subgroup for G2), and the result is encoded
 * back to bytes; decoding errors are returned before any group arithmetic. The pairing runs
 * millerLoop and then finalExponentiation.
 */
#include "curves/bn254.hpp"

#include <array>
#include <cstring>

#include "curves/miller.hpp"
#include "results/try.hpp"

namespace curves::bn254 {

using results::err;
using results::ok;

const Fp& G1Params::b() {
  static const Fp v = Fp::fromU64(3);
  return v;
}
const Fp2& G2Params::b() {
  // The twist's coefficient, 3 / (9 + i).
  static const Fp2 v = Fp2{Fp::fromU64(3), Fp::zero()} * Fp2{Fp::fromU64(9), Fp::one()}.inv();
  return v;
}

const G1Affine& g1Generator() {
  static const G1Affine g{Fp::one(), Fp::fromU64(2), false};
  return g;
}
const G2Affine& g2Generator() {
  static const G2Affine g{{Fp::fromHex("1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"),
                           Fp::fromHex("198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2")},
                          {Fp::fromHex("12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"),
                           Fp::fromHex("090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b")},
                          false};
  return g;
}

// Multiplies by the full group order, so it costs far more than the curve equation; decodeG2 runs
// that cheaper test first.
bool inG2(const G2Affine& q) { return q.inf || G2::from(q).mul(R_ORDER).isInfinity(); }

namespace {
// The Frobenius endomorphism on the twist: (conj(x) gx, conj(y) gy).
struct FrobConsts {
  Fp2 gx, gy;
};
const FrobConsts& frob() {
  static const FrobConsts c = [] {
    Fp2 xi{Fp::fromU64(9), Fp::one()};
    auto pm1 = big::subSmall(Fp::MOD, 1);
    return FrobConsts{xi.pow(big::divSmall(pm1, 3)), xi.pow(big::divSmall(pm1, 2))};
  }();
  return c;
}
G2Affine frobTwist(const G2Affine& q) { return {q.x.conj() * frob().gx, q.y.conj() * frob().gy, false}; }

constexpr Limbs<2> ATE_LOOP = {0x9d797039be763ba8ULL, 0x1ULL};  // 6u + 2
}  // namespace

Fp12 millerLoop(PairList pairs) {
  using StepT = miller::Step<TowerParams, false>;
  static const Fp twoInv = Fp::fromU64(2).inv();
  static const Fp2 b3 = G2Params::b().mulSmall(3);
  std::vector<StepT> st;
  st.reserve(pairs.size());
  for (const auto& [p, q] : pairs) {
    if (p.inf || q.inf) continue;
    st.push_back(StepT{q.x, q.y, Fp2::one(), q.x, q.y, p.x, p.y});
  }
  Fp12 f = Fp12::one();
  if (st.empty()) return f;
  // The loop count has 65 bits. Starting the running point at Q covers the top one, so the first
  // pass has i = 63; testing before decrementing lets the unsigned index stop after 0.
  for (size_t i = big::bitLength(ATE_LOOP) - 1; i-- > 0;) {
    f = f.sqr();
    for (auto& s : st) s.dbl(f, b3, twoInv);
    if (big::bit(ATE_LOOP, i))
      for (auto& s : st) s.add(f, s.qx, s.qy);
  }
  // The ate pairing on this curve needs two closing line steps, with the Frobenius image of Q and
  // the negated second image, in that order. Both start from the stored affine Q, not from the
  // running point.
  for (auto& s : st) {
    G2Affine q{s.qx, s.qy, false};
    G2Affine q1 = frobTwist(q);
    G2Affine q2 = frobTwist(q1).neg();
    s.add(f, q1.x, q1.y);
    s.add(f, q2.x, q2.y);
  }
  return f;
}

Fp12 finalExponentiation(const Fp12& in) {
  // Raises to p^6 - 1, and the next line to p^2 + 1. That puts f in the subgroup where
  // cyclotomicSqr is valid.
  Fp12 t = in.conj() * in.inv();
  Fp12 f = t.frobenius().frobenius() * t;
  // (p^4 - p^2 + 1) / r written in base p as d0 + d1 p + d2 p^2 + p^3, so the
  // hard part is a four-base exponentiation over Frobenius images.
  static constexpr auto d0 = big::fromHex<4>("30644e72e131a029048b6e193fd841045cea24f6fd736bea85989436d0f9fa91");
  static constexpr auto d1 = big::fromHex<4>("30644e72e131a029048b6e193fd841053b852988dae41fe4138f3176606a30c5");
  static constexpr auto d2 = big::fromHex<4>("6f4d8248eeb859fbf83e9682e87cfd46");
  Fp12 f1 = f.frobenius(), f2 = f1.frobenius(), f3 = f2.frobenius();
  Fp12 table[8];  // products of subsets of {f, f1, f2}
  table[0] = Fp12::one();
  for (int m = 1; m < 8; ++m) {
    int low = m & -m;
    // Removes the lowest set bit of m and multiplies by that bit's base. For m = 6, low is 2, so
    // table[6] = table[4] * f1 = f2 * f1.
    table[m] = table[m ^ low] * (low == 1 ? f : low == 2 ? f1 : f2);
  }
  Fp12 r = Fp12::one();
  // d0 and d1 have 254 bits and d2 fewer, so 254 shared squarings cover the three exponents.
  for (size_t i = 254; i-- > 0;) {
    r = r.cyclotomicSqr();
    // Bit 0 stands for f, bit 1 for f1 and bit 2 for f2; if only d0 and d2 have bit i set, m is 5.
    int m = int(big::bit(d0, i)) | int(big::bit(d1, i)) << 1 | int(big::bit(d2, i)) << 2;
    if (m) r *= table[m];
  }
  // The p^3 digit is one, so f3 is multiplied in once, outside the loop.
  return r * f3;
}

Fp12 finalExponentiationByExponent(const Fp12& in) {
  Fp12 t = in.conj() * in.inv();
  Fp12 f = t.frobenius().frobenius() * t;
  static constexpr auto hard = big::fromHex<12>(
      "1baaa710b0759ad331ec15183177faf6c0eb522d5b122784e529a5861876f6b3b1b1355d189227d79581e16f3fd90c66b887d56d"
      "5095f23aaa441e3954bcf8adcc7b44c87cdbacff1154e7e1da014fd5abf5cc4f49c36d4e81bb482ccdf42b1");
  return f.cyclotomicPow(hard);
}

bool pairingCheck(PairList pairs) { return finalExponentiation(millerLoop(pairs)).isOne(); }

namespace {

template <class T>
using R = results::Result<T, Error>;

R<Fp> decodeFe(std::span<const uint8_t> in) {
  Fp v;
  if (!Fp::fromBytes(in.first(32), v)) return err(Error::invalidFieldElement);
  return ok(v);
}

R<G1Affine> decodeG1(std::span<const uint8_t> in) {
  auto x = decodeFe(in.first(32));
  SVP_TRY(x);
  auto y = decodeFe(in.subspan(32, 32));
  SVP_TRY(y);
  // Two zero coordinates encode infinity. This must precede the curve test, which (0, 0) fails
  // because 0 is not 0 + 3.
  if (x->isZero() && y->isZero()) return ok(G1Affine::infinity());
  G1Affine p{*x, *y, false};
  if (!G1::onCurve(p)) return err(Error::notOnCurve);
  return ok(p);  // the cofactor of G1 is one
}

R<G2Affine> decodeG2(std::span<const uint8_t> in) {
  Fp c[4];
  for (int i = 0; i < 4; ++i) {
    auto v = decodeFe(in.subspan(32 * i, 32));
    SVP_TRY(v);
    c[i] = *v;
  }
  // The input gives the i coefficient of each coordinate first, so the pairs are swapped into (c0,
  // c1).
  G2Affine q{{c[1], c[0]}, {c[3], c[2]}, false};
  if (q.x.isZero() && q.y.isZero()) return ok(G2Affine::infinity());
  if (!G2::onCurve(q)) return err(Error::notOnCurve);
  if (!inG2(q)) return err(Error::notInSubgroup);
  return ok(q);
}

Bytes encodeG1(const G1Affine& p) {
  Bytes out(64, 0);
  if (!p.inf) {
    p.x.toBytes(std::span(out).first(32));
    p.y.toBytes(std::span(out).last(32));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> padded(std::span<const uint8_t> in) {
  // Short input is extended with zeros on the right and excess bytes are dropped. For add, a
  // 64-byte input thus makes the second point infinity and returns the first. The empty case skips
  // memcpy, whose source pointer might be null.
  std::array<uint8_t, N> buf{};
  if (!in.empty()) std::memcpy(buf.data(), in.data(), std::min(N, in.size()));
  return buf;
}

}  // namespace

Output add(std::span<const uint8_t> input) {
  auto buf = padded<128>(input);
  auto a = decodeG1(std::span(buf).first(64));
  SVP_TRY(a);
  auto b = decodeG1(std::span(buf).last(64));
  SVP_TRY(b);
  return ok(encodeG1(G1::from(*a).addAffine(*b).toAffine()));
}

Output scalarMul(std::span<const uint8_t> input) {
  auto buf = padded<96>(input);
  auto a = decodeG1(std::span(buf).first(64));
  SVP_TRY(a);
  Limbs<4> k{};
  // Converts 32 big-endian bytes to little-endian limbs: i = 0 lands in k[3] shifted by 56, i = 31
  // in k[0] unshifted. The scalar is not reduced by the group order.
  for (size_t i = 0; i < 32; ++i) k[(31 - i) / 8] |= static_cast<uint64_t>(buf[64 + i]) << (8 * ((31 - i) % 8));
  return ok(encodeG1(G1::from(*a).mul(k).toAffine()));
}

Output pairingCheck(std::span<const uint8_t> input) {
  // Zero is a multiple of 192, so empty input passes and yields 1.
  if (input.size() % 192 != 0) return err(Error::invalidLength);
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  for (size_t off = 0; off < input.size(); off += 192) {
    auto p = decodeG1(input.subspan(off, 64));
    SVP_TRY(p);
    auto q = decodeG2(input.subspan(off + 64, 128));
    SVP_TRY(q);
    // Pairs with infinity are dropped only after both points decode, so a bad partner is still an
    // error.
    if (!p->inf && !q->inf) pairs.emplace_back(*p, *q);
  }
  Bytes out(32, 0);
  // The explicit span type selects the overload taking pairs. A product other than one is a
  // successful result of 32 zero bytes, not an error.
  if (pairs.empty() || pairingCheck(std::span<const std::pair<G1Affine, G2Affine>>(pairs))) out[31] = 1;
  return ok(std::move(out));
}

}  // namespace curves::bn254
