/*
 * Turns the bytes of a stream into JSON tokens, either only checking them or also keeping what
 * they hold. nonwsSlow, behind the header's nonwsc, finds the next token and sets the position
 * error columns come from; tokKind and scanValue then choose by its first byte. Numbers and
 * strings have one template each, whose parameter picks storing or skipping at compile time.
 * Arrays and objects share scanDelimited, which calls back into scanValue and so recurses. Results
 * mean something only while isErr() is false, so callers test that first.
 */
#include "json_serialization/lexer.hpp"

#include <cstring>

#include "json_serialization/scan.hpp"
#include "utils/hexdigits.hpp"

namespace json_serialization {

namespace {

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

inline int hexValue(int c) { return c < 0 || c > 255 ? -1 : utils::hexDigitValue(static_cast<char>(c)); }

// Returns the byte count and writes no terminator. U+20AC takes the three-byte branch: 0xE0|2,
// 0x80|2, 0x80|0x2C, that is E2 82 AC. Surrogates are not refused here; scanStringImpl has to
// reject or combine them first.
inline size_t encodeUtf8(uint32_t cp, char (&buf)[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

// Consumes one line break, with CR LF counted once. tokenStart moves along with lineStartPos
// because tokenStartCol subtracts one from the other: a start left on the old line would give a
// column of zero or less.
void JsonLexer::handleLineBreak(uint8_t c) {
  stream->advance();
  if (c == '\r' && stream->readable() && stream->peek() == '\n') stream->advance();
  ++line;
  lineStartPos = stream->pos();
  tokenStart = lineStartPos;
}

// Loops to the first byte that is neither white space nor part of a comment and leaves it
// unconsumed. Control bytes other than tab, CR and LF are returned like any token byte, for the
// caller to refuse.
int JsonLexer::nonwsSlow() {
  for (;;) {
    if (!stream->readable()) {
      tokenStart = stream->pos();
      return eof;
    }
    uint8_t c = stream->peek();
    switch (c) {
      case ' ':
      case '\t': stream->advance(); continue;
      case '\n':
      case '\r': handleLineBreak(c); continue;
      case '/': {
        // Errors about the comment are reported at its slash, unless a line break inside it has
        // moved tokenStart on.
        tokenStart = stream->pos();
        if (!hasFlag(allowComments)) {
          error(JsonErrorKind::errCommentNotAllowed);
          return c;
        }
        stream->advance();
        if (!stream->readable()) {
          error(JsonErrorKind::errUnexpectedEndOfFile);
          return eof;
        }
        uint8_t kind = stream->peek();
        if (kind == '/') {
          stream->advance();
          while (stream->readable()) {
            uint8_t ch = stream->peek();
            if (ch == '\n' || ch == '\r') {
              handleLineBreak(ch);
              break;
            }
            stream->advance();
          }
        } else if (kind == '*') {
          // The opening star is consumed before the loop, so a slash right after it does not close
          // the comment.
          stream->advance();
          for (;;) {
            if (!stream->readable()) {
              error(JsonErrorKind::errUnexpectedEndOfFile);
              return eof;
            }
            uint8_t ch = stream->peek();
            if (ch == '\n' || ch == '\r') {
              handleLineBreak(ch);
              continue;
            }
            stream->advance();
            if (ch == '*' && stream->readable() && stream->peek() == '/') {
              stream->advance();
              break;
            }
          }
        } else {
          error(JsonErrorKind::errCommentExpected);
          return kind;
        }
        continue;
      }
      default: tokenStart = stream->pos(); return c;
    }
  }
}

// Looks at the first byte only and does not consume it: t means Bool before the word is checked, +
// or . means Number before the flags are. String is also what an error returns, the end of input
// included, so the kind counts only after isErr() is tested.
JsonValueKind JsonLexer::tokKind() {
  int c = nonwsc();
  if (isErr()) return JsonValueKind::String;
  switch (c) {
    case '"': return JsonValueKind::String;
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return JsonValueKind::Number;
    case '{': return JsonValueKind::Object;
    case '[': return JsonValueKind::Array;
    case 't':
    case 'f': return JsonValueKind::Bool;
    case 'n': return JsonValueKind::Null;
    default: error(JsonErrorKind::errUnknownCharacter); return JsonValueKind::String;
  }
}

JsonSign JsonLexer::scanSign() {
  int c = peekc();
  if (c == '-') {
    take('-');
    return JsonSign::signMinus;
  }
  if (c == '+') {
    take('+');
    if (!hasFlag(integerPositiveSign)) {
      error(JsonErrorKind::errPositiveSignNotAllowed);
      return JsonSign::signNone;
    }
    return JsonSign::signPlus;
  }
  return JsonSign::signNone;
}

// A run of digits; the current byte is a digit. Returns false on error.
bool JsonLexer::scanDigits(std::string* into, uint64_t* value, int64_t limit, bool intPart, JsonErrorKind limitErr) {
  int64_t k = 0;
  uint64_t v = 0;
  while (stream->readable()) {
    uint8_t c = stream->peek();
    if (!isDigit(c)) break;
    take(c);
    ++k;
    // The k >= 2 test lets one digit through whatever the limit: with a limit of 0 or 1, 7 passes
    // and 75 fails at its second digit.
    if (k >= 2 && k > limit) {
      error(limitErr);
      return false;
    }
    uint64_t d = c - '0';
    if (value != nullptr) {
      // Tested before multiplying, as uint64_t would wrap silently. With v = 1844674407370955161 a
      // digit 5 gives exactly UINT64_MAX; a digit 6 lowers the right side by one and is refused.
      if (v > (UINT64_MAX - d) / 10) {
        *value = UINT64_MAX;
        error(JsonErrorKind::errUint64Overflow);
        return false;
      }
      v = v * 10 + d;
    }
    if (into != nullptr) into->push_back(static_cast<char>(c));
    // Only the integer part refuses a leading zero: 01 fails, while 0, 0.5 and 1e05 pass.
    if (k == 1 && intPart && c == '0' && stream->readable() && isDigit(stream->peek())) {
      error(JsonErrorKind::errLeadingZero);
      return false;
    }
  }
  if (value != nullptr) *value = v;
  return true;
}

// Takes sign, integer, fraction and exponent in order and leaves the first byte that fits none of
// them unread. With Keep, -12.5e+3 stores signMinus, 12, the text 5, signPlus and 3. Absent digits
// and exponents are not written and fraction is appended to, so `out` must arrive cleared, as
// scanNumberValue does. Without Keep no value is computed, so a long integer cannot overflow,
// though the digit limits still hold.
template <bool Keep>
void JsonLexer::scanNumberImpl(JsonNumber* out) {
  JsonSign sign = scanSign();
  if (isErr()) return;
  if constexpr (Keep) out->sign = sign;
  int c = peekc();
  if (c == eof) {
    error(JsonErrorKind::errNumberExpected);
    return;
  }
  bool fraction = false;
  if (c == '.') {
    if (!hasFlag(leadingFraction)) {
      error(JsonErrorKind::errFractionWithoutNumber);
      return;
    }
    take('.');
    if (peekc() == eof) {
      error(JsonErrorKind::errNumberExpected);
      return;
    }
    fraction = true;
  } else {
    if (!isDigit(c)) {
      error(JsonErrorKind::errNumberExpected);
      return;
    }
    if (!scanDigits(nullptr, Keep ? &out->integer : nullptr, conf.integerDigitsLimit, true,
                    JsonErrorKind::errIntegerDigitsLimit))
      return;
    if (peekc() == '.') {
      take('.');
      fraction = true;
    }
  }
  if (fraction) {
    if (!isDigit(peekc())) {
      error(JsonErrorKind::errFractionDigitMissing);
      return;
    }
    if (!scanDigits(Keep ? &out->fraction : nullptr, nullptr, conf.fractionDigitsLimit, false,
                    JsonErrorKind::errFractionDigitsLimit))
      return;
  }
  c = peekc();
  if (c == 'e' || c == 'E') {
    take(static_cast<uint8_t>(c));
    if constexpr (Keep) out->hasExponent = true;
    c = peekc();
    if (c == '+' || c == '-') {
      take(static_cast<uint8_t>(c));
      if constexpr (Keep) out->expSign = c == '-' ? JsonSign::signMinus : JsonSign::signPlus;
    }
    if (!isDigit(peekc())) {
      error(JsonErrorKind::errNumberExpected);
      return;
    }
    scanDigits(nullptr, Keep ? &out->exponent : nullptr, conf.exponentDigitsLimit, false,
               JsonErrorKind::errExponentDigitsLimit);
  }
}

void JsonLexer::scanNumber(JsonNumber& out) {
  if (isErr()) return;
  scanNumberImpl<true>(&out);
}

void JsonLexer::skipNumber() {
  if (isErr()) return;
  scanNumberImpl<false>(nullptr);
}

// Reads exactly four hex digits: 00e9 gives 14 * 16 + 9 = 233. The 0 returned on error is also the
// value of 0000, so callers look at isErr().
int JsonLexer::scanHexRune() {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!stream->readable()) {
      error(JsonErrorKind::errUnexpectedEndOfFile);
      return 0;
    }
    int h = hexValue(stream->peek());
    if (h < 0) {
      error(JsonErrorKind::errHexCharExpected);
      return 0;
    }
    stream->advance();
    v = v * 16 + h;
  }
  return v;
}

template <bool Decode>
void JsonLexer::scanStringImpl(std::string* out, int64_t limit) {
  advance();  // the opening quote
  int64_t count = 0;
  for (;;) {
    const uint8_t* p = stream->spanStart();
    const uint8_t* e = stream->spanEnd();
    const uint8_t* q = detail::findSpecial(p, e);
    size_t n = static_cast<size_t>(q - p);
    if (n > 0) {
      if (limit > 0 && count + static_cast<int64_t>(n) > limit) {
        // The part that still fits is kept and consumed before the error: with limit 5, count 3
        // and n 4, fit is 2.
        size_t fit = static_cast<size_t>(limit - count);
        if constexpr (Decode) out->append(reinterpret_cast<const char*>(p), fit);
        stream->skipInSpan(fit);
        error(JsonErrorKind::errStringCharsLimit);
        return;
      }
      if constexpr (Decode) out->append(reinterpret_cast<const char*>(p), n);
      count += static_cast<int64_t>(n);
      stream->skipInSpan(n);
    }
    // The span is used up but the string is not closed. While the stream is readable the loop
    // takes new pointers, so a string may cross spans.
    if (q == e) {
      if (!stream->readable()) {
        error(JsonErrorKind::errUnexpectedEndOfFile);
        return;
      }
      continue;
    }
    uint8_t c = *q;
    if (c == '"') {
      stream->skipInSpan(1);
      return;
    }
    if (c != '\\') {
      error(c == '\n' || c == '\r' ? JsonErrorKind::errQuoteExpected : JsonErrorKind::errControlCharNotEscaped);
      return;
    }
    stream->skipInSpan(1);
    if (!stream->readable()) {
      error(JsonErrorKind::errUnexpectedEndOfFile);
      return;
    }
    uint8_t esc = stream->read();
    char buf[4];
    size_t len = 1;
    switch (esc) {
      case '"':
      case '\'':
      case '/':
      case '\\': buf[0] = static_cast<char>(esc); break;
      case '0': buf[0] = 0x00; break;
      case 'b': buf[0] = 0x08; break;
      case 'f': buf[0] = 0x0C; break;
      case 'n': buf[0] = 0x0A; break;
      case 'r': buf[0] = 0x0D; break;
      case 't': buf[0] = 0x09; break;
      case 'v': buf[0] = 0x0B; break;
      case 'u': {
        uint32_t rune = static_cast<uint32_t>(scanHexRune());
        if (isErr()) return;
        // A low surrogate cannot start a pair: on its own it would become
        // bytes that are not UTF-8, and could be echoed back in answers.
        if (rune >= 0xDC00 && rune <= 0xDFFF) {
          error(JsonErrorKind::errSurrogateNotFollowed);
          return;
        }
        if (rune >= 0xD800 && rune <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (!stream->readable()) {
              error(JsonErrorKind::errUnexpectedEndOfFile);
              return;
            }
            if (stream->peek() != static_cast<uint8_t>(want)) {
              error(JsonErrorKind::errSurrogateNotFollowed);
              return;
            }
            stream->advance();
          }
          uint32_t low = static_cast<uint32_t>(scanHexRune());
          if (isErr()) return;
          // A high surrogate must pair with a low one; anything else would
          // lose the second code unit.
          if (low < 0xDC00 || low > 0xDFFF) {
            error(JsonErrorKind::errSurrogateNotFollowed);
            return;
          }
          // Each half gives ten bits: D83D DE00 becomes (0x3D << 10) | 0x200 = 0xF600, and adding
          // 0x10000 gives U+1F600.
          rune = (((rune - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
        }
        len = encodeUtf8(rune, buf);
        break;
      }
      case 'x': {
        if (!hasFlag(escapeHex)) {
          error(JsonErrorKind::errEscapeHexNotAllowed);
          return;
        }
        int v = 0;
        for (int i = 0; i < 2; ++i) {
          if (!stream->readable()) {
            error(JsonErrorKind::errUnexpectedEndOfFile);
            return;
          }
          int h = hexValue(stream->peek());
          if (h < 0) {
            error(JsonErrorKind::errHexCharExpected);
            return;
          }
          stream->advance();
          v = v * 16 + h;
        }
        buf[0] = static_cast<char>(v);
        break;
      }
      default:
        if (!hasFlag(relaxedEscape)) {
          error(JsonErrorKind::errUnsupportedEscapeChar);
          return;
        }
        buf[0] = static_cast<char>(esc);
        break;
    }
    // An escape is kept whole or not at all: at count 4 with limit 5, a two-byte character is
    // refused and none of it appended.
    if (limit > 0 && count + static_cast<int64_t>(len) > limit) {
      error(JsonErrorKind::errStringCharsLimit);
      return;
    }
    count += static_cast<int64_t>(len);
    if constexpr (Decode) out->append(buf, len);
  }
}

void JsonLexer::scanString(int64_t limit) {
  if (isErr()) return;
  scanStringImpl<false>(nullptr, limit);
}

void JsonLexer::scanStringInto(std::string& out, int64_t limit) {
  if (isErr()) return;
  scanStringImpl<true>(&out, limit);
}

// Returns the input's own bytes if the closing quote is the first special byte in this span and
// the limit allows. Nothing is consumed before that is known, so the fallback can start again at
// the opening quote. After an error the view may be empty or hold a partial string.
std::string_view JsonLexer::scanStringView(std::string& scratch, int64_t limit) {
  scratch.clear();
  if (isErr()) return {};
  const uint8_t* start = stream->spanStart();
  const uint8_t* e = stream->spanEnd();
  if (start != e) {
    const uint8_t* p = start + 1;
    const uint8_t* q = detail::findSpecial(p, e);
    size_t n = static_cast<size_t>(q - p);
    if (q != e && *q == '"' && (limit <= 0 || static_cast<int64_t>(n) <= limit)) {
      stream->skipInSpan(n + 2);
      return {reinterpret_cast<const char*>(p), n};
    }
  }
  scanStringImpl<true>(&scratch, limit);
  return scratch;
}

void JsonLexer::scanNull() {
  if (isErr()) return;
  for (char want : {'n', 'u', 'l', 'l'}) {
    if (!stream->readable() || stream->peek() != static_cast<uint8_t>(want)) {
      error(JsonErrorKind::errInvalidNullValue);
      return;
    }
    stream->advance();
  }
}

void JsonLexer::scanBool() {
  if (isErr()) return;
  // Any first byte but t is held against "false", so a stray letter or eof fails at the first
  // comparison.
  std::string_view word = peekc() == 't' ? "true" : "false";
  for (char want : word) {
    if (!stream->readable() || stream->peek() != static_cast<uint8_t>(want)) {
      error(JsonErrorKind::errInvalidBooleanValue);
      return;
    }
    stream->advance();
  }
}

// Checks and consumes one whole value, storing nothing. enterNested bounds the recursion when
// nestedDepthLimit is above 0.
void JsonLexer::scanValue() {
  int c = nonwsc();
  if (isErr()) return;
  switch (c) {
    case '"': scanString(conf.stringLengthLimit); return;
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': skipNumber(); return;
    case 't':
    case 'f': scanBool(); return;
    case 'n': scanNull(); return;
    case '[': scanArray(); return;
    case '{': scanObject(); return;
    default: error(JsonErrorKind::errUnknownCharacter); return;
  }
}

// The frame shared by arrays and objects: separators, trailing commas and
// the closing bracket. `element` scans one element starting at `c`; it
// returns false once it has recorded an error.
template <class Element>
void JsonLexer::scanDelimited(int close, JsonErrorKind eofError, Element&& element) {
  // depthLimit holds the current depth, raised here and lowered at each close; the error exits
  // leave it raised.
  if (!enterNested()) return;
  advance();
  int64_t count = 0;
  bool prevComma = false;
  for (;;) {
    int c = nonwsc();
    if (isErr()) return;
    if (c == eof) {
      error(eofError);
      return;
    }
    if (c == ',') {
      // [1,,2] stops here, [,1] at the next test.
      if (prevComma) {
        error(JsonErrorKind::errValueExpectedGotComma);
        return;
      }
      if (count == 0) {
        error(JsonErrorKind::errFirstElementMissing);
        return;
      }
      advance();
      // Looks past the comma at once, because a closing bracket here makes it a trailing comma.
      // Any other byte stays unconsumed and is read again by the next turn of the loop.
      c = nonwsc();
      if (isErr()) return;
      if (c == close) {
        if (!hasFlag(trailingComma)) {
          error(JsonErrorKind::errTrailingCommaNotAllowed);
          return;
        }
        advance();
        --depthLimit;
        return;
      }
      prevComma = true;
      continue;
    }
    if (c == close) {
      advance();
      --depthLimit;
      return;
    }
    // `count` goes by reference: the callback raises it through countElement, and the comma tests
    // above rely on that.
    if (!element(c, count, prevComma)) return;
    prevComma = false;
  }
}

// Counts one more element, refusing a missing comma and a count over `limit`.
bool JsonLexer::countElement(int64_t& count, bool prevComma, int64_t limit, JsonErrorKind limitError) {
  if (count > 0 && !prevComma) {
    error(JsonErrorKind::errCommaExpected);
    return false;
  }
  ++count;
  if (limit > 0 && count > limit) {
    error(limitError);
    return false;
  }
  return true;
}

void JsonLexer::scanArray() {
  scanDelimited(']', JsonErrorKind::errBracketCloseExpected, [this](int, int64_t& count, bool prevComma) {
    if (!countElement(count, prevComma, conf.arrayElementsLimit, JsonErrorKind::errArrayElementsLimit)) return false;
    scanValue();
    return !isErr();
  });
}

void JsonLexer::scanObject() {
  scanDelimited('}', JsonErrorKind::errCurlyCloseExpected, [this](int c, int64_t& count, bool prevComma) {
    // Tested before the comma rule, so {"a":1 2} reports a missing string but {"a":1 "b":2} a
    // missing comma.
    if (c != '"') {
      error(JsonErrorKind::errStringExpected);
      return false;
    }
    if (!countElement(count, prevComma, conf.objectMembersLimit, JsonErrorKind::errObjectMembersLimit)) return false;
    scanString(conf.stringLengthLimit);
    if (isErr()) return false;
    c = nonwsc();
    if (isErr()) return false;
    if (c != ':') {
      error(JsonErrorKind::errColonExpected);
      return false;
    }
    advance();
    scanValue();
    return !isErr();
  });
}

}  // namespace json_serialization
