/*
 * Reads TOML keys and values from a caller's byte buffer and reports them to a sink type chosen at
 * compile time. parseValue looks at the first byte and hands over to the string, boolean, number,
 * array or inline-table scanner; the last two call parseValue again for their elements, with a
 * depth count that bounds the recursion. The scanners share one cursor and consume through next(),
 * which keeps the line and column in step with it. Errors leave as exceptions in mid-scan, so a
 * sink may already hold part of a value when one is thrown.
 */
#pragma once
// The TOML lexer: one forward pass over the document's bytes with one byte
// of lookahead, exact line and column positions, and a TomlError for every
// malformed input. Every scanner is a template over a sink: TomlText
// appends the text form of what it reads, TomlVoid checks and keeps nothing,
// and other sinks (tools, tests) may follow the structure as it is read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "utils/base10.hpp"
#include "utils/hexdigits.hpp"
#include "verified_proxy/toml/types.hpp"
#include "verified_proxy/toml/utf8_validate.hpp"

namespace verified_proxy {

// Validates and discards.
struct TomlVoid {
  // scanInlineTable tests this at compile time: when it is false, keys are scanned into a TomlVoid
  // and tableKey receives an empty view. A sink that needs key names must set it to true.
  static constexpr bool keepsText = false;
  void add(char) {}
  void add(std::string_view) {}
  void beginScalar() {}
  void endScalar(TomlValueKind) {}
  void beginArray() {}
  void arraySep() {}
  void endArray() {}
  void beginTable() {}
  void tableKey(std::string_view) {}
  void tableSep() {}
  void endTable() {}
};

// Appends the text form of what is read to a caller-owned string.
struct TomlText {
  // Held by reference, so the string must outlive the sink. New text goes after whatever the
  // string already holds.
  std::string& out;
  static constexpr bool keepsText = true;
  void add(char c) { out += c; }
  void add(std::string_view s) { out += s; }
  // Scalars get no marks of their own, so quotes, comments and spacing are lost: {a = "x", b = [1,
  // 2]} comes out as {a=x,b=[1,2]}.
  void beginScalar() {}
  void endScalar(TomlValueKind) {}
  void beginArray() { out += '['; }
  void arraySep() { out += ','; }
  void endArray() { out += ']'; }
  void beginTable() { out += '{'; }
  void tableKey(std::string_view k) {
    out += k;
    out += '=';
  }
  void tableSep() { out += ','; }
  void endTable() { out += '}'; }
};

enum class NumberBase : uint8_t { Decimal, Hexadecimal, Octal, Binary };

class TomlLexer {
 public:
  // Keeps pointers into the data and copies nothing: the bytes must stay alive and in place for as
  // long as the lexer is used.
  TomlLexer(std::span<const uint8_t> data, TomlFlags flags)
      : p_(data.data()), end_(data.data() + data.size()), flags(flags) {}

  // Quoted form of a byte as error messages show it: "\x0A", "\"", "}".
  static std::string quoted(uint8_t b);

  // Tells the real end of input from a NUL byte, which peek() cannot do.
  bool atEnd() const { return p_ == end_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }
  // The next byte, or 0 at the end (a NUL byte looks the same).
  uint8_t peek() const { return p_ < end_ ? *p_ : 0; }
  // Consumes one byte; 0 at the end without consuming. A NUL is an error.
  uint8_t next() {
    // Repeated calls at the end keep giving 0, so a loop that consumes until some byte turns up
    // must also stop on 0.
    if (p_ == end_) return 0;
    uint8_t b = *p_;
    // Thrown before the cursor moves, so the error carries the position of the NUL itself.
    if (b == 0) fail("invalid character in string, ord: 0");
    ++p_;
    advance(b);
    return b;
  }

  // Reports where the cursor stands now, which is the next unread byte. A caller that has already
  // consumed the bad byte with next() therefore reports the place after it.
  [[noreturn]] void fail(const std::string& text) const { throw TomlError(line, col, text); }
  // For a position saved before reading on, as scanBoolInto does to point at the first letter of a
  // bad word.
  [[noreturn]] static void failAt(int64_t l, int64_t c, const std::string& text) { throw TomlError(l, c, text); }
  [[noreturn]] void failIllegal(uint8_t b) const { fail("illegal character " + quoted(b)); }
  [[noreturn]] void failExpected(uint8_t b) const { fail("expected '" + quoted(b) + "'"); }

  // Skips blanks and comments (and line feeds when skipLf); returns the
  // next byte unconsumed, 0 at the end.
  template <bool skipLf>
  uint8_t nonws() {
    // With skipLf false a line feed comes back like any other byte, which lets scanKey and
    // scanInlineTable treat the line end as part of the grammar; scanArray passes true. After a
    // comment the loop goes round again, so blanks and comments may alternate.
    for (;;) {
      uint8_t c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        next();
      } else if (c == '\n') {
        if (!skipLf) return c;
        next();
      } else if (c == '#') {
        skipComment();
      } else {
        return c;
      }
    }
  }

  // Reads one key, bare, quoted or dotted (parts joined with '.'), and
  // returns the next non-blank byte after it, unconsumed.
  template <class Sink>
  uint8_t scanKey(Sink& sink);

  // Called after the opening quote; true for a multi-line string.
  template <class Sink>
  bool scanString(StringType type, Sink& sink);

  // Reads one value of any kind at the current position.
  template <class Sink>
  void parseValue(Sink& sink, int depth = 0);

  // A boolean for a boolean option.
  bool scanBool() {
    // Shares the scan that parseValue uses for booleans, throws the text away and returns the
    // truth value alone.
    TomlVoid v;
    return scanBoolInto(v);
  }

  // An integer for an integer option: the sign and the magnitude; the
  // caller applies the sign.
  std::pair<TomlSign, NumberBase> scanInt(uint64_t& value);

  // Position of the next unread byte, line and column both counted from 1. Columns count bytes, so
  // a two-byte UTF-8 character moves col by 2.
  int64_t line = 1;
  int64_t col = 1;

 private:
  // A carriage return leaves col alone, so CR LF and LF line ends give the same positions. In
  // "a\r\nb" the 'a' is at 1:1, the CR and the LF both at 1:2, and the 'b' at 2:1.
  void advance(uint8_t b) {
    if (b == '\n') {
      ++line;
      col = 1;
    } else if (b != '\r') {
      ++col;
    }
  }
  void skipComment();

  template <class Sink>
  void scanSingleLine(StringType type, Sink& sink);
  template <class Sink>
  void scanMultiLine(StringType type, Sink& sink);
  template <class Sink>
  void scanEscapeChar(uint8_t c, Sink& sink);
  template <class Sink>
  bool scanBoolInto(Sink& sink);
  template <class Sink>
  TomlValueKind scanNumber(Sink& sink);
  template <class Sink>
  NumberBase scanPrefixedDigits(NumberBase base, Sink& sink);
  template <class Sink>
  void scanFrac(Sink& sink);
  template <class Sink>
  void scanExponent(Sink& sink);
  template <class Sink>
  void scanDecimalRun(Sink& sink);
  template <class Sink>
  TomlValueKind scanDate(Sink& sink);
  template <class Sink>
  void scanMinuteSecond(Sink& sink);
  template <class Sink>
  int scanStrictNum(Sink& sink, int low, int high, const char* message);
  template <class Sink>
  void scanArray(Sink& sink, int depth);
  template <class Sink>
  void scanInlineTable(Sink& sink, int depth);

  static bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
  static int digitValue(uint8_t c, NumberBase base);
  static void appendUtf8(uint32_t cp, std::string& out);

  // Invariant: p_ does not pass end_. peek() and next() compare the two before they read a byte.
  const uint8_t* p_;
  const uint8_t* end_;

 public:
  TomlFlags flags;
};

// ---- implementation of the templates ----

inline int TomlLexer::digitValue(uint8_t c, NumberBase base) {
  // One lookup serves all four bases, and a digit too large for the radix turns into -1: '8' gives
  // 8 in decimal but -1 in octal. Callers test for a result of 0 or more.
  const int v = utils::hexDigitValue(static_cast<char>(c));
  int radix = base == NumberBase::Decimal       ? 10
              : base == NumberBase::Hexadecimal ? 16
              : base == NumberBase::Octal       ? 8
                                                : 2;
  return v < radix ? v : -1;
}

inline void TomlLexer::appendUtf8(uint32_t cp, std::string& out) {
  // Does not check cp: the caller must have ruled out surrogates and values above 0x10FFFF. The
  // lead byte carries the top bits and the length, each following byte six more bits. For 0x20AC
  // the third branch gives 0xE2, 0x82, 0xAC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each round reads one part and then looks for a dot. For a . "b c" = 1 the sink receives a.b c
// and the result is '='. The caller has to judge the returned byte, as scanInlineTable does when
// it insists on '='.
template <class Sink>
uint8_t TomlLexer::scanKey(Sink& sink) {
  for (;;) {
    uint8_t c = nonws<false>();
    if (c == '"' || c == '\'') {
      next();
      // The quoted text goes to the same sink without its quotes. A true result means the
      // triple-quoted form, which is known only after that whole string has been read.
      if (scanString(c == '"' ? StringType::Basic : StringType::Literal, sink))
        fail("multi line string not allowed in name");
    } else if (!(c == '=' || c == '.' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == 0)) {
      for (;;) {
        c = peek();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_') {
          sink.add(static_cast<char>(c));
          next();
        } else if (c == '=' || c == '.' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == 0 || c == '\n' ||
                   c == '\r' || c == '#') {
          break;  // line ends and comments may come between a key and its '='
        } else {
          failIllegal(c);
        }
      }
    }
    c = nonws<false>();
    if (c != '.') return c;
    next();
    c = nonws<false>();
    // A dot must be followed by the start of another part, so a..b and a.= are refused here,
    // before the '.' reaches the sink.
    if (!(c == '\'' || c == '"' || c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          isDigit(c)))
      failIllegal(c);
    sink.add('.');
  }
}

// One quote is already consumed, and the next two bytes decide. No second quote means a
// single-line string; a second quote followed by something else means the empty string, which
// sends nothing to the sink; a third quote opens the multi-line form.
template <class Sink>
bool TomlLexer::scanString(StringType type, Sink& sink) {
  const uint8_t quote = type == StringType::Basic ? '"' : '\'';
  if (peek() != quote) {
    scanSingleLine(type, sink);
    return false;
  }
  next();
  if (peek() != quote) return false;  // the empty string
  next();
  scanMultiLine(type, sink);
  return true;
}

template <class Sink>
void TomlLexer::scanSingleLine(StringType type, Sink& sink) {
  const bool literal = type == StringType::Literal;
  const uint8_t quote = literal ? '\'' : '"';
  // Sees the raw bytes of the string and not the output of escapes, which goes straight to the
  // sink.
  Utf8Validator v;
  for (;;) {
    uint8_t c = next();
    // A 0 here means the end of input, because next() throws on a NUL byte by itself.
    if (c == 0 || c == '\n' || c == '\r') fail("unterminated string");
    if (c == quote) {
      // The quote is not pushed, so a character cut short, such as a 0xC3 right before the quote,
      // still leaves the validator in an unfinished state. A bad byte further back shows up here
      // too, because the rejected state lasts until clear().
      if (!v.valid()) fail("invalid UTF-8 sequence");
      return;
    }
    if (c == 0x08 || c == 0x10 || c == 0x1F || c == 0x7F)
      fail("invalid character in string, ord: " + std::to_string(c));
    if (c == '\\' && !literal) {
      uint8_t e = next();
      // Must come before clear(), which would otherwise wipe out an error in the text ahead of the
      // escape.
      if (!v.valid()) fail("invalid UTF-8 sequence");
      v.clear();
      scanEscapeChar(e, sink);
      continue;
    }
    v.push(c);
    sink.add(static_cast<char>(c));
  }
}

template <class Sink>
void TomlLexer::scanMultiLine(StringType type, Sink& sink) {
  const bool literal = type == StringType::Literal;
  const uint8_t quote = literal ? '\'' : '"';
  // A line break directly after the opening quotes is not part of the text. CR LF counts as one
  // break.
  if (peek() == '\n') {
    next();
  } else if (peek() == '\r') {
    next();
    if (peek() == '\n') next();
  }
  Utf8Validator v;
  for (;;) {
    uint8_t c = peek();
    if (c == quote) {
      // The whole run of quotes is counted before deciding, since up to two quotes may stand
      // directly before the closing three. A run of 2 is plain text, a run of 4 adds one quote and
      // closes the string, and a sixth quote in a row is illegal.
      int count = 0;
      while (peek() == quote) {
        if (count == 5) failIllegal(quote);
        next();
        ++count;
      }
      if (count >= 3) {
        for (int i = 3; i < count; ++i) sink.add(static_cast<char>(quote));
        if (!v.valid()) fail("invalid UTF-8 sequence");
        return;
      }
      for (int i = 0; i < count; ++i) sink.add(static_cast<char>(quote));
      continue;
    }
    if (c == '\\' && !literal) {
      next();
      uint8_t e = peek();
      if (e == '\n' || e == ' ' || e == '\t' || e == '\r') {
        // A backslash with nothing but blanks up to the line end joins lines: the break and all
        // blanks and empty lines after it are dropped. "one \" followed by an indented "two" on
        // the next line gives "one two".
        if (e != '\n') {
          for (;;) {
            // At the end of input next() gives 0, which fails the blank test below, so the loop
            // ends with an error instead of spinning.
            uint8_t b = next();
            if (b == '\n') break;
            if (b != ' ' && b != '\t' && b != '\r') failIllegal(b);
          }
        }
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') next();
        continue;
      }
      if (!v.valid()) fail("invalid UTF-8 sequence");
      v.clear();
      e = next();
      scanEscapeChar(e, sink);
      continue;
    }
    // peek() gives 0 for the end of input and for a NUL byte alike, so both are reported as an
    // unterminated string.
    if (c == 0) fail("unterminated string");
    if (c == 0x10 || c == 0x1F || c == 0x7F) fail("invalid character in string, ord: " + std::to_string(c));
    v.push(c);
    sink.add(static_cast<char>(c));
    next();
  }
}

template <class Sink>
void TomlLexer::scanEscapeChar(uint8_t c, Sink& sink) {
  switch (c) {
    case '"': sink.add('"'); return;
    case '\'': sink.add('\''); return;
    case '\\': sink.add('\\'); return;
    case 'b': sink.add('\x08'); return;
    case 't': sink.add('\t'); return;
    case 'n': sink.add('\n'); return;
    case 'f': sink.add('\x0C'); return;
    case 'r': sink.add('\r'); return;
    case 'e': sink.add('\x1B'); return;
    case 'u':
    case 'U': {
      const int want = c == 'u' ? 4 : 8;
      uint32_t cp = 0;
      int count = 0;
      while (count < want && digitValue(peek(), NumberBase::Hexadecimal) >= 0) {
        cp = cp * 16 + static_cast<uint32_t>(digitValue(next(), NumberBase::Hexadecimal));
        ++count;
      }
      if (count < want) {
        fail(c == 'u' ? "invalid Unicode codepoint, 'u' must have 4 character value"
                      : "invalid Unicode codepoint, 'U' must have 8 character value");
      }
      // 0xD800 to 0xDFFF are surrogate halves, which have no UTF-8 form. This test supplies the
      // precondition of appendUtf8.
      if ((cp > 0xD7FF && cp < 0xE000) || cp > 0x10FFFF)
        fail("invalid Unicode codepoint, must be a unicode scalar value");
      std::string enc;
      appendUtf8(cp, enc);
      sink.add(enc);
      return;
    }
    case 'x': {
      if ((flags & TomlHexEscape) == 0)
        fail("invalid hex escape, not supported by standard, please use `TomlHexEscape`");
      unsigned value = 0;
      size_t count = 0;
      while (digitValue(peek(), NumberBase::Hexadecimal) >= 0) {
        int d = digitValue(next(), NumberBase::Hexadecimal);
        if (count < 2) value = value * 16 + static_cast<unsigned>(d);
        ++count;
      }
      if (count != 2) fail("invalid hex escape, '\\x' must have 2 character value");
      sink.add(static_cast<char>(value));
      return;
    }
    default: {
      std::string msg = "unknown escape sequence \"\\";
      msg += static_cast<char>(c);
      msg += '"';
      fail(msg);
    }
  }
}

template <class Sink>
bool TomlLexer::scanBoolInto(Sink& sink) {
  uint8_t c = nonws<true>();
  // Saved before the word is read, so a misspelling such as "tree" is reported at its first letter
  // and not at the byte that differs.
  const int64_t l = line, cl = col;
  std::string_view word = c == 't' ? "true" : "false";
  if (c != 't' && c != 'f') failAt(l, cl, "invalid boolean value");
  for (char w : word) {
    if (peek() != static_cast<uint8_t>(w)) failAt(l, cl, "invalid boolean value");
    next();
  }
  // The sink hears nothing until the whole word has matched. The byte after the word is not
  // examined here; that is left to the caller.
  sink.beginScalar();
  sink.add(word);
  sink.endScalar(TomlValueKind::Bool);
  return c == 't';
}

// depth is the number of arrays and inline tables already open around this value. The value has to
// start on the current line, since a line feed is returned by nonws here and ends up as an illegal
// character.
template <class Sink>
void TomlLexer::parseValue(Sink& sink, int depth) {
  uint8_t c = nonws<false>();
  switch (c) {
    case '"':
    case '\'':
      next();
      sink.beginScalar();
      scanString(c == '"' ? StringType::Basic : StringType::Literal, sink);
      sink.endScalar(TomlValueKind::String);
      return;
    case 't':
    case 'f': scanBoolInto(sink); return;
    case '[':
    case '{':
      // The outermost container arrives with depth 0, so the 64th nested one arrives with 63 and
      // passes, and the 65th arrives with 64 and fails. The test precedes the scan, so the error
      // points at the bracket.
      if (depth >= maxTomlNesting) fail("nesting deeper than 64 levels");
      if (c == '[') scanArray(sink, depth + 1);
      else scanInlineTable(sink, depth + 1);
      return;
    default:
      // 'i' and 'n' begin inf and nan, which can also carry a sign, so scanNumber handles them
      // with the digits.
      if (c == '+' || c == '-' || isDigit(c) || c == 'i' || c == 'n') {
        sink.beginScalar();
        TomlValueKind kind = scanNumber(sink);
        sink.endScalar(kind);
        return;
      }
      failIllegal(c);
  }
}

template <class Sink>
void TomlLexer::scanDecimalRun(Sink& sink) {
  // Digits with single underscores between them; the first is a digit.
  for (;;) {
    uint8_t c = peek();
    if (isDigit(c)) {
      sink.add(static_cast<char>(next()));
    } else if (c == '_') {
      // Underscores are dropped from the text. Requiring a digit right after one refuses both
      // 1e1__0 and 1e1_, while 1e1_0 is passed on as 1e10.
      next();
      if (!isDigit(peek())) fail("underscore must be surrounded by digit");
    } else {
      return;
    }
  }
}

// The 'e' has been consumed and sent to the sink by the caller. The digit tests here supply the
// first digit that scanDecimalRun relies on.
template <class Sink>
void TomlLexer::scanExponent(Sink& sink) {
  uint8_t c = peek();
  if (c == '+' || c == '-') {
    sink.add(static_cast<char>(next()));
    if (!isDigit(peek())) failIllegal(peek());
  } else if (!isDigit(c)) {
    failIllegal(c);
  }
  scanDecimalRun(sink);
}

// The caller has consumed the '.' but not sent it. Of what follows a 3, .1_4e-2 is passed on as
// .14e-2, while ._1, .1_ and .e2 are refused because an underscore needs digits on both sides and
// the fraction may not be empty.
template <class Sink>
void TomlLexer::scanFrac(Sink& sink) {
  sink.add('.');
  int count = 0;
  bool lastUnderscore = false;
  for (;;) {
    uint8_t c = peek();
    if (isDigit(c)) {
      sink.add(static_cast<char>(next()));
      ++count;
      lastUnderscore = false;
    } else if (c == '_') {
      if (count == 0 || lastUnderscore) fail("underscore must be surrounded by digit");
      next();
      lastUnderscore = true;
    } else {
      break;
    }
  }
  if (lastUnderscore) fail("underscore must be surrounded by digit");
  if (count == 0) fail("decimal part empty");
  if (peek() == 'e' || peek() == 'E') {
    sink.add(static_cast<char>(next()));
    scanExponent(sink);
  }
}

// Starts after the prefix, which the sink never sees: 0xFF arrives as FF, and the base shows only
// in the value kind that scanNumber returns. Lone, doubled and trailing underscores are errors, as
// is a prefix with no digits.
template <class Sink>
NumberBase TomlLexer::scanPrefixedDigits(NumberBase base, Sink& sink) {
  int count = 0;
  bool lastUnderscore = false;
  for (;;) {
    uint8_t c = peek();
    if (c == '_') {
      if (count == 0 || lastUnderscore) fail("underscore must be surrounded by digit");
      next();
      lastUnderscore = true;
    } else if (digitValue(c, base) >= 0) {
      sink.add(static_cast<char>(next()));
      ++count;
      lastUnderscore = false;
    } else {
      break;
    }
  }
  if (lastUnderscore) fail("underscore must be surrounded by digit");
  if (count == 0) fail("digits expected");
  return base;
}

// Handles integers, floats, dates and times together, because they all may start with digits and
// one byte of lookahead cannot separate them sooner. The byte that ends the first run of digits
// decides, and by then those digits are already in the sink.
template <class Sink>
TomlValueKind TomlLexer::scanNumber(Sink& sink) {
  bool sign = false;
  uint8_t c = peek();
  if (c == '+' || c == '-') {
    sink.add(static_cast<char>(next()));
    sign = true;
  }
  c = peek();
  if (c == 'i' || c == 'n') {
    next();
    const int64_t l = line, cl = col;
    const char* rest = c == 'i' ? "nf" : "an";
    for (const char* r = rest; *r; ++r) {
      if (peek() != static_cast<uint8_t>(*r)) failAt(l, cl, "unknown identifier");
      next();
    }
    sink.add(c == 'i' ? "inf" : "nan");
    return TomlValueKind::Float;
  }
  // A first digit of 0 can begin a float, a prefixed integer, or a date or time with a leading
  // zero, so it is handled apart from the general loop below.
  if (c == '0') {
    next();
    c = peek();
    if (c == '.') {
      next();
      sink.add('0');
      scanFrac(sink);
      return TomlValueKind::Float;
    }
    if (c == 'e' || c == 'E') {
      next();
      sink.add('0');
      sink.add(static_cast<char>(c));
      scanExponent(sink);
      return TomlValueKind::Float;
    }
    if (!sign) {
      if (c == 'b' || c == 'o' || c == 'x') {
        next();
        NumberBase base = c == 'b' ? NumberBase::Binary : c == 'o' ? NumberBase::Octal : NumberBase::Hexadecimal;
        scanPrefixedDigits(base, sink);
        return c == 'b' ? TomlValueKind::IntBin : c == 'o' ? TomlValueKind::IntOct : TomlValueKind::IntHex;
      }
      if (isDigit(c)) {
        sink.add('0');
        // The 0 itself is not in count. Three more digits make a year, as in 0987-, and one more
        // makes an hour, as in 07:, which is at most 9 and needs no range check.
        int count = 0;
        while (isDigit(peek())) {
          sink.add(static_cast<char>(next()));
          ++count;
        }
        if (count == 3) return scanDate(sink);
        if (count == 1) {
          scanMinuteSecond(sink);
          return TomlValueKind::LocalTime;
        }
        fail("invalid date time");
      }
    }
    sink.add('0');
    return TomlValueKind::IntDec;
  }
  if (!(c >= '1' && c <= '9')) failIllegal(c);
  // The magnitude is kept to detect overflow and to check an hour; the text is copied digit by
  // digit and not rebuilt from it.
  uint64_t value = static_cast<uint64_t>(next() - '0');
  sink.add(static_cast<char>(c));
  int count = 1;
  for (;;) {
    c = peek();
    if (isDigit(c)) {
      next();
      if (!utils::Base10::pushDigit(value, static_cast<unsigned>(c - '0'))) fail("integer overflow");
      sink.add(static_cast<char>(c));
      ++count;
    } else if (c == '_') {
      next();
      if (!isDigit(peek())) fail("underscore must be surrounded by digit");
    } else if (c == ':') {
      // 23:59 arrives with count 2 and value 23 and passes; 24:00 fails on the value and 7:30 on
      // the count.
      if (count != 2 || value > 23) fail("invalid date time");
      scanMinuteSecond(sink);
      return TomlValueKind::LocalTime;
    } else if (c == '-') {
      // Four digits before a '-' are a year. The '-' stays unread because scanDate begins by
      // consuming it.
      if (count != 4) fail("invalid date time");
      return scanDate(sink);
    } else if (c == '.') {
      next();
      scanFrac(sink);
      return TomlValueKind::Float;
    } else if (c == 'e' || c == 'E') {
      next();
      sink.add(static_cast<char>(c));
      scanExponent(sink);
      return TomlValueKind::Float;
    } else {
      return TomlValueKind::IntDec;
    }
  }
}

// Consumes the whole run of digits so that the error can name its length, but adds up only the
// first two, which keeps value from overflowing on a long run. "5" and "005" both fail on the
// count, before the range is looked at.
template <class Sink>
int TomlLexer::scanStrictNum(Sink& sink, int low, int high, const char* message) {
  int count = 0;
  int value = 0;
  while (isDigit(peek())) {
    uint8_t d = next();
    if (count < 2) value = value * 10 + (d - '0');
    ++count;
  }
  if (count != 2) fail("Expected digits count '2' but got '" + std::to_string(count) + "'");
  if (value < low || value > high) fail(std::string(message) + "(" + std::to_string(value) + ")");
  sink.add(static_cast<char>('0' + value / 10));
  sink.add(static_cast<char>('0' + value % 10));
  return value;
}

// Entered with the hour read and sent and the cursor on the ':'. Plain times and date times both
// use it.
template <class Sink>
void TomlLexer::scanMinuteSecond(Sink& sink) {
  if (next() != ':') failExpected(':');
  sink.add(':');
  scanStrictNum(sink, 0, 59, "number out of range for `minutes`");
  if (peek() != ':') {
    // With the flag set, 07:30 ends here and its text stays 07:30; no seconds are filled in.
    if (flags & TomlOptionalSeconds) return;
    failExpected(':');
  }
  next();
  sink.add(':');
  // 60 is allowed for a leap second.
  scanStrictNum(sink, 0, 60, "number out of range for `seconds`");
  if (peek() == '.') {
    next();
    sink.add('.');
    if (!isDigit(peek())) failIllegal(peek());
    int n = 0;
    while (isDigit(peek())) {
      uint8_t d = next();
      // At most six fraction digits are kept and the rest are read and dropped without rounding:
      // .1234567 becomes .123456.
      if (n < 6) sink.add(static_cast<char>(d));
      ++n;
    }
  }
}

// Entered with the year read and sent and the cursor on the '-' after it. How far the scan gets
// decides the kind: date alone, date with time, or date with time and zone.
template <class Sink>
TomlValueKind TomlLexer::scanDate(Sink& sink) {
  const int64_t startLine = line;
  auto sameLine = [&] {
    if (line != startLine) fail("date time cannot span multiple lines");
  };
  if (next() != '-') failExpected('-');
  sink.add('-');
  int month = scanStrictNum(sink, 1, 12, "number out of range for `month`");
  sameLine();
  if (next() != '-') failExpected('-');
  sink.add('-');
  int day = scanStrictNum(sink, 1, 31, "number out of range for `day`");
  if (month == 2 && day > 29) fail("only 28 or 29 days in february");
  sameLine();
  uint8_t c = peek();
  if (c == 'T' || c == 't') {
    next();
    sink.add(static_cast<char>(c));
  } else if (c == ' ') {
    next();
    // The space was the gap before a comment and not the separator of a time, so it is kept out of
    // the text.
    if (peek() == '#') return TomlValueKind::LocalDate;
    sink.add(' ');
  } else {
    return TomlValueKind::LocalDate;
  }
  scanStrictNum(sink, 0, 23, "number out of range for `hours`");
  sameLine();
  scanMinuteSecond(sink);
  sameLine();
  c = peek();
  // The zone alone separates the last two kinds: 1979-05-27T07:32:00Z is an OffsetDateTime, the
  // same without the Z a LocalDateTime.
  if (c == 'Z' || c == 'z') {
    next();
    sink.add(static_cast<char>(c));
    return TomlValueKind::OffsetDateTime;
  }
  if (c == '+' || c == '-') {
    next();
    sink.add(static_cast<char>(c));
    scanStrictNum(sink, 0, 23, "number out of range for `zone hours`");
    sameLine();
    if (next() != ':') failExpected(':');
    sink.add(':');
    scanStrictNum(sink, 0, 59, "number out of range for `zone minutes`");
    sameLine();
    return TomlValueKind::OffsetDateTime;
  }
  return TomlValueKind::LocalDateTime;
}

// depth already counts this array, so it goes to parseValue unchanged. Line feeds are skipped
// between elements, with no flag needed.
template <class Sink>
void TomlLexer::scanArray(Sink& sink, int depth) {
  next();
  sink.beginArray();
  int count = 0;
  bool lastComma = false;
  const bool checkSep = (flags & TomlCheckSeparators) != 0;
  for (;;) {
    uint8_t c = nonws<true>();
    if (c == ',') {
      if (checkSep && lastComma) fail("toml value expected, got comma");
      next();
      if (count == 0) fail("first array/table element missing");
      // Looks past the comma before reporting it, so a trailing comma leaves no trace: [1, 2,] is
      // passed on as [1,2].
      if (nonws<true>() == ']') {
        next();
        sink.endArray();
        return;
      }
      sink.arraySep();
      lastComma = true;
    } else if (c == ']') {
      next();
      sink.endArray();
      return;
    } else if (c == 0) {
      fail("unterminatedArray");
    } else {
      // Without TomlCheckSeparators a missing comma, as in [1 2], is accepted.
      if (checkSep && count > 0 && !lastComma) fail("',' expected");
      parseValue(sink, depth);
      ++count;
      lastComma = false;
    }
  }
}

// Works like scanArray, with a key before each value. Line feeds are not skipped silently, because
// their use between entries depends on a flag.
template <class Sink>
void TomlLexer::scanInlineTable(Sink& sink, int depth) {
  next();
  sink.beginTable();
  int count = 0;
  bool lastComma = false;
  const bool checkSep = (flags & TomlCheckSeparators) != 0;
  std::string key;
  for (;;) {
    uint8_t c = nonws<false>();
    if (c == 0) {
      fail("unterminatedTable");
    } else if (c == '\n') {
      if ((flags & TomlTableLineBreaks) == 0) failIllegal(c);
      next();
    } else if (c == ',') {
      if (checkSep && lastComma) fail("toml value expected, got comma");
      if (count == 0) fail("first array/table element missing");
      next();
      if (nonws<false>() == '}') {
        if ((flags & TomlTableTrailingSeparator) == 0) failIllegal('}');
        next();
        sink.endTable();
        return;
      }
      sink.tableSep();
      lastComma = true;
    } else if (c == '}') {
      next();
      sink.endTable();
      return;
    } else {
      if (checkSep && count > 0 && !lastComma) fail("',' expected");
      uint8_t after;
      // The key is gathered in a string of its own, so the sink gets it whole through tableKey
      // once the '=' has been seen. The string is cleared and reused for each entry.
      if constexpr (Sink::keepsText) {
        key.clear();
        TomlText keySink{key};
        after = scanKey(keySink);
      } else {
        TomlVoid keySink;
        after = scanKey(keySink);
      }
      if (after != '=') failExpected('=');
      next();
      sink.tableKey(key);
      parseValue(sink, depth);
      ++count;
      lastComma = false;
    }
  }
}

}  // namespace verified_proxy
