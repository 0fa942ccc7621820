// The quick measure of a compact value and the full capture agree: for
// every text, reading it in place gives what the capture gives (the same
// text, or the same error) and stops at the same byte; the measure never
// reads past its input and refuses what it cannot vouch for.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "json_serialization/json.hpp"
#include "json_serialization/scan.hpp"

using namespace json_serialization;

namespace {

struct Read {
  std::string outcome;  // the text read, or the error's kind and text
  int64_t pos = -1;
  bool borrowed = false;  // the text is a view of the input itself
};

template <bool InPlace>
Read readOnce(std::string_view text, const JsonReaderConf& conf) {
  auto s = streams::unsafeMemoryInput(text);
  JsonReader<Json> r(s, false, false, conf);
  Read out;
  try {
    if constexpr (InPlace) {
      std::string dst;
      const std::string_view v = r.parseAsStringInPlace(dst);
      out.outcome = std::string(v);
      out.borrowed = v.data() >= text.data() && v.data() < text.data() + text.size();
    } else {
      out.outcome = r.parseAsString().text;
    }
  } catch (const JsonReaderError& e) {
    out.outcome = std::string("error: ") + e.what();
  }
  out.pos = s.pos();
  return out;
}

size_t measure(std::string_view text, const JsonReaderConf& conf = defaultJsonReaderConf, int64_t depth = 0) {
  // An exact copy on the heap: a read past its end is the sanitizer's to see.
  std::vector<uint8_t> exact(text.begin(), text.end());
  return detail::compactValueLength(exact.data(), exact.data() + exact.size(), conf, depth);
}

}  // namespace

TEST(JsonScan, InPlaceReadAgreesWithTheCapture) {
  JsonReaderConf tight = defaultJsonReaderConf;
  tight.stringLengthLimit = 5;
  tight.integerDigitsLimit = 3;
  tight.fractionDigitsLimit = 2;
  tight.exponentDigitsLimit = 1;
  tight.nestedDepthLimit = 3;
  JsonReaderConf unbounded = defaultJsonReaderConf;
  unbounded.nestedDepthLimit = 0;
  JsonReaderConf counted = defaultJsonReaderConf;
  counted.arrayElementsLimit = 2;
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  const std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  const std::string beyondScan = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    std::string text;
    bool measured;  // the scan vouches for it: the value is the input's own bytes
    const JsonReaderConf* conf = &defaultJsonReaderConf;
  };
  const Case cases[] = {
      // Compact: measured, the input's own bytes.
      {R"({"number":"0x10","txs":[{"v":"0x1b"},"0xab"],"e":[],"o":{}},)", true},
      {R"([1,-0,0.5,-12.50E+003,1e-7,true,false,null,"",[[]]])", true},
      {"\"\x7f\xc3\xa9\"", true},  // bytes above 0x7E are plain
      {"\"0xabcdef\" ", true},
      {"123]", true},
      {"null}", true},
      {deep, true},
      {beyondScan, false, &unbounded},  // deeper than the scan goes: captured the full way
      // What the capture writes otherwise, or refuses: read the full way.
      {R"({"a": 1})", false},
      {"[1,2,]", false},
      {"[1,/*c*/2]", false},
      {R"("a\u0041")", false},
      {R"("a\"b")", false},  // an escape, which the capture writes back as it came
      {"+1", false},
      {".5", false},
      {"[01]", false},
      {"[1.]", false},
      {"[1e]", false},
      {"[-]", false},
      {"[1.5e+]", false},
      {"\"tab\there\"", false},
      {"\"open", false},
      {"[1,2", false},
      {R"({"a"1})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {"[tru]", false},
      {"nulll", false},
      {"[nul", false},
      {"[1}", false},
      {R"({"a":1])", false},
      {"]", false},
      {"", false},
      {tooDeep, false},
      {"12", false},  // a number at the end of the input may go on
      // Limits: exactly at them measured, past them the reader's error.
      {R"(["abcde",123,1.25,1e9,[[]]])", true, &tight},
      {R"(["abcdef"])", false, &tight},
      {"[1234]", false, &tight},
      {"[1.125]", false, &tight},
      {"[1e10]", false, &tight},
      {"[[[[]]]]", false, &tight},
      {"[1,2]", false, &counted},
      {"[1,2,3]", false, &counted},
  };
  for (const Case& c : cases) {
    const Read full = readOnce<false>(c.text, *c.conf);
    const Read inPlace = readOnce<true>(c.text, *c.conf);
    EXPECT_EQ(inPlace.outcome, full.outcome) << c.text;
    EXPECT_EQ(inPlace.pos, full.pos) << c.text;
    EXPECT_EQ(measure(c.text, *c.conf) > 0, c.measured) << c.text;
    if (c.measured) {
      EXPECT_TRUE(inPlace.borrowed) << c.text;
    }
  }
}

// Every cut of a compact answer is refused, and reading it fails as the
// capture fails; the whole is measured to its last byte.
TEST(JsonScan, EveryTruncationIsRefused) {
  const std::string value =
      R"({"hash":"0x8f","n":-1.5e3,"txs":[{"to":null,"ok":true,"v":[0,12]},"0xab"],"u":[],"x":{"y":false}})";
  for (size_t n = 0; n < value.size(); ++n) {
    const std::string cut = value.substr(0, n);
    EXPECT_EQ(measure(cut), 0U) << cut;
    EXPECT_EQ(readOnce<true>(cut, defaultJsonReaderConf).outcome, readOnce<false>(cut, defaultJsonReaderConf).outcome)
        << cut;
  }
  EXPECT_EQ(measure(value), value.size());
  EXPECT_EQ(measure(value + ","), value.size());
}

// The depth a value is read at counts against the reader's nesting limit.
TEST(JsonScan, NestingCountsFromTheReadersDepth) {
  JsonReaderConf conf = defaultJsonReaderConf;
  conf.nestedDepthLimit = 4;
  EXPECT_EQ(measure("[[]],", conf, 2), 4U);
  EXPECT_EQ(measure("[[]],", conf, 3), 0U);
}

// The first special byte of a run is found at every length and position of
// each step (32, 16 and 8 bytes, one by one), as a byte-by-byte search
// finds it, and none is found past the end.
TEST(JsonScan, FindSpecialAtEveryPosition) {
  const auto byByte = [](const std::vector<uint8_t>& v) {
    size_t i = 0;
    while (i < v.size() && v[i] >= 0x20 && v[i] != '"' && v[i] != '\\') ++i;
    return i;
  };
  size_t runs = 0;
  for (size_t n = 0; n <= 80; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (uint8_t special : {uint8_t{'"'}, uint8_t{'\\'}, uint8_t{0x00}, uint8_t{0x1F}, uint8_t{'\n'}}) {
        // Bytes next to the specials that are not: space, DEL, high bytes.
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = std::array<uint8_t, 5>{'a', 0x20, 0x7F, 0x80, 0xFF}[i % 5];
        if (at < n) v[at] = special;
        if (at + 1 < n) v[n - 1] = '"';  // a later hit never wins over the first
        const size_t found = static_cast<size_t>(detail::findSpecial(v.data(), v.data() + n) - v.data());
        ASSERT_EQ(found, byByte(v)) << "length " << n << ", special at " << at;
        ++runs;
      }
    }
  }
  EXPECT_EQ(runs, 5u * 81 * 82 / 2);
}
