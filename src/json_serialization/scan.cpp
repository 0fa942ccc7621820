#include "json_serialization/scan.hpp"

namespace json_serialization::detail {

namespace {

constexpr size_t kMaxLevels = 1024;

bool isDigit(uint8_t c) { return static_cast<unsigned>(c - '0') < 10U; }

// The lexer's rule: a run of k digits passes a limit unless k >= 2 and k > limit.
bool withinDigits(const uint8_t* from, const uint8_t* to, int64_t limit) {
  const auto k = static_cast<int64_t>(to - from);
  return k < 2 || k <= limit;
}

const uint8_t* digitsEnd(const uint8_t* p, const uint8_t* e) {
  while (p < e && isDigit(*p)) ++p;
  return p;
}

// A number in the strict grammar at p: its end, or nullptr.
const uint8_t* plainNumber(const uint8_t* p, const uint8_t* e, const JsonReaderConf& conf) {
  if (*p == '-') ++p;
  if (p == e || !isDigit(*p)) return nullptr;
  const uint8_t* q = digitsEnd(p, e);
  if ((*p == '0' && q - p > 1) || !withinDigits(p, q, conf.integerDigitsLimit)) return nullptr;
  p = q;
  if (p < e && *p == '.') {
    q = digitsEnd(++p, e);
    if (q == p || !withinDigits(p, q, conf.fractionDigitsLimit)) return nullptr;
    p = q;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    q = digitsEnd(p, e);
    if (q == p || !withinDigits(p, q, conf.exponentDigitsLimit)) return nullptr;
    p = q;
  }
  return p;
}

// A string without escapes or control bytes at p (its opening quote): the
// byte after its closing quote, or nullptr.
const uint8_t* plainString(const uint8_t* p, const uint8_t* e, const JsonReaderConf& conf) {
  const uint8_t* q = findSpecial(p + 1, e);
  if (q == e || *q != '"') return nullptr;
  if (conf.stringLengthLimit > 0 && q - (p + 1) > conf.stringLengthLimit) return nullptr;
  return q + 1;
}

const uint8_t* literal(const uint8_t* p, const uint8_t* e, const char* word, size_t n) {
  if (static_cast<size_t>(e - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
  return p + n;
}

// An object's member name and its colon at p: the start of its value, or
// nullptr.
const uint8_t* memberName(const uint8_t* p, const uint8_t* e, const JsonReaderConf& conf) {
  if (p == e || *p != '"') return nullptr;
  p = plainString(p, e, conf);
  if (p == nullptr || p == e || *p != ':') return nullptr;
  return p + 1;
}

// The end of a scalar at p, or nullptr.
const uint8_t* scalar(const uint8_t* p, const uint8_t* e, const JsonReaderConf& conf) {
  switch (*p) {
    case '"': return plainString(p, e, conf);
    case 't': return literal(p, e, "true", 4);
    case 'f': return literal(p, e, "false", 5);
    case 'n': return literal(p, e, "null", 4);
    default: return *p == '-' || isDigit(*p) ? plainNumber(p, e, conf) : nullptr;
  }
}

uint8_t closing(bool object) { return object ? uint8_t{'}'} : uint8_t{']'}; }

// What may follow a whole value in its enclosing text.
bool endsTopValue(uint8_t c) {
  return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

size_t compactValueLength(const uint8_t* begin, const uint8_t* e, const JsonReaderConf& conf, int64_t depth) {
  if (conf.arrayElementsLimit > 0 || conf.objectMembersLimit > 0) return 0;
  uint64_t inObject[kMaxLevels / 64] = {};  // one bit per open level: an object, else an array
  size_t level = 0;
  const uint8_t* p = begin;
  // A number that reaches e may go on past it.
  const bool topNumber = p < e && (*p == '-' || isDigit(*p));
  for (;;) {
    // A value at p.
    if (p == e) return 0;
    if (*p == '{' || *p == '[') {
      if (level == kMaxLevels) return 0;
      if (conf.nestedDepthLimit > 0 && depth + static_cast<int64_t>(level) + 1 > conf.nestedDepthLimit) return 0;
      const bool object = *p == '{';
      const uint64_t bit = uint64_t{1} << (level % 64);
      inObject[level / 64] = object ? inObject[level / 64] | bit : inObject[level / 64] & ~bit;
      ++level;
      ++p;
      if (p == e) return 0;
      if (*p == closing(object)) {
        --level;
        ++p;
      } else {
        if (object && (p = memberName(p, e, conf)) == nullptr) return 0;
        continue;
      }
    } else if ((p = scalar(p, e, conf)) == nullptr) {
      return 0;
    }
    // After a value: close what it ends, then the next value, or the end.
    for (;;) {
      if (level == 0) {
        if (p == e) return topNumber ? 0 : static_cast<size_t>(p - begin);
        return endsTopValue(*p) ? static_cast<size_t>(p - begin) : 0;
      }
      if (p == e) return 0;
      const bool object = ((inObject[(level - 1) / 64] >> ((level - 1) % 64)) & 1) != 0;
      if (*p == closing(object)) {
        --level;
        ++p;
        continue;
      }
      if (*p != ',') return 0;
      ++p;
      if (object && (p = memberName(p, e, conf)) == nullptr) return 0;
      break;
    }
  }
}

}  // namespace json_serialization::detail
