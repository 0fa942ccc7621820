// e2store records and era slot indices read from small files built here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kelvo/e2store.hpp"
#include "kelvo/era.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using e2store::E2Error;
using e2store::E2ErrorKind;

// Builds small e2store files byte by byte in the temp directory and checks what the record and
// index readers return, which error they give and where they leave the file position. The byte
// builders nest: integers are written low byte first, a record header is eight bytes, and an index
// record is a header plus start slot, offsets and count. File puts such bytes on disk and hands
// out a read-only descriptor. The readers work from the descriptor's current position, so the
// index tests seek before they call.
void putU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes header(uint8_t t0, uint8_t t1, uint32_t len, uint16_t reserved = 0) {
  Bytes b = {t0, t1};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(len >> (8 * i)));
  b.push_back(uint8_t(reserved));
  b.push_back(uint8_t(reserved >> 8));
  return b;
}
// An E2Index record of the given start slot and stored offsets.
Bytes indexRecord(uint64_t start, const std::vector<int64_t>& offsets) {
  // The length counts the body alone: start slot, offsets and count, 8 bytes each. One offset
  // gives 8 * 3 = 24, so the whole record takes 32 bytes with its header.
  Bytes b = header(0x69, 0x32, uint32_t(8 * (offsets.size() + 2)));
  putU64(b, start);
  for (auto o : offsets) putU64(b, uint64_t(o));
  putU64(b, offsets.size());
  return b;
}

// Owns both the temp file and its descriptor: the constructor writes and opens, the destructor
// closes and deletes. The pid and a running counter keep names apart between processes and between
// files of one run.
struct File {
  fs::path path;
  utils::IoHandle fd = -1;
  explicit File(const Bytes& content) {
    path = fs::temp_directory_path() / ("svp_e2s_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before open reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    fd = ::open(path.c_str(), O_RDONLY);
  }
  ~File() {
    ::close(fd);
    fs::remove(path);
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

TEST(E2Store, RecordHeaders) {
  // Zero length: the header alone, and the caller's data left as it was.
  {
    File f(header(0x01, 0x00, 0));
    Bytes data = {7, 7};
    auto h = e2store::readRecord(f.fd, data);
    ASSERT_TRUE(h) << toString(h.error());
    EXPECT_EQ(h.value().typ, e2store::SnappyBeaconBlock);
    EXPECT_EQ(h.value().len, 0);
    EXPECT_EQ(data, (Bytes{7, 7}));
  }
  // Reserved bytes are not examined; the type pair is compared in order.
  {
    Bytes content = header(0x00, 0x01, 3, 0xBEEF);
    content.insert(content.end(), {1, 2, 3});
    File f(content);
    Bytes data;
    auto h = e2store::readRecord(f.fd, data);
    ASSERT_TRUE(h) << toString(h.error());
    EXPECT_NE(h.value().typ, e2store::SnappyBeaconBlock);
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    // 8 header bytes and 3 data bytes: the read stops right behind the record.
    EXPECT_EQ(*utils::getFilePos(f.fd), 11);
  }
}

TEST(E2Store, ShortFilesFail) {
  struct Case {
    const char* name;
    Bytes content;
    const char* error;
    E2ErrorKind kind;
  } cases[] = {
      // A length past the file is refused before anything is allocated:
      // the largest the field can announce.
      {"length past the file",
       [] {
         Bytes b = header(0x01, 0x00, 0xFFFFFFFF);
         b.resize(b.size() + 10);
         return b;
       }(),
       "Record extends past end of file", E2ErrorKind::PastEndOfFile},
      {"length one past the data",
       [] {
         // Announces 5 bytes where 4 follow, the smallest possible overrun.
         Bytes b = header(0x01, 0x00, 5);
         b.resize(b.size() + 4);
         return b;
       }(),
       "Record extends past end of file", E2ErrorKind::PastEndOfFile},
      {"header cut short", Bytes{0x69, 0x32, 0}, "missing data", E2ErrorKind::MissingData},
  };
  for (const auto& c : cases) {
    File f(c.content);
    Bytes data;
    auto h = e2store::readRecord(f.fd, data);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().kind, c.kind) << c.name;
    EXPECT_EQ(toString(h.error()), c.error) << c.name;
    // The caller's buffer must still be empty after each failure, so a refused length leaves no
    // half-read data behind.
    EXPECT_TRUE(data.empty()) << c.name;
  }
}

TEST(EraIndex, Rows) {
  struct Case {
    const char* name;
    Bytes content;
    const char* error;  // nullptr: valid
    E2ErrorKind kind = E2ErrorKind::Io;
  };
  // 16 bytes of padding, then the index at position 16.
  auto at16 = [](const Bytes& idx, size_t tail = 0) {
    // With the index at 16, a stored offset o points at byte 16 + o. In a 48-byte file the
    // accepted range is therefore -16 (byte 0) to 32 (byte 48, the end); -17 and 33 fall just
    // outside.
    Bytes b(16, 0);
    b.insert(b.end(), idx.begin(), idx.end());
    b.resize(b.size() + tail);
    return b;
  };
  const size_t oneIndexLen = 32;  // index record of one offset
  Case cases[] = {
      {"exactly 16 bytes of data, no offsets", at16(indexRecord(5, {})), nullptr},
      {"offset at the end of the file", at16(indexRecord(0, {int64_t(oneIndexLen)})), nullptr},
      {"offset one past the end", at16(indexRecord(0, {int64_t(oneIndexLen) + 1})), "invalid offset",
       E2ErrorKind::InvalidOffset},
      {"offset before the file", at16(indexRecord(0, {-17})), "invalid offset", E2ErrorKind::InvalidOffset},
      {"offset back to the first byte", at16(indexRecord(0, {-16})), nullptr},
      {"offset near the int64 range", at16(indexRecord(0, {INT64_MAX})), "invalid offset", E2ErrorKind::InvalidOffset},
      {"start slot 2147483647", at16(indexRecord(2147483647, {})), nullptr},
      {"start slot 2147483648", at16(indexRecord(2147483648u, {})), "fishy slot", E2ErrorKind::FishySlot},
      {"not an index",
       [] {
         Bytes b = indexRecord(0, {});
         // Just the type pair changes; length and body stay valid, so the type alone causes the
         // refusal.
         b[0] = 0x01;
         b[1] = 0x00;
         return b;
       }(),
       "not an index", E2ErrorKind::NotAnIndex},
      {"empty index", header(0x69, 0x32, 0), "index entry too small", E2ErrorKind::IndexTooSmall},
      {"length not a multiple of 8",
       [] {
         // 20 bytes are enough for start slot and count (16) but do not divide by 8. The body is
         // really there, so the record itself reads without error.
         Bytes b = header(0x69, 0x32, 20);
         b.resize(b.size() + 20);
         return b;
       }(),
       "index length invalid", E2ErrorKind::IndexLength},
      {"count differs",
       [] {
         Bytes b = indexRecord(0, {0, 0});
         // The count is the last 8 bytes, low byte first: this turns the stored 2 into 3 while the
         // length still says two offsets.
         b[b.size() - 8] = 3;
         return b;
       }(),
       "invalid count", E2ErrorKind::InvalidCount},
  };
  for (const auto& c : cases) {
    File f(c.content);
    // Rows made by at16 begin with a zero byte and carry the index's first type byte at position
    // 16. The other rows begin with their own header, so they are read from 0.
    const bool padded = c.content.size() >= 16 && c.content[0] == 0 && c.content[16] == 0x69;
    ASSERT_TRUE(utils::setFilePos(f.fd, padded ? 16 : 0, utils::SeekPosition::FromStart)) << c.name;
    auto idx = era::readIndex(f.fd);
    if (c.error == nullptr) {
      ASSERT_TRUE(idx) << c.name << ": " << toString(idx.error());
      EXPECT_EQ(*utils::getFilePos(f.fd), int64_t(c.content.size()) - int64_t(padded ? 0 : 0)) << c.name;
    } else {
      ASSERT_FALSE(idx) << c.name;
      EXPECT_EQ(idx.error().kind, c.kind) << c.name;
      EXPECT_EQ(toString(idx.error()), c.error) << c.name;
    }
  }
}

TEST(EraIndex, OffsetsAreAbsolute) {
  Bytes content(100, 0);
  // The index starts at byte 100, so -100 becomes 0 and -50 becomes 50. A stored 0 is the
  // exception: it stays 0 and does not turn into 100.
  const auto idx = indexRecord(8192, {-100, 0, -50});
  content.insert(content.end(), idx.begin(), idx.end());
  File f(content);
  ASSERT_TRUE(utils::setFilePos(f.fd, 100, utils::SeekPosition::FromStart));
  auto r = era::readIndex(f.fd);
  ASSERT_TRUE(r) << toString(r.error());
  EXPECT_EQ(r.value().startSlot, 8192u);
  EXPECT_EQ(r.value().offsets, (std::vector<int64_t>{0, 0, 50}));
}

TEST(EraIndex, FindIndexStartOffset) {
  // A file of S bytes accepts a count up to S div 8 + 3.
  auto withCount = [](uint64_t count, size_t size) {
    // The count fills the last 8 bytes, where the search looks when the position is at the end.
    Bytes b(size - 8, 0);
    putU64(b, count);
    return b;
  };
  {
    File f(withCount(64 / 8 + 3, 64));
    ASSERT_TRUE(utils::setFilePos(f.fd, 0, utils::SeekPosition::FromEnd));
    auto r = e2store::findIndexStartOffset(f.fd);
    ASSERT_TRUE(r) << toString(r.error());
    // 11 offsets of 8 bytes plus 24 for header, start slot and count: -112, relative to the
    // position, which is back at the end afterwards.
    EXPECT_EQ(r.value(), -(8 * 11 + 24));
    EXPECT_EQ(*utils::getFilePos(f.fd), 64);
  }
  // 12 is one past the limit for 64 bytes. With the second value, 8 * count + 24 is exactly 2^63,
  // one more than int64 holds; the third would wrap in the multiplication.
  for (uint64_t count : {uint64_t(64 / 8 + 4), uint64_t(1152921504606846973u), UINT64_MAX}) {
    File f(withCount(count, 64));
    ASSERT_TRUE(utils::setFilePos(f.fd, 0, utils::SeekPosition::FromEnd));
    auto r = e2store::findIndexStartOffset(f.fd);
    ASSERT_FALSE(r) << count;
    EXPECT_EQ(r.error().kind, E2ErrorKind::CountTooLarge);
    EXPECT_EQ(toString(r.error()), "count: too large");
  }
  // Fewer than 8 bytes before the position: the failed seek's text.
  File f(Bytes(5, 0));
  ASSERT_TRUE(utils::setFilePos(f.fd, 0, utils::SeekPosition::FromEnd));
  auto r = e2store::findIndexStartOffset(f.fd);
  ASSERT_FALSE(r);
  // Going back 8 bytes from position 5 would land at -3, which the system's seek refuses with
  // EINVAL.
  EXPECT_EQ(r.error(), (E2Error{E2ErrorKind::Io, EINVAL}));
  EXPECT_EQ(toString(r.error()), utils::ioErrorMsg(EINVAL));
}

}  // namespace
}  // namespace kelvo
