/*
 * Persists the light client's sync state through prepared SQLite statements, which
 * initLightClientDB sets up and close finalizes. Opening creates a table before preparing its
 * statements and skips them if the table is absent, so a null handle stands for a missing table
 * and reads answer it with nothing found. Storing a header also drives pruning: the committees
 * before its period go. Misuse, such as writing to a read-only store, raises a defect, while write
 * and setup failures in SQLite come back as results.
 */
#include "beacon_chain/light_client_db.hpp"

#include <sqlite3.h>

#include "results/errors.hpp"
#include "serialization/errors.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

namespace {

// Header writes use this one key, so REPLACE overwrites the previous header and old ones do not
// pile up.
constexpr int64_t kFinalizedKey = 1;

std::string legacyCreate(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `kind` INTEGER PRIMARY KEY,  -- `LightClientHeaderKey`\n        `header` BLOB"
         "                -- `altair.LightClientHeader` (SSZ)\n      );\n    ";
}
// The legacy `kind` column is the row key, and the table has no fork column. The constant 1 gives
// the result the same (kind, header) shape as headersGet, so readHeaderRow serves both and decodes
// this blob as Altair.
std::string legacyGet(const std::string& t) {
  return "      SELECT 1 AS `kind`, `header`\n      FROM `" + t + "`\n      WHERE `" + t + "`.`kind` = ?;\n    ";
}
std::string legacyPut(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `kind`, `header`\n      ) VALUES (?, ?);\n    ";
}
std::string headersCreate(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `key` INTEGER PRIMARY KEY,  -- `LightClientHeaderKey`\n        `kind` INTEGER,"
         "             -- `LightClientDataFork`\n        `header` BLOB               -- `LightClientHeader` (SSZ)\n"
         "      );\n    ";
}
// Maps the legacy `kind` to `key` and tags the row 1, for Altair. OR IGNORE makes the copy
// repeatable: if key 1 already holds a Deneb header, the older Altair row is skipped, where a
// REPLACE would roll the stored header back.
std::string headersMigrate(const std::string& t, const std::string& legacy) {
  return "        INSERT OR IGNORE INTO `" + t +
         "` (\n          `key`, `kind`, `header`\n        )\n        SELECT `kind` AS `key`, 1 AS `kind`, `header`\n"
         "        FROM `" + legacy + "`;\n      ";
}
std::string headersGet(const std::string& t) {
  return "      SELECT `kind`, `header`\n      FROM `" + t + "`\n      WHERE `key` = ?;\n    ";
}
std::string headersPut(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `key`, `kind`, `header`\n      ) VALUES (?, ?, ?);\n    ";
}
std::string committeesCreate(const std::string& t) {
  return "      CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n        `period` INTEGER PRIMARY KEY,  -- `SyncCommitteePeriod`\n        `sync_committee` BLOB"
         "          -- `altair.SyncCommittee` (SSZ)\n      );\n    ";
}
std::string committeesGet(const std::string& t) {
  return "      SELECT `sync_committee`\n      FROM `" + t + "`\n      WHERE `period` = ?;\n    ";
}
std::string committeesPut(const std::string& t) {
  return "      REPLACE INTO `" + t + "` (\n        `period`, `sync_committee`\n      ) VALUES (?, ?);\n    ";
}
// The comparison is strict, so the bound period survives: with 700, rows up to 699 are deleted
// while 700 and 701 stay.
std::string committeesKeepFrom(const std::string& t) {
  return "      DELETE FROM `" + t + "`\n      WHERE `period` < ?;\n    ";
}

// Creates the table; prepares the statements when it exists.
results::Result<bool, std::string> createTable(const eth::SqStoreRef& store, const std::string& create,
                                               const std::string& name) {
  if (auto r = eth::exec(store, create); r.isErr()) return results::err(r.error());
  // A table that still does not exist is reported as false, not as an error; initLightClientDB
  // then leaves its statements unprepared.
  return eth::hasTable(store, name);
}

results::Result<void, std::string> prepare(const eth::SqStoreRef& store, eth::SqliteStmt& into,
                                           const std::string& sql) {
  auto r = eth::prepareStmt(store, sql);
  if (r.isErr()) return results::err(r.error());
  into = r.get();
  return results::ok();
}

void checkPeriod(uint64_t period) {
  if (period == UINT64_MAX) results::raiseAssertionDefect("`period.isSupportedBySQLite`");
}

template <size_t I>
ForkedLightClientHeader decodeAs(LightClientDataFork kind, std::span<const uint8_t> blob) {
  ForkedLightClientHeader h;
  h.kind = kind;
  using T = std::variant_alternative_t<I, decltype(h.header)>;
  h.header.emplace<I>(ssz_serialization::decode<T>(blob));
  return h;
}

// The case numbers must equal the values of LightClientDataFork, since putLatestFinalizedHeader
// writes the enum's number into the column. An unknown number and a blob that does not decode are
// both logged and give kind None instead of an exception.
ForkedLightClientHeader processHeader(int64_t kind, std::span<const uint8_t> blob) {
  try {
    switch (kind) {
      case 1: return decodeAs<1>(LightClientDataFork::Altair, blob);
      case 2: return decodeAs<2>(LightClientDataFork::Capella, blob);
      case 3: return decodeAs<3>(LightClientDataFork::Deneb, blob);
      case 4: return decodeAs<4>(LightClientDataFork::Electra, blob);
      case 5: return decodeAs<5>(LightClientDataFork::Gloas, blob);
      default:
        SVP_WARN("Unsupported LC store kind", topics = "lcdb", ("store", std::string_view("headers")),
                 ("key", std::string_view("Finalized")), ("kind", kind));
        return {};
    }
  } catch (const serialization::SerializationError& e) {
    SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", std::string_view("headers")),
              ("key", std::string_view("Finalized")), ("kind", kind), ("exc", e.message()));
    return {};
  }
}

// The first row of a (kind, header) read, if any.
bool readHeaderRow(const eth::SqliteStmt& stmt, ForkedLightClientHeader& out) {
  if (!stmt.handle) return false;
  sqlite3_stmt* s = stmt.handle;
  bool found = false;
  if (sqlite3_bind_int64(s, 1, kFinalizedKey) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const int64_t kind = sqlite3_column_int64(s, 0);
    // The pointer belongs to SQLite and lasts only until the statement is stepped or reset, so
    // decoding has to finish before the reset below. A NULL or zero-length blob gives a null
    // pointer, which becomes an empty span.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    const int n = sqlite3_column_bytes(s, 1);
    out = processHeader(kind, std::span<const uint8_t>(p, p ? static_cast<size_t>(n) : 0));
    // Set even if the blob did not decode: getLatestFinalizedHeader then returns kind None and
    // does not go on to the legacy table.
    found = true;
  }
  // Later reads reuse this statement. Left on its row it would keep the read transaction open, and
  // the next bind would be refused.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return found;
}

}  // namespace

const ssz::BeaconBlockHeader& ForkedLightClientHeader::beacon() const {
  return std::visit(
      [](const auto& h) -> const ssz::BeaconBlockHeader& {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, std::monostate>) {
          results::raiseAssertionDefect("an empty light-client header has no beacon block header");
        } else {
          return h.beacon;
        }
      },
      header);
}

results::Result<LightClientDBRef, std::string> initLightClientDB(const eth::SqStoreRef& store,
                                                                 const LightClientDBNames& names) {
  auto db = std::make_shared<LightClientDB>();
  db->backend = store;
  // Finalizes whatever was prepared so far, so a failed open leaves no statements behind on the
  // caller's store.
  auto fail = [&](std::string e) -> results::Result<LightClientDBRef, std::string> {
    close(*db);
    return results::err(std::move(e));
  };
  auto legacy = createTable(store, legacyCreate(names.legacyHeaders), names.legacyHeaders);
  if (legacy.isErr()) return fail(legacy.error());
  if (legacy.get()) {
    if (auto r = prepare(store, db->legacyGet, legacyGet(names.legacyHeaders)); r.isErr()) return fail(r.error());
    if (auto r = prepare(store, db->legacyPut, legacyPut(names.legacyHeaders)); r.isErr()) return fail(r.error());
  }
  if (auto r = eth::exec(store, headersCreate(names.headers)); r.isErr()) return fail(r.error());
  // The copy needs both tables: it runs after the new one is created, and only where the legacy
  // one exists, because its SELECT would otherwise fail and abort the open.
  if (legacy.get()) {
    if (auto r = eth::exec(store, headersMigrate(names.headers, names.legacyHeaders)); r.isErr()) return fail(r.error());
  }
  auto headers = eth::hasTable(store, names.headers);
  if (headers.isErr()) return fail(headers.error());
  if (headers.get()) {
    if (auto r = prepare(store, db->headersGet, headersGet(names.headers)); r.isErr()) return fail(r.error());
    if (auto r = prepare(store, db->headersPut, headersPut(names.headers)); r.isErr()) return fail(r.error());
  }
  auto committees = createTable(store, committeesCreate(names.syncCommittees), names.syncCommittees);
  if (committees.isErr()) return fail(committees.error());
  if (committees.get()) {
    const auto& t = names.syncCommittees;
    if (auto r = prepare(store, db->committeeGet, committeesGet(t)); r.isErr()) return fail(r.error());
    if (auto r = prepare(store, db->committeePut, committeesPut(t)); r.isErr()) return fail(r.error());
    if (auto r = prepare(store, db->committeeKeepFrom, committeesKeepFrom(t)); r.isErr()) return fail(r.error());
  }
  return results::ok(std::move(db));
}

ForkedLightClientHeader getLatestFinalizedHeader(const LightClientDB& db) {
  ForkedLightClientHeader h;
  if (readHeaderRow(db.headersGet, h)) return h;
  if (readHeaderRow(db.legacyGet, h)) return h;
  return {};
}

results::Opt<ssz::SyncCommittee> getSyncCommittee(const LightClientDB& db, uint64_t period) {
  checkPeriod(period);
  if (!db.committeeGet.handle) return results::none();
  results::Opt<ssz::SyncCommittee> found = results::none();
  // A decode error is caught inside the callback, so it does not unwind through eth::exec; `found`
  // simply stays none.
  auto r = eth::exec(db.committeeGet, {static_cast<int64_t>(period)}, [&](std::span<const uint8_t> blob) {
    try {
      found = results::ok(ssz_serialization::decode<ssz::SyncCommittee>(blob));
    } catch (const serialization::SerializationError& e) {
      SVP_ERROR("LC store corrupted", topics = "lcdb", ("store", std::string_view("syncCommittees")),
                ("period", period), ("exc", e.message()));
    }
  });
  if (r.isErr()) return results::none();
  return found;
}

results::Result<void, std::string> putSyncCommittee(const LightClientDB& db, uint64_t period,
                                                    const ssz::SyncCommittee& committee) {
  checkPeriod(period);
  if (db.backend->readOnly) results::raiseAssertionDefect("the light-client database is read-only");
  std::vector<uint8_t> bytes = ssz_serialization::encode(committee);
  return eth::exec(db.committeePut, {static_cast<int64_t>(period), bytes});
}

results::Result<void, std::string> putLatestFinalizedHeader(const LightClientDB& db,
                                                            const ForkedLightClientHeader& header) {
  if (db.backend->readOnly) results::raiseAssertionDefect("the light-client database is read-only");
  if (header.kind == LightClientDataFork::None) results::raiseAssertionDefect("Cannot store empty `LightClientHeader`");
  std::vector<uint8_t> bytes =
      std::visit([](const auto& h) -> std::vector<uint8_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, std::monostate>) return {};
        else return ssz_serialization::encode(h);
      }, header.header);
  // The header goes first and a failure stops the rest, so committees are not pruned for a header
  // that was not stored. No transaction is opened here: if a later step fails, this function does
  // not undo the header.
  if (auto r = eth::exec(db.headersPut, {kFinalizedKey, static_cast<int64_t>(header.kind), bytes}); r.isErr()) {
    return r;
  }
  // The legacy table can hold Altair headers only, so once later forks are stored its row stays at
  // the last Altair header. That is why getLatestFinalizedHeader reads it second.
  if (header.kind == LightClientDataFork::Altair) {
    if (auto r = eth::exec(db.legacyPut, {kFinalizedKey, bytes}); r.isErr()) return r;
  }
  const uint64_t period = syncCommitteePeriod(header.beacon().slot);
  checkPeriod(period);
  return eth::exec(db.committeeKeepFrom, {static_cast<int64_t>(period)});
}

// Works on a partly prepared database and can be repeated, as null handles are skipped and each is
// cleared after disposal. Afterwards the put functions must not be called, because they
// dereference `backend`, which is empty by then.
void close(LightClientDB& db) {
  for (eth::SqliteStmt* s : {&db.legacyGet, &db.legacyPut, &db.headersGet, &db.headersPut, &db.committeeGet,
                             &db.committeePut, &db.committeeKeepFrom}) {
    if (s->handle) eth::dispose(*s);
    s->handle = nullptr;
  }
  db.backend.reset();
}

}  // namespace beacon_chain
