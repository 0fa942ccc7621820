/*
 * Parts of the TOML lexer that read through peek() and next(): one passes over a comment, one
 * reads an integer, and one renders a byte for display. Both scanners stop by peeking, so the byte
 * that ends a comment or number stays unread for whoever scans next.
 */
#include "verified_proxy/toml/lexer.hpp"
#include "utils/hexdigits.hpp"

namespace verified_proxy {

std::string TomlLexer::quoted(uint8_t b) {
  std::string s = "\"";
  // Bytes outside printable ASCII become two hex digits, high nibble first: 0x1F gives "\x1F".
  if (b < 0x20 || b >= 0x7F) {
    s += "\\x";
    s += utils::kHexUpper[b >> 4];
    s += utils::kHexUpper[b & 15];
  } else if (b == '\\') {
    s += "\\\\";
  } else if (b == '\'') {
    s += "\\'";
  } else if (b == '"') {
    s += "\\\"";
  } else {
    s += static_cast<char>(b);
  }
  s += '"';
  return s;
}

void TomlLexer::skipComment() {
  Utf8Validator v;
  uint8_t cur = peek();  // the '#'
  for (;;) {
    if (cur == '\r') {
      next();
      uint8_t nb = peek();
      if (nb == '\n' && !atEnd()) break;
      failIllegal(nb);
    }
    // Tab (0x09) is the one control character let through; a line feed has already ended the loop.
    if ((cur <= 0x08) || (cur >= 0x0A && cur <= 0x1F) || cur == 0x7F) failIllegal(cur);
    next();
    uint8_t nb = peek();
    v.push(nb);
    if (nb == '\n' || nb == 0) break;
    cur = nb;
  }
  if (!v.valid()) fail("invalid UTF-8 sequence");
}

// `value` receives the magnitude only; the sign is returned apart, so a signed range is the
// caller's to check.
std::pair<TomlSign, NumberBase> TomlLexer::scanInt(uint64_t& value) {
  value = 0;
  TomlSign sign = TomlSign::None;
  uint8_t c = peek();
  if (c == '+' || c == '-') {
    sign = c == '+' ? TomlSign::Plus : TomlSign::Minus;
    next();
  }
  c = peek();
  NumberBase base = NumberBase::Decimal;
  if (c == '0') {
    next();
    // A signed zero ends here, so a base prefix is read only without a sign.
    if (sign != TomlSign::None) return {sign, base};
    c = peek();
    if (c == 'b' || c == 'o' || c == 'x') {
      next();
      base = c == 'b' ? NumberBase::Binary : c == 'o' ? NumberBase::Octal : NumberBase::Hexadecimal;
    } else if (isDigit(c)) {
      fail("leading zeroes are not allowed in integers");
    } else {
      return {sign, base};
    }
  } else if (!(c >= '1' && c <= '9')) {
    failIllegal(c);
  }
  const uint64_t radix = base == NumberBase::Decimal       ? 10
                         : base == NumberBase::Hexadecimal ? 16
                         : base == NumberBase::Octal       ? 8
                                                           : 2;
  int count = 0;
  bool lastUnderscore = false;
  for (;;) {
    c = peek();
    if (c == '_') {
      if (count == 0 || lastUnderscore) fail("underscore must be surrounded by digit");
      next();
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c, base);
    if (d < 0) break;
    next();
    // Tested before multiplying, since unsigned arithmetic would wrap silently: in decimal,
    // 1844674407370955161 may take a 5 but not a 6.
    if (value > UINT64_MAX / radix || value * radix > UINT64_MAX - static_cast<uint64_t>(d)) fail("integer overflow");
    value = value * radix + static_cast<uint64_t>(d);
    ++count;
    lastUnderscore = false;
  }
  if (lastUnderscore) fail("underscore must be surrounded by digit");
  // Reached by a bare prefix such as "0x".
  if (count == 0) fail("digits expected");
  return {sign, base};
}

}  // namespace verified_proxy
