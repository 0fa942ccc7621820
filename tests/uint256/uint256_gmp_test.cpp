// Differential test against GMP over random and edge operands: limb
// boundaries, top bits set, divisors of one to four words, lengths of text
// and bytes at their limits.

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "uint256/uint256.hpp"

namespace uint256 {
template <size_t N>
void PrintTo(const StUint<N>& a, std::ostream* os) {
  *os << "0x" << toHex(a);
}
}  // namespace uint256

namespace {

using namespace uint256;

constexpr int kRounds = 20000;

// RAII mpz_t.
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  template <size_t N>
  explicit Mpz(const StUint<N>& a) {
    mpz_init(z);
    mpz_import(z, StUint<N>::numLimbs, -1, 8, 0, 0, a.limbs.data());
  }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  operator mpz_ptr() { return z; }
  operator mpz_srcptr() const { return z; }
};

// The value of z modulo 2^N.
template <size_t N = 256>
StUint<N> fromMpz(mpz_srcptr z) {
  Mpz t;
  mpz_fdiv_r_2exp(t, z, N);
  StUint<N> r;
  size_t count = 0;
  mpz_export(r.limbs.data(), &count, -1, 8, 0, 0, t);
  return r;
}

std::string mpzText(mpz_srcptr z, int base) {
  std::string s(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(s.data(), base, z);
  s.resize(std::char_traits<char>::length(s.c_str()));
  return s;
}

class Operands {
 public:
  explicit Operands(uint64_t seed) : rng_(seed) {}

  uint64_t word() { return rng_(); }

  // A word from the patterns that break carries and normalisation.
  uint64_t patternWord() {
    static constexpr uint64_t kPatterns[] = {0, 1, 2, 1ULL << 63, (1ULL << 63) - 1, ~0ULL, ~0ULL - 1, 5};
    const uint64_t k = rng_() % 10;
    return k < 8 ? kPatterns[k] : rng_();
  }

  // Exactly `words` significant words (top word non-zero), a random bit
  // length in the top word, sometimes with the top bit set.
  template <size_t N = 256>
  StUint<N> withWords(size_t words) {
    StUint<N> r;
    if (words == 0) return r;
    const bool patterned = rng_() % 3 == 0;
    for (size_t i = 0; i < words; ++i) r.limbs[i] = patterned ? patternWord() : rng_();
    uint64_t& top = r.limbs[words - 1];
    switch (rng_() % 3) {
      case 0: top |= 1ULL << 63; break;
      case 1: top >>= rng_() % 64; break;
      default: break;
    }
    if (top == 0) top = 1;
    return r;
  }

  UInt256 any() {
    switch (rng_() % 4) {
      case 0: return withWords(4);
      case 1: return withWords(1 + rng_() % 4);
      case 2: {
        UInt256 r;
        for (auto& l : r.limbs) l = patternWord();
        return r;
      }
      default: return edge();
    }
  }

  UInt256 edge() {
    static const UInt256 kEdges[] = {UInt256{0},
                                     UInt256{1},
                                     UInt256{2},
                                     UInt256{~0ULL},
                                     UInt256{1} << 64,
                                     (UInt256{1} << 64) + 1,
                                     (UInt256{1} << 128) - 1,
                                     UInt256{1} << 128,
                                     (UInt256{1} << 192) + 5,
                                     UInt256{1} << 255,
                                     UInt256::max(),
                                     UInt256::max() - 1,
                                     UInt256::max() >> 1,
                                     UInt256{1} << 63,
                                     UInt256{10},
                                     UInt256{10'000'000'000'000'000'000ULL}};
    return kEdges[rng_() % std::size(kEdges)];
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(UInt256Gmp, DivRemByDivisorsOfOneToFourWords) {
  Operands gen(1);
  for (size_t words = 1; words <= 4; ++words) {
    for (int i = 0; i < kRounds; ++i) {
      const UInt256 b = gen.withWords(words);
      UInt256 a = i % 5 == 0 ? gen.any() : gen.withWords(words + gen.word() % (5 - words));
      if (i % 7 == 3 && words < 4) {
        // The running remainder's top words equal the divisor's: the digit
        // estimate saturates at 2^64 - 1.
        const uint64_t shift = 64 * (4 - words);
        a = (b << shift) - (gen.word() % 3) * (UInt256{1} << (shift - 64)) - gen.word() % 5;
      }
      Mpz q, r;
      mpz_tdiv_qr(q, r, Mpz(a), Mpz(b));
      const auto got = divRem(a, b);
      ASSERT_EQ(got.quot, fromMpz(q)) << toHex(a) << " / " << toHex(b);
      ASSERT_EQ(got.rem, fromMpz(r)) << toHex(a) << " % " << toHex(b);
    }
  }
}

TEST(UInt256Gmp, DivRem512) {
  Operands gen(2);
  for (int i = 0; i < kRounds; ++i) {
    const size_t aw = 1 + gen.word() % 8;
    const size_t bw = 1 + gen.word() % aw;
    const UInt512 b = gen.withWords<512>(bw);
    UInt512 a = gen.withWords<512>(aw);
    if (i % 7 == 3 && bw < aw) a = (b << (64 * (aw - bw))) - UInt512{gen.word() % 3};
    Mpz q, r;
    mpz_tdiv_qr(q, r, Mpz(a), Mpz(b));
    const auto got = divRem(a, b);
    ASSERT_EQ(got.quot, fromMpz<512>(q));
    ASSERT_EQ(got.rem, fromMpz<512>(r));
  }
}

// Divisors of the full width or one word less: the top quotient digit is
// estimated in floating point, exact or one too high (a rarely taken add-back),
// and estimates of 2^47 or more go the integer way. Dividends are built as
// q * b + r around those edges: exact multiples, remainders of b - 1, digits
// on either side of the bound, dividends just below b of the same length.
template <size_t N>
void wideDivisorCases(uint64_t seed) {
  constexpr size_t L = StUint<N>::numLimbs;
  Operands gen(seed);
  int exact = 0, oneHigh = 0, integerWay = 0;
  for (int i = 0; i < kRounds; ++i) {
    const size_t bw = L - static_cast<size_t>(i % 2);
    StUint<N> b = gen.withWords<N>(bw);
    if (i % 5 == 0) b.limbs[bw - 1] = ~0ULL;
    if (i % 5 == 1) b.limbs[bw - 1] = 1 + gen.word() % 4;
    const uint64_t digits[] = {0,
                               1,
                               2,
                               gen.word() % 1000,
                               (1ULL << 47) - 1 - gen.word() % 2,
                               1ULL << 47,
                               (1ULL << 47) + 1,
                               gen.word() >> (gen.word() % 64),
                               ~0ULL};
    const uint64_t q1 = digits[gen.word() % std::size(digits)];
    Mpz a;
    mpz_mul_ui(a, Mpz(b), q1);
    if (bw < L) {
      // A second, full-word digit below.
      mpz_mul_2exp(a, a, 64);
      Mpz low(StUint<N>{gen.patternWord()});
      mpz_addmul(a, low, Mpz(b));
    }
    Mpz r;
    switch (gen.word() % 5) {
      case 0: break;
      case 1: mpz_set_ui(r, 1); break;
      case 2: mpz_sub_ui(r, Mpz(b), 1); break;
      case 3: mpz_sub_ui(r, Mpz(b), 1 + gen.word() % 3); break;
      default: mpz_tdiv_r(r, Mpz(gen.withWords<N>(bw)), Mpz(b)); break;
    }
    mpz_add(a, a, r);
    if (mpz_sizeinbase(a, 2) > N) continue;
    if (i % 11 == 4) mpz_sub_ui(a, Mpz(b), gen.word() % 3);  // below b, same length
    const StUint<N> x = fromMpz<N>(a);
    Mpz q, rem;
    mpz_tdiv_qr(q, rem, a, Mpz(b));
    const auto got = divRem(x, b);
    ASSERT_EQ(got.quot, fromMpz<N>(q)) << toHex(x) << " / " << toHex(b);
    ASSERT_EQ(got.rem, fromMpz<N>(rem)) << toHex(x) << " % " << toHex(b);

    const double est = detail::floatDigitEstimate(x.limbs[L - 1], x.limbs[L - 2], b.limbs[bw - 1], b.limbs[bw - 2]);
    if (!(est < detail::kFloatDigitBound)) {
      ++integerWay;
    } else {
      const uint64_t digit = got.quot.limbs[L - bw];
      const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(est));
      ASSERT_TRUE(k == digit || k == digit + 1) << toHex(x) << " / " << toHex(b);
      ++(k == digit ? exact : oneHigh);
    }
  }
  // The operands reach every way through.
  EXPECT_GT(exact, 0);
  EXPECT_GT(oneHigh, 0);
  EXPECT_GT(integerWay, 0);
}

TEST(UInt256Gmp, DivRemByWideDivisors) {
  wideDivisorCases<256>(11);
  wideDivisorCases<512>(12);
}

// floor((2^192 - 1) / d) - 2^64 for normalised two-word d.
TEST(UInt256Gmp, TwoWordReciprocal) {
  Operands gen(10);
  Mpz top;
  mpz_ui_pow_ui(top, 2, 192);
  mpz_sub_ui(top, top, 1);
  Mpz b64;
  mpz_ui_pow_ui(b64, 2, 64);
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t d1 = gen.patternWord() | (1ULL << 63);
    const uint64_t d0 = i % 2 ? gen.patternWord() : gen.word();
    UInt256 d;
    d.limbs[0] = d0;
    d.limbs[1] = d1;
    Mpz want;
    mpz_tdiv_q(want, top, Mpz(d));
    mpz_sub(want, want, b64);
    ASSERT_EQ(UInt256{reciprocal3by2(d1, d0)}, fromMpz(want)) << d1 << " " << d0;
  }
}

TEST(UInt256Gmp, AddModAndMulMod) {
  Operands gen(3);
  for (int i = 0; i < 4 * kRounds; ++i) {
    UInt256 a = gen.any();
    UInt256 b = gen.any();
    UInt256 m = i % 2 == 0 ? gen.withWords(1 + (i / 2) % 4) : gen.any();
    if (isZero(m)) m = UInt256{1};
    if (i % 11 == 5) {
      // A product whose running remainder starts with the modulus's top
      // words: the digit estimate saturates at 2^64 - 1.
      const size_t mw = usedBitsAndWords(m).words;
      a = (m << (64 * (4 - mw))) - UInt256{gen.word() % 3};
      b = UInt256{1} << (64 * (gen.word() % 2));
    }
    Mpz t, want;
    mpz_add(t, Mpz(a), Mpz(b));
    mpz_mod(want, t, Mpz(m));
    ASSERT_EQ(addmod(a, b, m), fromMpz(want)) << toHex(a) << " + " << toHex(b) << " mod " << toHex(m);
    mpz_mul(t, Mpz(a), Mpz(b));
    mpz_mod(want, t, Mpz(m));
    ASSERT_EQ(mulmod(a, b, m), fromMpz(want)) << toHex(a) << " * " << toHex(b) << " mod " << toHex(m);
  }
}

// Four-word moduli with products near their multiples: (m - c) * 2^k and
// the modulus's own words shifted up reach the rare steps of each quotient
// digit that random operands almost never do (a remainder one modulus too
// low or too high after the digit, a digit of 2^64 - 1, running remainders
// whose top words equal the modulus's), with the top bit of m set or clear.
TEST(UInt256Gmp, MulModByFourWordModuli) {
  Operands gen(11);
  for (int i = 0; i < 2 * kRounds; ++i) {
    const UInt256 m = gen.withWords(4);
    UInt256 a = gen.any();
    UInt256 b = gen.any();
    switch (i % 4) {
      case 0: break;
      case 1:
        a = m - UInt256{gen.word() % 3};
        b = UInt256{1} << (gen.word() % 256);
        break;
      case 2:
        a = (m << (64 * (gen.word() % 2))) - UInt256{gen.word() % 3};
        b = (UInt256{1} << (64 * (gen.word() % 4))) + UInt256{gen.word() % 2};
        break;
      default:
        for (auto& l : a.limbs) l = gen.patternWord();
        for (auto& l : b.limbs) l = gen.patternWord();
        break;
    }
    Mpz t, want;
    mpz_mul(t, Mpz(a), Mpz(b));
    mpz_mod(want, t, Mpz(m));
    ASSERT_EQ(mulmod(a, b, m), fromMpz(want)) << toHex(a) << " * " << toHex(b) << " mod " << toHex(m);
  }
}

// Division by every power of two, which takes a shift rather than the
// division's steps, over dividends below, at and above the divisor; at 512
// bits too.
TEST(UInt256Gmp, DivRemByPowersOfTwo) {
  Operands gen(31);
  for (unsigned k = 0; k < 256; ++k) {
    const UInt256 b = UInt256{1} << k;
    const UInt256 dividends[] = {UInt256{0},       b - UInt256{1},           b,
                                 b + UInt256{1},   UInt256::max(),           gen.any(),
                                 gen.withWords(4), gen.withWords(1 + k / 64)};
    for (const UInt256& a : dividends) {
      Mpz q, r;
      mpz_tdiv_qr(q, r, Mpz(a), Mpz(b));
      ASSERT_EQ(divRem(a, b), (QuotRem<256>{fromMpz(q), fromMpz(r)})) << toHex(a) << " / 2^" << k;
    }
  }
  for (unsigned k = 0; k < 512; k += 7) {
    const StUint<512> b = StUint<512>{1} << k;
    const StUint<512> a = StUint<512>::max() - (StUint<512>{1} << (k / 2));
    Mpz q, r;
    mpz_tdiv_qr(q, r, Mpz(a), Mpz(b));
    ASSERT_EQ(divRem(a, b), (QuotRem<512>{fromMpz<512>(q), fromMpz<512>(r)})) << "2^" << k;
  }
}

// A four-word modulus used again and again is reduced by another method
// than one that changes from call to call: the same modulus many times in a
// row, then two taking turns, over edge and random operands. The moduli:
// two curve primes, the least and greatest four-word ones (one above 2^192,
// 2^256 - 1), powers of two and their neighbours, random ones with the top
// bit set or clear.
TEST(UInt256Gmp, MulModByARepeatedModulus) {
  Operands gen(29);
  std::vector<UInt256> moduli = {parse<256>("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", 16),
                                 parse<256>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47", 16),
                                 (UInt256{1} << 192) + 1,
                                 UInt256{1} << 192,
                                 (UInt256{1} << 193) - 1,
                                 UInt256::max(),
                                 UInt256{1} << 255,
                                 (UInt256{1} << 255) + 1,
                                 (UInt256{1} << 255) - 1,
                                 UInt256::max() - 1};
  for (int i = 0; i < 6; ++i) moduli.push_back(gen.withWords(4));

  const auto check = [&](const UInt256& a, const UInt256& b, const UInt256& m) {
    Mpz t, want;
    mpz_mul(t, Mpz(a), Mpz(b));
    mpz_mod(want, t, Mpz(m));
    ASSERT_EQ(mulmod(a, b, m), fromMpz(want)) << toHex(a) << " * " << toHex(b) << " mod " << toHex(m);
  };
  const auto operand = [&](const UInt256& m) {
    switch (gen.word() % 6) {
      case 0: return m - UInt256{gen.word() % 3};
      case 1: return m + UInt256{gen.word() % 3};
      case 2: return divRem(UInt256::max(), m).quot * m;  // the greatest multiple of m
      case 3: return m >> (gen.word() % 3);
      default: return gen.any();
    }
  };
  for (const UInt256& m : moduli) {
    for (int i = 0; i < kRounds / 10; ++i) check(operand(m), operand(m), m);
    // Products that are exact multiples of m, and the largest products.
    check(m, UInt256::max(), m);
    check(UInt256::max(), UInt256::max(), m);
    check(m - UInt256{1}, m - UInt256{1}, m);
    if (isZero(divRem(m, UInt256{3}).rem)) check(divRem(m, UInt256{3}).quot, UInt256{3}, m);
  }
  for (size_t k = 0; k + 1 < moduli.size(); ++k) {
    for (int i = 0; i < 200; ++i) {
      const UInt256& m = moduli[k + (i / 3) % 2];
      check(operand(m), operand(m), m);
    }
  }
}

TEST(UInt256Gmp, WrappingArithmeticAndOrder) {
  Operands gen(4);
  for (int i = 0; i < kRounds; ++i) {
    const UInt256 a = gen.any();
    const UInt256 b = gen.any();
    Mpz ma(a), mb(b), t;
    mpz_add(t, ma, mb);
    ASSERT_EQ(a + b, fromMpz(t));
    mpz_sub(t, ma, mb);
    ASSERT_EQ(a - b, fromMpz(t));
    mpz_mul(t, ma, mb);
    ASSERT_EQ(a * b, fromMpz(t));
    ASSERT_EQ(fullProd(a, b), fromMpz<512>(t));
    const int c = mpz_cmp(ma, mb);
    ASSERT_EQ(cmp(a, b), (c > 0) - (c < 0));
    ASSERT_EQ(a < b, c < 0);
    ASSERT_EQ(a <= b, c <= 0);
  }
}

TEST(UInt256Gmp, Pow) {
  Operands gen(5);
  Mpz modulus;
  mpz_ui_pow_ui(modulus, 2, 256);
  for (int i = 0; i < kRounds / 4; ++i) {
    const UInt256 a = gen.any();
    const UInt256 e = i % 3 == 0 ? UInt256{gen.word() % 600} : i % 3 == 1 ? UInt256{gen.word()} : gen.any();
    Mpz t;
    mpz_powm(t, Mpz(a), Mpz(e), modulus);
    ASSERT_EQ(pow(a, e), fromMpz(t)) << toHex(a) << " ^ " << toHex(e);
    if (i % 3 != 2) {
      ASSERT_EQ(pow(a, e.limbs[0]), fromMpz(t)) << toHex(a) << " ^ " << e.limbs[0];
    }
  }
}

TEST(UInt256Gmp, Shifts) {
  Operands gen(6);
  for (int i = 0; i < kRounds; ++i) {
    const UInt256 a = gen.any();
    const uint64_t n = i % 50 == 0 ? gen.word() : gen.word() % 300;
    Mpz t;
    mpz_mul_2exp(t, Mpz(a), n > 300 ? 300 : n);
    ASSERT_EQ(a << n, fromMpz(t)) << toHex(a) << " << " << n;
    mpz_fdiv_q_2exp(t, Mpz(a), n > 300 ? 300 : n);
    ASSERT_EQ(a >> n, fromMpz(t)) << toHex(a) << " >> " << n;
  }
}

TEST(UInt256Gmp, TextRoundTrip) {
  Operands gen(7);
  for (int i = 0; i < kRounds; ++i) {
    const UInt256 a = gen.any();
    const Mpz ma(a);
    const std::string dec = mpzText(ma, 10);
    const std::string hx = mpzText(ma, 16);
    ASSERT_EQ(toString(a, 10), dec);
    ASSERT_EQ(toString(a, 16), hx);
    ASSERT_EQ(toHex(a), hx);
    ASSERT_EQ(parse(dec, 10), a) << dec;
    ASSERT_EQ(parse(hx, 16), a) << hx;
    std::string upper = "0X" + hx;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_EQ(parse(upper, 16), a) << upper;
    // Separators after any digit are skipped.
    std::string spaced;
    for (size_t k = 0; k < dec.size(); ++k) {
      spaced += dec[k];
      if (gen.word() % 4 == 0) spaced += gen.word() % 2 ? "_" : " ";
    }
    ASSERT_EQ(parse(spaced, 10), a) << spaced;
  }
}

// Around every power of ten the decimal form changes length and the chunks
// of digits gain or lose leading zeros.
TEST(UInt256Gmp, DecimalAroundPowersOfTen) {
  const auto check = [](const auto& a) { ASSERT_EQ(toString(a, 10), mpzText(Mpz(a), 10)) << toHex(a); };
  UInt512 p{1};
  for (int k = 0; k <= 154; ++k, p = p * UInt512{10}) {
    for (const UInt512& v : {p - UInt512{1}, p, p + UInt512{1}}) {
      check(v);
      check(truncate<UInt256>(v));
    }
  }
}

// x / 10^j is whole when x ends in j zeros and just below the next whole
// number when it ends in j nines: there an approximation of it that errs
// either way, even by the least amount, prints a wrong digit.
template <size_t N>
void checkTrailingZerosAndNines(Operands& gen) {
  constexpr unsigned kMaxDigits = N == 256 ? 78 : 155;
  constexpr size_t L = StUint<N>::numLimbs;
  Mpz p, t;
  for (unsigned j = 0; j < kMaxDigits; ++j) {
    mpz_ui_pow_ui(p, 10, j);
    for (int i = 0; i < 64; ++i) {
      const StUint<N> x = i == 0 ? StUint<N>::max() : gen.withWords<N>(i % 2 ? L : 1 + gen.word() % L);
      mpz_fdiv_q(t, Mpz(x), p);
      mpz_mul(t, t, p);
      ASSERT_EQ(toString(fromMpz<N>(t), 10), mpzText(t, 10)) << "10^" << j;
      if (mpz_sgn(t.z) == 0) continue;
      mpz_sub_ui(t, t, 1);
      ASSERT_EQ(toString(fromMpz<N>(t), 10), mpzText(t, 10)) << "10^" << j;
    }
  }
}

TEST(UInt256Gmp, DecimalWithTrailingZerosOrNines) {
  Operands gen(11);
  checkTrailingZerosAndNines<256>(gen);
  checkTrailingZerosAndNines<512>(gen);
}

TEST(UInt256Gmp, ParseWrapsLongText) {
  Operands gen(8);
  for (int i = 0; i < kRounds / 4; ++i) {
    const size_t len = 1 + gen.word() % 200;
    std::string dec, hx;
    for (size_t k = 0; k < len; ++k) {
      dec += static_cast<char>('0' + gen.word() % 10);
      hx += "0123456789abcdefABCDEF"[gen.word() % 22];
    }
    Mpz t;
    mpz_set_str(t, dec.c_str(), 10);
    ASSERT_EQ(parse(dec, 10), fromMpz(t)) << dec;
    ASSERT_EQ(parse<512>(dec, 10), fromMpz<512>(t)) << dec;
    mpz_set_str(t, hx.c_str(), 16);
    ASSERT_EQ(parse(hx, 16), fromMpz(t)) << hx;
  }
}

TEST(UInt256Gmp, Bytes) {
  Operands gen(9);
  for (int i = 0; i < kRounds; ++i) {
    const UInt256 a = gen.any();
    // Big-endian export, left-padded to 32 bytes.
    std::array<uint8_t, 32> want{};
    size_t count = 0;
    uint8_t buf[32];
    mpz_export(buf, &count, 1, 1, 1, 0, Mpz(a));
    std::copy(buf, buf + count, want.begin() + (32 - count));
    ASSERT_EQ(toBytesBE(a), want);
    std::array<uint8_t, 32> le = want;
    std::reverse(le.begin(), le.end());
    ASSERT_EQ(toBytesLE(a), le);
    ASSERT_EQ(fromBytesLE(le), a);
    ASSERT_EQ(fromBytesBE(want), a);

    // Any length: up to 32 bytes are the whole value, beyond that the first 32.
    std::vector<uint8_t> in(gen.word() % 41);
    for (auto& byte : in) byte = static_cast<uint8_t>(gen.word());
    Mpz t;
    mpz_import(t, std::min<size_t>(in.size(), 32), 1, 1, 1, 0, in.data());
    ASSERT_EQ(fromBytesBE(in), fromMpz(t)) << in.size();
  }
}

}  // namespace
