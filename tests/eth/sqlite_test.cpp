// The SQLite store: create, reopen, user version, WAL, prepared statements,
// and the read-only check of a damaged file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eth/db/kvstore_sqlite3.hpp"

using namespace eth;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("svp_sq_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

int64_t scalar(const SqStoreRef& s, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(s->env, sql, -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int64_t v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}
}  // namespace

TEST(SqStore, CreateReopenVersionAndWal) {
  TempDir d;
  const fs::path base = d.path / "a" / "b";
  auto s = sqstore::init(base.string(), "svp_test");
  ASSERT_TRUE(s.isOk()) << s.error();
  EXPECT_TRUE(fs::exists(base / "svp_test.sqlite3"));
  EXPECT_EQ(scalar(s.value(), "PRAGMA user_version;"), 3);
  ASSERT_TRUE(exec(s.value(), "CREATE TABLE kv (k INTEGER PRIMARY KEY, v BLOB);").isOk());
  ASSERT_TRUE(exec(s.value(), "PRAGMA user_version = 7;").isOk());
  auto put = prepareStmt(s.value(), "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?);").value();
  const std::vector<uint8_t> v1 = {1, 2, 3};
  // Prepared once, run many times.
  for (int64_t k = 0; k < 50; ++k) ASSERT_TRUE(exec(put, {k, v1}).isOk());
  ASSERT_TRUE(exec(put, {int64_t{99}, std::vector<uint8_t>{}}).isOk());  // NULL, not a zero-length blob
  EXPECT_EQ(scalar(s.value(), "SELECT count(*) FROM kv WHERE v IS NULL;"), 1);
  dispose(put);
  close(s.value());
  EXPECT_EQ(s.value()->env, nullptr);

  // Reopen: the data is there, the version is set back to 3, WAL is on.
  auto r = sqstore::init((base.string() + "/"), "svp_test");
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(scalar(r.value(), "PRAGMA user_version;"), 3);
  EXPECT_EQ(scalar(r.value(), "SELECT count(*) FROM kv;"), 51);
  EXPECT_TRUE(fs::exists(base / "svp_test.sqlite3-wal"));
  auto get = prepareStmt(r.value(), "SELECT v FROM kv WHERE k = ?;").value();
  std::vector<uint8_t> got;
  auto onRow = [&](std::span<const uint8_t> b) { got.assign(b.begin(), b.end()); };
  EXPECT_TRUE(exec(get, {int64_t{7}}, onRow).value());
  EXPECT_EQ(got, v1);
  EXPECT_FALSE(exec(get, {int64_t{1000}}, onRow).value());
  r.value()->managedStmts.push_back(get.handle);  // finalized by close
  EXPECT_TRUE(hasTable(r.value(), "kv").value());
  EXPECT_FALSE(hasTable(r.value(), "kv' OR '1'='1").value());
  ASSERT_TRUE(exec(r.value(), "CREATE INDEX kv_idx ON kv (v);").isOk());
  ASSERT_TRUE(exec(r.value(), "CREATE VIEW kv_view AS SELECT * FROM kv;").isOk());
  EXPECT_FALSE(hasTable(r.value(), "kv_idx").value());
  EXPECT_FALSE(hasTable(r.value(), "kv_view").value());
  // A statement that returns rows is not a plain exec.
  EXPECT_EQ(exec(r.value(), "SELECT 1;").error(), sqlite3_errstr(SQLITE_ROW));
  EXPECT_FALSE(prepareStmt(r.value(), "SELEKT nonsense").isOk());
  close(r.value());
}

// A store opened and closed without a write leaves its file byte for byte
// as it was (the file's change counter included): a start that stores
// nothing changes no checkpoint database.
TEST(SqStore, ReopeningWithoutWritesChangesNoByte) {
  TempDir d;
  auto s = sqstore::init(d.path.string(), "svp_test");
  ASSERT_TRUE(s.isOk()) << s.error();
  ASSERT_TRUE(exec(s.value(), "CREATE TABLE kv (k INTEGER PRIMARY KEY, v BLOB);").isOk());
  close(s.value());
  const fs::path file = d.path / "svp_test.sqlite3";
  auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  ASSERT_GT(before.size(), 100u);
  for (int i = 0; i < 2; ++i) {
    auto r = sqstore::init(d.path.string(), "svp_test");
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(scalar(r.value(), "PRAGMA user_version;"), 3);
    close(r.value());
    EXPECT_TRUE(bytes() == before) << "reopening " << i + 1 << " changed the file";
  }
}

TEST(SqStore, PathsAndFailures) {
  TempDir d;
  fs::create_directories(d.path);
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path);
  auto s = sqstore::init("", "x");
  ASSERT_TRUE(s.isOk()) << s.error();
  EXPECT_TRUE(fs::exists(d.path / "x.sqlite3"));
  close(s.value());
  fs::current_path(cwd);

  { std::ofstream((d.path / "file").string()) << "x"; }
  EXPECT_EQ(sqstore::init((d.path / "file").string(), "y").error(), "sqlite: cannot create database directory");

  if (::geteuid() != 0) {
    const fs::path locked = d.path / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto e = sqstore::init(locked.string(), "z");
    ASSERT_TRUE(e.isErr());
    EXPECT_EQ(e.error().rfind(sqlite3_errstr(SQLITE_CANTOPEN), 0), 0u) << e.error();
  }
  // A directory where the database file should be: cannot open.
  fs::create_directories(d.path / "w.sqlite3");
  auto e2 = sqstore::init(d.path.string(), "w");
  ASSERT_TRUE(e2.isErr());
  EXPECT_EQ(e2.error().rfind(sqlite3_errstr(SQLITE_CANTOPEN), 0), 0u) << e2.error();
  EXPECT_EQ(toErrorString(nullptr, SQLITE_CANTOPEN), sqlite3_errstr(SQLITE_CANTOPEN));
}

namespace {

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const fs::path& p, size_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A database of two tables (pages 2 and 3) whose last transaction, a row
// in the first, is still only in its write-ahead log, as a process killed
// before it closed the file leaves it.
void writeAndDie(const fs::path& dir) {
  {
    auto s = sqstore::init(dir.string(), "svp_test").expect("open");
    ASSERT_TRUE(exec(s, "CREATE TABLE kv (k INTEGER PRIMARY KEY, v BLOB);"));
    ASSERT_TRUE(exec(s, "CREATE TABLE other (k INTEGER PRIMARY KEY);"));
    close(s);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Not through init, whose user-version stamp would put page 1 in the
    // log too and hide damage to the file's header.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir / "svp_test.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      ::_exit(2);
    if (sqlite3_exec(db, "INSERT INTO kv VALUES (1, x'0102');", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

// The check of an existing file reads it without writing: a damaged file
// and the log beside it stay byte for byte as they were, so that they can
// be set aside whole.
TEST(SqStore, CheckFileTellsDamageAndLeavesTheFileAsItWas) {
  TempDir d;
  fs::create_directories(d.path);
  writeAndDie(d.path);
  const fs::path db = d.path / "svp_test.sqlite3";
  const fs::path wal = d.path / "svp_test.sqlite3-wal";
  ASSERT_TRUE(fs::exists(wal) && fs::file_size(wal) > 0);
  const std::string good = fileBytes(db), log = fileBytes(wal);
  EXPECT_TRUE(sqstore::checkFile(db.string()).isOk());
  EXPECT_EQ(fileBytes(db), good);
  EXPECT_EQ(fileBytes(wal), log);

  const std::string corrupt = sqlite3_errstr(SQLITE_CORRUPT), notADb = sqlite3_errstr(SQLITE_NOTADB);
  struct Case {
    size_t offset;
    std::string bytes, expected;
  };
  const Case cases[] = {
      {0, "XXXXXXXX", notADb},    // the magic string
      {28, "XXXXXXXX", corrupt},  // the page count and the freelist
      {2 * 4096, "\xff\xff\xff\xff",
       corrupt + ": *** in database main *** Page 3: btreeInitPage() returns error code 11"},
  };
  for (const auto& c : cases) {
    overwrite(db, 0, good);
    overwrite(db, c.offset, c.bytes);
    const std::string damaged = fileBytes(db);
    auto r = sqstore::checkFile(db.string());
    ASSERT_TRUE(r.isErr()) << c.offset;
    EXPECT_EQ(r.error(), c.expected) << c.offset;
    EXPECT_TRUE(isDamagedFileError(r.error())) << c.offset;
    EXPECT_EQ(fileBytes(db), damaged) << c.offset;
    EXPECT_EQ(fileBytes(wal), log) << c.offset;
  }
  EXPECT_FALSE(isDamagedFileError(sqlite3_errstr(SQLITE_CANTOPEN)));
  EXPECT_FALSE(isDamagedFileError(corrupt + "x"));
  EXPECT_FALSE(isDamagedFileError(sqlite3_errstr(SQLITE_READONLY)));
  EXPECT_FALSE(sqstore::checkFile((d.path / "missing.sqlite3").string()).isOk());
}
