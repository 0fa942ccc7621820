/*
 * Stores light-client headers, sync committees, their branches and best updates in SQLite tables
 * and reads them back, with byte caches in front of some reads. Initialisation creates the tables
 * and prepares the statements that the other functions bind and step. Reads reset their statement
 * when done; rows that do not decode are logged and read as absent, while a failing statement
 * raises a defect. A cached entry is used only at the data version it was read at, and writes drop
 * the entries they affect before touching the tables. Callbacks queued during a transaction run
 * after its commit and are discarded by a rollback.
 */
#include "beacon_chain/beacon_chain_db_light_client.hpp"

#include <cstring>
#include <exception>

#include "results/errors.hpp"
#include "ssz_serialization/bitseqs.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

namespace {

constexpr std::string_view sqlOk = "SQL query OK";
namespace ssz = ssz_serialization;

// SQLite integers are signed 64-bit: 2^63 - 1 still fits, while 2^63 would turn negative in the
// cast to int64_t.
bool isSupportedBySQLite(uint64_t v) { return v <= uint64_t(INT64_MAX); }

// A statement of this database failing is a defect, as `expect(sqlOk)` on
// the store layer's results makes it: "SQL query OK: " and SQLite's text.
[[noreturn]] void sqlDefect(sqlite3_stmt* s, int rc) {
  results::raiseDefect("ResultDefect", std::string(sqlOk) + ": " + eth::toErrorString(sqlite3_db_handle(s), rc));
}

// A row of a read statement: its columns as SQLite gives them.
struct Row {
  // Borrowed from the running statement: spans from blob() are valid only until it is stepped or
  // reset.
  sqlite3_stmt* s;
  int64_t integer(int col) const { return sqlite3_column_int64(s, col); }
  std::span<const uint8_t> blob(int col) const {
    // The blob is fetched before its length, as fetching may convert the column and the length
    // must be that of the converted value. SQLite gives a null pointer for NULL and for a
    // zero-length blob; both become an empty span.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
    const int n = sqlite3_column_bytes(s, col);
    return p == nullptr || n <= 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(p, size_t(n));
  }
};

// Binds the parameters with `bind` and hands rows to onRow until it returns
// true (taken) or the rows end: true when a row was taken. Reset and
// cleared on every path, also when onRow raises.
template <class Bind, class F>
bool stepUntil(eth::SqliteStmt stmt, Bind&& bind, F&& onRow) {
  // A statement that was not prepared reads as no row. Index 0 of the header and branch arrays,
  // the None kind, has none.
  if (stmt.handle == nullptr) return false;
  sqlite3_stmt* s = stmt.handle;
  // Set up before binding, so a failed bind is covered too. A statement left without reset would
  // keep its read transaction open, and a binding left in place could point at a key that is gone.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  int rc = bind(s);
  if (rc != SQLITE_OK) sqlDefect(s, rc);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    if (onRow(Row{s})) return true;
  // The loop ends on any code but SQLITE_ROW; only SQLITE_DONE means that the rows ran out.
  if (rc != SQLITE_DONE) sqlDefect(s, rc);
  return false;
}

// The same for the first row only: true when a row came.
template <class Bind, class F>
bool step(eth::SqliteStmt stmt, Bind&& bind, F&& onRow) {
  // Returning true after the first row keeps the statement from being stepped again.
  return stepUntil(stmt, std::forward<Bind>(bind), [&](Row r) {
    onRow(r);
    return true;
  });
}

template <class F>
bool query(eth::SqliteStmt stmt, int64_t key, F&& onRow) {
  return step(
      stmt, [&](sqlite3_stmt* s) { return sqlite3_bind_int64(s, 1, key); }, std::forward<F>(onRow));
}

template <class F>
bool queryBlobKey(eth::SqliteStmt stmt, std::span<const uint8_t> key, F&& onRow) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because the caller's
  // key outlives the step and the binding is cleared before this returns.
  return step(
      stmt, [&](sqlite3_stmt* s) { return sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_STATIC); },
      std::forward<F>(onRow));
}

// The statement selects a constant 1, so whether a row comes is the answer.
bool contains(eth::SqliteStmt stmt, int64_t key) {
  return query(stmt, key, [](Row r) { SVP_ASSERT(r.integer(0) == 1, "exists == 1"); });
}

std::string errorText(const ssz::SszError& e) { return e.what(); }

template <BranchFork B>
CurrentSyncCommitteeBranch<B> decodeBranch(std::span<const uint8_t> bytes) {
  // Two faults are told apart. With n = 5, 160 bytes pass; 170 bytes are no whole number of roots
  // and fail the first check; 192 bytes are six whole roots and fail the second.
  constexpr size_t n = branchRoots<B>;
  if (bytes.size() % 32 != 0) ssz::raiseSizeMismatch("CurrentSyncCommitteeBranch", bytes.size(), 32);
  if (bytes.size() != n * 32)
    ssz::reallyRaiseMalformedSszError(n == 11 ? "ExecutionBranch" : "NextSyncCommitteeBranch",
                                      ssz::reasons::incorrectSize);
  CurrentSyncCommitteeBranch<B> out;
  for (size_t i = 0; i < n; ++i) std::memcpy(out[i].data.data(), bytes.data() + 32 * i, 32);
  return out;
}

// Only lengths 5, 6 and 11 are instantiated in this module, so the last case stands for 11.
constexpr BranchFork branchForkOfLength(size_t n) {
  return n == 5 ? BranchFork::Altair : n == 6 ? BranchFork::Electra : BranchFork::Gloas;
}

}  // namespace

std::string_view toString(BranchFork f) {
  switch (f) {
    case BranchFork::None: return "None";
    case BranchFork::Altair: return "Altair";
    case BranchFork::Electra: return "Electra";
    case BranchFork::Gloas: return "Gloas";
  }
  return "";
}

// Finalizes statements only and leaves the connection open. It also runs on a partly prepared
// object when initialisation fails.
LightClientDataDB::~LightClientDataDB() {
  eth::dispose(latestHeaderStmt);
  for (auto& h : headers) {
    eth::dispose(h.getStmt);
    eth::dispose(h.putStmt);
  }
  for (auto& b : currentBranches) {
    eth::dispose(b.containsStmt);
    eth::dispose(b.getStmt);
    eth::dispose(b.putStmt);
  }
  // Statements outside the two arrays are named one by one: a new one must be added here, or it
  // stays unfinalized.
  for (auto* s : {&syncCommittees.containsStmt, &syncCommittees.getStmt, &syncCommittees.putStmt,
                  &legacyBestUpdates.getStmt, &legacyBestUpdates.putStmt, &legacyBestUpdates.delStmt,
                  &legacyBestUpdates.rangeStmt, &legacyBestUpdates.keysStmt, &bestUpdates.getStmt, &bestUpdates.putStmt,
                  &bestUpdates.delStmt, &bestUpdates.rangeStmt, &bestUpdates.keysStmt, &sealedPeriods.containsStmt,
                  &dataVersionStmt, &beginStmt, &commitStmt, &rollbackStmt})
    eth::dispose(*s);
}

namespace {

// The data version of the database within a read transaction of this
// connection; none outside one (the version is brought up to date only
// when a read transaction begins) and while this connection writes (its
// uncommitted writes do not change the version).
results::Opt<uint32_t> readDataVersion(LightClientDataDB& db) {
  sqlite3* env = db.backend->env;
  // None turns the cache off for the moment: lookups miss and nothing is remembered, so callers
  // fall back to reading the row. A version that cannot be fetched has the same effect.
  if (sqlite3_txn_state(env, "main") != SQLITE_TXN_READ) return results::none();
  unsigned int version = 0;
  if (sqlite3_file_control(env, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return results::none();
  return results::ok(uint32_t(version));
}

// The entry of `key` read at the data version of the read transaction
// open now; none outside one.
template <class K>
std::shared_ptr<const StoredBytes> cachedBytes(LightClientDataDB& db, VersionedBytesCache<K>& cache, const K& key) {
  const results::Opt<uint32_t> version = readDataVersion(db);
  return version ? cache.get(key, version.value()) : nullptr;
}

// Keeps bytes a statement of the store is reading now: it holds the read
// transaction, so the data version is that of its row.
template <class K>
void rememberBytes(LightClientDataDB& db, VersionedBytesCache<K>& cache, const K& key, LCF kind,
                   std::span<const uint8_t> bytes) {
  // The bytes are copied, because the span belongs to the statement and dies with its next step or
  // reset.
  if (const results::Opt<uint32_t> version = readDataVersion(db))
    cache.put(key,
              std::make_shared<const StoredBytes>(StoredBytes{version.value(), kind, {bytes.begin(), bytes.end()}}));
}

// Clears whole caches rather than single entries, as a rollback has no record of which keys the
// transaction touched.
void dropCaches(LightClientDataDB& db) {
  db.committeeCache.clear();
  db.bestUpdateCache.clear();
  db.bootstrapCache.clear();
}

}  // namespace

LightClientDataTransaction::LightClientDataTransaction(LightClientDataDB& db) : uncaught_(std::uncaught_exceptions()) {
  // Autocommit is off while a transaction is open on the connection. An object made then leaves
  // db_ unset, so its destructor does nothing and its work belongs to the outer transaction.
  if (db.beginStmt.handle == nullptr || sqlite3_get_autocommit(db.backend->env) == 0) return;
  eth::exec(db.beginStmt, {}).expect(sqlOk);
  // Set only once BEGIN succeeded, so the destructor ends only a transaction that this object
  // began.
  db_ = &db;
  db.inTransaction = true;
}

// Commits on normal exit and rolls back during unwinding. Work done in the scope must not assume
// it is durable before this has run; whenCommitted is the hook for that.
LightClientDataTransaction::~LightClientDataTransaction() {
  if (db_ == nullptr) return;
  // The flag is cleared and the queue moved out before any callback runs, so a callback that calls
  // whenCommitted itself is run at once and does not grow the list being walked.
  db_->inTransaction = false;
  std::vector<std::function<void()>> committed = std::move(db_->afterCommit);
  db_->afterCommit.clear();
  // Compared with the count at construction, not with zero: an object made while one exception is
  // already unwinding starts at 1 and still commits if the count is 1 at the end; a count of 2
  // rolls back.
  if (std::uncaught_exceptions() > uncaught_) {
    // Unwinding: nothing of the interrupted work is kept, and a failure
    // here must not end the process before the exception is handled.
    (void)eth::exec(db_->rollbackStmt, {});
    dropCaches(*db_);
    return;
  }
  eth::exec(db_->commitStmt, {}).expect(sqlOk);
  // Reached only when COMMIT succeeded, and run in the order the callbacks were queued.
  for (const auto& f : committed) f();
}

// Runs `f` at once outside a LightClientDataTransaction. Inside one, `f` waits for the commit and
// is dropped without a call if the work is rolled back.
void whenCommitted(LightClientDataDB& db, std::function<void()> f) {
  if (db.inTransaction) db.afterCommit.push_back(std::move(f));
  else f();
}

eth::SqResult<std::unique_ptr<LightClientDataDB>> initLightClientDataDB(const eth::SqStoreRef& backend) {
  auto db = std::make_unique<LightClientDataDB>();
  db->backend = backend;
  // The first error is kept and turns each later `run` and `prep` into a no-op, so the long list
  // below needs a single check at the end and reports the original cause.
  std::string failure;
  auto run = [&](const std::string& sql) {
    if (!failure.empty()) return;
    if (auto r = eth::exec(backend, sql); !r) failure = r.error();
  };
  auto prep = [&](eth::SqliteStmt& out, const std::string& sql) {
    if (!failure.empty()) return;
    auto s = eth::prepareStmt(backend, sql);
    if (!s) failure = s.error();
    else out = s.value();
  };
  // Table names are constants here, never outside input.
  static constexpr const char* headerTables[] = {
      "", "lc_altair_headers", "lc_capella_headers", "lc_deneb_headers", "lc_electra_headers", "lc_gloas_headers"};
  // The index is the LCF number that getHeader and putHeader use; entry 0 stays unprepared. Each
  // table is created before its statements, since SQLite looks up table names when it prepares
  // them.
  for (size_t k = 1; k < 6; ++k) {
    const std::string t = headerTables[k];
    run("CREATE TABLE IF NOT EXISTS " + t + " (block_root BLOB PRIMARY KEY, slot INTEGER, header BLOB) WITHOUT ROWID;");
    prep(db->headers[k].getStmt, "SELECT header FROM " + t + " WHERE block_root = ?;");
    prep(db->headers[k].putStmt, "REPLACE INTO " + t + " (block_root, slot, header) VALUES (?, ?, ?);");
  }
  {
    // The latest fork first, as a block's header is looked up: a compound
    // select has no order of its own unless it is asked for.
    std::string sql;
    // Builds "SELECT 5, header FROM lc_gloas_headers ..." first and goes down to kind 1. The
    // numbered parameter ?1 lets a single binding serve all five parts. The unsigned counter ends
    // at 0 without wrapping, as the test is k >= 1.
    for (size_t k = 5; k >= 1; --k)
      sql += std::string(sql.empty() ? "" : " UNION ALL ") + "SELECT " + std::to_string(k) + ", header FROM " +
             headerTables[k] + " WHERE block_root = ?1";
    prep(db->latestHeaderStmt, sql + " ORDER BY 1 DESC;");
  }
  static constexpr const char* branchTables[] = {"", "lc_altair_current_branches", "lc_electra_current_branches",
                                                 "lc_gloas_current_branches"};
  // Indexed by BranchFork in the same way, with entry 0 unused.
  for (size_t b = 1; b < 4; ++b) {
    const std::string t = branchTables[b];
    run("CREATE TABLE IF NOT EXISTS " + t + " (slot INTEGER PRIMARY KEY, branch BLOB);");
    prep(db->currentBranches[b].containsStmt, "SELECT 1 AS exists_ FROM " + t + " WHERE slot = ?;");
    prep(db->currentBranches[b].getStmt, "SELECT branch FROM " + t + " WHERE slot = ?;");
    prep(db->currentBranches[b].putStmt, "REPLACE INTO " + t + " (slot, branch) VALUES (?, ?);");
  }
  run("CREATE TABLE IF NOT EXISTS lc_sync_committees (period INTEGER PRIMARY KEY, sync_committee BLOB);");
  prep(db->syncCommittees.containsStmt, "SELECT 1 AS exists_ FROM lc_sync_committees WHERE period = ?;");
  prep(db->syncCommittees.getStmt, "SELECT sync_committee FROM lc_sync_committees WHERE period = ?;");
  prep(db->syncCommittees.putStmt, "REPLACE INTO lc_sync_committees (period, sync_committee) VALUES (?, ?);");
  run("CREATE TABLE IF NOT EXISTS lc_altair_best_updates (period INTEGER PRIMARY KEY, value BLOB);");
  // The legacy table holds Altair updates only: its rows report kind 1.
  prep(db->legacyBestUpdates.getStmt, "SELECT 1, value FROM lc_altair_best_updates WHERE period = ?;");
  // The legacy reads select a literal kind, which gives them the same columns as the current
  // table, so the same row code serves both.
  prep(db->legacyBestUpdates.putStmt, "REPLACE INTO lc_altair_best_updates (period, value) VALUES (?, ?);");
  prep(db->legacyBestUpdates.delStmt, "DELETE FROM lc_altair_best_updates WHERE period = ?;");
  prep(db->legacyBestUpdates.rangeStmt,
       "SELECT period, 1, value FROM lc_altair_best_updates WHERE period >= ? AND period < ? ORDER BY period;");
  prep(db->legacyBestUpdates.keysStmt,
       "SELECT period, 1 FROM lc_altair_best_updates WHERE period >= ? AND period < ? ORDER BY period;");
  run("CREATE TABLE IF NOT EXISTS lc_best_updates (period INTEGER PRIMARY KEY, kind INTEGER, value BLOB);");
  prep(db->bestUpdates.getStmt, "SELECT kind, value FROM lc_best_updates WHERE period = ?;");
  prep(db->bestUpdates.putStmt, "REPLACE INTO lc_best_updates (period, kind, value) VALUES (?, ?, ?);");
  prep(db->bestUpdates.delStmt, "DELETE FROM lc_best_updates WHERE period = ?;");
  prep(db->bestUpdates.rangeStmt,
       "SELECT period, kind, value FROM lc_best_updates WHERE period >= ? AND period < ? ORDER BY period;");
  // The key statements leave the value out, so the check of the cache for a range does not load
  // the stored updates.
  prep(db->bestUpdates.keysStmt,
       "SELECT period, kind FROM lc_best_updates WHERE period >= ? AND period < ? ORDER BY period;");
  run("CREATE TABLE IF NOT EXISTS lc_sealed_periods (period INTEGER PRIMARY KEY);");
  prep(db->sealedPeriods.containsStmt, "SELECT 1 AS exists_ FROM lc_sealed_periods WHERE period = ?;");
  // Takes no parameters; cachedBootstrap steps it to have a read transaction open.
  prep(db->dataVersionStmt, "PRAGMA data_version;");
  prep(db->beginStmt, "BEGIN;");
  prep(db->commitStmt, "COMMIT;");
  prep(db->rollbackStmt, "ROLLBACK;");
  if (!failure.empty()) return results::err(failure);
  return results::ok(std::move(db));
}

template <BranchFork B>
bool hasCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot) {
  // putCurrentSyncCommitteeBranch drops such slots, so none can be present.
  if (!isSupportedBySQLite(slot)) return false;
  return contains(db.currentBranches[size_t(B)].containsStmt, int64_t(slot));
}

template <BranchFork B>
results::Opt<CurrentSyncCommitteeBranch<B>> getCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot) {
  if (!isSupportedBySQLite(slot)) return results::none();
  results::Opt<CurrentSyncCommitteeBranch<B>> out;
  query(db.currentBranches[size_t(B)].getStmt, int64_t(slot), [&](Row r) {
    // Caught inside the row callback, so a damaged branch ends as none; statement failures are not
    // SszError and still pass through.
    try {
      out = results::ok(decodeBranch<B>(r.blob(0)));
    } catch (const ssz::SszError& e) {
      SVP_ERROR("LC data store corrupted", topics = "chaindag_lc", ("store", "currentBranches"), ("kind", toString(B)),
                ("slot", slot), ("exc", errorText(e)));
    }
  });
  return out;
}

template <size_t N>
void putCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot, const std::array<Eth2Digest, N>& branch) {
  SVP_ASSERT(!db.backend->readOnly, "not db.backend.readOnly");
  // A slot too large for SQLite is ignored without an error, matching the readers, which report it
  // as absent.
  if (!isSupportedBySQLite(slot)) return;
  std::vector<uint8_t> bytes(N * 32);
  for (size_t i = 0; i < N; ++i) std::memcpy(bytes.data() + 32 * i, branch[i].data.data(), 32);
  // A bootstrap includes the branch, and the cache is keyed by block root, not by slot. The
  // entries of this slot cannot be picked out, so all of them go.
  db.bootstrapCache.clear();
  // The array length picks the table: 6 roots make 192 bytes and go to the Electra one.
  eth::exec(db.currentBranches[size_t(branchForkOfLength(N))].putStmt, {int64_t(slot), bytes}).expect(sqlOk);
}

// The template bodies are in this module, so other code can link only against the combinations
// listed here; a new fork needs its own lines.
template bool hasCurrentSyncCommitteeBranch<BranchFork::Altair>(LightClientDataDB&, Slot);
template bool hasCurrentSyncCommitteeBranch<BranchFork::Electra>(LightClientDataDB&, Slot);
template bool hasCurrentSyncCommitteeBranch<BranchFork::Gloas>(LightClientDataDB&, Slot);
template results::Opt<CurrentSyncCommitteeBranch<BranchFork::Altair>> getCurrentSyncCommitteeBranch<BranchFork::Altair>(
    LightClientDataDB&, Slot);
template results::Opt<CurrentSyncCommitteeBranch<BranchFork::Electra>>
getCurrentSyncCommitteeBranch<BranchFork::Electra>(LightClientDataDB&, Slot);
template results::Opt<CurrentSyncCommitteeBranch<BranchFork::Gloas>> getCurrentSyncCommitteeBranch<BranchFork::Gloas>(
    LightClientDataDB&, Slot);
template void putCurrentSyncCommitteeBranch<5>(LightClientDataDB&, Slot, const std::array<Eth2Digest, 5>&);
template void putCurrentSyncCommitteeBranch<6>(LightClientDataDB&, Slot, const std::array<Eth2Digest, 6>&);
template void putCurrentSyncCommitteeBranch<11>(LightClientDataDB&, Slot, const std::array<Eth2Digest, 11>&);

bool hasSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period) {
  // Unlike an oversized slot, an oversized period is a caller's defect, so it is asserted rather
  // than answered with false.
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  return contains(db.syncCommittees.containsStmt, int64_t(period));
}

// Hands over the encoded committee without decoding it, from the cache if it holds the current
// version, otherwise from the row. The bytes are to be used within the callback, as they may
// belong to the running statement.
bool readSyncCommitteeBytes(LightClientDataDB& db, SyncCommitteePeriod period,
                            const std::function<void(std::span<const uint8_t>)>& onBytes) {
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  constexpr size_t n = ssz::SszCodec<SyncCommittee>::fixedSize;
  if (const auto hit = cachedBytes(db, db.committeeCache, period)) {
    onBytes(hit->bytes);
    return true;
  }
  bool found = false;
  query(db.syncCommittees.getStmt, int64_t(period), [&](Row r) {
    const std::span<const uint8_t> bytes = r.blob(0);
    // The encoding has one fixed size, so the length is the check made here; a wrong length is
    // logged and counts as not found.
    if (bytes.size() != n) {
      SVP_ERROR("LC data store corrupted", topics = "lcdata", ("store", "syncCommittees"), ("period", period),
                ("exc", std::string(ssz::reasons::incorrectSize)));
      return;
    }
    found = true;
    // Done inside the row callback, while the statement still holds the read transaction that
    // gives the version. Committees have no fork kind, hence None.
    rememberBytes(db, db.committeeCache, period, LCF::None, bytes);
    onBytes(bytes);
  });
  return found;
}

results::Opt<SyncCommittee> getSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period) {
  results::Opt<SyncCommittee> out;
  readSyncCommitteeBytes(db, period, [&](std::span<const uint8_t> bytes) {
    try {
      SyncCommittee c;
      // The length is already known to be right, but decoding may still fail; the error is logged
      // and the result stays none.
      ssz::readSszValue(bytes, c);
      out = results::ok(std::move(c));
    } catch (const ssz::SszError& e) {
      SVP_ERROR("LC data store corrupted", topics = "lcdata", ("store", "syncCommittees"), ("period", period),
                ("exc", errorText(e)));
    }
  });
  return out;
}

void putSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period, const SyncCommittee& committee) {
  SVP_ASSERT(!db.backend->readOnly, "not db.backend.readOnly");
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  // Committees are cached by period, so one entry goes. Bootstraps include a committee but are
  // keyed by block root, so all of those go.
  db.committeeCache.del(period);
  db.bootstrapCache.clear();
  eth::exec(db.syncCommittees.putStmt, {int64_t(period), ssz::encode(committee)}).expect(sqlOk);
}

namespace {

// A stored header of fork K; a row that does not decode is logged and
// read as none.
template <LCF K>
bool decodeHeader(std::span<const uint8_t> bytes, const Eth2Digest& blockRoot, LcHeader<K>& out) {
  // On failure `out` may be partly filled; both callers discard it when this returns false.
  try {
    ssz::readSszValue(bytes, out);
    return true;
  } catch (const ssz::SszError& e) {
    SVP_ERROR("LC data store corrupted", topics = "chaindag_lc", ("store", "headers"), ("kind", toString(K)),
              ("blockRoot", shortLog(blockRoot)), ("exc", errorText(e)));
    return false;
  }
}

}  // namespace

template <LCF K>
results::Opt<LcHeader<K>> getHeader(LightClientDataDB& db, const Eth2Digest& blockRoot) {
  results::Opt<LcHeader<K>> out;
  queryBlobKey(db.headers[size_t(K)].getStmt, blockRoot.data, [&](Row r) {
    LcHeader<K> h;
    if (decodeHeader<K>(r.blob(0), blockRoot, h)) out = results::ok(std::move(h));
  });
  return out;
}

ForkedLightClientHeader getLatestHeader(LightClientDataDB& db, const Eth2Digest& blockRoot) {
  ForkedLightClientHeader out;
  // A row that does not decode gives way to the next fork's, as separate
  // lookups from the latest fork down would.
  stepUntil(
      db.latestHeaderStmt,
      [&](sqlite3_stmt* s) { return sqlite3_bind_blob(s, 1, blockRoot.data.data(), 32, SQLITE_STATIC); },
      [&](Row r) {
        // The kind is a literal of the statement, 1 to 5, not a stored value, so the cast needs no
        // range check.
        withLcDataFork(LCF(r.integer(0)), [&](auto k) {
          constexpr LCF K = decltype(k)::value;
          if (!decodeHeader<K>(r.blob(1), blockRoot, out.template emplace<K>())) out.reset();
        });
        // True ends the search. With rows of kinds 4 and 3, kind 4 is tried first; if it does not
        // decode, `out` was reset to None, this gives false and the row of kind 3 is tried next.
        return out.kind() != LCF::None;
      });
  return out;
}

template <LCF K>
void putHeader(LightClientDataDB& db, const LcHeader<K>& header) {
  SVP_ASSERT(!db.backend->readOnly, "not db.backend.readOnly");
  SVP_ASSERT(db.headers[size_t(K)].putStmt.handle != nullptr, "db.headers[lcDataFork].putStmt != nil");
  // The key is computed from the header itself, so a header cannot be filed under a root that is
  // not its own.
  const auto root = ssz::hashTreeRoot(header.beacon);
  db.bootstrapCache.clear();
  eth::exec(db.headers[size_t(K)].putStmt, {root.data, int64_t(header.beacon.slot), ssz::encode(header)}).expect(sqlOk);
}

// Instantiates the read and the write of one header kind, for the same linking reason as the
// branch functions above.
#define SVP_LC_HEADER_OPS(K)                                                              \
  template results::Opt<LcHeader<K>> getHeader<K>(LightClientDataDB&, const Eth2Digest&); \
  template void putHeader<K>(LightClientDataDB&, const LcHeader<K>&);
SVP_LC_HEADER_OPS(LCF::Altair)
SVP_LC_HEADER_OPS(LCF::Capella)
SVP_LC_HEADER_OPS(LCF::Deneb)
SVP_LC_HEADER_OPS(LCF::Electra)
SVP_LC_HEADER_OPS(LCF::Gloas)
#undef SVP_LC_HEADER_OPS

namespace {

// Picks out byte lists, whose content is free, so that layoutFault can check their length without
// decoding them.
template <class T>
struct IsByteList : std::false_type {};
template <size_t N>
struct IsByteList<ssz::ByteList<N>> : std::true_type {};

// The first fault of a stored value's layout as a decoder would find it,
// empty when there is none: the size of every fixed part and every offset
// of every container nested in it. Fixed-size values are only measured (the
// fixed fields of light-client objects take any bytes); byte lists have
// their limit; other variable values are decoded.
template <class T>
std::string_view layoutFault(std::span<const uint8_t> bytes) {
  using C = ssz::SszCodec<T>;
  if constexpr (C::isFixed) {
    return bytes.size() == C::fixedSize ? std::string_view() : ssz::reasons::incorrectSize;
  } else if constexpr (IsByteList<T>::value) {
    return bytes.size() <= T::limit ? std::string_view() : ssz::reasons::exceedsLimit;
  } else if constexpr (serialization::Record<T>) {
    using L = typename C::Layout;
    // The offsets lie inside the fixed part, so this check must come before they are loaded below.
    if (bytes.size() < L::fixedPart) return ssz::reasons::insufficientSize;
    std::string_view fault;
    size_t k = 0;
    serialization::forEachFieldDesc<T>([&](const auto& desc) {
      using M = typename std::remove_cvref_t<decltype(desc)>::Member;
      // Only variable-size members have an offset. `k` counts them and so matches varPositions,
      // whatever fixed members lie between.
      if constexpr (!ssz::SszCodec<M>::isFixed) {
        const size_t i = k++;
        if (!fault.empty()) return;
        const uint64_t start = ssz::codec::loadOffset(bytes.data() + L::varPositions[i]);
        // A member ends where the next one starts, the last one at the end of the value. With a
        // fixed part of 100, offsets 100 and 150 and 180 bytes in all, the members span 100 to 150
        // and 150 to 180.
        const uint64_t end =
            i + 1 < L::numVar ? ssz::codec::loadOffset(bytes.data() + L::varPositions[i + 1]) : bytes.size();
        // Together these establish start <= end <= size, which subspan needs, so the recursion
        // comes last. In the example above, a second offset of 90 gives start 100 > end 90 and is
        // reported as not monotonic.
        if (i == 0 && start != L::fixedPart) fault = ssz::reasons::invalidFirstOffset;
        else if (start > end) fault = ssz::reasons::offsetsNotMonotonic;
        else if (end > bytes.size()) fault = ssz::reasons::offsetPastEnd;
        else fault = layoutFault<M>(bytes.subspan(start, end - start));
      }
    });
    return fault;
  } else {
    // Other variable types, such as lists, have no shortcut here: they are decoded into a
    // temporary, and a failure of any sort is reported as an incorrect size.
    try {
      T v;
      ssz::readSszValue(bytes, v);
      return {};
    } catch (const ssz::SszError&) {
      return ssz::reasons::incorrectSize;
    }
  }
}

}  // namespace

namespace {

// A stored best update (kind in column kindCol, bytes in the next) handed on
// when its kind is known and its bytes have the fork's layout; logged and
// skipped otherwise. True when handed on.
bool passBestUpdate(SyncCommitteePeriod period, Row r, int kindCol,
                    const std::function<void(LCF kind, std::span<const uint8_t>)>& onBytes) {
  const int64_t kind = r.integer(kindCol);
  // The kind is read from the table, so its range is checked before it is cast to LCF and used to
  // choose a type.
  if (kind < 1 || kind > 5) {
    SVP_WARN("Unsupported LC data store kind", topics = "lcdata", ("store", "bestUpdates"), ("period", period),
             ("kind", kind));
    return false;
  }
  // The value follows the kind in both statement shapes: kindCol is 0 for a single period and 1
  // for a range, where the period comes first.
  const std::span<const uint8_t> bytes = r.blob(kindCol + 1);
  // Served as stored, its fixed fields and attested slot read in place: it
  // must have the layout of its fork's update, every offset included (a
  // variable update's attested header then starts where the fixed part
  // ends, its slot first).
  const std::string_view fault =
      withLcDataFork(LCF(kind), [&](auto k) { return layoutFault<LcUpdate<decltype(k)::value>>(bytes); });
  if (!fault.empty()) {
    SVP_ERROR("LC data store corrupted", topics = "lcdata", ("store", "bestUpdates"), ("period", period),
              ("kind", kind), ("exc", std::string(fault)));
    return false;
  }
  onBytes(LCF(kind), bytes);
  return true;
}

// Steps a range statement bound to [first, onePast): one row at a time,
// reset and cleared on every path.
class RangeCursor {
 public:
  // Already steps to the first row, so atRow() is meaningful at once and is false for an empty
  // range. The cursor uses the shared prepared statement itself, so two cursors on the same
  // statement must not be alive together.
  RangeCursor(eth::SqliteStmt stmt, int64_t first, int64_t onePast) : s_(stmt.handle) {
    check(sqlite3_bind_int64(s_, 1, first));
    check(sqlite3_bind_int64(s_, 2, onePast));
    next();
  }
  ~RangeCursor() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  RangeCursor(const RangeCursor&) = delete;
  RangeCursor& operator=(const RangeCursor&) = delete;
  bool atRow() const { return row_; }
  // Reads the current row, so it may be called only while atRow() is true.
  SyncCommitteePeriod period() const { return SyncCommitteePeriod(sqlite3_column_int64(s_, 0)); }
  Row row() const { return Row{s_}; }
  // Call only while atRow() is true: stepping a finished SQLite statement starts it again from the
  // first row.
  void next() {
    const int rc = sqlite3_step(s_);
    row_ = rc == SQLITE_ROW;
    if (!row_ && rc != SQLITE_DONE) check(rc);
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) sqlDefect(s_, rc);
  }
  sqlite3_stmt* s_;
  bool row_ = false;
};

// The rows of the two best-update tables over one range, in period order,
// handed to onRow until it returns false: a period's row of the current
// table wins, the legacy table's is passed over.
template <class F>
void forEachBestUpdateRow(RangeCursor& current, RangeCursor& legacy, F&& onRow) {
  // Merges two sorted streams. Current periods 3 and 5 with legacy periods 3 and 4 give 3 from
  // current, 4 from legacy and 5 from current.
  while (current.atRow() || legacy.atRow()) {
    const bool fromCurrent = current.atRow() && (!legacy.atRow() || current.period() <= legacy.period());
    RangeCursor& c = fromCurrent ? current : legacy;
    // Copied before the cursor moves, since the comparison after next() needs the period just
    // handed on.
    const SyncCommitteePeriod period = c.period();
    if (!onRow(period, c.row())) return;
    c.next();
    // Passes over the legacy row of the same period; without this it would be handed on in the
    // next round.
    if (fromCurrent && legacy.atRow() && legacy.period() == period) legacy.next();
  }
}

using CachedBytes = std::shared_ptr<const StoredBytes>;

// The cached update of every period in [first, onePast) that has one, when
// the cache holds them all at the current version; false otherwise. Only
// the periods and kinds are read, which opens the read transaction too.
bool cachedBestUpdates(LightClientDataDB& db, int64_t first, int64_t onePast,
                       std::vector<std::pair<SyncCommitteePeriod, CachedBytes>>& out) {
  RangeCursor current(db.bestUpdates.keysStmt, first, onePast);
  RangeCursor legacy(db.legacyBestUpdates.keysStmt, first, onePast);
  // Stays true for a range without rows, which is then fully answered with no entries. A row that
  // passBestUpdate rejects is not cached, so a range that holds one takes the slow path.
  bool complete = true;
  forEachBestUpdateRow(current, legacy, [&](SyncCommitteePeriod period, Row) {
    CachedBytes hit = cachedBytes(db, db.bestUpdateCache, period);
    complete = hit != nullptr;
    if (complete) out.emplace_back(period, std::move(hit));
    // The first miss ends the walk, as a partial set of hits is of no use to the caller.
    return complete;
  });
  return complete;
}

}  // namespace

// Reads one period straight from the tables, without the cache. The result is true only if a row
// was found and its kind and layout were accepted.
bool readBestUpdateBytes(LightClientDataDB& db, SyncCommitteePeriod period,
                         const std::function<void(LCF kind, std::span<const uint8_t>)>& onBytes) {
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  bool found = false;
  auto processUpdate = [&](Row r) { found = passBestUpdate(period, r, 0, onBytes); };
  // query tells whether a row came, not whether it was good: a rejected row in the current table
  // still hides the legacy one.
  if (!query(db.bestUpdates.getStmt, int64_t(period), processUpdate))
    query(db.legacyBestUpdates.getStmt, int64_t(period), processUpdate);
  return found;
}

void readBestUpdatesBytes(
    LightClientDataDB& db, SyncCommitteePeriod first, SyncCommitteePeriod onePast,
    const std::function<void(SyncCommitteePeriod period, LCF kind, std::span<const uint8_t>)>& onBytes) {
  SVP_ASSERT(isSupportedBySQLite(first), "period.isSupportedBySQLite");
  if (first >= onePast) return;
  // The bound must fit a signed integer: first = 10 and onePast = 2^64 - 1 become the range from
  // 10 up to, but without, 2^63 - 1.
  if (!isSupportedBySQLite(onePast)) onePast = SyncCommitteePeriod(INT64_MAX);
  {
    std::vector<std::pair<SyncCommitteePeriod, CachedBytes>> hits;
    if (cachedBestUpdates(db, int64_t(first), int64_t(onePast), hits)) {
      // By now the cursors are reset, and the shared pointers keep the bytes alive even if a
      // callback makes the cache drop them.
      for (const auto& [period, hit] : hits) onBytes(period, hit->kind, hit->bytes);
      return;
    }
  }
  RangeCursor current(db.bestUpdates.rangeStmt, int64_t(first), int64_t(onePast));
  RangeCursor legacy(db.legacyBestUpdates.rangeStmt, int64_t(first), int64_t(onePast));
  // The slow path reads every row again, also those that were cached, and refills the cache as it
  // goes.
  forEachBestUpdateRow(current, legacy, [&](SyncCommitteePeriod period, Row r) {
    passBestUpdate(period, r, 1, [&](LCF kind, std::span<const uint8_t> bytes) {
      rememberBytes(db, db.bestUpdateCache, period, kind, bytes);
      onBytes(period, kind, bytes);
    });
    // Always goes on, so a rejected row leaves a gap rather than ending the range.
    return true;
  });
}

ForkedLightClientUpdate getBestUpdate(LightClientDataDB& db, SyncCommitteePeriod period) {
  ForkedLightClientUpdate result;
  readBestUpdateBytes(db, period, [&](LCF kind, std::span<const uint8_t> bytes) {
    try {
      withLcDataFork(kind, [&](auto k) {
        auto& u = result.emplace<decltype(k)::value>();
        ssz::readSszValue(bytes, u);
      });
    } catch (const ssz::SszError& e) {
      SVP_ERROR("LC data store corrupted", topics = "lcdata", ("store", "bestUpdates"), ("period", period),
                ("kind", int64_t(kind)), ("exc", errorText(e)));
      // The layout check looks at sizes and offsets, so decoding can still fail; the partly filled
      // update is cleared and the result has kind None.
      result.reset();
    }
  });
  return result;
}

void putBestUpdate(LightClientDataDB& db, SyncCommitteePeriod period, const ForkedLightClientUpdate& update) {
  SVP_ASSERT(!db.backend->readOnly, "not db.backend.readOnly");
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  bool participating = false;
  // An update of kind None has no data to look at and counts as without participants.
  if (update.kind() != LCF::None)
    withLcDataFork(update.kind(), [&](auto k) {
      const auto& u = update.template data<decltype(k)::value>();
      participating = ssz::bitseqs::countOnes(u.sync_aggregate.sync_committee_bits) != 0;
    });
  // Dropped before either branch, since both a delete and a replacement make the cached bytes
  // stale.
  db.bestUpdateCache.del(period);
  if (!participating) {
    // An update that nobody signed is not stored but removes what is there. Both tables must be
    // cleared, or the legacy row would show up again once the current one is gone.
    eth::exec(db.bestUpdates.delStmt, {int64_t(period)}).expect(sqlOk);
    eth::exec(db.legacyBestUpdates.delStmt, {int64_t(period)}).expect(sqlOk);
    return;
  }
  withLcDataFork(update.kind(), [&](auto k) {
    constexpr LCF K = decltype(k)::value;
    const auto bytes = ssz::encode(update.template data<K>());
    eth::exec(db.bestUpdates.putStmt, {int64_t(period), int64_t(K), bytes}).expect(sqlOk);
    // Altair updates are written to the legacy table as well. For later kinds an old legacy row
    // may remain, which does no harm, as readers prefer the current table.
    if constexpr (K == LCF::Altair)
      eth::exec(db.legacyBestUpdates.putStmt, {int64_t(period), ssz::encode(update.template data<K>())}).expect(sqlOk);
  });
}

bool isPeriodSealed(LightClientDataDB& db, SyncCommitteePeriod period) {
  SVP_ASSERT(isSupportedBySQLite(period), "period.isSupportedBySQLite");
  return contains(db.sealedPeriods.containsStmt, int64_t(period));
}

std::shared_ptr<const StoredBytes> cachedBootstrap(LightClientDataDB& db, const Eth2Digest& blockRoot) {
  // With a read transaction open the answer is final, hit or miss; the statement below is needed
  // only to open one.
  if (readDataVersion(db)) return cachedBytes(db, db.bootstrapCache, blockRoot.data);
  // No read transaction yet: the cheapest statement that opens one, the
  // cache consulted while it does.
  CachedBytes hit;
  // Within the row callback the statement is not yet reset, so its read transaction is open and
  // the version can be read. While this connection is writing there is still no version, and the
  // result is null.
  step(
      db.dataVersionStmt, [](sqlite3_stmt*) { return SQLITE_OK; },
      [&](Row) { hit = cachedBytes(db, db.bootstrapCache, blockRoot.data); });
  return hit;
}

// Returns the shared entry in any case, so the caller can use the bytes whether or not they were
// cached.
std::shared_ptr<const StoredBytes> rememberBootstrap(LightClientDataDB& db, const Eth2Digest& blockRoot, LCF kind,
                                                     std::vector<uint8_t> bytes) {
  const results::Opt<uint32_t> version = readDataVersion(db);
  auto entry = std::make_shared<const StoredBytes>(StoredBytes{version ? version.value() : 0, kind, std::move(bytes)});
  // Without a version the entry carries 0 and stays out of the cache, as nothing would tell when
  // it becomes stale.
  if (version) db.bootstrapCache.put(blockRoot.data, entry);
  return entry;
}

}  // namespace beacon_chain
