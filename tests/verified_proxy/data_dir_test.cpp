// The data directory's checks and the moving aside of a damaged database,
// on real files.
#include "verified_proxy/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace verified_proxy {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "svp-datadir-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    fs::permissions(path, fs::perms::all);  // reachable by the unprivileged child below
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 2025-12-18 01:02:03 UTC.
constexpr std::time_t kNow = 1766019723;
constexpr const char* kStamp = ".damaged-20251218T010203Z";

TEST(DataDir, DamagedDatabaseMovesAsideWholeWithItsJournals) {
  TempDir d;
  const std::string db = d.write("svp_mainnet.sqlite3", "damaged pages");
  d.write("svp_mainnet.sqlite3-wal", "the log");
  d.write("svp_mainnet.sqlite3-shm", "the index");
  auto moved = moveAside(db, kNow);
  ASSERT_TRUE(moved.isOk()) << moved.error();
  EXPECT_EQ(moved.value(), db + kStamp);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  EXPECT_EQ(contentOf(db + kStamp), "damaged pages");
  EXPECT_EQ(contentOf(db + kStamp + "-wal"), "the log");
  EXPECT_EQ(contentOf(db + kStamp + "-shm"), "the index");
  EXPECT_FALSE(fs::exists(db + kStamp + "-journal"));  // none to move
}

// A taken name stops the move; no file is replaced or lost.
TEST(DataDir, MovingAsideNeverReplacesAFile) {
  TempDir d;
  const std::string db = d.write("svp_mainnet.sqlite3", "damaged pages");
  d.write(std::string("svp_mainnet.sqlite3") + kStamp, "an earlier one");
  auto moved = moveAside(db, kNow);
  ASSERT_TRUE(moved.isErr());
  EXPECT_EQ(moved.error(), "cannot rename " + db + " to " + db + kStamp + ": File exists");
  EXPECT_EQ(contentOf(db), "damaged pages");
  EXPECT_EQ(contentOf(db + kStamp), "an earlier one");

  // The log's name taken: the database has moved, the log stays where it
  // was, and the start-up stops rather than open a fresh file beside it.
  TempDir e;
  const std::string db2 = e.write("svp_mainnet.sqlite3", "damaged pages");
  e.write("svp_mainnet.sqlite3-wal", "the log");
  e.write(std::string("svp_mainnet.sqlite3") + kStamp + "-wal", "an earlier log");
  moved = moveAside(db2, kNow);
  ASSERT_TRUE(moved.isErr());
  EXPECT_EQ(contentOf(db2 + kStamp), "damaged pages");
  EXPECT_EQ(contentOf(db2 + "-wal"), "the log");
  EXPECT_EQ(contentOf(db2 + kStamp + "-wal"), "an earlier log");
}

// `f`'s text as a process without root's rights over files sees it: a child
// of uid and gid 65534 when this test runs as root.
std::string unprivileged(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = f();
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return out;
}

std::string writability(const std::string& dir, const std::string& file) {
  auto r = checkWritable(dir, file);
  return r ? "ok" : r.error();
}

TEST(DataDir, WritabilityIsCheckedWithTheSystemsReason) {
  TempDir d;
  const std::string file = (d.path / "svp_mainnet.sqlite3").string();
  EXPECT_EQ(unprivileged([&] { return writability(d.path.string(), file); }), "ok");
  const std::string notDir = d.write("plain", "x");
  EXPECT_EQ(writability(notDir, notDir + "/svp_mainnet.sqlite3"), "data directory " + notDir + " is not a directory");
  const std::string missing = (d.path / "missing").string();
  EXPECT_EQ(writability(missing, missing + "/db"), "data directory " + missing + ": No such file or directory");

  // Another user's directory, and another user's file in a shared one.
  const fs::path locked = d.path / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  EXPECT_EQ(unprivileged([&] { return writability(locked.string(), (locked / "db").string()); }),
            "data directory " + locked.string() + " is not writable (Permission denied)");
  const std::string readOnly = d.write("svp_mainnet.sqlite3", "");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(unprivileged([&] { return writability(d.path.string(), readOnly); }),
            readOnly + " is not writable (Permission denied)");
}

}  // namespace
}  // namespace verified_proxy
