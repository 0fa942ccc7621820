// Log property values: top, nested and standard forms, and the float text.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "results/results.hpp"
#include "serialization/record.hpp"
#include "strelko/float_text.hpp"
#include "strelko/url.hpp"
#include "strelko/values.hpp"

namespace vt {

enum class Direction : uint8_t { In, Out };
inline std::string_view enumName(Direction d) {
  switch (d) {
    case Direction::In: return "In";
    case Direction::Out: return "Out";
  }
  return {};
}

enum class Reason : uint8_t { ClientShutDown = 1, PeerScoreLow = 237 };
inline std::string_view enumName(Reason r) {
  switch (r) {
    case Reason::ClientShutDown: return "ClientShutDown";
    case Reason::PeerScoreLow: return "PeerScoreLow";
  }
  return {};
}

// A type with a short form and a standard text, like a peer id.
struct Id {
  std::vector<uint8_t> data;
};
SVP_RECORD(Id, field("data", &Id::data));
inline std::string shortLog(const Id& id) { return "Qm*" + std::to_string(id.data.size()); }

// A type with its own text conversion only.
struct Addr {
  std::string text;
};
inline void appendText(std::string& out, const Addr& a) { out += a.text; }

struct Inner {
  std::string s;
  int64_t n;
};
SVP_RECORD(Inner, field("s", &Inner::s), field("n", &Inner::n));

struct Outer {
  Inner inner;
  std::vector<uint8_t> bytes;
  std::vector<std::string> names;
  results::Opt<Id> peer;
  results::Opt<std::string> label;
  Direction dir;
  Addr addr;
  double f;
};
SVP_RECORD(Outer, field("inner", &Outer::inner), field("bytes", &Outer::bytes), field("names", &Outer::names),
           field("peer", &Outer::peer), field("label", &Outer::label), field("dir", &Outer::dir),
           field("addr", &Outer::addr), field("f", &Outer::f));

struct Throwing {};
inline void appendText(std::string&, const Throwing&) { throw std::runtime_error("cannot format"); }

}  // namespace vt

namespace {

using strelko::nestedForm;
using strelko::standardText;
using strelko::topForm;

TEST(LogValues, Scalars) {
  EXPECT_EQ(topForm(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808");
  EXPECT_EQ(topForm(uint64_t{0}), "0");
  EXPECT_EQ(topForm(uint8_t{255}), "255");
  EXPECT_EQ(topForm(uint16_t{8545}), "8545");
  EXPECT_EQ(topForm(-7), "-7");
  EXPECT_EQ(topForm(true), "true");
  EXPECT_EQ(topForm(false), "false");
  EXPECT_EQ(topForm(vt::Direction::Out), "Out");
  EXPECT_EQ(topForm(static_cast<vt::Direction>(7)), "7 (invalid data!)");
  EXPECT_EQ(topForm(static_cast<vt::Reason>(237)), "PeerScoreLow");
  EXPECT_EQ(topForm(vt::Addr{"/ip4/1.2.3.4/tcp/9000 \"x\""}), "/ip4/1.2.3.4/tcp/9000 \"x\"");
  EXPECT_EQ(topForm(std::runtime_error("a b")), "\"a b\"");
  EXPECT_EQ(nestedForm(std::runtime_error("say \"x\"")), "say \\\"x\\\"");
}

TEST(LogValues, TopLevelStringsFollowTheQuotingRule) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"", ""},
      {"a b", "\"a b\""},
      {"=", "\"=\""},
      {"a\tb", "\"a\\x09b\""},
      {"\x7f", "\"\\x7f\""},
      // Valid UTF-8 is printed as it is, needing no quotes; bytes that are
      // no UTF-8, and characters that move or hide text on a terminal (C1
      // controls, line and paragraph separators, bidirectional controls),
      // are escaped byte by byte.
      {"\xC3\xA9", "\xC3\xA9"},
      {"http://h/\xE2\x80\xA6", "http://h/\xE2\x80\xA6"},
      {"\xF0\x9F\x94\x91 key", "\"\xF0\x9F\x94\x91 key\""},
      {"a\xFF"
       "b",
       "\"a\\xffb\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},           // overlong "/"
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xE2\x80", "\"\\xe2\\x80\""},           // cut short
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\xc3\""},
      {"\xC2\x85", "\"\\xc2\\x85\""},  // NEL, a C1 control
      {"\xC2\x9B"
       "31m",
       "\"\\xc2\\x9b"
       "31m\""},  // CSI
      {"a\xE2\x80\xA8"
       "b",
       "\"a\\xe2\\x80\\xa8b\""},  // line separator
      {"\xE2\x80\xAE"
       "abc",
       "\"\\xe2\\x80\\xaeabc\""},                 // right-to-left override
      {"\xE2\x81\xA6x", "\"\\xe2\\x81\\xa6x\""},  // left-to-right isolate
      {"q\"q", "\"q\\\"q\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l1\nl2\r", "\"l1\\nl2\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(topForm(c.in), c.out) << c.in;
  EXPECT_EQ(topForm("a b"), "\"a b\"");                       // a literal
  EXPECT_EQ(topForm(static_cast<const char*>(nullptr)), "");  // a null C string
  EXPECT_EQ(nestedForm(std::string("a \"b\"")), "a \\\"b\\\"");
}

TEST(LogValues, OptionsAndResults) {
  EXPECT_EQ(topForm(results::Opt<std::string>(results::some(std::string("a b")))), "ok(a b)");
  EXPECT_EQ(topForm(results::Opt<uint64_t>()), "none()");
  EXPECT_EQ(topForm(results::Opt<uint64_t>(results::some(uint64_t{5}))), "ok(5)");
  EXPECT_EQ(topForm(results::Result<vt::Inner, std::string>(results::ok(vt::Inner{"x", 1}))), "ok((s: \"x\", n: 1))");
  EXPECT_EQ(topForm(results::Result<int, std::string>(results::err(std::string("bad \"x\"")))), "err(bad \"x\")");
}

TEST(LogValues, Sequences) {
  EXPECT_EQ(topForm(std::vector<int>{}), "[]");
  EXPECT_EQ(topForm(std::vector<std::string>{"a b", "c"}), "\"[\"a b\", c]\"");
  EXPECT_EQ(topForm(std::vector<uint8_t>{1, 2, 255}), "\"[1, 2, 255]\"");
  EXPECT_EQ(topForm(std::vector<std::vector<uint8_t>>{{1}, {}}), "\"[\"[1]\", []]\"");
  EXPECT_EQ(nestedForm(std::vector<uint8_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(standardText(std::vector<uint8_t>{1, 2}), "@[1, 2]");
  EXPECT_EQ(standardText(std::vector<int>{}), "@[]");
  EXPECT_EQ(standardText(std::array<int, 3>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(topForm(std::deque<vt::Direction>{vt::Direction::In, vt::Direction::Out}), "[In, Out]");
  EXPECT_EQ(topForm(std::map<uint64_t, results::Opt<vt::Addr>>{}), "{:}");
  EXPECT_EQ(topForm(std::map<uint64_t, results::Opt<vt::Addr>>{{1, results::some(vt::Addr{"/a"})}, {2, {}}}),
            "{1: ok(/a), 2: none()}");
  EXPECT_EQ(topForm(std::set<vt::Direction>{}), "{}");
  EXPECT_EQ(topForm(std::set<vt::Direction>{vt::Direction::Out, vt::Direction::In}), "{In, Out}");
}

TEST(LogValues, RecordsPrintThroughTheirDescription) {
  vt::Outer o{
      {"a \"b\"", -1},   {1, 2},     {"x y"}, results::some(vt::Id{{18, 32}}), results::some(std::string("l m")),
      vt::Direction::In, {"/dns/x"}, 0.25};
  EXPECT_EQ(topForm(o),
            "\"(inner: (s: a \\\"b\\\", n: -1), bytes: [1, 2], names: [x y], peer: Qm*2, label: ok(l m), dir: In, "
            "addr: /dns/x, f: 0.25)\"");
  o.peer = results::none();
  EXPECT_NE(topForm(o).find("peer: [none]"), std::string::npos);
  // Given bare, an id with a short form prints as its record.
  EXPECT_EQ(topForm(vt::Id{{18, 32}}), "\"(data: [18, 32])\"");
  EXPECT_EQ(topForm(vt::Id{}), "\"(data: [])\"");
  // The standard text quotes strings as literals.
  EXPECT_EQ(standardText(vt::Inner{"t\tq'\x01\xC3\xA9", 3}), "(s: \"t\\tq\\'\\x01\xC3\xA9\", n: 3)");
  EXPECT_EQ(topForm(std::make_tuple(uint64_t{7}, std::string("a\"b"))), "\"(7, a\\\"b)\"");
}

TEST(LogValues, UrlsNeverShowCredentialsPathOrQuery) {
  struct Case {
    const char *in, *out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8545", "http://127.0.0.1:8545"},
      {"http://127.0.0.1:8545/", "http://127.0.0.1:8545"},
      {"https://user:pass@rpc.example:443/v2/KEY", "https://rpc.example:443/\xE2\x80\xA6"},
      {"wss://rpc.example/ws?apikey=SECRET", "wss://rpc.example/\xE2\x80\xA6"},
      {"https://a@b@host?k=v", "https://host/\xE2\x80\xA6"},
      {"http://[::1]:8545#frag", "http://[::1]:8545/\xE2\x80\xA6"},
      {"user:pw@host:1/x", "host:1/\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strelko::redactedUrl(c.in), c.out) << c.in;
    EXPECT_EQ(topForm(strelko::logUrl(c.in)), c.out);
    EXPECT_EQ(nestedForm(strelko::logUrl(c.in)), c.out);
  }
}

TEST(LogValues, FloatTextTable) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {100.0, "100.0"},
      {1e16, "10000000000000000.0"},
      {1e17, "1e+17"},
      {1.5e17, "1.5e+17"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {12345678901234567.0, "12345678901234568.0"},
      {1e-7, "0.0000001"},
      {1e-8, "1e-8"},
      {1.5e-8, "1.5e-8"},
      {0.001234, "0.001234"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(strelko::floatText(c.v), c.text) << c.text;
}

// Whatever the value, the digits are the shortest round-trip digits of
// std::to_chars and the text reads back as the same double.
TEST(LogValues, FloatTextAgreesWithShortestDigits) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 30000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0.0) continue;
    if (i % 3 == 1) v = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 140) - 110);
    // Short decimals (m / 10^k), the values most lines carry.
    if (i % 3 == 2) v = static_cast<double>((bits >> 8) % 100000000) / std::pow(10.0, static_cast<int>(bits % 16));
    if (v == 0.0) continue;
    std::string text = strelko::floatText(v);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(back, v) << text;
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string expectDigits;
    for (const char* p = sci; p < r.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') expectDigits += *p;
    std::string gotDigits;
    size_t e = text.find('e');
    for (size_t k = 0; k < std::min(e, text.size()); ++k)
      if (text[k] >= '0' && text[k] <= '9') gotDigits += text[k];
    // Fixed notation pads with zeros around the digits; strip them.
    auto strip = [](std::string s) {
      s.erase(0, s.find_first_not_of('0'));
      s.erase(s.find_last_not_of('0') + 1);
      return s;
    };
    ASSERT_EQ(strip(gotDigits), strip(expectDigits)) << text;
  }
}

}  // namespace
