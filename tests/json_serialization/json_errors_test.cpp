// Every error kind of the lexer and the reader, with its exact text and the
// line and column it is reported at.
#include <gtest/gtest.h>

#include "json_serialization/json.hpp"

using namespace json_serialization;

namespace {

enum class Op { Skip, Capture, Int, UInt8, Float, String, Bool, Null, Array, Record };

struct Rpc {
  std::string jsonrpc;
  std::string method;
  std::optional<JsonString> params;
  std::optional<JsonString> id;
};
SVP_RECORD(Rpc, field("jsonrpc", &Rpc::jsonrpc), field("method", &Rpc::method), field("params", &Rpc::params),
           field("id", &Rpc::id));

struct Case {
  const char* what;
  std::string input;
  Op op;
  uint16_t flags;
  std::string expected;  // formatMsg("F") of the raised error
  JsonReaderConf conf = defaultJsonReaderConf;
};

constexpr uint16_t base = baseReaderFlags;

std::string run(const Case& c) {
  auto s = streams::unsafeMemoryInput(c.input);
  JsonReader<Json> r(s, false, false, c.conf);
  r.lex.flags = c.flags;
  try {
    switch (c.op) {
      case Op::Skip: r.skipSingleJsValue(); break;
      case Op::Capture: (void)r.parseAsString(); break;
      case Op::Int: (void)r.parseInt(); break;
      case Op::UInt8: (void)r.parseIntAs<uint8_t>(); break;
      case Op::Float: (void)r.parseFloat(); break;
      case Op::String: (void)r.parseString(); break;
      case Op::Bool: (void)r.parseBool(); break;
      case Op::Null: r.parseNull(); break;
      case Op::Array: (void)r.readValue<std::vector<int>>(); break;
      case Op::Record: (void)r.readValue<Rpc>(); break;
    }
  } catch (const serialization::SerializationError& e) {
    return e.formatMsg("F");
  }
  return "no error";
}

std::string digits(size_t n) { return std::string(n, '7'); }

}  // namespace

TEST(JsonErrors, EveryKindWithTextAndPosition) {
  const std::vector<Case> cases = {
      {"hex escape", R"("\u12G4")", Op::Skip, base, "F(1, 1) hex char expected (part of escape sequence)"},
      {"member name", "{1:2}", Op::Skip, base, "F(1, 2) string expected"},
      {"colon", R"({"a" 1})", Op::Skip, base, "F(1, 6) ':' expected"},
      {"comma", "[1 2]", Op::Skip, base, "F(1, 4) ',' expected"},
      {"comma in object", R"({"a":1 "b":2})", Op::Capture, base, "F(1, 8) ',' expected"},
      {"bracket close", "[1,2", Op::Skip, base, "F(1, 5) ']' expected"},
      {"curly close", R"({"a":1)", Op::Capture, base, "F(1, 7) '}' expected"},
      {"bracket open", "{}", Op::Array, base, "F(1, 1) '[' expected"},
      {"curly open", "[]", Op::Record, base, "F(1, 1) '{' expected"},
      {"raw line feed", "\"ab\ncd\"", Op::Skip, base, "F(1, 1) '\"' or \"'\" expected"},
      {"sign alone", "-", Op::Skip, base, "F(1, 1) number expected"},
      {"exponent digits missing", "1e", Op::Skip, base, "F(1, 1) number expected"},
      {"exponent too large", "1e23", Op::Float, base, "F(1, 1) exponent too large"},
      {"open string", R"("abc)", Op::Skip, base, "F(1, 1) unexpected end of file"},
      {"open block comment", "/* x", Op::Skip, base, "F(1, 1) unexpected end of file"},
      {"comment expected", "  /x", Op::Skip, base, "F(1, 3) comment expected"},
      {"bool expected", "1", Op::Bool, base, "F(1, 1) boolean value expected"},
      {"null expected", "1", Op::Null, base, "F(1, 1) null value expected"},
      {"comment not allowed", " // c\n1", Op::Skip, 0, "F(1, 2) comment not allowed, please set 'allowComments' flag"},
      {"trailing comma", "[1,]", Op::Skip, 0, "F(1, 4) trailing comma not allowed, please set 'trailingComma' flag"},
      {"trailing comma in record", R"({"jsonrpc":"2.0",})", Op::Record, 0,
       "F(1, 18) trailing comma not allowed, please set 'trailingComma' flag"},
      {"lone high surrogate", R"("\uD83D")", Op::Skip, base,
       "F(1, 1) unicode surrogates must be followed by another unicode character"},
      {"high surrogate and no low", R"("\uD83D\u0041")", Op::String, base,
       "F(1, 1) unicode surrogates must be followed by another unicode character"},
      // Alone it would decode to bytes that are not UTF-8.
      {"lone low surrogate", R"("\uDC00")", Op::String, base,
       "F(1, 1) unicode surrogates must be followed by another unicode character"},
      {"lone low surrogate, skipped", R"(["a\udfff"])", Op::Skip, base,
       "F(1, 2) unicode surrogates must be followed by another unicode character"},
      {"low surrogate first", R"("\uDE00\uD83D")", Op::String, base,
       "F(1, 1) unicode surrogates must be followed by another unicode character"},
      {"leading zero", "01", Op::Skip, base, "F(1, 1) leading zero is not allowed in integer"},
      {"uint64 overflow", "18446744073709551616", Op::Int, base, "F(1, 1) uint64 overflow detected"},
      {"integer digits", digits(129), Op::Skip, base, "F(1, 1) max number of integer digits reached"},
      {"fraction digits", "0." + digits(129), Op::Skip, base, "F(1, 1) max number of fraction digits reached"},
      {"exponent digits", "1e" + digits(33), Op::Skip, base, "F(1, 1) max number of exponent digits reached"},
      {"bad true", "[tru]", Op::Skip, base, "F(1, 2) invalid boolean value"},
      {"bad false", "fals", Op::Bool, base, "F(1, 1) invalid boolean value"},
      {"bad null", "nul", Op::Skip, base, "F(1, 1) invalid null value"},
      {"bad null read", "nUll", Op::Null, base, "F(1, 1) invalid null value"},
      {"string limit", R"("abcd")", Op::String, base, "F(1, 1) max number of string chars reached",
       JsonReaderConf{.stringLengthLimit = 3}},
      {"hex escape not allowed", R"("\x41")", Op::Skip, base,
       "F(1, 1) please set `escapeHex` flag to allow \\xHH escape mode"},
      {"unsupported escape", R"("\q")", Op::Skip, base,
       "F(1, 1) unsupported escape char, set `relaxedEscape` flag to override"},
      {"leading fraction", ".5", Op::Skip, 0,
       "F(1, 1) fraction number must be preceded by number, set `leadingFraction` to override"},
      {"unknown character", "@", Op::Skip, base, "F(1, 1) unknown character"},
      {"empty input", "", Op::Capture, base, "F(1, 1) unknown character"},
      {"comma for a number", ",", Op::Int, base, "F(1, 1) unknown character"},
      {"nested depth", std::string(513, '['), Op::Skip, base, "F(1, 513) max depth of nested structure reached"},
      {"array elements", "[1,2,3]", Op::Skip, base, "F(1, 6) max number of array elements reached",
       JsonReaderConf{.arrayElementsLimit = 2}},
      {"object members", R"({"a":1,"b":2})", Op::Skip, base, "F(1, 8) max number of object members reached",
       JsonReaderConf{.objectMembersLimit = 1}},
      {"first element", "[,1]", Op::Skip, base, "F(1, 2) first array/table element missing"},
      {"fraction digit", "1.e5", Op::Skip, base, "F(1, 1) fraction number should have at least one fractional digit"},
      {"fraction at end", "1.", Op::Int, base, "F(1, 1) fraction number should have at least one fractional digit"},
      {"positive sign", "+1", Op::Skip, 0,
       "F(1, 1) integer with positive sign is not allowed, please set `integerPositiveSign` to override"},
      {"double comma", "[1,,2]", Op::Skip, base, "F(1, 4) json value expected, got comma"},
      {"raw tab", "\"a\tb\"", Op::Skip, base, "F(1, 1) control character x00-x1F must be escaped"},
      {"integer with fraction", "1.5", Op::Int, base, "F(1, 1) invalid integer value"},
      {"integer with exponent", "15e1", Op::Int, base, "F(1, 1) invalid integer value"},
      {"unsigned with exponent", "1E0", Op::UInt8, base, "F(1, 1) invalid integer value"},
      // The reader's own texts.
      {"string expected", "12", Op::String, base, "F(1, 1) string expected"},
      {"number expected", R"("1")", Op::Int, base, "F(1, 1) number expected"},
      {"int overflow", "9223372036854775808", Op::Int, base,
       "F(1, 1) The value '9223372036854775808' is outside of the allowed range"},
      {"negative overflow", " -9223372036854775809", Op::Int, base,
       "F(1, 2) The value '-9223372036854775809' is outside of the allowed range"},
      {"uint8 overflow", "256", Op::UInt8, base, "F(1, 1) The value '256' is outside of the allowed range"},
      {"negative unsigned", "-3", Op::UInt8, base, "F(1, 1) The value '-3' is outside of the allowed range"},
      {"unknown field", R"({"jsonrpc":"2.0","Method":"x"})", Op::Record, base,
       "F(1, 26) Unexpected field 'Method' while deserializing Rpc"},
      // Positions across lines: CR LF and a lone CR count one line each.
      {"line and column", "[\r\n1,\r  2 3]", Op::Skip, base, "F(3, 5) ',' expected"},
      {"after a block comment", "[1, /* a\nb */ 2 3]", Op::Skip, base, "F(2, 8) ',' expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.what;
}

TEST(JsonErrors, MissingExpectedFieldAtClosingBrace) {
  auto s = streams::unsafeMemoryInput(std::string_view("{\"jsonrpc\":\"2.0\",\n \"id\":1 }"));
  JsonReader<Json> r(s, true, true);
  try {
    (void)r.readValue<Rpc>();
    FAIL();
  } catch (const IncompleteObjectError& e) {
    EXPECT_EQ(e.formatMsg("F"), "F(2, 9) Not all required fields were specified when reading 'Rpc'");
  }
}

TEST(JsonErrors, KindsOnlyFlavoursRaise) {
  EXPECT_EQ(errorMessage(JsonErrorKind::errNoError), "no error");
  EXPECT_EQ(errorMessage(JsonErrorKind::errOutsidePortableRange), "number is outside the range of portable values");
  EXPECT_EQ(errorMessage(JsonErrorKind::errNotCustomisedInteger), "not a customised integer");
  EXPECT_EQ(errorMessage(JsonErrorKind::errNotCustomisedQuotedBlob), "not a customised quoted blob");
  EXPECT_EQ(errorMessage(JsonErrorKind::errQuoteExpected).size(), 19u);
}

// Any byte string gives a reader error with a position, never a crash: a
// quick sweep over every truncation of a document full of features.
TEST(JsonErrors, EveryTruncationFailsCleanly) {
  std::string doc = R"({"a":[1,-2.5e+3,true,false,null,"x\n\u00e9\ud83d\ude00"],/*c*/"b":{"c":.5,}, "d":+7} )";
  for (size_t n = 0; n < doc.size() - 1; ++n) {
    auto s = streams::unsafeMemoryInput(std::string_view(doc).substr(0, n));
    JsonReader<Json> r(s, true, false);
    try {
      (void)r.parseAsString();
      ADD_FAILURE() << "accepted a truncation of length " << n;
    } catch (const JsonReaderError& e) {
      EXPECT_GE(e.line, 1);
      EXPECT_GE(e.col, 1);
    }
  }
}
