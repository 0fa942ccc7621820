#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "streams/inputs.hpp"
#include "streams/outputs.hpp"
#include "streams/textio.hpp"

using namespace streams;

namespace {
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}
std::filesystem::path tempPath(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("svp_streams_") + name + "_" + std::to_string(::getpid()));
}
}  // namespace

TEST(OutputStream, EmptyOutput) {
  auto s = memoryOutput();
  EXPECT_TRUE(s.getOutputBytes().empty());
  EXPECT_EQ(s.getOutputString(), "");
  EXPECT_EQ(s.pos(), 0);
}

TEST(OutputStream, PageSizesFollowTheWriteSizes) {
  {
    auto s = memoryOutput();
    s.write(seq(10000));
    ASSERT_EQ(s.buffers().queue.size(), 1u);
    EXPECT_EQ(s.buffers().queue.back().storeLen(), 12192u);
    EXPECT_EQ(s.getOutputBytes(), seq(10000));
  }
  {
    auto s = memoryOutput();
    s.write(uint8_t{7});
    s.write(seq(10000));
    ASSERT_EQ(s.buffers().queue.size(), 2u);
    EXPECT_EQ(s.buffers().queue[0].storeLen(), 4064u);
    EXPECT_EQ(s.buffers().queue[1].storeLen(), 8128u);
    EXPECT_EQ(s.pos(), 10001);
    auto out = s.getOutputBytes();
    ASSERT_EQ(out.size(), 10001u);
    EXPECT_EQ(out[0], 7);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), seq(10000).begin()));
  }
  {
    // Exactly the free length fills the span; the next byte opens a page.
    auto s = memoryOutput();
    s.write(uint8_t{1});
    s.write(seq(4063));
    EXPECT_EQ(s.buffers().queue.size(), 1u);
    s.write(uint8_t{2});
    ASSERT_EQ(s.buffers().queue.size(), 2u);
    EXPECT_EQ(s.buffers().queue[1].storeLen(), 4064u);
  }
}

TEST(OutputStream, GetOutputResetsAndReuses) {
  auto s = memoryOutput();
  s.write(std::string_view("abc"));
  EXPECT_EQ(s.getOutputString(), "abc");
  EXPECT_EQ(s.pos(), 0);
  EXPECT_EQ(s.getOutputString(), "");
  s.write(std::string_view("de"));
  EXPECT_EQ(s.getOutputBytes(), (std::vector<uint8_t>{'d', 'e'}));
  s.write(std::string_view("fg"));
  EXPECT_EQ(s.getOutputString(), "fg");
}

TEST(OutputStream, CursorSplitOverTwoPages) {
  auto s = memoryOutput();
  s.write(seq(4061));  // 3 bytes left in the first page
  auto cursor = s.delayFixedSizeWrite(8);
  EXPECT_EQ(cursor.span.len(), 3u);
  EXPECT_EQ(cursor.spill.len(), 5u);
  s.write(std::string_view("tail"));
  std::vector<uint8_t> patch{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  write(cursor, patch);
  finalize(cursor);
  auto out = s.getOutputBytes();
  ASSERT_EQ(out.size(), 4061u + 8 + 4);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4061, seq(4061).begin()));
  EXPECT_TRUE(std::equal(out.begin() + 4061, out.begin() + 4069, patch.begin()));
  EXPECT_EQ(std::string(out.begin() + 4069, out.end()), "tail");
}

TEST(OutputStream, TwoCursorsFilledInReverse) {
  auto s = memoryOutput();
  s.write(std::string_view("<"));
  auto c1 = s.delayFixedSizeWrite(2);
  s.write(std::string_view("|"));
  auto c2 = s.delayFixedSizeWrite(3);
  s.write(std::string_view(">"));
  EXPECT_EQ(s.pos(), 8);
  std::vector<uint8_t> b2{'x', 'y', 'z'}, b1{'a', 'b'};
  write(c2, b2);
  finalize(c2);
  write(c1, std::span<const uint8_t>(b1).first(1));
  write(c1, std::span<const uint8_t>(b1).subspan(1));
  finalize(c1);
  EXPECT_EQ(s.getOutputString(), "<ab|xyz>");
}

TEST(OutputStream, WriteText) {
  auto s = memoryOutput();
  writeText(s, 0);
  s.write(' ');
  writeText(s, 18446744073709551615ULL);
  s.write(' ');
  writeText(s, 100);
  s.write(' ');
  writeText(s, 7);
  EXPECT_EQ(s.getOutputString(), "0 18446744073709551615 100 7");
}

// The scratch output of textOf: each text is exactly what its writer wrote,
// whatever came before it on the thread (a longer text, a nested one, one
// whose writing raised halfway).
TEST(OutputStream, TextOfStartsEveryTextClean) {
  const auto text = [](std::string_view s) { return textOf([&](OutputStream& o) { o.write(s); }); };
  EXPECT_EQ(text("first"), "first");
  EXPECT_EQ(text("ab"), "ab");
  const std::string longText(3 * defaultPageSize + 5, 'x');
  EXPECT_EQ(text(longText), longText);
  EXPECT_EQ(text("after a long one"), "after a long one");

  std::string inner;
  const std::string outer = textOf([&](OutputStream& o) {
    o.write(std::string_view("[outer "));
    inner = text("inner");
    o.write(std::string_view("end]"));
  });
  EXPECT_EQ(outer, "[outer end]");
  EXPECT_EQ(inner, "inner");

  EXPECT_THROW(textOf([](OutputStream& o) {
                 o.write(std::string_view("half written"));
                 throw std::runtime_error("writer failed");
               }),
               std::runtime_error);
  EXPECT_EQ(text("clean"), "clean");
  EXPECT_EQ(text(""), "");
}

TEST(OutputStream, FileOutput) {
  auto path = tempPath("out");
  {
    auto s = fileOutput(path.string());
    for (int i = 0; i < 5000; ++i) s.write(static_cast<uint8_t>(i));
    s.write(seq(20000));
    auto cursor = s.delayFixedSizeWrite(4);
    s.write(std::string_view("end"));
    std::vector<uint8_t> four{'L', 'E', 'N', '!'};
    write(cursor, four);
    finalize(cursor);
    s.close();
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_EQ(got.size(), 5000u + 20000 + 4 + 3);
  EXPECT_EQ(got[4999], static_cast<uint8_t>(4999));
  EXPECT_TRUE(std::equal(got.begin() + 5000, got.begin() + 25000, seq(20000).begin()));
  EXPECT_EQ(std::string(got.end() - 7, got.end()), "LEN!end");
}

TEST(OutputStream, FileOutputErrors) {
  try {
    fileOutput("/nonexistent-dir/x");
    FAIL();
  } catch (const IOError& e) {
    EXPECT_EQ(e.message(), "cannot open: /nonexistent-dir/x");
  }
  EXPECT_THROW(fileOutput("/tmp"), IOError);
}

TEST(InputStream, MemoryInputs) {
  auto empty = memoryInput({});
  EXPECT_FALSE(empty.readable());
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.pos(), 0);

  auto s = memoryInput({1, 2, 3, 4, 5});
  EXPECT_EQ(s.len(), 5u);
  EXPECT_EQ(s.read(), 1);
  EXPECT_EQ(s.read(), 2);
  EXPECT_EQ(s.pos(), 2);
  EXPECT_EQ(s.len(), 3u);
  EXPECT_TRUE(s.readable(3));
  EXPECT_FALSE(s.readable(4));

  std::vector<uint8_t> data{9, 8, 7};
  auto u = unsafeMemoryInput(data);
  EXPECT_TRUE(u.readable(3));
  EXPECT_FALSE(u.readable(4));
  std::vector<uint8_t> zero;
  EXPECT_EQ(u.readIntoEx(zero), 0u);
  std::array<uint8_t, 4> four{};
  EXPECT_FALSE(u.readInto(four));
  EXPECT_EQ(four[0], 9);
  EXPECT_EQ(four[2], 7);
  EXPECT_FALSE(u.readable());
}

TEST(InputStream, MappedFile) {
  auto path = tempPath("in");
  {
    std::ofstream out(path, std::ios::binary);
    out << "hello";
  }
  auto s = memFileInput(path.string());
  EXPECT_EQ(s.len(), 5u);
  EXPECT_EQ(s.read(), 'h');
  EXPECT_EQ(s.len(), 4u);
  s.close();
  EXPECT_FALSE(s.readable());
  std::filesystem::resize_file(path, 0);
  auto e = memFileInput(path.string());
  EXPECT_FALSE(e.readable());
  EXPECT_EQ(e.len(), 0u);
  std::filesystem::remove(path);
  try {
    memFileInput(path.string());
    FAIL();
  } catch (const IOError& err) {
    EXPECT_NE(err.message().find("Additional info: \"" + path.string() + "\""), std::string::npos) << err.message();
  }
}
