#include "uint256/io.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "results/errors.hpp"
#include "uint256/uint_div.hpp"

namespace uint256 {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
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

// Writes v < 10^19 as exactly 19 digits at p.
SVP_UINT_INLINE void write19(char* p, uint64_t v) {
  constexpr uint64_t kTen8 = 100'000'000;
  constexpr uint64_t kTen16 = kTen8 * kTen8;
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

// Digits of v < 10^19 (1 for zero), without a branch per digit: the bit
// length gives the count or one less (1233 / 4096 is just above log10(2)).
int decimalLength(uint64_t v) {
  const uint64_t w = v | 1;
  const auto t = static_cast<size_t>((std::bit_width(w) * 1233) >> 12);
  return static_cast<int>(t) + static_cast<int>(w >= kPowersOfTen[t]);
}

// One pass of x / 10^19 over x's `words` lowest words (a constant when
// Words != 0), in place; returns the remainder.
template <size_t Words, size_t N>
SVP_UINT_INLINE uint64_t divTen19(StUint<N>& x, size_t words) {
  uint64_t rem = 0;
  const auto step = [&](size_t i) {
    const WordDivRem qr = udivrem2by1(rem, x.limbs[i], kTen19, kTen19Reciprocal);
    x.limbs[i] = qr.q;
    rem = qr.r;
  };
  if constexpr (Words != 0) {
    SVP_UINT_UNROLL
    for (size_t k = 0; k < Words; ++k) step(Words - 1 - k);
  } else {
    for (size_t i = words; i-- > 0;) step(i);
  }
  return rem;
}

// Splits the value into base-10^19 chunks, least significant first, by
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
  if (words == 4) {
    // A value of four words: below 2^256, it has at most 4 words after one
    // pass, 3 after two (2^256 / 10^38 < 2^130), 2 after three and is below
    // 10^19 after four, whatever its digits; a fixed schedule without
    // branches lets the passes overlap.
    chunks[0] = divTen19<4>(x, 4);
    chunks[1] = divTen19<4>(x, 4);
    chunks[2] = divTen19<3>(x, 3);
    chunks[3] = divTen19<2>(x, 2);
    count = 4;
  } else {
    while (words > 1 || (words == 1 && x.limbs[0] >= kTen19)) {
      chunks[count++] = divTen19<0>(x, words);
      while (words > 0 && x.limbs[words - 1] == 0) --words;
    }
  }
  uint64_t head = x.limbs[0];  // below 10^19; 0 for a zero value
  // The fixed schedule may leave a zero head: the top chunk then leads.
  while (head == 0 && count > 0) head = chunks[--count];
  // Written into a local buffer and copied once: filling a string first
  // costs more than the copy.
  char buf[19 * kMaxChunks];
  char* p = buf + 19;
  write19(buf, head);
  for (size_t k = count; k-- > 0; p += 19) write19(p, chunks[k]);
  const char* const first = buf + 19 - decimalLength(head);
  return std::string(first, static_cast<size_t>(p - first));
}

template <size_t N>
std::string toHexDigits(const StUint<N>& a) {
  const size_t bits = usedBitsAndWords(a).bits;
  if (bits == 0) return "0";
  const size_t digits = (bits + 3) / 4;
  std::string out(digits, '0');
  for (size_t i = 0; i < digits; ++i) {
    const size_t nibble = digits - 1 - i;
    out[i] = kDigits[(a.limbs[nibble / 16] >> (4 * (nibble % 16))) & 0xf];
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
  if (c >= '0' && c <= '9') return c - '0';
  if (radix == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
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
  return radix == 10 ? toDecimal(a) : toHexDigits(a);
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
