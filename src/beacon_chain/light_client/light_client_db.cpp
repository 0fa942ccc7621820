/*
 * Keeps a light client's latest finalized header and its sync committees in SQLite, and offers
 * them as one checkpoint that is saved and loaded whole. initLightClientDB creates the tables,
 * copies legacy headers over and prepares the statements; a statement whose table does not exist
 * keeps a null handle, which the readers and writers test. saveCheckpoint writes committee,
 * header, their roots and the network's root in one transaction, and loadCheckpoint reads them
 * back and compares the hashes. Database failures come back as errors, while rows that do not
 * decode or match are logged and read as absent. LightClientDBStorage puts this behind the
 * LightClientStorage interface.
 */
#include "beacon_chain/light_client/light_client_db.hpp"

#include <array>

#include "results/try.hpp"
#include "serialization/errors.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

namespace {

using eth::SqliteStmt;
using results::err;
using results::ok;
using Kind = LightClientStoreErrorKind;

LightClientStoreError storeError(Kind kind) { return LightClientStoreError{kind, 0, {}}; }
// Reads the message from the connection, so it has to be called before another SQLite call on that
// connection replaces the error.
LightClientStoreError sqliteError(sqlite3* conn, int code) {
  return LightClientStoreError{Kind::Sqlite, code, eth::toErrorString(conn, code)};
}
// The store layer's failures carry SQLite's text alone.
template <class T>
LcDbResult<T> fromStore(const eth::SqResult<T>& r) {
  return results::mapErr(r, [](const std::string& text) { return LightClientStoreError{Kind::Sqlite, 0, text}; });
}

// SQLite cannot bind a table name as a parameter, so these builders splice it in between
// backticks; a name must not contain a backtick itself.
std::string legacyCreateSql(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `kind` INTEGER PRIMARY KEY,  -- `LightClientHeaderKey`\n        `header` BLOB                -- "
         "`altair.LightClientHeader` (SSZ)\n      );\n    ";
}
// The legacy table's `kind` column holds the header key, not a data fork. The constant 1 fills the
// place of the fork, so the row has the same (kind, header) shape as headersGetSql and
// readHeaderRow can read either.
std::string legacyGetSql(const std::string& t) {
  return "      SELECT 1 AS `kind`, `header`\n      FROM `" + t + "`\n      WHERE `" + t + "`.`kind` = ?;\n    ";
}
std::string legacyPutSql(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `kind`, `header`\n      ) VALUES (?, ?);\n    ";
}
std::string headersCreateSql(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `key` INTEGER PRIMARY KEY,  -- `LightClientHeaderKey`\n        `kind` INTEGER,             -- "
         "`LightClientDataFork`\n        `header` BLOB               -- `LightClientHeader` (SSZ)\n      );\n    ";
}
// OR IGNORE lets a row already in the new table win over the legacy one with the same key, so
// running this on each open does not put an old header over a newer one.
std::string headersMigrateSql(const std::string& t, const std::string& legacy) {
  return "        INSERT OR IGNORE INTO `" + t +
         "` (\n          `key`, `kind`, `header`\n        )\n        SELECT `kind` AS `key`, 1 AS `kind`, `header`\n "
         "       FROM `" +
         legacy + "`;\n      ";
}
std::string headersGetSql(const std::string& t) {
  return "      SELECT `kind`, `header`\n      FROM `" + t + "`\n      WHERE `key` = ?;\n    ";
}
std::string headersPutSql(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `key`, `kind`, `header`\n      ) VALUES (?, ?, ?);\n    ";
}
std::string committeesCreateSql(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `period` INTEGER PRIMARY KEY,  -- `SyncCommitteePeriod`\n        `sync_committee` BLOB          "
         "-- `altair.SyncCommittee` (SSZ)\n      );\n    ";
}
std::string committeesGetSql(const std::string& t) {
  return "      SELECT `sync_committee`\n      FROM `" + t + "`\n      WHERE `period` = ?;\n    ";
}
std::string committeesPutSql(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `period`, `sync_committee`\n      ) VALUES (?, ?);\n    ";
}
// The bound period itself is kept: binding 5 deletes periods 3 and 4 and leaves 5.
std::string committeesKeepFromSql(const std::string& t) {
  return "      DELETE FROM `" + t + "`\n      WHERE `period` < ?;\n    ";
}

std::string rootsCreateSql(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `key` INTEGER PRIMARY KEY,  -- `LightClientHeaderKey`\n        `header_root` BLOB,         -- "
         "hash_tree_root of the `LightClientHeader`\n        `sync_committee_root` BLOB  -- hash_tree_root of its "
         "`altair.SyncCommittee`\n      );\n    ";
}
// The column order is the index into StoredRoots: the header root becomes roots[0] and the
// committee root roots[1], as loadCheckpoint compares them.
std::string rootsGetSql(const std::string& t) {
  return "      SELECT `header_root`, `sync_committee_root`\n      FROM `" + t + "`\n      WHERE `key` = ?;\n    ";
}
std::string rootsPutSql(const std::string& t) {
  return "      REPLACE INTO `" + t +
         "` (\n        `key`, `header_root`, `sync_committee_root`\n      ) VALUES (?, ?, ?);\n    ";
}

std::string networksCreateSql(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `key` INTEGER PRIMARY KEY,        -- `LightClientHeaderKey`\n        "
         "`genesis_validators_root` BLOB   -- of the network the checkpoint belongs to\n      );\n    ";
}
std::string networksGetSql(const std::string& t) {
  return "      SELECT `genesis_validators_root`\n      FROM `" + t + "`\n      WHERE `key` = ?;\n    ";
}
std::string networksPutSql(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `key`, `genesis_validators_root`\n      ) VALUES (?, ?);\n    ";
}

// The one key used in the header, root and network tables. With REPLACE on that primary key, a new
// checkpoint overwrites the previous row instead of adding another.
constexpr int64_t kFinalizedKey = static_cast<int64_t>(LightClientHeaderKey::Finalized);

// SQLite integers are signed: the far-future period has no row.
bool supportedBySQLite(uint64_t v) { return v != ~uint64_t{0}; }

// Preparing a statement against a missing table fails in SQLite, so that case succeeds without
// touching stmt, and its null handle later tells the callers that the table is not there.
LcDbResult<> prepareIf(const eth::SqStoreRef& s, bool exists, SqliteStmt& stmt, const std::string& sql) {
  if (!exists) return ok();
  auto p = fromStore(eth::prepareStmt(s, sql));
  SVP_TRY(p);
  stmt = p.value();
  return ok();
}

template <class H>
H decodeHeaderBlob(std::span<const uint8_t> blob) {
  using C = ssz_serialization::SszCodec<H>;
  // A header type of fixed size must match its blob exactly, which turns away both short and
  // overlong rows before decoding. Types of variable size have no such number to compare and go
  // straight to the decoder.
  if constexpr (C::isFixed) {
    if (blob.size() != C::fixedSize)
      ssz_serialization::reallyRaiseMalformedSszError("LightClientHeader", ssz_serialization::reasons::incorrectSize);
  }
  return ssz_serialization::decode<H>(blob);
}

// The header of a row; kind None for an unsupported kind or a blob that
// does not decode to a header a checkpoint can hold.
ForkedLightClientHeader processHeader(int64_t kind, std::span<const uint8_t> blob) {
  // The range is checked on the full 64-bit value, before the cast to LCF. This logs a warning and
  // not corruption, since the blob has not been looked at yet.
  if (kind < static_cast<int64_t>(LCF::Altair) || kind > static_cast<int64_t>(lastLightClientDataFork)) {
    SVP_WARN("Unsupported LC store kind", topics = "lcdb", ("store", "headers"), ("key", "Finalized"), ("kind", kind));
    return {};
  }
  try {
    ForkedLightClientHeader out;
    // Turns the stored number into a compile-time fork, so that the blob is decoded as that fork's
    // own header type.
    withLcDataFork(static_cast<LCF>(kind), [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      out.emplace<K>(decodeHeaderBlob<LcHeader<K>>(blob));
    });
    const Slot slot = out.visit([](auto, const auto& h) { return h.beacon.slot; }, [] { return Slot{0}; });
    // putLatestFinalizedHeader refuses this slot, so a row holding it was not written through that
    // path and counts as corrupt.
    if (!supportedBySQLite(slot)) {
      SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", "headers"), ("key", "Finalized"), ("kind", kind),
                ("exc", "header at the far-future slot"));
      return {};
    }
    return out;
  } catch (const serialization::SerializationError& e) {
    const std::string what = e.what();
    SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", "headers"), ("key", "Finalized"), ("kind", kind),
              ("exc", what));
    return {};
  }
}

// Binds the finalized key, steps once and hands the row, if one came, to
// `onRow`; true when it did. The statement is reset in every case.
template <class F>
LcDbResult<bool> readFinalizedRow(sqlite3_stmt* s, F&& onRow) {
  // The statement must not be null; callers check the handle first.
  sqlite3* conn = sqlite3_db_handle(s);
  // A destructor does the reset, so early returns and an exception from onRow are covered too. A
  // statement left unreset would keep its read open and refuse the next bind.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  int rc = sqlite3_bind_int64(s, 1, kFinalizedKey);
  // The error value is built before the guard's destructor runs, so the message is taken while it
  // still belongs to this failure.
  if (rc != SQLITE_OK) return err(sqliteError(conn, rc));
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return ok(false);
  if (rc != SQLITE_ROW) return err(sqliteError(conn, rc));
  // Column pointers are valid only until the reset, so onRow has to copy what it wants to keep.
  onRow(s);
  return ok(true);
}

struct HeaderRow {
  int64_t kind = 0;
  std::vector<uint8_t> blob;
};

// The first row of a (kind, header) query for the finalized key.
LcDbResult<std::optional<HeaderRow>> readHeaderRow(SqliteStmt stmt) {
  HeaderRow row;
  auto found = readFinalizedRow(stmt.handle, [&](sqlite3_stmt* s) {
    row.kind = sqlite3_column_int64(s, 0);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    const int n = sqlite3_column_bytes(s, 1);
    // A NULL or empty column leaves the blob empty; whether that is a header is decided in
    // processHeader.
    if (p != nullptr && n > 0) row.blob.assign(p, p + n);
  });
  SVP_TRY(found);
  if (!found.value()) return ok(std::optional<HeaderRow>());
  return ok(std::optional<HeaderRow>(std::move(row)));
}

// Roots stored beside the checkpoint, one a column of the finalized row. A
// file written before the table was kept has no row; a row whose blobs are
// not roots is `damaged`.
template <size_t N>
struct StoredRoots {
  // With present false there is nothing to compare and the digests mean nothing. A damaged row is
  // also present, and its digests are not to be used.
  bool present = false;
  bool damaged = false;
  std::array<Eth2Digest, N> roots;
};

template <size_t N>
LcDbResult<StoredRoots<N>> readStoredRoots(const SqliteStmt& stmt) {
  StoredRoots<N> stored;
  // A missing table reads the same as a missing row.
  if (stmt.handle == nullptr) return ok(stored);
  auto found = readFinalizedRow(stmt.handle, [&](sqlite3_stmt* s) {
    for (size_t col = 0; col < N; ++col) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, static_cast<int>(col)));
      // The length is checked before the copy, which takes a fixed 32 bytes. The return leaves
      // only the lambda, so the row still counts as found.
      if (p == nullptr || sqlite3_column_bytes(s, static_cast<int>(col)) != 32) {
        stored.damaged = true;
        return;
      }
      std::copy(p, p + 32, stored.roots[col].data.begin());
    }
  });
  SVP_TRY(found);
  stored.present = found.value();
  return ok(stored);
}

// Hashes the header as its own fork's type. A header of kind None gives a default digest, and both
// callers have ruled that kind out beforehand.
Eth2Digest headerRootOf(const ForkedLightClientHeader& header) {
  return header.visit([](auto, const auto& h) { return ssz_serialization::hashTreeRoot(h); },
                      [] { return Eth2Digest{}; });
}

}  // namespace

std::string toString(const LightClientStoreError& e) {
  switch (e.kind) {
    case Kind::Sqlite: return e.sqliteMessage;
    case Kind::UnsupportedPeriod: return "period not supported by SQLite";
    case Kind::HeaderTableMissing: return "header table missing";
    case Kind::SyncCommitteeTableMissing: return "sync committee table missing";
    case Kind::EmptyHeader: return "Cannot store empty `LightClientHeader`";
    case Kind::EmptyCheckpoint: return "cannot store an empty LC header";
    case Kind::MissingSyncCommittee: return "LC store lacks sync committee";
    case Kind::NoNetwork: return "LC checkpoint names no network";
  }
  return "unknown light-client store error";
}

LightClientDB::~LightClientDB() { close(*this); }

// Can be called more than once, as the destructor does after an explicit close: disposed handles
// are set to null and skipped. Statements go before the backend reference because SQLite does not
// fully close a connection that still has prepared statements. A statement added to LightClientDB
// must be added to this list as well.
void close(LightClientDB& db) {
  for (SqliteStmt* s : {&db.legacyHeaders.getStmt, &db.legacyHeaders.putStmt, &db.headers.getStmt, &db.headers.putStmt,
                        &db.syncCommittees.getStmt, &db.syncCommittees.putStmt, &db.syncCommittees.keepFromStmt,
                        &db.checkpointRoots.getStmt, &db.checkpointRoots.putStmt, &db.checkpointNetworks.getStmt,
                        &db.checkpointNetworks.putStmt}) {
    if (s->handle != nullptr) eth::dispose(*s);
    s->handle = nullptr;
  }
  db.backend.reset();
}

LcDbResult<std::unique_ptr<LightClientDB>> initLightClientDB(const eth::SqStoreRef& backend,
                                                             const LightClientDBNames& names) {
  auto db = std::make_unique<LightClientDB>();
  db->backend = backend;
  LightClientStoreError error;
  // Runs one step and keeps its error. The steps are chained with &&, so the first failure stops
  // the rest and its error is the one returned.
  auto run = [&](auto&& f) -> bool {
    LcDbResult<> r = f();
    if (!r) error = r.error();
    return r.isOk();
  };
  auto exec = [&](const std::string& sql) { return fromStore(eth::exec(backend, sql)); };
  auto tableExists = [&](const std::string& t, bool& exists) -> LcDbResult<> {
    auto h = fromStore(eth::hasTable(backend, t));
    SVP_TRY(h);
    exists = h.value();
    return ok();
  };
  // Each flag is set by a tableExists step and read by later steps of the chain, so a table's
  // existence check has to come before its prepareIf calls.
  bool legacyExists = false, headersExists = false, committeesExists = false, rootsExists = false,
       networksExists = false;
  const bool good =
      run([&] { return exec(legacyCreateSql(names.legacyAltairHeaders)); }) &&
      run([&] { return tableExists(names.legacyAltairHeaders, legacyExists); }) && run([&] {
        return prepareIf(backend, legacyExists, db->legacyHeaders.getStmt, legacyGetSql(names.legacyAltairHeaders));
      }) &&
      run([&] {
        return prepareIf(backend, legacyExists, db->legacyHeaders.putStmt, legacyPutSql(names.legacyAltairHeaders));
      }) &&
      run([&] { return exec(headersCreateSql(names.headers)); }) && run([&] {
        // Needs both tables, so it comes after the new one is created and is skipped when there is
        // no legacy table to select from.
        return legacyExists ? exec(headersMigrateSql(names.headers, names.legacyAltairHeaders)) : LcDbResult<>(ok());
      }) &&
      run([&] { return tableExists(names.headers, headersExists); }) &&
      run([&] { return prepareIf(backend, headersExists, db->headers.getStmt, headersGetSql(names.headers)); }) &&
      run([&] { return prepareIf(backend, headersExists, db->headers.putStmt, headersPutSql(names.headers)); }) &&
      run([&] { return exec(committeesCreateSql(names.altairSyncCommittees)); }) &&
      run([&] { return tableExists(names.altairSyncCommittees, committeesExists); }) && run([&] {
        return prepareIf(backend, committeesExists, db->syncCommittees.getStmt,
                         committeesGetSql(names.altairSyncCommittees));
      }) &&
      run([&] {
        return prepareIf(backend, committeesExists, db->syncCommittees.putStmt,
                         committeesPutSql(names.altairSyncCommittees));
      }) &&
      run([&] {
        return prepareIf(backend, committeesExists, db->syncCommittees.keepFromStmt,
                         committeesKeepFromSql(names.altairSyncCommittees));
      }) &&
      run([&] { return exec(rootsCreateSql(names.checkpointRoots)); }) &&
      run([&] { return tableExists(names.checkpointRoots, rootsExists); }) && run([&] {
        return prepareIf(backend, rootsExists, db->checkpointRoots.getStmt, rootsGetSql(names.checkpointRoots));
      }) &&
      run([&] {
        return prepareIf(backend, rootsExists, db->checkpointRoots.putStmt, rootsPutSql(names.checkpointRoots));
      }) &&
      run([&] { return exec(networksCreateSql(names.checkpointNetworks)); }) &&
      run([&] { return tableExists(names.checkpointNetworks, networksExists); }) && run([&] {
        return prepareIf(backend, networksExists, db->checkpointNetworks.getStmt,
                         networksGetSql(names.checkpointNetworks));
      }) &&
      run([&] {
        return prepareIf(backend, networksExists, db->checkpointNetworks.putStmt,
                         networksPutSql(names.checkpointNetworks));
      });
  // On failure db goes out of scope, and its destructor disposes the statements prepared so far.
  if (!good) return err(error);
  return ok(std::move(db));
}

LcDbResult<ForkedLightClientHeader> getLatestFinalizedHeader(LightClientDB& db) {
  // The legacy table is asked only when the new one is missing or has no row. A row that is found
  // settles the answer: if its kind is unsupported or its blob is corrupt, the result is an empty
  // header and not the legacy one.
  for (SqliteStmt stmt : {db.headers.getStmt, db.legacyHeaders.getStmt}) {
    if (stmt.handle == nullptr) continue;
    auto row = readHeaderRow(stmt);
    SVP_TRY(row);
    if (row.value()) return ok(processHeader(row.value()->kind, row.value()->blob));
  }
  return ok(ForkedLightClientHeader{});
}

// An absent table, an absent row and a corrupt blob all give none, the last with an error in the
// log. An error result is left for the far-future period and for database failures.
LcDbResult<results::Opt<SyncCommittee>> getSyncCommittee(LightClientDB& db, SyncCommitteePeriod period) {
  if (!supportedBySQLite(period)) return err(storeError(Kind::UnsupportedPeriod));
  if (db.syncCommittees.getStmt.handle == nullptr) return ok(results::Opt<SyncCommittee>(results::none()));
  std::vector<uint8_t> blob;
  auto found =
      fromStore(eth::exec(db.syncCommittees.getStmt, {static_cast<int64_t>(period)}, [&](std::span<const uint8_t> b) {
        if (blob.empty()) blob.assign(b.begin(), b.end());
      }));
  SVP_TRY(found);
  if (!found.value()) return ok(results::Opt<SyncCommittee>(results::none()));
  try {
    using C = ssz_serialization::SszCodec<SyncCommittee>;
    // The encoding has a fixed size, so any other length is corrupt and is reported through the
    // catch below.
    if (blob.size() != C::fixedSize)
      ssz_serialization::reallyRaiseMalformedSszError("SyncCommittee", ssz_serialization::reasons::incorrectSize);
    return ok(results::Opt<SyncCommittee>(results::some(ssz_serialization::decode<SyncCommittee>(blob))));
  } catch (const serialization::SerializationError& e) {
    const std::string what = e.what();
    SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", "syncCommittees"), ("period", period), ("exc", what));
    return ok(results::Opt<SyncCommittee>(results::none()));
  }
}

// A second committee for the same period replaces the first.
LcDbResult<> putSyncCommittee(LightClientDB& db, SyncCommitteePeriod period, const SyncCommittee& committee) {
  SVP_ASSERT(db.backend && !db.backend->readOnly, "light-client database is not writable");
  if (!supportedBySQLite(period)) return err(storeError(Kind::UnsupportedPeriod));
  if (db.syncCommittees.putStmt.handle == nullptr) return err(storeError(Kind::SyncCommitteeTableMissing));
  const auto bytes = ssz_serialization::encode(committee);
  return fromStore(eth::exec(db.syncCommittees.putStmt, {static_cast<int64_t>(period), bytes}));
}

// Makes up to three separate writes: the header, its legacy copy and the pruning of old
// committees. They become one unit only inside saveCheckpoint's transaction. Called alone, this
// leaves an existing roots row as it was, and loadCheckpoint would then find the new header
// differing from its stored root, so a checkpoint has to go through saveCheckpoint.
LcDbResult<> putLatestFinalizedHeader(LightClientDB& db, const ForkedLightClientHeader& header) {
  SVP_ASSERT(db.backend && !db.backend->readOnly, "light-client database is not writable");
  if (header.kind() == LCF::None) return err(storeError(Kind::EmptyHeader));
  if (db.headers.putStmt.handle == nullptr) return err(storeError(Kind::HeaderTableMissing));
  const Slot slot = header.visit([](auto, const auto& h) { return h.beacon.slot; }, [] { return Slot{0}; });
  if (!supportedBySQLite(slot)) return err(storeError(Kind::UnsupportedPeriod));
  const auto bytes = header.visit([](auto, const auto& h) { return ssz_serialization::encode(h); },
                                  [] { return std::vector<uint8_t>{}; });
  auto r = fromStore(eth::exec(db.headers.putStmt, {kFinalizedKey, static_cast<int64_t>(header.kind()), bytes}));
  if (!r) return r;
  // The legacy table can hold only Altair headers, so for later forks its row stays at the last
  // Altair header. That does not affect reads, which look at the new table first.
  if (header.kind() == LCF::Altair && db.legacyHeaders.putStmt.handle != nullptr) {
    r = fromStore(eth::exec(db.legacyHeaders.putStmt, {kFinalizedKey, bytes}));
    if (!r) return r;
  }
  if (db.syncCommittees.keepFromStmt.handle == nullptr) return ok();
  // Drops committees of periods before the header's. With mainnet's 8192-slot periods, a header at
  // slot 20000 lies in period 2, so periods 0 and 1 go and 2 stays.
  return fromStore(eth::exec(db.syncCommittees.keepFromStmt, {static_cast<int64_t>(syncCommitteePeriod(slot))}));
}

LcDbResult<> saveCheckpoint(LightClientDB& db, const ForkedLightClientHeader& header, const SyncCommittee& committee,
                            const Eth2Digest& genesisValidatorsRoot) {
  if (header.kind() == LCF::None) return err(storeError(Kind::EmptyCheckpoint));
  const Slot slot = header.visit([](auto, const auto& h) { return h.beacon.slot; }, [] { return Slot{0}; });
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, before anything is
  // written. SQLite does not nest BEGIN, so the caller must not already be in a transaction on
  // this connection.
  auto begin = fromStore(eth::exec(db.backend, "BEGIN IMMEDIATE;"));
  if (!begin) return begin;
  // Each later step runs only while r is still good. The committee may go in before the header's
  // pruning because it belongs to the header's own period, which the pruning keeps.
  LcDbResult<> r = putSyncCommittee(db, syncCommitteePeriod(slot), committee);
  if (r) r = putLatestFinalizedHeader(db, header);
  if (r && db.checkpointRoots.putStmt.handle != nullptr) {
    const Eth2Digest headerRoot = headerRootOf(header);
    const Eth2Digest committeeRoot = ssz_serialization::hashTreeRoot(committee);
    r = fromStore(eth::exec(db.checkpointRoots.putStmt, {kFinalizedKey, headerRoot.data, committeeRoot.data}));
  }
  if (r && db.checkpointNetworks.putStmt.handle != nullptr)
    r = fromStore(eth::exec(db.checkpointNetworks.putStmt, {kFinalizedKey, genesisValidatorsRoot.data}));
  if (r) r = fromStore(eth::exec(db.backend, "COMMIT;"));
  // Covers a failed COMMIT as well as a failed write. The rollback's own result is dropped so that
  // the caller gets the error that caused it.
  if (!r) (void)eth::exec(db.backend, "ROLLBACK;");
  return r;
}

// None means there is no usable checkpoint: no header, or data that failed a check and was logged.
// A header whose committee cannot be read is an error instead, MissingSyncCommittee.
LcDbResult<results::Opt<LightClientCheckpoint>> loadCheckpoint(LightClientDB& db) {
  auto header = getLatestFinalizedHeader(db);
  SVP_TRY(header);
  if (header.value().kind() == LCF::None) return ok(results::Opt<LightClientCheckpoint>(results::none()));
  const Slot slot = header.value().visit([](auto, const auto& h) { return h.beacon.slot; }, [] { return Slot{0}; });
  auto committee = getSyncCommittee(db, syncCommitteePeriod(slot));
  SVP_TRY(committee);
  if (!committee.value()) return err(storeError(Kind::MissingSyncCommittee));
  auto roots = readStoredRoots<2>(db.checkpointRoots.getStmt);
  SVP_TRY(roots);
  auto network = readStoredRoots<1>(db.checkpointNetworks.getStmt);
  SVP_TRY(network);
  const char* damaged = nullptr;
  // Without a roots row the comparison is skipped and the checkpoint is accepted on decoding
  // alone. With one, the first mismatch found is the one logged.
  if (roots.value().present) {
    if (roots.value().damaged) damaged = "stored roots are not 32-byte roots";
    else if (headerRootOf(header.value()) != roots.value().roots[0]) damaged = "header differs from its stored root";
    else if (ssz_serialization::hashTreeRoot(committee.value().value()) != roots.value().roots[1])
      damaged = "sync committee differs from its stored root";
  }
  // An unreadable network root rejects the whole checkpoint, whereas a missing row only leaves
  // genesisValidatorsRoot unset.
  if (damaged == nullptr && network.value().damaged) damaged = "stored genesis validators root is not a 32-byte root";
  if (damaged != nullptr) {
    SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", "checkpoint"), ("key", "Finalized"), ("slot", slot),
              ("exc", std::string(damaged)));
    return ok(results::Opt<LightClientCheckpoint>(results::none()));
  }
  // The header and committee are moved out here, so the hash comparisons above have to come first.
  LightClientCheckpoint cp{std::move(header.value()), std::move(committee.value().value()), results::none()};
  if (network.value().present) cp.genesisValidatorsRoot = results::some(network.value().roots[0]);
  return ok(results::Opt<LightClientCheckpoint>(results::some(std::move(cp))));
}

namespace {

class LightClientDBStorage final : public LightClientStorage {
 public:
  explicit LightClientDBStorage(std::shared_ptr<LightClientDB> db) : db_(std::move(db)) {}

  orvane::Future<LightClientStorageResult<results::Opt<LightClientCheckpoint>>> load() override {
    co_return loadCheckpoint(*db_);
  }
  // The checkpoint is taken by value, so the coroutine owns it and the references passed to
  // saveCheckpoint stay valid. One without a network is refused here, so a save through this class
  // names its network where that table exists.
  orvane::Future<LightClientStorageResult<void>> save(LightClientCheckpoint cp) override {
    if (!cp.genesisValidatorsRoot) co_return err(storeError(Kind::NoNetwork));
    co_return saveCheckpoint(*db_, cp.header, cp.syncCommittee, *cp.genesisValidatorsRoot);
  }

 private:
  std::shared_ptr<LightClientDB> db_;
};

}  // namespace

// The storage shares ownership, so the database stays open as long as the storage is held. The
// pointer must not be null, since load and save dereference it unchecked.
LightClientStorageRef getLightClientStorage(std::shared_ptr<LightClientDB> db) {
  return std::make_shared<LightClientDBStorage>(std::move(db));
}

}  // namespace beacon_chain
