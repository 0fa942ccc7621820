#pragma once
// The JSON reader: raises the reader errors with the line and column of the
// offending token, and gives the parsing operations every per-type codec
// uses. `Flavor` selects the per-type codecs (codec.hpp).

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json_serialization/codec.hpp"
#include "json_serialization/lexer.hpp"
#include "json_serialization/reader_desc.hpp"
#include "json_serialization/scan.hpp"
#include "serialization/record.hpp"

namespace json_serialization {

// Appends `text` as a JSON string literal, quotes included, escaped the way
// captured raw JSON is.
void addEscapedJson(std::string& dst, std::string_view text);

inline bool setBitInWord(uint64_t& word, size_t index) {
  word |= uint64_t{1} << index;
  return true;
}
template <size_t N>
bool isBitwiseSubsetOf(const std::array<uint64_t, N>& a, const std::array<uint64_t, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if ((a[i] & ~b[i]) != 0) return false;
  }
  return true;
}

template <class Flavor>
class JsonReader;

// The field table of a record under one flavour: one entry per field in
// declaration order, with the member's name and the procedure that reads
// its value with the flavour's codec.
template <class Flavor, serialization::Record T>
struct JsonFieldsTable {
  using Reader = JsonReader<Flavor>;
  using ReadField = void (*)(T&, Reader&);
  struct Entry {
    std::string_view name;
    ReadField readField;
  };

  static constexpr auto fields = serialization::fieldsOf<T>();
  static constexpr size_t size = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static constexpr size_t words = size == 0 ? 1 : (size + 63) / 64;
  using Mask = std::array<uint64_t, words>;

  template <size_t I>
  static void readAt(T& rec, Reader& r) {
    r.readValue(std::get<I>(fields).of(rec));
  }
  template <size_t... I>
  static constexpr std::array<Entry, size> makeEntries(std::index_sequence<I...>) {
    return {Entry{std::get<I>(fields).name, &readAt<I>}...};
  }
  template <size_t... I>
  static constexpr Mask makeExpected(std::index_sequence<I...>) {
    Mask m{};
    ((serialization::isFieldExpected(std::get<I>(fields)) ? (m[I / 64] |= uint64_t{1} << (I % 64)) : 0), ...);
    return m;
  }

  static constexpr std::array<Entry, size> entries = makeEntries(std::make_index_sequence<size>{});
  static constexpr Mask expectedFields = makeExpected(std::make_index_sequence<size>{});

  // Exact, case-sensitive match, starting at the expected position and
  // wrapping around; a match moves the expected position past it.
  static int findFieldIdx(std::string_view name, size_t& expectedPos) {
    for (size_t n = 0; n < size; ++n) {
      size_t i = expectedPos + n;
      if (i >= size) i -= size;
      const auto& e = entries[i];
      if (e.name.size() == name.size() && std::memcmp(e.name.data(), name.data(), name.size()) == 0) {
        expectedPos = i + 1;
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

template <class Flavor>
class JsonReader {
 public:
  using FlavorType = Flavor;

  JsonReader(streams::InputStream& s, bool allowUnknown, bool requireAll, JsonReaderConf conf = defaultJsonReaderConf)
      : lex(s,
            static_cast<uint16_t>(baseReaderFlags | (allowUnknown ? allowUnknownFields : 0) |
                                  (requireAll ? requireAllFields : 0)),
            conf) {}
  // The options the flavour declares.
  explicit JsonReader(streams::InputStream& s)
      : JsonReader(s, FlavorTraits<Flavor>::allowUnknownFields, FlavorTraits<Flavor>::requireAllFields) {}

  JsonLexer lex;

  bool allowUnknownFieldsSet() const noexcept { return lex.hasFlag(allowUnknownFields); }
  bool requireAllFieldsSet() const noexcept { return lex.hasFlag(requireAllFields); }

  // ---- raising ----
  [[noreturn, gnu::cold, gnu::noinline]] void raiseUnexpectedValue(std::string_view msg) {
    throw UnexpectedValueError(std::string(msg), lex.line, lex.tokenStartCol());
  }
  [[noreturn, gnu::cold, gnu::noinline]] void raiseIntOverflow(uint64_t absIntVal, bool isNegative) {
    throw IntOverflowError(absIntVal, isNegative, lex.line, lex.tokenStartCol());
  }
  [[noreturn, gnu::cold, gnu::noinline]] void raiseUnexpectedField(std::string fieldName, std::string_view type) {
    throw UnexpectedField(std::move(fieldName), type, lex.line, lex.tokenStartCol());
  }
  [[noreturn, gnu::cold, gnu::noinline]] void raiseIncompleteObject(std::string_view objectType) {
    throw IncompleteObjectError(objectType, lex.line, lex.tokenStartCol());
  }
  [[noreturn]] void raiseKind(JsonErrorKind kind) { raiseUnexpectedValue(errorMessage(kind)); }
  void checkLex() {
    if (lex.isErr()) [[unlikely]]
      raiseKind(lex.err);
  }
  // Records and raises a lexer error kind.
  [[noreturn]] void failWith(JsonErrorKind kind) {
    lex.error(kind);
    raiseKind(lex.err);
  }
  template <class E>
  void assignLineNumber(E& e) const {
    e.line = lex.line;
    e.col = lex.tokenStartCol();
  }

  // ---- parsing ----
  JsonValueKind tokKind() {
    // A string at the current byte, the most common value, without the
    // lexer's call; tokenStart is where the lexer would leave it.
    const uint8_t* p = lex.stream->spanStart();
    if (p != lex.stream->spanEnd() && *p == '"' && !lex.isErr()) {
      lex.tokenStart = lex.stream->pos();
      return JsonValueKind::String;
    }
    JsonValueKind k = lex.tokKind();
    checkLex();
    return k;
  }
  char nonws() {
    char c = lex.nonws();
    checkLex();
    return c;
  }

  std::string parseString(int64_t limit) {
    if (tokKind() != JsonValueKind::String) raiseUnexpectedValue("string expected");
    std::string out;
    lex.scanStringInto(out, limit);
    checkLex();
    return out;
  }
  std::string parseString() { return parseString(lex.conf.stringLengthLimit); }
  // The decoded string, valid until the next read.
  std::string_view parseStringView() {
    if (tokKind() != JsonValueKind::String) raiseUnexpectedValue("string expected");
    std::string_view v = lex.scanStringView(scratch_, lex.conf.stringLengthLimit);
    checkLex();
    return v;
  }

  bool parseBool() {
    if (tokKind() != JsonValueKind::Bool) raiseUnexpectedValue("boolean value expected");
    bool value = lex.peekc() == 't';
    lex.scanBool();
    if (lex.isErr()) raiseUnexpectedValue("invalid boolean value");
    return value;
  }

  void parseNull() {
    if (tokKind() != JsonValueKind::Null) raiseUnexpectedValue("null value expected");
    lex.scanNull();
    if (lex.isErr()) raiseUnexpectedValue("invalid null value");
  }

  // Scans the next number into the reader's number buffer.
  const JsonNumber& scanNumberValue() {
    JsonValueKind k = lex.tokKind();
    if (lex.isErr()) raiseKind(lex.err);
    if (k != JsonValueKind::Number) raiseUnexpectedValue("number expected");
    num_.sign = JsonSign::signNone;
    num_.integer = 0;
    num_.fraction.clear();
    num_.expSign = JsonSign::signNone;
    num_.exponent = 0;
    num_.hasExponent = false;
    lex.scanNumber(num_);
    checkLex();
    return num_;
  }

  // A signed 64-bit integer; `portable` limits it to +-(2^53 - 1).
  int64_t toInt(const JsonNumber& n, bool portable) {
    // An exponent is never part of an integer: 15e1 is not 15.
    if (!n.fraction.empty() || n.hasExponent) raiseUnexpectedValue("invalid integer value");
    constexpr uint64_t portableMax = 9007199254740991ULL;
    constexpr uint64_t minAbs = uint64_t{1} << 63;
    if (n.sign == JsonSign::signMinus) {
      if (n.integer > minAbs) raiseIntOverflow(n.integer, true);
      if (n.integer == minAbs) {
        if (portable) raiseIntOverflow(n.integer, true);
        return std::numeric_limits<int64_t>::min();
      }
      if (portable && n.integer > portableMax) raiseIntOverflow(n.integer, true);
      return -static_cast<int64_t>(n.integer);
    }
    if (n.integer > minAbs - 1 || (portable && n.integer > portableMax)) raiseIntOverflow(n.integer, false);
    return static_cast<int64_t>(n.integer);
  }
  int64_t parseInt(bool portable) { return toInt(scanNumberValue(), portable); }
  int64_t parseInt() { return parseInt(lex.hasFlag(portableIntRange)); }

  // Any integer type: signed types through parseInt, unsigned ones up to
  // their own maximum (a negative value other than -0 is out of range).
  template <std::integral T>
  T parseIntAs() {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = parseInt();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        raiseIntOverflow(v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
      }
      return static_cast<T>(v);
    } else {
      const JsonNumber& n = scanNumberValue();
      if (!n.fraction.empty() || n.hasExponent) raiseUnexpectedValue("invalid integer value");
      if (n.sign == JsonSign::signMinus && n.integer != 0) raiseIntOverflow(n.integer, true);
      uint64_t max = std::numeric_limits<T>::max();
      if (lex.hasFlag(portableIntRange) && max > 9007199254740991ULL) max = 9007199254740991ULL;
      if (n.integer > max) raiseIntOverflow(n.integer, false);
      return static_cast<T>(n.integer);
    }
  }

  double toFloat(const JsonNumber& n) {
    static constexpr double powersOf10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double value = static_cast<double>(n.integer);
    double step = 0.1;
    for (char d : n.fraction) {
      value = std::fma(static_cast<double>(d - '0'), step, value);
      step *= 0.1;
    }
    if (n.sign == JsonSign::signMinus) value = -value;
    if (n.exponent > 22) raiseUnexpectedValue("exponent too large");
    if (n.expSign == JsonSign::signMinus) {
      value /= powersOf10[n.exponent];
    } else {
      value *= powersOf10[n.exponent];
    }
    return value;
  }
  double parseFloat() { return toFloat(scanNumberValue()); }

  // Appends the raw JSON text of the next value, compacted.
  void parseAsString(std::string& dst);
  JsonString parseAsString() {
    JsonString s;
    parseAsString(s.text);
    return s;
  }
  // The same text without a copy where the input holds it exactly as
  // parseAsString would write it: the view then points into the input
  // (valid while the caller keeps the input). Otherwise the text is built
  // in `dst` (replacing what it held) and the view points there.
  std::string_view parseAsStringInPlace(std::string& dst);

  // For a flavour's own codecs: what the caller of the decoding passed them.
  const void* flavorContext = nullptr;

  // Consumes one complete value; all limits apply.
  void skipSingleJsValue() {
    lex.scanValue();
    checkLex();
  }

  template <class T>
  void readValue(T& v) {
    JsonCodec<Flavor, T>::read(*this, v);
  }
  template <class T>
  T readValue() {
    T v{};
    readValue(v);
    return v;
  }

  // Reads a JSON array, calling onElement() with the reader positioned at
  // each element, which onElement must consume.
  template <class F>
  void parseArray(F&& onElement);
  // The same a step at a time, for a caller that lets other work run
  // between the elements of a long array: beginArray at the '[', then
  // nextArrayElement before each element, which the caller consumes; false
  // once the array is closed.
  struct ArrayCursor {
    int64_t count = 0;
    bool prevComma = false;
  };
  void beginArray() {
    if (tokKind() != JsonValueKind::Array) raiseKind(JsonErrorKind::errBracketOpenExpected);
    enterContainer();
  }
  bool nextArrayElement(ArrayCursor& at) {
    return !nextItem<']'>(at.count, at.prevComma, JsonErrorKind::errBracketCloseExpected);
  }
  // Reads a JSON object, calling onMember(name) with the reader positioned
  // at each member's value, which onMember must consume. The name view is
  // valid only until onMember reads from the reader.
  template <class F>
  void parseObject(F&& onMember);
  // The same for a caller that only looks each name up: `lookup(name)` runs
  // as soon as the name is read, on a view (no copy of it), and
  // `onMember(found)` at the member's value with what it returned.
  template <class Lookup, class F>
  void parseObjectLookedUp(Lookup&& lookup, F&& onMember);

  template <serialization::Record T>
  void readRecordValue(T& rec);

  // A bound on what decoding may allocate, so a small input cannot decode
  // into a huge value ("[{},{},...]" read as records of hundreds of bytes
  // each). Codecs that allocate per element charge what they allocate;
  // 0 is no bound.
  void setDecodedSizeLimit(int64_t bytes) noexcept { decodedSizeLimit_ = bytes; }
  void chargeDecoded(size_t bytes) {
    decodedSize_ += static_cast<int64_t>(bytes);
    if (decodedSizeLimit_ > 0 && decodedSize_ > decodedSizeLimit_) raiseUnexpectedValue(kDecodedTooLarge);
  }
  static constexpr std::string_view kDecodedTooLarge = "decoded value too large for the size of its input";
  // The bound for a whole input of n bytes: generous for real documents
  // (a list of small numbers read as 256-bit integers grows 16-fold), fatal
  // only to inputs built to blow up.
  static constexpr int64_t decodedSizeLimitFor(size_t n) noexcept {
    return 32 * static_cast<int64_t>(n) + (int64_t{1} << 16);
  }

 private:
  int64_t decodedSize_ = 0;
  int64_t decodedSizeLimit_ = 0;
  // Opens a container whose first byte is current: depth rule, then the
  // byte is consumed.
  void enterContainer() {
    if (!lex.enterNested()) raiseKind(lex.err);
    lex.advance();
  }
  // The comma logic shared by arrays and objects. Returns true when the
  // container is closed by the byte `close`.
  template <char Close>
  bool nextItem(int64_t& count, bool& prevComma, JsonErrorKind eofErr) {
    for (;;) {
      int c = lex.nonwsc();
      checkLex();
      if (c == JsonLexer::eof) failWith(eofErr);
      if (c == ',') {
        if (prevComma) failWith(JsonErrorKind::errValueExpectedGotComma);
        if (count == 0) failWith(JsonErrorKind::errFirstElementMissing);
        lex.advance();
        c = lex.nonwsc();
        checkLex();
        if (c == Close) {
          if (!lex.hasFlag(trailingComma)) failWith(JsonErrorKind::errTrailingCommaNotAllowed);
          lex.advance();
          --lex.depthLimit;
          return true;
        }
        prevComma = true;
        continue;
      }
      if (c == Close) {
        lex.advance();
        --lex.depthLimit;
        return true;
      }
      if (Close == '}' && c != '"') failWith(JsonErrorKind::errStringExpected);
      if (count > 0 && !prevComma) failWith(JsonErrorKind::errCommaExpected);
      ++count;
      int64_t limit = Close == ']' ? lex.conf.arrayElementsLimit : lex.conf.objectMembersLimit;
      if (limit > 0 && count > limit) {
        failWith(Close == ']' ? JsonErrorKind::errArrayElementsLimit : JsonErrorKind::errObjectMembersLimit);
      }
      prevComma = false;
      return false;
    }
  }
  // A member's name written compact where the next member may begin: `"`
  // (the first member) or `,"` (a later one), a name free of escapes and
  // control bytes within the string limit, then `:` at once, all in the
  // current span. Then it is consumed up to the member's value, counted as
  // nextItem counts it, and `name` views it in the input; otherwise
  // nothing is consumed and the member is read the full way, which raises
  // what is wrong, if anything.
  bool compactMemberName(int64_t& count, bool& prevComma, std::string_view& name) {
    const uint8_t* p = lex.stream->spanStart();
    const uint8_t* e = lex.stream->spanEnd();
    const uint8_t* q = p;
    if (count > 0) {
      if (q == e || *q != ',') return false;
      ++q;
    }
    if (q == e || *q != '"') return false;
    const uint8_t* end = detail::findSpecial(q + 1, e);
    if (e - end < 2 || end[0] != '"' || end[1] != ':') return false;
    const auto n = static_cast<int64_t>(end - (q + 1));
    if (lex.conf.stringLengthLimit > 0 && n > lex.conf.stringLengthLimit) return false;
    if (lex.conf.objectMembersLimit > 0 && count + 1 > lex.conf.objectMembersLimit) return false;
    ++count;
    prevComma = false;
    name = {reinterpret_cast<const char*>(q + 1), static_cast<size_t>(n)};
    lex.stream->skipInSpan(static_cast<size_t>(end + 1 - p));
    lex.tokenStart = lex.stream->pos();  // at the colon, as expectColon leaves it
    lex.advance();
    return true;
  }
  void expectColon() {
    int c = lex.nonwsc();
    checkLex();
    if (c != ':') failWith(JsonErrorKind::errColonExpected);
    lex.advance();
  }

  template <class Sink>
  void captureValue(Sink& out);

  std::string scratch_;
  JsonNumber num_;
};

namespace detail {

// Where parseAsString writes: the end of a string.
struct AppendingSink {
  std::string& dst;
  static constexpr bool appendsToString = true;
  void put(char c) { dst += c; }
  void put(std::string_view s) { dst.append(s); }
  void putString(std::string_view text) { addEscapedJson(dst, text); }
  void putPlainString(std::string_view text) {
    dst += '"';
    dst.append(text);
    dst += '"';
  }
};

// Holds the text against the input as it is produced: while every piece
// equals the input at the current position, the text is the input's own
// bytes; at the first difference what matched is copied out and writing
// goes on in `dst`.
struct InPlaceSink {
  const char* start;
  const char* cur;
  const char* end;
  std::string& dst;
  bool copying = false;
  static constexpr bool appendsToString = false;

  void put(std::string_view s) {
    if (!copying) {
      if (s.size() <= static_cast<size_t>(end - cur) &&
          (s.data() == cur || std::memcmp(cur, s.data(), s.size()) == 0)) {
        cur += s.size();
        return;
      }
      copying = true;
      dst.assign(start, cur);
    }
    dst.append(s);
  }
  // The one-byte form is most of a capture's puts (quotes, colons, commas):
  // compared in place, without a call.
  void put(char c) {
    if (!copying && cur < end && *cur == c) {
      ++cur;
      return;
    }
    put(std::string_view(&c, 1));
  }
  void putString(std::string_view text) {
    bool plain = true;
    for (char ch : text) {
      auto c = static_cast<uint8_t>(ch);
      if (c < 0x20 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      putPlainString(text);
    } else if (copying) {
      addEscapedJson(dst, text);
    } else {
      std::string escaped;
      addEscapedJson(escaped, text);
      put(escaped);
    }
  }
  void putPlainString(std::string_view text) {
    put('"');
    put(text);
    put('"');
  }
  std::string_view text() const {
    return copying ? std::string_view(dst) : std::string_view(start, static_cast<size_t>(cur - start));
  }
};

}  // namespace detail

template <class Flavor>
template <class F>
void JsonReader<Flavor>::parseArray(F&& onElement) {
  beginArray();
  ArrayCursor at;
  while (nextArrayElement(at)) onElement();
}

template <class Flavor>
template <class F>
void JsonReader<Flavor>::parseObject(F&& onMember) {
  if (tokKind() != JsonValueKind::Object) raiseKind(JsonErrorKind::errCurlyOpenExpected);
  enterContainer();
  int64_t count = 0;
  bool prevComma = false;
  while (!nextItem<'}'>(count, prevComma, JsonErrorKind::errCurlyCloseExpected)) {
    std::string name(lex.scanStringView(scratch_, lex.conf.stringLengthLimit));
    checkLex();
    expectColon();
    onMember(std::string_view(name));
  }
}

template <class Flavor>
template <class Lookup, class F>
void JsonReader<Flavor>::parseObjectLookedUp(Lookup&& lookup, F&& onMember) {
  if (tokKind() != JsonValueKind::Object) raiseKind(JsonErrorKind::errCurlyOpenExpected);
  enterContainer();
  int64_t count = 0;
  bool prevComma = false;
  for (;;) {
    // Looked up before reading on: the view may point into the input.
    std::string_view name;
    if (compactMemberName(count, prevComma, name)) {
      onMember(lookup(name));
      continue;
    }
    if (nextItem<'}'>(count, prevComma, JsonErrorKind::errCurlyCloseExpected)) return;
    auto found = lookup(lex.scanStringView(scratch_, lex.conf.stringLengthLimit));
    checkLex();
    expectColon();
    onMember(found);
  }
}

template <class Flavor>
template <serialization::Record T>
void JsonReader<Flavor>::readRecordValue(T& rec) {
  using Table = JsonFieldsTable<Flavor, T>;
  if (tokKind() != JsonValueKind::Object) raiseUnexpectedValue("'{' expected");
  enterContainer();
  int64_t count = 0;
  bool prevComma = false;
  size_t expectedPos = 0;
  typename Table::Mask encountered{};
  while (!nextItem<'}'>(count, prevComma, JsonErrorKind::errCurlyCloseExpected)) {
    std::string_view name = lex.scanStringView(scratch_, lex.conf.stringLengthLimit);
    checkLex();
    // Look the name up before reading on: the view may point into the input.
    int idx = Table::findFieldIdx(name, expectedPos);
    std::string unknown;
    if (idx < 0 && !allowUnknownFieldsSet()) unknown.assign(name);
    expectColon();
    if (idx >= 0) {
      Table::entries[static_cast<size_t>(idx)].readField(rec, *this);
      setBitInWord(encountered[static_cast<size_t>(idx) / 64], static_cast<size_t>(idx) % 64);
    } else if (allowUnknownFieldsSet()) {
      skipSingleJsValue();
    } else {
      raiseUnexpectedField(std::move(unknown), serialization::typeNameOf<T>());
    }
  }
  if (requireAllFieldsSet() && !isBitwiseSubsetOf(Table::expectedFields, encountered)) {
    raiseIncompleteObject(serialization::typeNameOf<T>());
  }
}

template <class Flavor>
void JsonReader<Flavor>::parseAsString(std::string& dst) {
  detail::AppendingSink out{dst};
  captureValue(out);
}

template <class Flavor>
std::string_view JsonReader<Flavor>::parseAsStringInPlace(std::string& dst) {
  dst.clear();
  tokKind();
  // Servers write their answers compact, and the capture of such a value is
  // its own bytes: one scan of its strings and nesting measures it, without
  // lexing it token by token (a third of a cold 1000-block eth_getLogs went
  // there). Anything else is captured the full way.
  if (const size_t n =
          detail::compactValueLength(lex.stream->spanStart(), lex.stream->spanEnd(), lex.conf, lex.depthLimit);
      n > 0) {
    const auto* start = reinterpret_cast<const char*>(lex.stream->spanStart());
    lex.stream->skipInSpan(n);
    return {start, n};
  }
  const auto* start = reinterpret_cast<const char*>(lex.stream->spanStart());
  detail::InPlaceSink out{start, start, reinterpret_cast<const char*>(lex.stream->spanEnd()), dst};
  captureValue(out);
  return out.text();
}

template <class Flavor>
template <class Sink>
void JsonReader<Flavor>::captureValue(Sink& out) {
  switch (tokKind()) {
    case JsonValueKind::String: {
      std::string_view text = lex.scanStringView(scratch_, lex.conf.stringLengthLimit);
      checkLex();
      // A view of the input itself, not of the scratch text, is a string
      // the lexer found free of escapes and control characters: its bytes
      // need no second look (proof answers are megabytes of such strings).
      if (text.data() != scratch_.data()) out.putPlainString(text);
      else out.putString(text);
      return;
    }
    case JsonValueKind::Number: {
      // Copied as written: values are not computed, so no overflow. The
      // dialect's "+1" and ".5" are then put in standard form ("1", "0.5"),
      // the same value, so the captured text stays valid JSON.
      std::string local;
      std::string& dst = [&]() -> std::string& {
        if constexpr (Sink::appendsToString) return out.dst;
        else return local;
      }();
      const size_t start = dst.size();
      lex.numberCapture = &dst;
      lex.skipNumber();
      lex.numberCapture = nullptr;
      checkLex();
      if (start < dst.size() && dst[start] == '+') dst.erase(start, 1);
      const size_t first = start < dst.size() && dst[start] == '-' ? start + 1 : start;
      if (first < dst.size() && dst[first] == '.') dst.insert(first, 1, '0');
      if constexpr (!Sink::appendsToString) out.put(std::string_view(local));
      return;
    }
    case JsonValueKind::Object: {
      enterContainer();
      out.put('{');
      int64_t count = 0;
      bool prevComma = false;
      while (!nextItem<'}'>(count, prevComma, JsonErrorKind::errCurlyCloseExpected)) {
        if (count > 1) out.put(',');
        std::string_view name = lex.scanStringView(scratch_, lex.conf.stringLengthLimit);
        checkLex();
        // As for string values: a view of the input is plain.
        if (name.data() != scratch_.data()) out.putPlainString(name);
        else out.putString(name);
        expectColon();
        out.put(':');
        captureValue(out);
      }
      out.put('}');
      return;
    }
    case JsonValueKind::Array: {
      enterContainer();
      out.put('[');
      int64_t count = 0;
      bool prevComma = false;
      while (!nextItem<']'>(count, prevComma, JsonErrorKind::errBracketCloseExpected)) {
        if (count > 1) out.put(',');
        captureValue(out);
      }
      out.put(']');
      return;
    }
    case JsonValueKind::Bool: {
      bool t = lex.peekc() == 't';
      lex.scanBool();
      checkLex();
      out.put(t ? std::string_view("true") : std::string_view("false"));
      return;
    }
    case JsonValueKind::Null:
      parseNull();
      out.put(std::string_view("null"));
      return;
  }
}

}  // namespace json_serialization
