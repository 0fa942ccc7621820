#pragma once
// A thin layer over SQLite: opens `<basePath>/<name>.sqlite3` (user version
// 3, write-ahead log), prepares statements once and runs them with
// positional parameters. Every failure is a Result with SQLite's text.
//
// One store and its statements belong to one thread. Blob parameters are
// bound without copying: they must stay unchanged until the run returns.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"

namespace eth {

template <class T>
using SqResult = results::Result<T, std::string>;

// A prepared statement; it belongs to whoever prepared it (finalize with
// `dispose`) unless it is listed in the store's managedStmts.
struct SqliteStmt {
  sqlite3_stmt* handle = nullptr;
};

struct SqStore {
  sqlite3* env = nullptr;  // null once closed
  std::vector<sqlite3_stmt*> managedStmts;
  bool readOnly = false;
};
using SqStoreRef = std::shared_ptr<SqStore>;

// SQLite's text for `code`; for exactly SQLITE_IOERR or SQLITE_CANTOPEN
// with an operating-system error on the connection, ": " and its message.
std::string toErrorString(sqlite3* connection, int code);

namespace sqstore {
// Creates basePath (and parents) when not empty, opens or creates the
// file read-write, stamps user version 3 and switches to WAL.
SqResult<SqStoreRef> init(std::string_view basePath, std::string_view name);
// SQLite's own check of the structure of an existing database file (PRAGMA
// quick_check) over a read-only connection, so that a damaged file and its
// write-ahead log are left as they are. The first problem is reported as
// the text of SQLITE_CORRUPT, ": " and the problem; a file that is no
// database, or cannot be read, with SQLite's text.
SqResult<void> checkFile(const std::string& path);
}  // namespace sqstore

SqResult<SqliteStmt> prepareStmt(const SqStoreRef& store, std::string_view sql);
void dispose(SqliteStmt& stmt);
// Prepares, runs once and finalizes a statement without parameters.
SqResult<void> exec(const SqStoreRef& store, std::string_view sql);
SqResult<bool> hasTable(const SqStoreRef& store, std::string_view name);
// Whether an error text of this layer says the file is damaged or is no
// database at all (SQLITE_CORRUPT, SQLITE_NOTADB), as opposed to one that
// could not be reached or written.
bool isDamagedFileError(std::string_view message);
void close(const SqStoreRef& store);

// A positional parameter: an integer, a blob (empty: SQL NULL) or text.
struct SqParam {
  enum class Kind : uint8_t { Int, Blob, Text } kind;
  int64_t i = 0;
  std::span<const uint8_t> blob;
  std::string_view text;

  SqParam(int64_t v) : kind(Kind::Int), i(v) {}                          // NOLINT
  SqParam(std::span<const uint8_t> v) : kind(Kind::Blob), blob(v) {}     // NOLINT
  SqParam(const std::vector<uint8_t>& v) : kind(Kind::Blob), blob(v) {}  // NOLINT
  template <size_t N>
  SqParam(const std::array<uint8_t, N>& v) : kind(Kind::Blob), blob(v) {}  // NOLINT
  SqParam(std::string_view v) : kind(Kind::Text), text(v) {}               // NOLINT
};

// Binds, steps once (must be done), then resets and clears the bindings.
SqResult<void> exec(SqliteStmt stmt, std::initializer_list<SqParam> params);
// Binds and steps through the rows, handing each row's first column (as a
// blob) to onRow; true when a row came. Reset in every case.
SqResult<bool> exec(SqliteStmt stmt, std::initializer_list<SqParam> params,
                    const std::function<void(std::span<const uint8_t>)>& onRow);

}  // namespace eth
