// The TOML lexer and value scanner: text forms, positions and messages.
// Every case runs through both the text form and the checking-only form,
// which must fail alike.
#include <gtest/gtest.h>

#include "verified_proxy/toml/lexer.hpp"

namespace verified_proxy {
namespace {

// The span aliases the string's bytes without copying, so the characters must outlive the lexer.
// Its explicit length also lets a zero byte inside the input reach the lexer.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The text form of the value at the start of `input`, then "|" and the
// rest of the input left unread; or the error message.
std::string valueText(std::string_view input, TomlFlags flags = configFileTomlFlags) {
  std::string text, voidResult;
  // The checking-only pass runs first and leaves either "ok" or its error message in `voidResult`.
  // The text pass below is then held to that outcome, whichever way it ends.
  try {
    TomlLexer lx(bytesOf(input), flags);
    TomlVoid v;
    lx.parseValue(v);
    voidResult = "ok";
  } catch (const TomlError& e) {
    voidResult = e.message();
  }
  try {
    TomlLexer lx(bytesOf(input), flags);
    TomlText sink{text};
    lx.parseValue(sink);
    // Draining the lexer shows exactly where the value stopped: "truex" gives "true|x", and an
    // empty part after the bar means all the input was consumed.
    std::string rest;
    while (!lx.atEnd()) rest += static_cast<char>(lx.next());
    EXPECT_EQ(voidResult, "ok") << input;
    return text + "|" + rest;
  } catch (const TomlError& e) {
    // The whole message is compared, position included, so both forms must fail at the same place.
    // Text gathered before the error is dropped.
    EXPECT_EQ(voidResult, e.message()) << input;
    return e.message();
  }
}

// Both views point at string literals here, so nothing is owned. A view made from a bare literal
// ends at its first zero byte, so inputs holding one are tested outside these tables with an
// explicit length.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// Text output drops base prefixes and underscores but keeps leading zeros. 18446744073709551615 is
// the largest 64-bit value; one more overflows, reported at column 21, just past its 20 digits.
// Reading past the end shows up as byte \x00, as for "1e" and the empty input.
TEST(TomlLexer, Numbers) {
  const Case cases[] = {
      {"1_000", "1000|"},
      {"1__0", "(1, 3) underscore must be surrounded by digit"},
      {"1_", "(1, 3) underscore must be surrounded by digit"},
      {"1_.5", "(1, 3) underscore must be surrounded by digit"},
      {"1._5", "(1, 3) underscore must be surrounded by digit"},
      {"0x_FF", "(1, 3) underscore must be surrounded by digit"},
      {"0xFF_", "(1, 6) underscore must be surrounded by digit"},
      {"_1", "(1, 1) illegal character \"_\""},
      {"0x", "(1, 3) digits expected"},
      {"0xDEAD_beef", "DEADbeef|"},
      {"0o17", "17|"},
      {"0b101", "101|"},
      {"0x000000000000000000000000000000001", "000000000000000000000000000000001|"},
      {"18446744073709551615", "18446744073709551615|"},
      {"18446744073709551616", "(1, 21) integer overflow"},
      {"18446744073709551616.5", "(1, 21) integer overflow"},
      {"+0", "+0|"},
      {"-0.5", "-0.5|"},
      {"+0x10", "+0|x10"},
      {"1.", "(1, 3) decimal part empty"},
      {"1e", "(1, 3) illegal character \"\\x00\""},
      {"1e+5", "1e+5|"},
      {"1E05", "1E05|"},
      {"1.5e-3", "1.5e-3|"},
      {"inf", "inf|"},
      {"-inf", "-inf|"},
      {"+nan", "+nan|"},
      {"info", "inf|o"},
      {"ix", "(1, 2) unknown identifier"},
      {"true", "true|"},
      {"truex", "true|x"},
      {"tru", "(1, 1) invalid boolean value"},
      {"True", "(1, 1) illegal character \"T\""},
      {"\n", "(1, 1) illegal character \"\\x0A\""},
      {"", "(1, 1) illegal character \"\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.input), c.expected) << c.input;
}

TEST(TomlLexer, DatesAndTimes) {
  const Case cases[] = {
      {"1979-05-27", "1979-05-27|"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z|"},
      {"1979-05-27 07:32:00.999999-07:00", "1979-05-27 07:32:00.999999-07:00|"},
      {"1979-05-27t07:32", "1979-05-27t07:32|"},
      {"1979-05-27 # c", "1979-05-27|# c"},
      {"1979-05-27 \n", "(1, 12) Expected digits count '2' but got '0'"},
      {"07:32:00.1234567", "07:32:00.123456|"},
      {"23:59:60", "23:59:60|"},
      {"24:00:00", "(1, 3) invalid date time"},
      {"7:32:00", "(1, 2) invalid date time"},
      {"2023-02-29", "2023-02-29|"},
      {"2024-02-30", "(1, 11) only 28 or 29 days in february"},
      {"2024-13-01", "(1, 8) number out of range for `month`(13)"},
      {"2024-1-01", "(1, 7) Expected digits count '2' but got '1'"},
      {"012", "(1, 4) invalid date time"},
      {"0999", "(1, 5) expected '\"-\"'"},
      {"05\n", "(2, 1) expected '\":\"'"},
      {"07:32", "07:32|"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.input), c.expected) << c.input;
  // Seconds may be left out only when the flags allow it. With none set, the lexer wants a second
  // colon at column 6, where the input ends.
  EXPECT_EQ(valueText("07:32", 0), "(1, 6) expected '\":\"'");
}

// Text output is normalised: spaces, comments, string quotes and a trailing comma disappear. Line
// breaks may separate the entries of an inline table under the default flags, but not an equals
// sign from its value.
TEST(TomlLexer, ArraysAndInlineTables) {
  const Case cases[] = {
      {"[1, 2, 3,]", "[1,2,3]|"},
      {"[,1]", "(1, 3) first array/table element missing"},
      {"[1,,2]", "(1, 4) toml value expected, got comma"},
      {"[1 2]", "(1, 4) ',' expected"},
      {"[", "(1, 2) unterminatedArray"},
      {"[ # c\n 1, [\"a\", 'b'] ]", "[1,[a,b]]|"},
      {"{ a = 1, b.c = \"x\" }", "{a=1,b.c=x}|"},
      {"{ a = 1, }", "{a=1}|"},
      {"{ a = 1,\n b = 2 }", "{a=1,b=2}|"},
      {"{ a 1 }", "(1, 5) expected '\"=\"'"},
      {"{ = 1 }", "{=1}|"},
      {"{ a = 1", "(1, 8) unterminatedTable"},
      {"{ a =\n 1 }", "(1, 6) illegal character \"\\x0A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.input), c.expected) << c.input;
  EXPECT_EQ(valueText("[1 2]", 0), "[12]|");
  // A trailing comma and a line break inside an inline table are both extensions that need flags;
  // the table above accepts these same two inputs.
  EXPECT_EQ(valueText("{ a = 1, }", 0), "(1, 10) illegal character \"}\"");
  EXPECT_EQ(valueText("{ a = 1,\n b = 2 }", 0), "(1, 9) illegal character \"\\x0A\"");
}

TEST(TomlLexer, NestingIsBounded) {
  // Empty arrays print as their own brackets, so 64 levels come back unchanged; the 65th opening
  // bracket, at column 65, is refused.
  std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(valueText(ok), ok + "|");
  std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(valueText(deep), "(1, 65) nesting deeper than 64 levels");
  // Tables share the limit. Each level takes three bytes, so the 65th brace is at 64 * 3 + 1 =
  // 193. Failing there keeps the nesting depth from growing with the input, and comes before the
  // missing closing braces matter.
  std::string tables;
  for (int i = 0; i < 100000; ++i) tables += "{a=";
  EXPECT_EQ(valueText(tables), "(1, 193) nesting deeper than 64 levels");
}

TEST(TomlLexer, Strings) {
  const Case cases[] = {
      {"\"a\tb\"", "a\tb|"},
      {"\"a\x08\"", "(1, 4) invalid character in string, ord: 8"},
      {"\"\"\"a\x08\"\"\"", "a\x08|"},
      {"\"\"", "|"},
      {"\"\"\"\"\"\"", "|"},
      {"\"\"\"a\"\"\"\"", "a\"|"},
      {"\"\"\"a\"\"\"\"\"", "a\"\"|"},
      {"\"\"\"a\"\"\"\"\"\"", "(1, 10) illegal character \"\\\"\""},
      {"\"\"\"\nx\"\"\"", "x|"},
      {"\"\"\"\r\nx\"\"\"", "x|"},
      {"\"\"\"a\\  \n   b\"\"\"", "ab|"},
      {"\"\"\"a\\ x\"\"\"", "(1, 8) illegal character \"x\""},
      {"\"\\u00e9\"", "\xC3\xA9|"},
      {"\"\\u00e\"", "(1, 7) invalid Unicode codepoint, 'u' must have 4 character value"},
      {"\"\\uD800\"", "(1, 8) invalid Unicode codepoint, must be a unicode scalar value"},
      {"\"\\u12345\"",
       "\xE1\x88\xB4"
       "5|"},
      {"\"\\U0001F600\"", "\xF0\x9F\x98\x80|"},
      {"\"\\x41\"", "A|"},
      {"\"\\x4\"", "(1, 5) invalid hex escape, '\\x' must have 2 character value"},
      {"\"\\x414\"", "(1, 7) invalid hex escape, '\\x' must have 2 character value"},
      {"\"\\q\"", "(1, 4) unknown escape sequence \"\\q\""},
      {"\"abc", "(1, 5) unterminated string"},
      {"\"ab\nc\"", "(2, 1) unterminated string"},
      {"'C:\\x'", "C:\\x|"},
      {"'''a\\'''", "a\\|"},
      {"'''a''''''", "(1, 10) illegal character \"\\'\""},
      {"\"\xC3\x28\"", "(1, 5) invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(c.input), c.expected) << c.input;
  EXPECT_EQ(valueText("\"\\x41\"", 0),
            "(1, 4) invalid hex escape, not supported by standard, please use `TomlHexEscape`");
  // The lengths 5 and 9 count the embedded zero byte. Without them the view would stop after `"a`,
  // and the test would only see an unterminated string.
  EXPECT_EQ(valueText(std::string_view("\"a\0b\"", 5)), "(1, 3) invalid character in string, ord: 0");
  EXPECT_EQ(valueText(std::string_view("\"\"\"a\0b\"\"\"", 9)), "(1, 5) unterminated string");
}

// The key text, then "|" and the byte returned; or the error.
std::string keyText(std::string_view input) {
  std::string key;
  try {
    TomlLexer lx(bytesOf(input), configFileTomlFlags);
    TomlText sink{key};
    // `scanKey` returns the byte that ended the key, which lets the cases below check the
    // terminator as well as the text.
    char after = static_cast<char>(lx.scanKey(sink));
    return key + "|" + std::string(1, after);
  } catch (const TomlError& e) {
    return e.message();
  }
}

TEST(TomlLexer, KeysAndComments) {
  // Spaces around the dots vanish while those inside quotes stay. The quotes themselves are not
  // kept, so this text cannot tell a quoted part from a bare one.
  EXPECT_EQ(keyText("a . \"b c\" . 'd' ="), "a.b c.d|=");
  EXPECT_EQ(keyText("\"\"\"a\"\"\" ="), "(1, 8) multi line string not allowed in name");
  EXPECT_EQ(keyText("a$ = 1"), "(1, 2) illegal character \"$\"");
  EXPECT_EQ(keyText("a. = 1"), "(1, 4) illegal character \"=\"");
  EXPECT_EQ(keyText("a # c\n"), "a|\n");

  auto skip = [](std::string_view input) {
    try {
      TomlLexer lx(bytesOf(input), configFileTomlFlags);
      // `nonws<true>` passes over spaces, comments and line breaks and returns the first other
      // byte; the line and column are read after the call.
      uint8_t c = lx.nonws<true>();
      return std::string(1, static_cast<char>(c)) + "@" + std::to_string(lx.line) + ":" + std::to_string(lx.col);
    } catch (const TomlError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(skip("# a\tb\nx"), "x@2:1");
  EXPECT_EQ(skip("# a\r\nx"), "x@2:1");
  // A lone carriage return between tokens is skipped like a space. Inside a comment it must be
  // followed by a line feed, so "# a\rx" fails at the x.
  EXPECT_EQ(skip(" \r x"), "x@1:3");
  EXPECT_EQ(skip("# a\x0b"), "(1, 4) illegal character \"\\x0B\"");
  EXPECT_EQ(skip("# a\rx"), "(1, 4) illegal character \"x\"");
  // Comments are checked for valid UTF-8 too: \xC3 needs a continuation byte, which \x28 is not
  // and \xA9 is.
  EXPECT_EQ(skip("# \xC3\x28\n"), "(1, 5) invalid UTF-8 sequence");
  EXPECT_EQ(skip("# \xC3\xA9\nz"), "z@2:1");
}

TEST(TomlLexer, ScanInt) {
  auto scan = [](std::string_view input) {
    try {
      TomlLexer lx(bytesOf(input), configFileTomlFlags);
      uint64_t v = 0;
      // `v` receives the magnitude alone and the sign comes back separately, so "-42" gives 42
      // with sign code 2, and "-0" still keeps its sign. Base code 0 is decimal and 1 is
      // hexadecimal.
      auto [sign, base] = lx.scanInt(v);
      return std::to_string(static_cast<int>(sign)) + "/" + std::to_string(static_cast<int>(base)) + "/" +
             std::to_string(v);
    } catch (const TomlError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(scan("-42"), "2/0/42");
  EXPECT_EQ(scan("0x10"), "0/1/16");
  EXPECT_EQ(scan("0xFFFFFFFFFFFFFFFF"), "0/1/18446744073709551615");
  // Sixteen hex digits fill 64 bits; this input has seventeen, starting with a 1, so it overflows.
  EXPECT_EQ(scan("0x1FFFFFFFFFFFFFFFF"), "(1, 20) integer overflow");
  // Called directly, `scanInt` has no date reading to fall back on, so leading zeros get their own
  // message here, unlike "012" through `parseValue`.
  EXPECT_EQ(scan("007"), "(1, 2) leading zeroes are not allowed in integers");
  EXPECT_EQ(scan("x"), "(1, 1) illegal character \"x\"");
  EXPECT_EQ(scan("-0"), "2/0/0");
}

}  // namespace
}  // namespace verified_proxy
