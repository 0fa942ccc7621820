#include <gtest/gtest.h>

#include <array>

#include "json_serialization/json.hpp"

using namespace json_serialization;

namespace {

struct Rpc {
  std::string jsonrpc;
  std::string method;
  std::optional<JsonString> params;
  std::optional<JsonString> id;
};
SVP_RECORD(Rpc, field("jsonrpc", &Rpc::jsonrpc), field("method", &Rpc::method), field("params", &Rpc::params),
           field("id", &Rpc::id));

struct Inner {
  uint64_t slot = 0;
  std::vector<std::string> roots;
};
SVP_RECORD(Inner, field("slot", &Inner::slot), field("roots", &Inner::roots));

struct Outer {
  Inner inner;
  int32_t delta = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<uint16_t> port;
  uint8_t small = 0;
};
SVP_RECORD(Outer, field("inner", &Outer::inner), field("delta", &Outer::delta), field("flag", &Outer::flag),
           field("ratio", &Outer::ratio), field("port", &Outer::port), optionalField("small", &Outer::small));

template <class T>
T read(std::string_view text, bool allowUnknown = false, bool requireAll = false) {
  return decode<T, Json>(text, allowUnknown, requireAll);
}

}  // namespace

namespace {
struct Padded {
  int64_t a = 0;
  std::array<uint8_t, 1000> pad{};
};
SVP_RECORD(Padded, field("a", &Padded::a));
}  // namespace

TEST(JsonReader, DecodedSizeIsBoundedByTheInput) {
  std::string many = "[";
  for (int i = 0; i < 10000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]";
  EXPECT_THROW(read<std::vector<Padded>>(many), UnexpectedValueError);
  // Real documents stay far below the bound: a list of small numbers read as
  // wide integers, and a short list of large records.
  std::string numbers = "[";
  for (int i = 0; i < 100000; ++i) numbers += i == 0 ? "0" : ",0";
  numbers += "]";
  EXPECT_EQ((read<std::vector<std::array<uint64_t, 2>>>("[[1,2]]").size()), 1u);
  EXPECT_EQ(read<std::vector<uint64_t>>(numbers).size(), 100000u);
  EXPECT_EQ(read<std::vector<Padded>>("[{},{\"a\":7}]").at(1).a, 7);
}

TEST(JsonReader, FieldTableFromTheDescription) {
  using Table = JsonFieldsTable<Json, Rpc>;
  ASSERT_EQ(Table::size, 4u);
  EXPECT_EQ(Table::entries[0].name, "jsonrpc");
  EXPECT_EQ(Table::entries[3].name, "id");
  EXPECT_EQ(Table::expectedFields[0], 0x3u);
  EXPECT_EQ((JsonFieldsTable<Json, Outer>::expectedFields[0]), 0xFu);  // port and small are optional

  size_t pos = 0;
  EXPECT_EQ(Table::findFieldIdx("jsonrpc", pos), 0);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(Table::findFieldIdx("id", pos), 3);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(Table::findFieldIdx("method", pos), 1);  // wraps around
  EXPECT_EQ(Table::findFieldIdx("Method", pos), -1);
  EXPECT_EQ(Table::findFieldIdx("meth", pos), -1);
  EXPECT_EQ(pos, 2u);
}

TEST(JsonReader, RecordMembersAnyOrderLastWins) {
  auto o = read<Outer>(R"( { "flag" : true, "inner": {"roots": ["a", "b\/c"], "slot": 42},
                            "delta": -7, "ratio": 2.5e2, "delta": 9, "port": null } )");
  EXPECT_EQ(o.inner.slot, 42u);
  EXPECT_EQ(o.inner.roots, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(o.delta, 9);
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.ratio, 250.0);
  EXPECT_FALSE(o.port.has_value());
  auto p = read<Outer>(R"({"port": 8545})");
  EXPECT_EQ(p.port, 8545);
}

TEST(JsonReader, UnknownAndMissingMembers) {
  auto r = read<Rpc>(R"({"jsonrpc":"2.0","method":"eth_chainId","extra":{"deep":[1,{"x":null}]},"id":1})", true, true);
  EXPECT_EQ(r.method, "eth_chainId");
  ASSERT_TRUE(r.id.has_value());
  EXPECT_EQ(r.id->text, "1");
  EXPECT_THROW(read<Rpc>(R"({"jsonrpc":"2.0","extra":1})", false, false), UnexpectedField);
  try {
    read<Rpc>(R"({"jsonrpc":"2.0","id":1})", true, true);
    FAIL();
  } catch (const IncompleteObjectError& e) {
    EXPECT_EQ(e.objectType, "Rpc");
  }
  // Without requireAllFields a missing member is fine.
  EXPECT_EQ(read<Rpc>(R"({"id":"x"})", true, false).id->text, "\"x\"");
}

TEST(JsonReader, SignedIntegerEdges) {
  auto parse = [](std::string_view text, bool portable) {
    auto s = streams::unsafeMemoryInput(text);
    JsonReader<Json> r(s);
    return r.parseInt(portable);
  };
  EXPECT_EQ(parse("-9223372036854775808", false), INT64_MIN);
  EXPECT_EQ(parse("9223372036854775807", false), INT64_MAX);
  EXPECT_EQ(parse("-0", false), 0);
  EXPECT_EQ(parse("+12", false), 12);
  try {
    parse("9223372036854775808", false);
    FAIL();
  } catch (const IntOverflowError& e) {
    EXPECT_EQ(e.absIntVal, 9223372036854775808ULL);
    EXPECT_FALSE(e.isNegative);
  }
  try {
    parse("-9223372036854775809", false);
    FAIL();
  } catch (const IntOverflowError& e) {
    EXPECT_TRUE(e.isNegative);
  }
  EXPECT_EQ(parse("9007199254740991", true), 9007199254740991);
  EXPECT_THROW(parse("9007199254740992", true), IntOverflowError);
  try {
    parse("-9007199254740992", true);
    FAIL();
  } catch (const IntOverflowError& e) {
    EXPECT_EQ(e.absIntVal, 9007199254740992ULL);
    EXPECT_TRUE(e.isNegative);
  }
  EXPECT_THROW(parse("-9223372036854775808", true), IntOverflowError);
  EXPECT_EQ(read<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read<int8_t>("-128"), -128);
  EXPECT_THROW(read<int8_t>("128"), IntOverflowError);
}

TEST(JsonReader, Floats) {
  EXPECT_EQ(read<double>("-2"), -2.0);
  EXPECT_EQ(read<double>("2.5e2"), 250.0);
  EXPECT_EQ(read<double>("5e-1"), 0.5);
  EXPECT_EQ(read<double>(".25"), 0.25);
  EXPECT_EQ(read<double>("1e22"), 1e22);
  EXPECT_THROW(read<double>("1e23"), UnexpectedValueError);
  EXPECT_THROW(read<double>("\"1\""), UnexpectedValueError);
}

TEST(JsonReader, LexerNumbersAndStrings) {
  auto scan = [](std::string_view text, uint16_t flags = baseReaderFlags) {
    auto s = streams::unsafeMemoryInput(text);
    JsonLexer lex(s, flags);
    JsonNumber n;
    lex.scanNumber(n);
    return std::make_pair(lex.err, n);
  };
  auto [e1, n1] = scan("18446744073709551615");
  EXPECT_EQ(e1, JsonErrorKind::errNoError);
  EXPECT_EQ(n1.integer, UINT64_MAX);
  auto [e2, n2] = scan("-12.0340E-07x");
  EXPECT_EQ(e2, JsonErrorKind::errNoError);
  EXPECT_EQ(n2.sign, JsonSign::signMinus);
  EXPECT_EQ(n2.integer, 12u);
  EXPECT_EQ(n2.fraction, "0340");
  EXPECT_EQ(n2.expSign, JsonSign::signMinus);
  EXPECT_EQ(n2.exponent, 7u);
  EXPECT_EQ(scan("1e+5", 0).first, JsonErrorKind::errNoError);
  EXPECT_EQ(scan("-.x").first, JsonErrorKind::errFractionDigitMissing);
  EXPECT_EQ(scan("-.").first, JsonErrorKind::errNumberExpected);
  EXPECT_EQ(scan("0").first, JsonErrorKind::errNoError);

  // 128 integer digits pass the skipping form.
  std::string nines(128, '9');
  auto s = streams::unsafeMemoryInput(nines);
  JsonLexer lex(s, baseReaderFlags);
  lex.scanValue();
  EXPECT_EQ(lex.err, JsonErrorKind::errNoError);
  // 512 levels pass, 513 fail (see the error table).
  std::string deep = std::string(512, '[') + std::string(512, ']');
  auto d = streams::unsafeMemoryInput(deep);
  JsonLexer dl(d, baseReaderFlags);
  dl.scanValue();
  EXPECT_EQ(dl.err, JsonErrorKind::errNoError);

  auto str = [](std::string_view text, uint16_t flags = baseReaderFlags) {
    auto in = streams::unsafeMemoryInput(text);
    JsonReader<Json> r(in);
    r.lex.flags = flags;
    return r.parseString();
  };
  EXPECT_EQ(str(R"("a\/b")"), "a/b");
  EXPECT_EQ(str(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(str(R"("\q")", baseReaderFlags | relaxedEscape), "q");
  EXPECT_EQ(str(R"("\x41\v\0\'")", baseReaderFlags | escapeHex), std::string("A\x0B\0'", 4));
  EXPECT_EQ(str("\"\x7F\xC3\xA9\""), "\x7F\xC3\xA9");
}

TEST(JsonReader, CommentsAndLines) {
  EXPECT_EQ(read<int>("7 // done"), 7);
  EXPECT_EQ(read<int>("/* a **/ 7"), 7);
  EXPECT_EQ(read<std::vector<int>>("[1, /* x\n */ 2, // y\r\n 3,]"), (std::vector<int>{1, 2, 3}));
  auto s = streams::unsafeMemoryInput(std::string_view("\n\n  5"));
  JsonReader<Json> r(s);
  EXPECT_EQ(r.tokKind(), JsonValueKind::Number);
  EXPECT_EQ(r.lex.line, 3);
  EXPECT_EQ(r.lex.tokenStartCol(), 3);
}

TEST(JsonReader, CaptureIsCompact) {
  auto capture = [](std::string_view text) { return read<JsonString>(text).text; };
  EXPECT_EQ(capture(" { \"a\\/b\" : [ 1 , 2 , ] /* c */ , \"n\":null, \"t\" :true } "),
            R"({"a/b":[1,2],"n":null,"t":true})");
  EXPECT_EQ(capture("\"\x7F\""), "\"\x7F\"");
  EXPECT_EQ(capture(R"("\u000b\u0001\u001f\"\\\n")"), R"("\u000b\u0001\u001F\"\\\n")");
  EXPECT_EQ(capture("-12.50E+003"), "-12.50E+003");
  EXPECT_EQ(capture("123456789012345678901234567890"), "123456789012345678901234567890");
  // The dialect's forms come out as standard JSON of the same value.
  EXPECT_EQ(capture(R"({"id":+1,"p":[.5,-.25e+1,+0.5]})"), R"({"id":1,"p":[0.5,-0.25e+1,0.5]})");
  std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(capture(deep), deep);
  std::string tooDeep;
  for (int i = 0; i < 513; ++i) tooDeep += "{\"a\":";
  EXPECT_THROW(capture(tooDeep), UnexpectedValueError);
}

// A flavour replaces the codec of one type (here every uint64_t becomes a
// 0x-prefixed hex string) without any change to the framework.
namespace {
struct HexFlavor {
  static constexpr bool allowUnknownFields = true;
};
}  // namespace

template <>
struct json_serialization::JsonCodec<HexFlavor, uint64_t> {
  template <class R>
  static void read(R& r, uint64_t& v) {
    std::string_view s = r.parseStringView();
    if (s.size() < 3 || s.substr(0, 2) != "0x") r.raiseUnexpectedValue("hex quantity expected");
    v = std::stoull(std::string(s.substr(2)), nullptr, 16);
  }
  template <class W>
  static void write(W& w, uint64_t v) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    w.writeStringValue(std::string_view(buf, static_cast<size_t>(n)));
  }
};

TEST(JsonReader, FlavourSpecificCodec) {
  auto hex = decode<Inner, HexFlavor>(R"({"slot":"0x2a","roots":[],"other":1})");
  EXPECT_EQ(hex.slot, 42u);
  auto dec = decode<Inner, Json>(R"({"slot":42,"roots":[]})");
  EXPECT_EQ(dec.slot, 42u);
  EXPECT_EQ(encode<HexFlavor>(hex), R"({"slot":"0x2a","roots":[]})");
  EXPECT_EQ(encode<Json>(hex), R"({"slot":42,"roots":[]})");
  EXPECT_THROW((decode<Inner, HexFlavor>(R"({"slot":42})")), UnexpectedValueError);
}

namespace {

// The members of an object read by name lookup, each value an integer:
// "name=value " per member, or the error at its position.
std::string lookedUp(std::string_view text, uint16_t flags = baseReaderFlags, JsonReaderConf conf = {}) {
  auto s = streams::unsafeMemoryInput(text);
  JsonReader<Json> r(s, false, false, conf);
  r.lex.flags = flags;
  std::string out;
  try {
    r.parseObjectLookedUp([&](std::string_view name) { return std::string(name); },
                          [&](const std::string& name) { out += name + "=" + std::to_string(r.parseInt()) + " "; });
  } catch (const serialization::SerializationError& e) {
    return e.formatMsg("F");
  }
  return out;
}

}  // namespace

// Members read by lookup: a name written compact is read in place, any other
// form the full way, with the same values, errors and positions.
TEST(JsonReader, LookedUpMembersCompactOrNot) {
  struct Case {
    const char* what;
    std::string_view input;
    std::string expected;
    uint16_t flags = baseReaderFlags;
    JsonReaderConf conf = {};
  };
  const Case cases[] = {
      {"compact", R"({"a":1,"bc":-2})", "a=1 bc=-2 "},
      {"spaced", R"({ "a" : 1 , "bc":-2 })", "a=1 bc=-2 "},
      {"empty", "{}", ""},
      {"escaped name", R"({"a\u0041":1,"b\"":2})", "aA=1 b\"=2 "},
      {"colon missing", R"({"a":1,"b"})", "F(1, 11) ':' expected"},
      {"colon after a space", R"({"a":1,"b" 2})", "F(1, 12) ':' expected"},
      {"value wrong after a compact name", R"({"a":1,"b":x})", "F(1, 12) unknown character"},
      {"comma missing", R"({"a":1"b":2})", "F(1, 7) ',' expected"},
      {"double comma", R"({"a":1,,"b":2})", "F(1, 8) json value expected, got comma"},
      {"trailing comma", R"({"a":1,})", "a=1 "},
      {"trailing comma refused", R"({"a":1,})", "F(1, 8) trailing comma not allowed, please set 'trailingComma' flag",
       0},
      {"name not a string", R"({"a":1,2:3})", "F(1, 8) string expected"},
      {"open name at the end", R"({"a":1,"b)", "F(1, 8) unexpected end of file"},
      {"name with a raw tab", "{\"a\tb\":1}", "F(1, 2) control character x00-x1F must be escaped"},
      {"members limit", R"({"a":1,"b":2})", "F(1, 8) max number of object members reached", baseReaderFlags,
       JsonReaderConf{.objectMembersLimit = 1}},
      {"name limit", R"({"a":1,"bcd":2})", "F(1, 8) max number of string chars reached", baseReaderFlags,
       JsonReaderConf{.stringLengthLimit = 2}},
      {"closing brace missing", R"({"a":1)", "F(1, 7) '}' expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookedUp(c.input, c.flags, c.conf), c.expected) << c.what;
}
