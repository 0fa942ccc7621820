/*
 * Turns error kinds and value kinds into text by direct table lookup, with the enumerator's number
 * as the index. The two error tables run in the order of JsonErrorKind and share its count, so a
 * new kind has to go into the enum, the count and both tables at the same position. The views
 * returned point at string literals, so they stay valid for the whole run of the program.
 */
#include "json_serialization/types.hpp"

#include <array>

namespace json_serialization {

namespace {
// Only its position ties an entry to its enumerator: errLeadingZero is number 22 counted from 0,
// and entry 22 is the leading zero text. One entry too many does not compile, but one too few
// does; a gap in the middle then shifts every later text and leaves the last kind an empty view.
constexpr std::array<std::string_view, jsonErrorKindCount> messages{
    "no error",
    "hex char expected (part of escape sequence)",
    "string expected",
    "':' expected",
    "',' expected",
    "']' expected",
    "'}' expected",
    "'[' expected",
    "'{' expected",
    "'\"' or \"'\" expected",
    "number expected",
    "exponent too large",
    "unexpected end of file",
    "comment expected",
    "boolean value expected",
    "null value expected",
    "comment not allowed, please set 'allowComments' flag",
    "trailing comma not allowed, please set 'trailingComma' flag",
    "unicode surrogates must be followed by another unicode character",
    "number is outside the range of portable values",
    "not a customised integer",
    "not a customised quoted blob",
    "leading zero is not allowed in integer",
    "uint64 overflow detected",
    "max number of integer digits reached",
    "max number of fraction digits reached",
    "max number of exponent digits reached",
    "invalid boolean value",
    "invalid null value",
    "max number of string chars reached",
    "please set `escapeHex` flag to allow \\xHH escape mode",
    "unsupported escape char, set `relaxedEscape` flag to override",
    "fraction number must be preceded by number, set `leadingFraction` to override",
    "unknown character",
    "max depth of nested structure reached",
    "max number of array elements reached",
    "max number of object members reached",
    "first array/table element missing",
    "fraction number should have at least one fractional digit",
    "integer with positive sign is not allowed, please set `integerPositiveSign` to override",
    "json value expected, got comma",
    "control character x00-x1F must be escaped",
    "invalid integer value",
};

// Same order as the messages above. The spelling repeats the enumerator by hand, and the compiler
// does not compare the two.
constexpr std::array<std::string_view, jsonErrorKindCount> names{
    "errNoError",
    "errHexCharExpected",
    "errStringExpected",
    "errColonExpected",
    "errCommaExpected",
    "errBracketCloseExpected",
    "errCurlyCloseExpected",
    "errBracketOpenExpected",
    "errCurlyOpenExpected",
    "errQuoteExpected",
    "errNumberExpected",
    "errExponentTooLarge",
    "errUnexpectedEndOfFile",
    "errCommentExpected",
    "errBooleanValueExpected",
    "errNullValueExpected",
    "errCommentNotAllowed",
    "errTrailingCommaNotAllowed",
    "errSurrogateNotFollowed",
    "errOutsidePortableRange",
    "errNotCustomisedInteger",
    "errNotCustomisedQuotedBlob",
    "errLeadingZero",
    "errUint64Overflow",
    "errIntegerDigitsLimit",
    "errFractionDigitsLimit",
    "errExponentDigitsLimit",
    "errInvalidBooleanValue",
    "errInvalidNullValue",
    "errStringCharsLimit",
    "errEscapeHexNotAllowed",
    "errUnsupportedEscapeChar",
    "errFractionWithoutNumber",
    "errUnknownCharacter",
    "errNestedDepthLimit",
    "errArrayElementsLimit",
    "errObjectMembersLimit",
    "errFirstElementMissing",
    "errFractionDigitMissing",
    "errPositiveSignNotAllowed",
    "errValueExpectedGotComma",
    "errControlCharNotEscaped",
    "errInvalidIntegerValue",
};
}  // namespace

// There is no range check: a kind cast from a number of 43 or more would index past the table.
std::string_view errorMessage(JsonErrorKind kind) noexcept { return messages[static_cast<size_t>(kind)]; }
std::string_view enumName(JsonErrorKind kind) noexcept { return names[static_cast<size_t>(kind)]; }

std::string_view enumName(JsonValueKind kind) noexcept {
  // Follows the order of JsonValueKind; the size 6 has to grow with that enum.
  static constexpr std::array<std::string_view, 6> kinds{"String", "Number", "Object", "Array", "Bool", "Null"};
  return kinds[static_cast<size_t>(kind)];
}

}  // namespace json_serialization
