#include "uint256/io.hpp"

#include <array>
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

// Writes v < 10^8 as exactly 8 digits at p: two independent halves of four
// digits keep the dependency chains short.
void write8(char* p, uint64_t v) {
  const uint64_t hi = v / 10000;
  const uint64_t lo = v - hi * 10000;
  const uint64_t hh = hi / 100, hl = hi - hh * 100;
  const uint64_t lh = lo / 100, ll = lo - lh * 100;
  std::memcpy(p, &kTwoDigits[2 * hh], 2);
  std::memcpy(p + 2, &kTwoDigits[2 * hl], 2);
  std::memcpy(p + 4, &kTwoDigits[2 * lh], 2);
  std::memcpy(p + 6, &kTwoDigits[2 * ll], 2);
}

// Writes v < 10^19 as exactly 19 digits at p.
void write19(char* p, uint64_t v) {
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

// Digits of v < 10^19.
int decimalLength(uint64_t v) {
  int n = 1;
  for (uint64_t p = 10; n < 19 && v >= p; p *= 10) ++n;
  return n;
}

// Splits the value into base-10^19 chunks, least significant first, by
// repeated single-word division: the same digits as dividing by ten each
// time, with a fraction of the divisions. Each chunk is written as soon as it
// is known, so writing overlaps the next division.
template <size_t N>
std::string toDecimal(const StUint<N>& a) {
  constexpr size_t L = StUint<N>::numLimbs;
  char buf[19 * (L + 1)];  // 19 * (L + 1) digits exceed N bits
  char* const end = buf + sizeof buf;
  char* p = end;
  StUint<N> x = a;
  size_t words = usedBitsAndWords(x).words;
  uint64_t chunk;
  do {
    uint64_t rem = 0;
    for (size_t i = words; i-- > 0;) {
      const WordDivRem qr = udivrem2by1(rem, x.limbs[i], kTen19, kTen19Reciprocal);
      x.limbs[i] = qr.q;
      rem = qr.r;
    }
    chunk = rem;
    p -= 19;
    write19(p, chunk);
    while (words > 0 && x.limbs[words - 1] == 0) --words;
  } while (words > 0);
  // The head chunk has no leading zeros.
  p += 19 - decimalLength(chunk);
  return std::string(p, end);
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
