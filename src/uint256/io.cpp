#include "uint256/io.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "results/errors.hpp"
#include "uint256/uint_div.hpp"
#include "utils/hexdigits.hpp"

namespace uint256 {

namespace {

constexpr uint64_t kTen19 = 10'000'000'000'000'000'000ULL;  // top bit set: already normalised
static_assert((kTen19 >> 63) == 1);
constexpr uint64_t kTen19Reciprocal = reciprocal2by1(kTen19);

constexpr auto kTwoDigits = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes v < 10^8 as exactly 8 digits at p. v * ceil(2^48 / 10^6) holds
// the first two digits above bit 48 and the rest as a binary fraction below
// it; each multiplication of the fraction by 100 brings up the next two.
// Exact for every v < 10^8 (checked exhaustively).
SVP_UINT_INLINE void write8(char* p, uint64_t v) {
  constexpr uint64_t kScale = 281'474'977;  // ceil(2^48 / 10^6)
  constexpr uint64_t kFraction = (uint64_t{1} << 48) - 1;
  uint64_t t = v * kScale;
  std::memcpy(p, &kTwoDigits[2 * (t >> 48)], 2);
  t = (t & kFraction) * 100;
  std::memcpy(p + 2, &kTwoDigits[2 * (t >> 48)], 2);
  t = (t & kFraction) * 100;
  std::memcpy(p + 4, &kTwoDigits[2 * (t >> 48)], 2);
  t = (t & kFraction) * 100;
  std::memcpy(p + 6, &kTwoDigits[2 * (t >> 48)], 2);
}

constexpr uint64_t kTen8 = 100'000'000;
constexpr uint64_t kTen16 = kTen8 * kTen8;

// Writes v < 10^16 as exactly 16 digits at p.
SVP_UINT_INLINE void write16(char* p, uint64_t v) {
  const uint64_t hi = v / kTen8;
  const uint64_t lo = v - hi * kTen8;
#if defined(__SSE2__)
  // The two halves side by side, one per 64-bit lane, split alike: into
  // 4-digit groups in 32-bit lanes, digit pairs in 16-bit lanes, then digits
  // in bytes, each quotient a multiply-high by a rounded-up reciprocal and
  // the lower part always shifted above the upper, so the bytes end in text
  // order. Exact for every half below 10^8 (checked exhaustively).
  __m128i ten4 = _mm_set1_epi32(10'000);
  __m128i ten2 = _mm_set1_epi16(100);
  __m128i ten = _mm_set1_epi16(10);
  // Hidden from the optimiser, which would otherwise turn each
  // multiplication by them into several shifts and adds.
  asm("" : "+x"(ten4), "+x"(ten2), "+x"(ten));
  __m128i x = _mm_set_epi64x(static_cast<long long>(lo), static_cast<long long>(hi));
  // ceil(2^45 / 10^4)
  const __m128i q4 = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xd1b71759u))), 45);
  x = _mm_or_si128(q4, _mm_slli_epi64(_mm_sub_epi32(x, _mm_mul_epu32(q4, ten4)), 32));
  // ceil(2^19 / 100), as a high half shifted right by 3
  const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(5243)), 3);
  x = _mm_or_si128(q2, _mm_slli_epi32(_mm_sub_epi16(x, _mm_mullo_epi16(q2, ten2)), 16));
  // ceil(2^16 / 10)
  const __m128i q1 = _mm_mulhi_epu16(x, _mm_set1_epi16(6554));
  x = _mm_or_si128(q1, _mm_slli_epi16(_mm_sub_epi16(x, _mm_mullo_epi16(q1, ten)), 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi8(x, _mm_set1_epi8('0')));
#else
  write8(p, hi);
  write8(p + 8, lo);
#endif
}

// Writes v < 10^19 as exactly 19 digits at p.
SVP_UINT_INLINE void write19(char* p, uint64_t v) {
  const uint64_t top = v / kTen16;  // 3 digits
  const uint64_t rest = v - top * kTen16;
  const uint64_t mid = rest / kTen8;
  const uint64_t low = rest - mid * kTen8;
  p[0] = static_cast<char>('0' + top / 100);
  std::memcpy(p + 1, &kTwoDigits[2 * (top % 100)], 2);
  write8(p + 3, mid);
  write8(p + 11, low);
}

constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Digits of v (1 for zero), without a branch per digit: the bit length
// gives the count or one less (1233 / 4096 is just above log10(2)).
int decimalLength(uint64_t v) {
  const uint64_t w = v | 1;
  const auto t = static_cast<size_t>((std::bit_width(w) * 1233) >> 12);
  return static_cast<int>(t) + static_cast<int>(w >= kPowersOfTen[t]);
}

// One pass of x / 10^19 over x's `words` lowest words, in place; returns the
// remainder.
template <size_t N>
uint64_t divTen19(StUint<N>& x, size_t words) {
  uint64_t rem = 0;
  for (size_t i = words; i-- > 0;) {
    const WordDivRem qr = udivrem2by1(rem, x.limbs[i], kTen19, kTen19Reciprocal);
    x.limbs[i] = qr.q;
    rem = qr.r;
  }
  return rem;
}

// Wider values (UInt256 has its own way below). Splits the value into
// base-10^19 chunks, least significant first, by
// repeated single-word division: the same digits as dividing by ten each
// time, with a fraction of the divisions. The division stops as soon as the
// rest fits a chunk. The chunks are written after all divisions, so that the
// division passes, each a chain of dependent steps, can overlap.
template <size_t N>
std::string toDecimal(const StUint<N>& a) {
  constexpr size_t L = StUint<N>::numLimbs;
  constexpr size_t kMaxChunks = L + 1;  // 19 * (L + 1) digits exceed N bits
  uint64_t chunks[kMaxChunks];
  size_t count = 0;
  StUint<N> x = a;
  size_t words = usedBitsAndWords(x).words;
  while (words > 1 || (words == 1 && x.limbs[0] >= kTen19)) {
    chunks[count++] = divTen19(x, words);
    while (words > 0 && x.limbs[words - 1] == 0) --words;
  }
  const uint64_t head = x.limbs[0];  // below 10^19; 0 only for a zero value
  // Written into a local buffer and copied once: filling a string first
  // costs more than the copy.
  char buf[19 * kMaxChunks];
  char* p = buf + 19;
  write19(buf, head);
  for (size_t k = count; k-- > 0; p += 19) write19(p, chunks[k]);
  const char* const first = buf + 19 - decimalLength(head);
  return std::string(first, static_cast<size_t>(p - first));
}

// ceil(2^(128 W) / 10^(16 W)), least significant word first: below
// 2^(74.9 W), so W + 1 words.
template <size_t W>
constexpr std::array<uint64_t, W + 1> kScaledInverseTenPow = [] {
  std::array<uint64_t, 2 * W + 1> n{};  // 2^(128 W), divided by 10^16 W times
  n[2 * W] = 1;
  for (size_t k = 0; k < W; ++k) {
    uint128 rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      const uint128 cur = (rem << 64) | n[i];
      n[i] = static_cast<uint64_t>(cur / kTen16);
      rem = cur % kTen16;
    }
  }
  std::array<uint64_t, W + 1> m{};
  uint128 carry = 1;  // rounds up: 5^(16 W) does not divide 2^(128 W)
  for (size_t i = 0; i < m.size(); ++i) {
    carry += n[i];
    m[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return m;
}();

// The decimal form of x, of W words (the top one non-zero), by fixed-point
// multiplication rather than division: F, x / 10^(16 W) rounded up to a
// W-word fraction, holds the leading digits in its integer part, and each
// multiplication of the fraction by 10^16 brings up the next 16: a few
// independent word products per step instead of a chain of dependent
// divisions.
//
// Every digit is exact if F = x / 10^(16 W) + u with 0 <= u < 10^(-16 W):
// then F * 10^(16 W - j) exceeds x / 10^j by less than 10^-j, while the
// fraction of x / 10^j is at most 1 - 10^-j, so the integer part is
// floor(x / 10^j). In units of 2^(-64 W), where 10^(-16 W) is about
// 2^(10.85 W): F is x * M / 2^(128 W) for M = ceil(2^(128 W) / 10^(16 W))
// (above x / 10^(16 W) by under one unit), less the partial products below
// word W and the low halves at word W - 1 (under 2 W units), plus a margin
// of 2^(11 W - 6) units, so u lies within 2 W units of the margin, some 5
// bits below 10^(-16 W). Before each step after the first, the lowest word
// of the fraction is dropped, as the digits left need ever less of it: the
// k-th drop lowers F * 10^(16 k) by under 2^(64 (k - W)), all of them
// together F by about 2^(10.85 (W - 1)) units, some 5 bits below the margin.
// (A margin 6 bits off either way prints wrong digits: the tests check.)
template <size_t W>
std::string toDecimalFixedPoint(const UInt256& a) {
  static_assert(W >= 2 && W <= 4);
  const auto& x = a.limbs;
  const auto& m = kScaledInverseTenPow<W>;
  // Words W to 2 W of x * m + margin * 2^(64 W): F scaled by 2^(64 W). Row i
  // starts with the high half of its product at word W - 1.
  uint64_t f[W + 1] = {uint64_t{1} << (11 * W - 6)};
  SVP_UINT_UNROLL
  for (size_t i = 0; i < W; ++i) {
    uint64_t carry = static_cast<uint64_t>((uint128{x[i]} * m[W - 1 - i]) >> 64);
    SVP_UINT_UNROLL
    for (size_t j = W - i; j <= W; ++j) {
      const uint128 t = uint128{x[i]} * m[j] + f[i + j - W] + carry;
      f[i + j - W] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    f[i + 1] = carry;
  }
  // Base-10^16 digits, most significant first.
  uint64_t chunks[W + 1];
  chunks[0] = f[W];
  SVP_UINT_UNROLL
  for (size_t k = 1; k <= W; ++k) {
    uint64_t carry = 0;
    SVP_UINT_UNROLL
    for (size_t i = k - 1; i < W; ++i) {
      const uint128 t = uint128{f[i]} * kTen16 + carry;
      f[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    chunks[k] = carry;
  }
  // All chunks written, then the leading zeros skipped: straight-line code
  // costs less than a loop over the chunks in use.
  char buf[16 * (W + 1)];
  SVP_UINT_UNROLL
  for (size_t k = 0; k <= W; ++k) write16(buf + 16 * k, chunks[k]);
  size_t lead = 0;
  while (lead < W && chunks[lead] == 0) ++lead;
  const char* const first = buf + 16 * lead + 16 - decimalLength(chunks[lead]);
  return std::string(first, static_cast<size_t>(buf + sizeof buf - first));
}

std::string toDecimal256(const UInt256& a) {
  const auto& x = a.limbs;
  if (x[3] != 0) return toDecimalFixedPoint<4>(a);
  if (x[2] != 0) return toDecimalFixedPoint<3>(a);
  if (x[1] != 0) return toDecimalFixedPoint<2>(a);
  // One word, at most 20 digits.
  char buf[32];
  const uint64_t v = x[0];
  const uint64_t top = v / kTen16;
  write16(buf, top);
  write16(buf + 16, v - top * kTen16);
  const auto len = static_cast<size_t>(decimalLength(v));
  return std::string(buf + sizeof buf - len, len);
}

template <size_t N>
std::string toHexDigits(const StUint<N>& a) {
  const size_t bits = usedBitsAndWords(a).bits;
  if (bits == 0) return "0";
  const size_t digits = (bits + 3) / 4;
  std::string out(digits, '0');
  for (size_t i = 0; i < digits; ++i) {
    const size_t nibble = digits - 1 - i;
    out[i] = utils::kHexLower[(a.limbs[nibble / 16] >> (4 * (nibble % 16))) & 0xf];
  }
  return out;
}

[[noreturn]] void badCharacter(char c, unsigned radix) {
  std::string msg = "[";
  msg += c;
  msg += radix == 16 ? "] is not a hexadecimal character" : "] is not a decimal character";
  throw results::ValueError(std::move(msg));
}

[[noreturn]] void badPrefix(std::string_view prefix, unsigned radix) {
  std::string msg = "[";
  msg += prefix;
  msg += radix == 16 ? "] is not a hexadecimal prefix" : "] is not a decimal prefix";
  throw results::ValueError(std::move(msg));
}

int digitValue(char c, unsigned radix) {
  const int d = utils::hexDigitValue(c);
  return d < static_cast<int>(radix) ? d : -1;
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '_'; }

// (x * m + add) mod 2^N.
template <size_t N>
void mulAddSmall(StUint<N>& x, uint64_t m, uint64_t add) {
  uint64_t carry = add;
  for (auto& l : x.limbs) {
    const uint128 p = uint128{l} * m + carry;
    l = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
}

}  // namespace

template <size_t N>
std::string toString(const StUint<N>& a, unsigned radix) {
  SVP_ASSERT(radix == 10 || radix == 16, "toString: radix must be 10 or 16");
  if (radix != 10) return toHexDigits(a);
  if constexpr (N == 256) {
    return toDecimal256(a);
  } else {
    return toDecimal(a);
  }
}

template <size_t N>
StUint<N> parse(std::string_view text, unsigned radix) {
  SVP_ASSERT(radix == 10 || radix == 16, "parse: radix must be 10 or 16");
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0') {
    const char c = static_cast<char>(text[1] | 0x20);  // case-insensitive for letters
    if (c == 'x' && radix == 16) {
      i = 2;
    } else if (c == 'o' || ((c == 'x' || c == 'b') && radix == 10)) {
      badPrefix(text.substr(0, 2), radix);
    }
  }
  // Digits gather in one word (up to 19 decimal or 15 hex digits at a time)
  // and fold into the value by one multiply-add: the same wrapped result as
  // folding each digit.
  const unsigned maxChunk = radix == 10 ? 19 : 15;
  StUint<N> value;
  uint64_t chunk = 0;
  uint64_t scale = 1;
  unsigned chunkLen = 0;
  while (i < text.size()) {
    const char c = text[i];
    const int d = digitValue(c, radix);
    if (d < 0) badCharacter(c, radix);
    chunk = chunk * radix + static_cast<uint64_t>(d);
    scale *= radix;
    if (++chunkLen == maxChunk) {
      mulAddSmall(value, scale, chunk);
      chunk = 0;
      scale = 1;
      chunkLen = 0;
    }
    ++i;
    while (i < text.size() && isSeparator(text[i])) ++i;
  }
  if (chunkLen != 0) mulAddSmall(value, scale, chunk);
  return value;
}

template std::string toString<256>(const UInt256&, unsigned);
template std::string toString<512>(const UInt512&, unsigned);
template UInt256 parse<256>(std::string_view, unsigned);
template UInt512 parse<512>(std::string_view, unsigned);

}  // namespace uint256
