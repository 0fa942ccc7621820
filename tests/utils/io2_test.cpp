/*
 * Tests the file helpers in io2.hpp: error texts, path splitting, and one run of operations on
 * real files in a temporary directory. The operations return results that hold a value or an errno
 * code, and the file test depends on its order, since each read or seek starts from the position
 * the last one left.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/io2.hpp"

using namespace utils;

TEST(Io2, ErrorMessages) {
  EXPECT_EQ(ioErrorMsg(0), "");
  EXPECT_EQ(ioErrorMsg(ENOENT), std::string(std::strerror(ENOENT)));
  // Codes from 100000 lie outside the system's errno range here; their texts start with the
  // number, while system codes give the plain strerror text.
  EXPECT_EQ(ioErrorMsg(100000), "(100000) File size is unsupported");
  EXPECT_EQ(ioErrorMsg(100001), "(100001) Unknown error");
  EXPECT_EQ(ioErrorMsg(123456), "(123456) Unknown error");
}

TEST(Io2, SplitPath) {
  struct Case {
    const char* path;
    const char* head;
    const char* tail;
  };
  // The tail is what follows the last slash. Slashes at the end of the head are dropped, as in
  // "a//b", unless the head is nothing but slashes, as in "//file".
  for (auto [path, head, tail] : {Case{"", "", ""}, Case{"file", "", "file"}, Case{"/file", "/", "file"},
                                  Case{"//file", "//", "file"}, Case{"/", "/", ""}, Case{"a/b/c", "a/b", "c"},
                                  Case{"a//b", "a", "b"}, Case{"a/b/", "a/b", ""}, Case{"a/", "a", ""}}) {
    auto [h, t] = splitPath(path);
    EXPECT_EQ(h, head) << path;
    EXPECT_EQ(t, tail) << path;
  }
}

TEST(Io2, FileOperations) {
  // The process id keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("io2_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "data.bin").string();
  { std::ofstream(path, std::ios::binary) << "0123456789"; }
  EXPECT_TRUE(isFile(path));
  EXPECT_FALSE(isFile(dir.string()));
  EXPECT_FALSE(isFile((dir / "missing").string()));

  auto missing = openFile((dir / "missing").string(), OpenFlags::Read);
  ASSERT_TRUE(missing.isErr());
  EXPECT_EQ(missing.error(), ENOENT);

  auto fd = openFile(path, OpenFlags::Read).expect("open");
  EXPECT_EQ(getFileSize(fd).value(), 10);
  ASSERT_TRUE(setFilePos(fd, 4, SeekPosition::FromStart).isOk());
  EXPECT_EQ(getFilePos(fd).value(), 4);
  uint8_t buf[8];
  // From position 4 of 10 bytes, 6 are left for the 8-byte buffer. The next read returns 0 as a
  // success, not an error.
  EXPECT_EQ(readFile(fd, buf).value(), 6u);  // fewer at the end of the file
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
  EXPECT_EQ(readFile(fd, buf).value(), 0u);
  ASSERT_TRUE(setFilePos(fd, -3, SeekPosition::FromEnd).isOk());
  EXPECT_EQ(getFilePos(fd).value(), 7);
  // The position is 7, so moving back 20 would land before the start of the file.
  EXPECT_EQ(setFilePos(fd, -20, SeekPosition::FromCurrent).error(), EINVAL);
  ASSERT_TRUE(closeFile(fd).isOk());

  // Nothing may open a file between the close and these calls, or the system could reuse the
  // descriptor number and EBADF would not come.
  EXPECT_EQ(setFilePos(fd, 0, SeekPosition::FromStart).error(), EBADF);
  EXPECT_EQ(closeFile(fd).error(), EBADF);
  EXPECT_EQ(readFile(fd, buf).error(), EBADF);
  EXPECT_EQ(getFileSize(fd).error(), EBADF);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A pipe has no position, so both setting and reading it fail.
  EXPECT_EQ(setFilePos(pipeFds[0], 0, SeekPosition::FromStart).error(), ESPIPE);
  EXPECT_EQ(getFilePos(pipeFds[0]).error(), ESPIPE);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  auto created = openFile((dir / "new.bin").string(), OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive);
  ASSERT_TRUE(created.isOk());
  ASSERT_TRUE(closeFile(created.value()).isOk());
  // Create with Exclusive succeeds only when the file is new, so the same call fails the second
  // time.
  auto again = openFile((dir / "new.bin").string(), OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive);
  EXPECT_EQ(again.error(), EEXIST);
  std::filesystem::remove_all(dir);
}
