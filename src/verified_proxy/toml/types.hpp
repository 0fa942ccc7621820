#pragma once
// Shared types of the TOML reader: option flags, errors, string kinds.

#include <cstdint>
#include <string>

#include "results/errors.hpp"

namespace verified_proxy {

// Options of the lexer and the reader, one bit each.
enum TomlFlag : uint8_t {
  TomlTableLineBreaks = 1,         // line breaks between inline-table entries
  TomlTableTrailingSeparator = 2,  // a comma after the last inline-table entry
  TomlHexEscape = 4,               // "\xHH" escapes in basic strings
  TomlOptionalSeconds = 8,         // a time may end after its minutes
  TomlSkipUnknownKeys = 16,        // unknown keys are skipped, not refused
  TomlCheckSeparators = 32,        // exactly one comma between entries
};
using TomlFlags = uint8_t;

// The reader's setting for the configuration file.
inline constexpr TomlFlags configFileTomlFlags = 0x2F;

// A malformed document. The message reads "(line, col) text".
class TomlError : public results::CatchableError {
 public:
  TomlError(int64_t line, int64_t col, const std::string& text)
      : CatchableError("(" + std::to_string(line) + ", " + std::to_string(col) + ") " + text),
        line_(line),
        col_(col),
        text_(text) {}
  const char* name() const noexcept override { return "TomlError"; }
  int64_t line() const noexcept { return line_; }
  int64_t col() const noexcept { return col_; }
  const std::string& text() const noexcept { return text_; }

 private:
  int64_t line_, col_;
  std::string text_;
};

enum class StringType : uint8_t { Basic, Literal };

// What a scanned value turned out to be.
enum class TomlValueKind : uint8_t {
  String,
  Bool,
  IntDec,
  IntHex,
  IntOct,
  IntBin,
  Float,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

enum class TomlSign : uint8_t { None, Plus, Minus };

// Arrays and inline tables nest at most this deep: deeper input is an
// error instead of a deep recursion.
inline constexpr int maxTomlNesting = 64;

}  // namespace verified_proxy
