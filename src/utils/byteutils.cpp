/*
 * Turns bytes into hex text and back, and copies or orders raw byte strings. The lower-case
 * writers size their output, then share one loop that fills a span. The decoders skip an optional
 * prefix, check the length, and pass the digits to one shared loop that reports bad characters
 * once the whole run is read.
 */
#include "utils/byteutils.hpp"

#include <algorithm>
#include <cstring>

#include "results/errors.hpp"
#include "results/text.hpp"
#include "utils/hexdigits.hpp"

namespace utils {

namespace {

// Digit value, or 0xFF for a character that is not a hex digit; callers OR
// the values of a whole text together and test bit 4 once at the end.
inline uint8_t hexValue(char c) { return hexDigitOrFF(c); }

// At most text.size(), since the prefix test needs two characters, so callers can subtract it
// without wrapping.
size_t prefixLen(std::string_view text) { return has0xPrefix(text) ? 2 : 0; }

// Decodes 2 * out.size() digits from `digits`; returns false when any of them
// was not a hex digit (the output is then partial).
bool decodePairs(const char* digits, std::span<uint8_t> out) {
  // A digit is at most 0x0F and a bad character gives 0xFF, so the OR keeps any failure in its
  // high nibble: "1g" gives 0x01 | 0xFF = 0xFF.
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t hi = hexValue(digits[2 * i]);
    uint8_t lo = hexValue(digits[2 * i + 1]);
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

[[noreturn]] void raiseValue(const char* message) { throw results::ValueError(message); }

}  // namespace

void toHex(std::span<char> dst, std::span<const uint8_t> src) {
  SVP_ASSERT(dst.size() >= src.size() * 2, "dst.len >= ba.len * 2");
  for (size_t i = 0; i < src.size(); ++i) {
    dst[2 * i] = kHexLower[src[i] >> 4];
    dst[2 * i + 1] = kHexLower[src[i] & 0x0F];
  }
}

std::string toHex(std::span<const uint8_t> src) {
  std::string out(src.size() * 2, '\0');
  toHex(std::span<char>(out), src);
  return out;
}

void appendHex(std::string& out, std::span<const uint8_t> src) {
  // Taken before the resize, which may move the storage: `src` must not view `out` itself.
  const size_t at = out.size();
  out.resize(at + 2 * src.size());
  toHex(std::span<char>(out).subspan(at), src);
}

std::string toUpperHex(std::span<const uint8_t> src) {
  std::string out(src.size() * 2, '\0');
  for (size_t i = 0; i < src.size(); ++i) {
    out[2 * i] = kHexUpper[src[i] >> 4];
    out[2 * i + 1] = kHexUpper[src[i] & 0x0F];
  }
  return out;
}

std::string to0xHex(std::span<const uint8_t> src) {
  std::string out(2 + src.size() * 2, '\0');
  out[0] = '0';
  out[1] = 'x';
  toHex(std::span<char>(out).subspan(2), src);
  return out;
}

std::vector<uint8_t> hexToSeqByte(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() % 2 != 0) raiseValue("hex string must have even length");
  // The prefix is two characters, so the parity test above holds with or without it.
  size_t start = prefixLen(text);
  std::vector<uint8_t> out((text.size() - start) / 2);
  if (!decodePairs(text.data() + start, out)) raiseValue("hex string contains invalid characters");
  return out;
}

size_t hexToByteArrayImpl(std::string_view text, std::span<uint8_t> dst, ptrdiff_t fromIdx, ptrdiff_t toIdx) {
  SVP_ASSERT(fromIdx >= 0 && toIdx < static_cast<ptrdiff_t>(dst.size()) && fromIdx <= toIdx + 1,
             "fromIdx >= 0 and toIdx <= output.high and fromIdx <= (toIdx + 1)");
  // An empty range gives 0, which is how an empty `dst` passes with toIdx -1.
  size_t size = static_cast<size_t>(toIdx - fromIdx + 1);
  size_t start = prefixLen(text);
  // Short text leaves `dst` untouched; a bad digit is reported only after the range was written.
  if (text.size() - start < 2 * size) raiseValue("hex string too short");
  if (!decodePairs(text.data() + start, dst.subspan(static_cast<size_t>(fromIdx), size)))
    raiseValue("hex string contains invalid characters");
  return start + 2 * size;
}

void hexToByteArray(std::string_view text, std::span<uint8_t> dst) {
  (void)hexToByteArrayImpl(text, dst, 0, static_cast<ptrdiff_t>(dst.size()) - 1);
}

void hexToByteArrayStrict(std::string_view text, std::span<uint8_t> dst) {
  // The count includes the prefix: for two bytes, "0x0102" consumes 2 + 4 = 6 characters, its
  // whole size.
  if (hexToByteArrayImpl(text, dst, 0, static_cast<ptrdiff_t>(dst.size()) - 1) != text.size())
    raiseValue("hex string too long");
}

std::string fromBytes(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> toBytes(std::string_view s) {
  auto b = asBytes(s);
  return std::vector<uint8_t>(b.begin(), b.end());
}

bool lessThan(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  size_t n = std::min(a.size(), b.size());
  // memcmp orders bytes as unsigned and is skipped when n is 0, where data() may be null. On a tie
  // the length decides.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace utils
