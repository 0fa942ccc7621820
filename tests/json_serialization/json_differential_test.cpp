// Differential tests: random RFC 8259 documents read by our reader and
// written back compactly by our writer agree byte for byte with
// nlohmann-json and with Node's JSON.parse/JSON.stringify. The dialect's
// deliberate extensions are listed as cases that the oracle rejects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "json_serialization/json.hpp"
#include "support/support.hpp"

using namespace json_serialization;

namespace {

// A document tree, read and written through a flavour of its own: the
// framework's public parsing operations are all a codec needs.
struct Value {
  // Tells which field below is in use: text for String and Number, flag for Bool, items for Array,
  // members for Object, and none for Null.
  JsonValueKind kind = JsonValueKind::Null;
  std::string text;  // string contents, or a number as written
  bool flag = false;
  std::vector<Value> items;
  // A vector of pairs keeps members in document order, which the byte-for-byte comparisons depend
  // on.
  std::vector<std::pair<std::string, Value>> members;
};

// Empty tag type whose one job is to select the JsonCodec specialization below.
struct DomFlavor {};

}  // namespace

template <>
struct json_serialization::JsonCodec<DomFlavor, Value> {
  // Expects a freshly constructed Value, because array items and object members are appended to
  // whatever is already there.
  template <class R>
  static void read(R& r, Value& v) {
    v.kind = r.tokKind();
    switch (v.kind) {
      case JsonValueKind::String: v.text = r.parseString(); break;
      // The number stays text and is never converted to a double, so write can emit it without any
      // formatting of its own.
      case JsonValueKind::Number: r.parseAsString(v.text); break;
      case JsonValueKind::Bool: v.flag = r.parseBool(); break;
      case JsonValueKind::Null: r.parseNull(); break;
      // The reference from emplace_back stays valid during the nested read, since that read grows
      // only the child's own vectors.
      case JsonValueKind::Array: r.parseArray([&] { r.readValue(v.items.emplace_back()); }); break;
      case JsonValueKind::Object:
        r.parseObject([&](std::string_view name) {
          // The name is copied into an owning string before the member's value is read, so the
          // tree does not depend on the lifetime of the view.
          v.members.emplace_back(std::string(name), Value{});
          r.readValue(v.members.back().second);
        });
        break;
    }
  }
  template <class W>
  static void write(W& w, const Value& v) {
    switch (v.kind) {
      case JsonValueKind::String: w.writeStringValue(v.text); break;
      case JsonValueKind::Number: w.writeRawValue(v.text); break;
      case JsonValueKind::Bool: w.writeBoolValue(v.flag); break;
      case JsonValueKind::Null: w.writeRawValue("null"); break;
      case JsonValueKind::Array: w.writeArray(v.items); break;
      case JsonValueKind::Object:
        w.beginObject();
        for (const auto& [name, member] : v.members) w.writeMember(name, member);
        w.endObject();
        break;
    }
  }
};

namespace {

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    ws(out);
    return out;
  }

 private:
  // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap around for zero.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    // Only the four whitespace characters of RFC 8259 appear here. Three of the eight entries are
    // empty, so tokens often touch.
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  ", " \r "};
    out += spaces[pick(8)];
  }

  void stringBody(std::string& out) {
    // Several characters appear both raw and escaped, such as the euro sign, and both spellings
    // must come out as the same bytes. The surrogate pair is a single piece, so no lone surrogate
    // is generated. NUL appears only as an escape, which leaves the raw byte free to separate
    // documents in the Node test.
    static const char* pieces[] = {"a",
                                   "Z",
                                   "0",
                                   " ",
                                   "/",
                                   "\\/",
                                   "\\\"",
                                   "\\\\",
                                   "\\b",
                                   "\\f",
                                   "\\n",
                                   "\\r",
                                   "\\t",
                                   "\\u0001",
                                   "\\u001f",
                                   "\\u007f",
                                   "\x7f",
                                   "\\u00e9",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\\u20ac",
                                   "\xf0\x9f\x98\x80",
                                   "\\ud83d\\ude00",
                                   "\\u0000",
                                   "'",
                                   "{",
                                   "]",
                                   ",",
                                   ":",
                                   "true"};
    uint32_t n = pick(12);
    for (uint32_t i = 0; i < n; ++i) out += pieces[pick(sizeof pieces / sizeof *pieces)];
  }

  // Numbers must already be spelled as the oracles print them, because our side copies the text
  // while they parse and reformat it.
  void number(std::string& out) {
    if (pick(2) == 0) {
      int64_t v = static_cast<int64_t>(rng_() % 9007199254740991ULL);
      if (pick(3) == 0) v %= 1000;
      // Negating the integer rather than prepending a sign means zero prints as "0", never as
      // "-0".
      if (pick(2) == 0) v = -v;
      out += std::to_string(v);
    } else {
      if (pick(2) == 0) out += '-';
      out += std::to_string(pick(1000));
      out += '.';
      uint32_t digits = 1 + pick(3);
      for (uint32_t i = 1; i < digits; ++i) out += static_cast<char>('0' + pick(10));
      // The last digit is 1 to 9, so there is no trailing zero for an oracle to drop and the value
      // is never zero. With digits = 3, the loop adds two free digits and this line the third, as
      // in 12.007.
      out += static_cast<char>('1' + pick(9));
    }
  }

  void value(std::string& out, int depth) {
    ws(out);
    // From depth 5 on, k is 3 to 7, which leaves only scalars, so containers nest at most five
    // deep and generation ends.
    uint32_t k = depth >= 5 ? 3 + pick(5) : pick(8);
    switch (k) {
      case 0: {
        out += '{';
        uint32_t n = pick(5);
        for (uint32_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          ws(out);
          // The index makes names unique within an object, for example "k0ab" and "k1". The
          // leading letter also matters: JavaScript objects list integer-like keys first, which
          // would change the member order.
          out += "\"k" + std::to_string(i);
          for (uint32_t j = pick(4); j > 0; --j) out += static_cast<char>('a' + pick(26));
          out += '"';
          ws(out);
          out += ':';
          value(out, depth + 1);
        }
        ws(out);
        out += '}';
        break;
      }
      case 1:
      case 2: {
        out += '[';
        uint32_t n = pick(6);
        for (uint32_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
        }
        ws(out);
        out += ']';
        break;
      }
      case 3:
      case 4:
        out += '"';
        stringBody(out);
        out += '"';
        break;
      case 5: number(out); break;
      case 6: out += pick(2) ? "true" : "false"; break;
      default: out += "null"; break;
    }
    ws(out);
  }

  // Every choice draws from this one engine, so adding or reordering a draw changes the rest of
  // the document for that seed.
  std::mt19937 rng_;
};

std::string roundTrip(const std::string& doc, uint16_t flags = baseReaderFlags) {
  auto in = streams::unsafeMemoryInput(doc);
  JsonReader<DomFlavor> r(in, false, false);
  r.lex.flags = flags;
  Value v;
  r.readValue(v);
  // readValue consumes a single value, so this check makes anything but whitespace after it a
  // failure.
  if (r.lex.nonws() != 0) throw std::runtime_error("trailing bytes");
  return encode<DomFlavor>(v);
}

std::vector<std::string> documents() {
  std::vector<std::string> docs;
  // Fixed seeds, each with its own Generator, give both tests the same documents.
  for (uint32_t seed = 1; seed <= 400; ++seed) docs.push_back(Generator(seed).document());
  return docs;
}

}  // namespace

TEST(JsonDifferential, AgreesWithNlohmann) {
  for (const auto& doc : documents()) {
    std::string ours = roundTrip(doc, 0);  // strict RFC flags
    EXPECT_EQ(ours, roundTrip(doc));       // the system's flags read RFC JSON the same way
    // ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys.
    std::string theirs = nlohmann::ordered_json::parse(doc).dump();
    ASSERT_EQ(ours, theirs) << doc;
  }
}

TEST(JsonDifferential, AgreesWithNodeJsonStringify) {
  auto docs = documents();
  std::string input;
  // Documents contain raw newlines as whitespace, so NUL is the separator; one follows each
  // document, the last included.
  for (const auto& d : docs) input += d + '\0';
  auto res = svptest::runNode("json_roundtrip.mjs", {}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < res.out.size(); ++i) {
    // Compact JSON escapes newlines inside strings, so a raw newline can only end a result. Text
    // after the final newline would not be collected.
    if (res.out[i] == '\n') {
      lines.push_back(res.out.substr(start, i - start));
      start = i + 1;
    }
  }
  // Must stop the test on a mismatch, because the loop below indexes lines by document number.
  ASSERT_EQ(lines.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_EQ(roundTrip(docs[i]), lines[i]) << docs[i];
}

// The dialect's deliberate extensions: accepted here with the flags given,
// rejected by an RFC 8259 parser.
TEST(JsonDifferential, DialectExtensions) {
  struct Ext {
    const char* input;
    uint16_t flags;
    const char* capture;  // our compact capture of the value
  };
  // The capture normalizes spelling without evaluating: "-.5e1" gains its missing zero and becomes
  // "-0.5e1", not -5. The last two rows each add a flag to the base set.
  const Ext cases[] = {
      {"[1,2,]", baseReaderFlags, "[1,2]"},
      {R"({"a":1,})", baseReaderFlags, R"({"a":1})"},
      {"// note\n[1]", baseReaderFlags, "[1]"},
      {"/* note */ 1", baseReaderFlags, "1"},
      {"[1 /* a */, 2] // end", baseReaderFlags, "[1,2]"},
      {".5", baseReaderFlags, "0.5"},  // captured in standard form
      {"-.5e1", baseReaderFlags, "-0.5e1"},
      {"+1", baseReaderFlags, "1"},
      {R"("\'")", baseReaderFlags, R"("'")"},
      {R"("\v")", baseReaderFlags, R"("\u000b")"},
      {R"("\0")", baseReaderFlags, R"("\u0000")"},
      {R"("\x41")", baseReaderFlags | escapeHex, R"("A")"},
      {R"("\q")", baseReaderFlags | relaxedEscape, R"("q")"},
  };
  for (const auto& c : cases) {
    auto in = streams::unsafeMemoryInput(std::string_view(c.input));
    JsonReader<Json> r(in);
    r.lex.flags = c.flags;
    EXPECT_EQ(r.parseAsString().text, c.capture) << c.input;
    // With exceptions turned off, nlohmann reports a syntax error as a discarded value.
    EXPECT_TRUE(nlohmann::json::parse(c.input, nullptr, false).is_discarded()) << c.input;
  }
  // And the limits that an RFC parser does not have.
  std::string deep = std::string(513, '[') + std::string(513, ']');
  // The oracle accepts these 513 nested arrays, which shows the input is well formed and that the
  // exception expected next comes from our own depth limit.
  EXPECT_FALSE(nlohmann::json::parse(deep, nullptr, false).is_discarded());
  EXPECT_THROW(roundTrip(deep), UnexpectedValueError);
}
