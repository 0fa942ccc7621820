#include <gtest/gtest.h>

#include "json_serialization/json.hpp"

using namespace json_serialization;

namespace {

struct Header {
  uint64_t slot = 0;
  uint64_t proposer_index = 0;
  std::string parent_root;
};
SVP_RECORD(Header, field("slot", &Header::slot), field("proposer_index", &Header::proposer_index),
           field("parent_root", &Header::parent_root));

template <class F>
std::string written(F&& f, bool pretty = false, bool annotations = false) {
  auto s = streams::memoryOutput();
  JsonWriter<Json> w(s, pretty, annotations);
  f(w);
  EXPECT_TRUE(w.stack.empty());
  return s.getOutputString();
}

}  // namespace

TEST(JsonWriter, Values) {
  EXPECT_EQ(written([](auto& w) { w.writeValue(std::string("top")); }), "\"top\"");
  EXPECT_EQ(written(
                [](auto& w) {
                  w.beginArray();
                  w.endArray();
                },
                true),
            "[]");
  EXPECT_EQ(written(
                [](auto& w) {
                  w.beginObject();
                  w.endObject();
                },
                true),
            "{}");
  EXPECT_EQ(written([](auto& w) { w.writeValue(std::string("\x01\x0B\x1F\x7F\xC3\xA9")); }),
            "\"\\u0001\\u000b\\u001f\x7F\xC3\xA9\"");
  EXPECT_EQ(written([](auto& w) { w.writeValue(std::string("q\"b\\\b\t\n\f\r")); }), R"("q\"b\\\b\t\n\f\r")");
  EXPECT_EQ(written([](auto& w) {
              w.writeValue(std::vector<uint64_t>{0, 18446744073709551615ULL});
            }),
            "[0,18446744073709551615]");
  EXPECT_EQ(written([](auto& w) {
              w.beginObject();
              w.writeMember("a", true);
              w.writeMember("b", JsonString{"null"});
              w.endObject();
            }),
            R"({"a":true,"b":null})");
}

TEST(JsonWriter, HexDigests) {
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(written([&](auto& w) { w.writeHexValue(zero); }), "\"" + std::string(64, '0') + "\"");
  std::vector<uint8_t> some{0x00, 0xAB, 0x7F};
  EXPECT_EQ(written([&](auto& w) {
              w.beginArray();
              w.writeHexValue(some);
              w.writeHexValue(some);
              w.endArray();
            }),
            R"(["00ab7f","00ab7f"])");
}

TEST(JsonWriter, PrettyLayout) {
  std::string out = written(
      [](auto& w) {
        w.beginObject();
        w.writeMember("a", uint64_t{1});
        w.writeMember("b", std::vector<int>{1, 2});
        w.endObject();
      },
      true);
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonWriter, Records) {
  Header h{5, 7, "00ff"};
  EXPECT_EQ(encode(h), R"({"slot":5,"proposer_index":7,"parent_root":"00ff"})");
  EXPECT_EQ(written([&](auto& w) { w.writeValue(h); }, false, true),
            R"({"$type":"Header","slot":5,"proposer_index":7,"parent_root":"00ff"})");
  EXPECT_EQ(decode<Header>(encode(h)).parent_root, "00ff");
}

TEST(JsonWriterDeathTest, OutOfOrderCallsAreDefects) {
  EXPECT_DEATH(written([](auto& w) {
                 w.beginObject();
                 w.writeValue(true);
               }),
               "");
  EXPECT_DEATH(written([](auto& w) {
                 w.beginArray();
                 w.endObject();
               }),
               "");
}
