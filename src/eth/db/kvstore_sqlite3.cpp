/*
 * Wraps the SQLite C API so that each failure comes back as a Result holding text. A store starts
 * in sqstore::init, which opens the file, stamps its version and turns on the write-ahead log;
 * statements then come from prepareStmt and run through the exec overloads, which bind, step and
 * reset. The error text must be taken before a connection is closed, so the cleanup paths build
 * their message first. Statements are finalized by their owner, or by close when listed in
 * managedStmts.
 */
#include "eth/db/kvstore_sqlite3.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace eth {

std::string toErrorString(sqlite3* connection, int code) {
  std::string s = sqlite3_errstr(code);
  if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && connection != nullptr) {
    // The operating system's error number belongs to the connection's last failure, so it is read
    // before any other call on that connection can replace it.
    const int e = sqlite3_system_errno(connection);
    if (e != 0) {
      s += ": ";
      s += std::generic_category().message(e);
    }
  }
  return s;
}

namespace {

// Returns a statement to its reusable state on every way out of exec, also when a row callback
// throws. An unreset query would keep its read transaction open and hold back log checkpoints.
// Clearing the bindings matters too: they point at the caller's memory, which may be gone after
// the run.
struct ResetGuard {
  sqlite3_stmt* s;
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

int bindAll(sqlite3_stmt* s, std::initializer_list<SqParam> params) {
  // SQLite numbers parameters from 1, not 0.
  int idx = 1;
  for (const SqParam& p : params) {
    int rc;
    switch (p.kind) {
      case SqParam::Kind::Int: rc = sqlite3_bind_int64(s, idx, p.i); break;
      case SqParam::Kind::Blob:
        // An empty blob becomes SQL NULL, so a NOT NULL column refuses it and "= ?" never matches
        // it. SQLITE_STATIC makes SQLite keep the pointer without copying.
        rc = p.blob.empty() ? sqlite3_bind_null(s, idx)
                            : sqlite3_bind_blob(s, idx, p.blob.data(), static_cast<int>(p.blob.size()), SQLITE_STATIC);
        break;
      default: rc = sqlite3_bind_text(s, idx, p.text.data(), static_cast<int>(p.text.size()), SQLITE_STATIC); break;
    }
    if (rc != SQLITE_OK) return rc;
    ++idx;
  }
  return SQLITE_OK;
}

// Runs a pragma statement and checks its steps; closes nothing.
SqResult<void> runPragma(sqlite3* db, const char* sql, bool expectMode) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return results::err(toErrorString(db, rc));
  auto fail = [&](std::string msg) -> SqResult<void> {
    sqlite3_finalize(s);
    return results::err(std::move(msg));
  };
  rc = sqlite3_step(s);
  // Setting the journal mode answers with a row naming the mode now in force, and SQLite may keep
  // the old mode without reporting an error. The row is therefore compared: "wal" is what was
  // asked for, and "memory" is what an in-memory database reports.
  if (expectMode) {
    if (rc != SQLITE_ROW) return fail(toErrorString(db, rc));
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return fail(toErrorString(db, SQLITE_MISMATCH));
    const std::string mode(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (mode != "wal" && mode != "memory") return fail("Invalid pragma result: " + mode);
    rc = sqlite3_step(s);
  }
  if (rc != SQLITE_DONE) return fail(toErrorString(db, rc));
  rc = sqlite3_finalize(s);
  if (rc != SQLITE_OK) return results::err(toErrorString(db, rc));
  return results::ok();
}

// The file's user version (0 for a new file).
SqResult<int64_t> userVersion(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &s, nullptr);
  if (rc != SQLITE_OK) return results::err(toErrorString(db, rc));
  rc = sqlite3_step(s);
  // The value is read before finalize, which discards the row.
  const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return results::err(toErrorString(db, rc));
  return results::ok(version);
}

}  // namespace

namespace sqstore {
// With basePath "data" and name "kv" the file is "data/kv.sqlite3"; with an empty basePath the
// name alone is used, relative to the working directory.
SqResult<SqStoreRef> init(std::string_view basePath, std::string_view name) {
  std::string path;
  if (!basePath.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(basePath), ec);
    if (ec || !std::filesystem::is_directory(std::filesystem::path(basePath), ec))
      return results::err(std::string("sqlite: cannot create database directory"));
    path = basePath;
    if (path.back() != '/') path += '/';
  }
  path += name;
  path += ".sqlite3";

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = toErrorString(db, rc);
    // SQLite usually hands out a connection even when opening fails, and it must be closed all the
    // same; closing null does nothing.
    sqlite3_close_v2(db);
    return results::err(std::move(msg));
  }
  // The version is written only when it differs: a write would change the
  // file (its change counter), which a start that stores nothing leaves
  // byte for byte as it was.
  auto version = userVersion(db);
  if (version.isErr()) {
    sqlite3_close_v2(db);
    return results::err(version.error());
  }
  for (auto [sql, mode] :
       {std::pair{"PRAGMA user_version = 3;", false}, std::pair{"PRAGMA journal_mode = WAL;", true}}) {
    // Only the version stamp can be skipped. The journal mode is requested at every start, and
    // asking for a mode already in force changes nothing.
    if (!mode && version.value() == 3) continue;
    auto r = runPragma(db, sql, mode);
    if (r.isErr()) {
      sqlite3_close_v2(db);
      return results::err(r.error());
    }
  }
  auto store = std::make_shared<SqStore>();
  store->env = db;
  return results::ok(std::move(store));
}
SqResult<void> checkFile(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    // The argument 1 ends the check at the first problem, since only one is reported.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (const auto* t = sqlite3_column_text(s, 0)) verdict = reinterpret_cast<const char*>(t);
      // A row is the normal outcome, so its code is turned into success here; the row's text alone
      // then decides whether the file passed. A step that ends without a row keeps its code and
      // counts as a failure.
      rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
  }
  std::string failure;
  if (rc != SQLITE_OK) {
    failure = toErrorString(db, rc);
  } else if (verdict != "ok") {
    // Keeps the message on one line, since the problem text may span several.
    for (char& c : verdict)
      if (c == '\n') c = ' ';
    failure = std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": " + verdict;
  }
  sqlite3_close_v2(db);
  if (!failure.empty()) return results::err(std::move(failure));
  return results::ok();
}
}  // namespace sqstore

// The length is passed along, so `sql` need not end in a zero byte. Only the first statement of
// the text is compiled; anything after its semicolon is ignored.
SqResult<SqliteStmt> prepareStmt(const SqStoreRef& store, std::string_view sql) {
  SqliteStmt st;
  const int rc = sqlite3_prepare_v2(store->env, sql.data(), static_cast<int>(sql.size()), &st.handle, nullptr);
  if (rc != SQLITE_OK) return results::err(toErrorString(store->env, rc));
  return results::ok(st);
}

// Clears only the handle it was given: SqliteStmt is a plain pointer, so other copies still refer
// to the finalized statement and must not be used. A second call on the same object does nothing.
void dispose(SqliteStmt& stmt) {
  sqlite3_finalize(stmt.handle);
  stmt.handle = nullptr;
}

SqResult<void> exec(SqliteStmt stmt, std::initializer_list<SqParam> params) {
  ResetGuard guard{stmt.handle};
  sqlite3* db = sqlite3_db_handle(stmt.handle);
  int rc = bindAll(stmt.handle, params);
  if (rc != SQLITE_OK) return results::err(toErrorString(db, rc));
  rc = sqlite3_step(stmt.handle);
  // A statement that yields a row ends here as an error, so queries need the overload with a
  // callback.
  if (rc != SQLITE_DONE) return results::err(toErrorString(db, rc));
  return results::ok();
}

SqResult<bool> exec(SqliteStmt stmt, std::initializer_list<SqParam> params,
                    const std::function<void(std::span<const uint8_t>)>& onRow) {
  ResetGuard guard{stmt.handle};
  sqlite3* db = sqlite3_db_handle(stmt.handle);
  int rc = bindAll(stmt.handle, params);
  if (rc != SQLITE_OK) return results::err(toErrorString(db, rc));
  bool gotRow = false;
  while ((rc = sqlite3_step(stmt.handle)) == SQLITE_ROW) {
    gotRow = true;
    // The pointer is fetched before the length, the order SQLite advises, since fetching may
    // convert the value. Both hold only until the next step, so onRow must copy what it wants to
    // keep. NULL and an empty blob both arrive as an empty span, and gotRow still tells them from
    // no row.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.handle, 0));
    const int n = sqlite3_column_bytes(stmt.handle, 0);
    onRow(std::span<const uint8_t>(p, p ? static_cast<size_t>(n) : 0));
  }
  if (rc != SQLITE_DONE) return results::err(toErrorString(db, rc));
  return results::ok(gotRow);
}

SqResult<void> exec(const SqStoreRef& store, std::string_view sql) {
  auto st = prepareStmt(store, sql);
  if (st.isErr()) return results::err(st.error());
  SqResult<void> r = exec(st.value(), {});
  // Finalized whether or not the run succeeded; an error from the run takes precedence over one
  // from here.
  const int rc = sqlite3_finalize(st.value().handle);
  if (r.isOk() && rc != SQLITE_OK) return results::err(toErrorString(store->env, rc));
  return r;
}

SqResult<bool> hasTable(const SqStoreRef& store, std::string_view name) {
  // The name is bound as a parameter, never spliced into the text.
  auto st = prepareStmt(store, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;");
  if (st.isErr()) return results::err(st.error());
  SqResult<bool> r = exec(st.value(), {SqParam(name)}, [](std::span<const uint8_t>) {});
  const int rc = sqlite3_finalize(st.value().handle);
  if (r.isOk() && rc != SQLITE_OK) return results::err(toErrorString(store->env, rc));
  return r;
}

// Works on text because the Result carries no code. The message must equal SQLite's text or
// continue with ": ", as the messages of checkFile do, so a longer message that merely starts with
// the same words does not match.
bool isDamagedFileError(std::string_view message) {
  for (int code : {SQLITE_CORRUPT, SQLITE_NOTADB}) {
    const std::string_view text = sqlite3_errstr(code);
    if (message.substr(0, text.size()) == text &&
        (message.size() == text.size() || message.substr(text.size(), 2) == ": "))
      return true;
  }
  return false;
}

void close(const SqStoreRef& store) {
  for (sqlite3_stmt* s : store->managedStmts) sqlite3_finalize(s);
  // If a caller still holds an unfinalized statement, SQLite delays the real closing until that
  // one is finalized, so disposing it afterwards is still valid.
  sqlite3_close_v2(store->env);
  store->env = nullptr;
  store->managedStmts.clear();
  store->readOnly = false;
}

}  // namespace eth
