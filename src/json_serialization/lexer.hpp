#pragma once
// The JSON lexer: white space, comments, strings, numbers, literals and the
// nesting of arrays and objects, over an input stream. It never throws: the
// first problem is recorded in `err` and every operation returns at once
// after that; the reader raises it with the token's line and column.
//
// The lexer works on bytes and does not validate UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include "json_serialization/types.hpp"
#include "streams/inputs.hpp"

namespace json_serialization {

class JsonLexer {
 public:
  static constexpr int eof = -1;

  JsonLexer(streams::InputStream& s, uint16_t flags, JsonReaderConf conf = defaultJsonReaderConf)
      : stream(&s), flags(flags), conf(conf) {}

  streams::InputStream* stream;
  JsonErrorKind err = JsonErrorKind::errNoError;
  uint16_t flags;
  JsonReaderConf conf;
  int64_t line = 1;
  int64_t lineStartPos = 0;
  int64_t tokenStart = -1;
  int64_t depthLimit = 0;

  bool isErr() const noexcept { return err != JsonErrorKind::errNoError; }
  bool hasFlag(uint16_t f) const noexcept { return (flags & f) != 0; }
  int64_t tokenStartCol() const noexcept { return tokenStart + 1 - lineStartPos; }
  void error(JsonErrorKind kind) noexcept {
    if (err == JsonErrorKind::errNoError) err = kind;
  }

  // The current byte, or eof.
  int peekc() {
    if (!stream->readable()) return eof;
    return stream->peek();
  }
  // Reads and consumes one byte; 0 at the end of input.
  char next() {
    if (!stream->readable()) return 0;
    return static_cast<char>(stream->read());
  }
  // Skips white space and comments; returns the current byte (not
  // consumed) or eof, with tokenStart at it.
  int nonwsc() {
    if (stream->readable()) {
      uint8_t c = stream->peek();
      if (c > ' ' && c != '/') [[likely]] {
        tokenStart = stream->pos();
        return c;
      }
    }
    return nonwsSlow();
  }
  // The same, returning 0 at the end of input.
  char nonws() {
    int c = nonwsc();
    return c == eof ? 0 : static_cast<char>(c);
  }

  JsonValueKind tokKind();
  JsonSign scanSign();
  // Scans one number into `out` (Keep) or only checks it (skipping form).
  void scanNumber(JsonNumber& out);
  void skipNumber();
  int scanHexRune();
  // Skipping string scan; the current byte is the opening quote.
  void scanString(int64_t limit);
  // Decoding string scan: appends the decoded bytes to `out`.
  void scanStringInto(std::string& out, int64_t limit);
  // Decodes a string; the view points into the input when the string has
  // no escapes and lies in the current span, else into `scratch`. Valid
  // until the next read from the stream.
  std::string_view scanStringView(std::string& scratch, int64_t limit);
  void scanNull();
  void scanBool();
  void scanValue();
  void scanArray();
  void scanObject();
  template <class Element>
  void scanDelimited(int close, JsonErrorKind eofError, Element&& element);
  bool countElement(int64_t& count, bool prevComma, int64_t limit, JsonErrorKind limitError);

  // Consumes the byte at the current position (known to be readable).
  void advance() { stream->advance(); }
  // When set, the bytes of scanned numbers are appended here as they stand.
  std::string* numberCapture = nullptr;
  // The opening of a container: depth grows; false (with the error
  // recorded) when the depth limit is passed.
  bool enterNested() {
    ++depthLimit;
    if (conf.nestedDepthLimit > 0 && depthLimit > conf.nestedDepthLimit) {
      error(JsonErrorKind::errNestedDepthLimit);
      return false;
    }
    return true;
  }

 private:
  int nonwsSlow();
  void take(uint8_t c) {
    stream->advance();
    if (numberCapture != nullptr) numberCapture->push_back(static_cast<char>(c));
  }
  void handleLineBreak(uint8_t c);
  template <bool Keep>
  void scanNumberImpl(JsonNumber* out);
  template <bool Decode>
  void scanStringImpl(std::string* out, int64_t limit);
  bool scanDigits(std::string* into, uint64_t* value, int64_t limit, bool intPart, JsonErrorKind limitErr);
};

}  // namespace json_serialization
