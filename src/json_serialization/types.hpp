#pragma once
// Shared types of the JSON lexer, reader and writer: limits, syntax flags,
// error kinds with their messages, value kinds and scanned numbers.

#include <cstdint>
#include <string>
#include <string_view>

namespace json_serialization {

// Size limits of a reader; a limit of 0 or less is no limit, except the
// digit limits, whose first digit is always accepted.
struct JsonReaderConf {
  int64_t nestedDepthLimit = 512;
  int64_t arrayElementsLimit = 0;
  int64_t objectMembersLimit = 0;
  int64_t integerDigitsLimit = 128;
  int64_t fractionDigitsLimit = 128;
  int64_t exponentDigitsLimit = 32;
  int64_t stringLengthLimit = 0;
};

inline constexpr JsonReaderConf defaultJsonReaderConf{};

// Bits of the reader's 16-bit flag mask.
enum JsonReaderFlag : uint16_t {
  allowUnknownFields = 0x001,
  requireAllFields = 0x002,
  escapeHex = 0x004,
  relaxedEscape = 0x008,
  portableIntRange = 0x010,
  trailingComma = 0x020,
  allowComments = 0x040,
  leadingFraction = 0x080,
  integerPositiveSign = 0x100,
};

// The flags every reader of the system starts from.
inline constexpr uint16_t baseReaderFlags = trailingComma | allowComments | leadingFraction | integerPositiveSign;

enum class JsonErrorKind : uint8_t {
  errNoError,
  errHexCharExpected,
  errStringExpected,
  errColonExpected,
  errCommaExpected,
  errBracketCloseExpected,
  errCurlyCloseExpected,
  errBracketOpenExpected,
  errCurlyOpenExpected,
  errQuoteExpected,
  errNumberExpected,
  errExponentTooLarge,
  errUnexpectedEndOfFile,
  errCommentExpected,
  errBooleanValueExpected,
  errNullValueExpected,
  errCommentNotAllowed,
  errTrailingCommaNotAllowed,
  errSurrogateNotFollowed,
  errOutsidePortableRange,
  errNotCustomisedInteger,
  errNotCustomisedQuotedBlob,
  errLeadingZero,
  errUint64Overflow,
  errIntegerDigitsLimit,
  errFractionDigitsLimit,
  errExponentDigitsLimit,
  errInvalidBooleanValue,
  errInvalidNullValue,
  errStringCharsLimit,
  errEscapeHexNotAllowed,
  errUnsupportedEscapeChar,
  errFractionWithoutNumber,
  errUnknownCharacter,
  errNestedDepthLimit,
  errArrayElementsLimit,
  errObjectMembersLimit,
  errFirstElementMissing,
  errFractionDigitMissing,
  errPositiveSignNotAllowed,
  errValueExpectedGotComma,
  errControlCharNotEscaped,
  errInvalidIntegerValue,
};

inline constexpr size_t jsonErrorKindCount = 43;

// The message of an error kind, used verbatim by reader errors.
std::string_view errorMessage(JsonErrorKind kind) noexcept;
std::string_view enumName(JsonErrorKind kind) noexcept;

enum class JsonValueKind : uint8_t { String, Number, Object, Array, Bool, Null };
std::string_view enumName(JsonValueKind kind) noexcept;

enum class JsonSign : uint8_t { signNone, signPlus, signMinus };

// The parts of a scanned number.
struct JsonNumber {
  JsonSign sign = JsonSign::signNone;
  uint64_t integer = 0;
  std::string fraction;  // digits after the point, without it
  JsonSign expSign = JsonSign::signNone;
  uint64_t exponent = 0;
  bool hasExponent = false;  // an e or E was present
};

// One complete JSON value held as raw text.
struct JsonString {
  std::string text;
  bool operator==(const JsonString&) const = default;
};

}  // namespace json_serialization
