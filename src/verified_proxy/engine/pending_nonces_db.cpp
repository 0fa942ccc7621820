/*
 * Keeps one chain's relayed nonces in an SQLite table through five prepared statements, which
 * openPendingNoncesDB makes ready once the table exists. The in-memory table runs on a steady
 * clock that means nothing after a restart, so the rows hold wall-clock times: load turns them
 * into ages and replace turns ages back into times. Changes of more than one row go through
 * inTransaction. A null store_ marks a closed journal, on which load returns false and the writes
 * do nothing.
 */
#include "verified_proxy/engine/pending_nonces_db.hpp"

#include <algorithm>
#include <limits>

#include "strelko/log.hpp"
#include "uint256/endians2.hpp"

namespace verified_proxy {

namespace {

constexpr std::string_view kCreateSql =
    "CREATE TABLE IF NOT EXISTS `relayed_nonces` (\n"
    "  `chain_id` BLOB NOT NULL,       -- 32 bytes, big-endian\n"
    "  `sender` BLOB NOT NULL,         -- 20 bytes\n"
    "  `nonce` INTEGER NOT NULL,       -- the 64 bits of the nonce\n"
    "  `relayed_at` INTEGER NOT NULL,  -- Unix time in milliseconds\n"
    "  PRIMARY KEY (`chain_id`, `sender`, `nonce`)\n"
    ");";
// Reads the rows of every chain, so that load also sees and counts those whose chain id has the
// wrong form. The rowid settles the order of relays in the same millisecond.
constexpr std::string_view kLoadSql =
    "SELECT `chain_id`, `sender`, `nonce`, `relayed_at` FROM `relayed_nonces` ORDER BY `relayed_at`, `rowid`;";
// REPLACE rests on the primary key: a nonce relayed again overwrites its row with the new time and
// does not add a second one.
constexpr std::string_view kPutSql =
    "REPLACE INTO `relayed_nonces` (`chain_id`, `sender`, `nonce`, `relayed_at`) VALUES (?, ?, ?, ?);";
constexpr std::string_view kDropSql =
    "DELETE FROM `relayed_nonces` WHERE `chain_id` = ? AND `sender` = ? AND `nonce` = ?;";
constexpr std::string_view kDropChainSql = "DELETE FROM `relayed_nonces` WHERE `chain_id` = ?;";
// SQLite does not hold a column to its declared type, so the form is tested per row. Such rows
// match no chain id, and kDropChainSql would leave them behind for good.
constexpr std::string_view kDropNoChainSql =
    "DELETE FROM `relayed_nonces` WHERE typeof(`chain_id`) != 'blob' OR length(`chain_id`) != 32;";

// The blob of column `col` when it is one of exactly `n` bytes.
const uint8_t* blobOf(sqlite3_stmt* s, int col, size_t n) {
  // The type is tested first because SQLite converts a value of another type when asked for its
  // bytes. The pointer returned lasts only until the statement steps on or is reset, so callers
  // compare or copy at once.
  if (sqlite3_column_type(s, col) != SQLITE_BLOB || sqlite3_column_bytes(s, col) != static_cast<int>(n)) return nullptr;
  return static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
}

// now - then, saturated: a time in the file may be anything.
int64_t millisBetween(int64_t then, int64_t now) {
  int64_t d = 0;
  // With now at 1000, a time of 400 gives 600 and a time of 1500 gives -500. Only a difference
  // beyond 64 bits takes the limit on its side.
  if (__builtin_sub_overflow(now, then, &d))
    return then > now ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return d;
}

}  // namespace

PendingNoncesDB::~PendingNoncesDB() { close(); }

void PendingNoncesDB::close() {
  // Statements are finalized before their connection closes, as SQLite requires. Some handles may
  // still be null here, when opening failed before all were prepared.
  for (eth::SqliteStmt* s : {&stmts_.load, &stmts_.put, &stmts_.drop, &stmts_.dropChain, &stmts_.dropNoChain})
    if (s->handle != nullptr) eth::dispose(*s);
  if (store_ && store_->env != nullptr) eth::close(store_);
  store_.reset();
}

int64_t PendingNoncesDB::wallMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
}

bool PendingNoncesDB::load(const std::function<void(const KeptNonce&)>& each) {
  if (!store_) return false;
  sqlite3_stmt* s = stmts_.load.handle;
  const int64_t now = wallMillis();
  size_t refused = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const uint8_t* chain = blobOf(s, 0, chainId_.size());
    // A well-formed id of another chain is passed over without being counted as refused.
    if (chain != nullptr && !std::equal(chainId_.begin(), chainId_.end(), chain)) continue;
    const uint8_t* sender = blobOf(s, 1, 20);
    if (chain == nullptr || sender == nullptr || sqlite3_column_type(s, 2) != SQLITE_INTEGER ||
        sqlite3_column_type(s, 3) != SQLITE_INTEGER) {
      ++refused;
      continue;
    }
    KeptNonce k;
    std::copy(sender, sender + 20, k.sender.data.begin());
    // The cast undoes the one made on writing: the largest nonce is stored as -1 and comes back
    // whole.
    k.nonce = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
    k.age = std::chrono::milliseconds(millisBetween(sqlite3_column_int64(s, 3), now));
    each(k);
  }
  const std::string failure = rc == SQLITE_DONE ? std::string() : eth::toErrorString(store_->env, rc);
  sqlite3_reset(s);
  if (refused > 0) SVP_WARN("Relayed nonces that do not decode dropped", topics = "vp_engine", ("rows", refused));
  if (!failure.empty()) {
    SVP_ERROR("Relayed nonces not restored", topics = "vp_engine", ("err", failure));
    // Rows already handed to `each` stay with the caller. False tells it not to call replace,
    // which would delete the rows that were not read.
    return false;
  }
  return true;
}

eth::SqResult<void> PendingNoncesDB::inTransaction(const std::function<eth::SqResult<void>()>& body) {
  // IMMEDIATE takes the write lock at once, so a database busy with another writer fails here and
  // not halfway through the body.
  auto r = eth::exec(store_, "BEGIN IMMEDIATE;");
  if (r) r = body();
  if (r) r = eth::exec(store_, "COMMIT;");
  // Also covers a COMMIT that failed and left the transaction open. Its own result is ignored, so
  // `r` keeps the first error, even when BEGIN failed and there is nothing to roll back.
  if (!r) (void)eth::exec(store_, "ROLLBACK;");
  return r;
}

void PendingNoncesDB::replace(std::span<const KeptNonce> held) {
  if (!store_) return;
  const int64_t now = wallMillis();
  auto r = inTransaction([&] {
    auto step = eth::exec(stmts_.dropNoChain, {});
    if (step) step = eth::exec(stmts_.dropChain, {chainId_});
    // The first failed row ends the loop, and the rollback brings the deleted rows back. Taking
    // the age from now gives the time of the relay: at 1000000, an age of 250 is stored as 999750.
    for (size_t i = 0; step && i < held.size(); ++i)
      step = eth::exec(stmts_.put, {chainId_, held[i].sender.data, static_cast<int64_t>(held[i].nonce),
                                    millisBetween(held[i].age.count(), now)});
    return step;
  });
  if (!r) SVP_ERROR("Relayed nonces not rewritten", topics = "vp_engine", ("err", r.error()));
  else if (!held.empty()) SVP_INFO("Relayed nonces restored", topics = "vp_engine", ("nonces", held.size()));
}

// Stops at the first failure with earlier deletes done, so it must run inside inTransaction, which
// undoes them.
eth::SqResult<void> PendingNoncesDB::drop(std::span<const RelayedNonceKey> dropped) {
  for (const RelayedNonceKey& k : dropped) {
    auto r = eth::exec(stmts_.drop, {chainId_, k.sender.data, static_cast<int64_t>(k.nonce)});
    if (!r) return r;
  }
  return results::ok();
}

void PendingNoncesDB::relayed(const RelayedNonceKey& taken, std::span<const RelayedNonceKey> dropped) {
  if (!store_) return;
  auto put = [&] {
    return eth::exec(stmts_.put, {chainId_, taken.sender.data, static_cast<int64_t>(taken.nonce), wallMillis()});
  };
  // One row alone is its own transaction.
  auto r = dropped.empty() ? put() : inTransaction([&] {
    // The new row and the removals it caused commit together, so a crash between them cannot leave
    // more rows than the table's bounds allow.
    auto step = put();
    if (step) step = drop(dropped);
    return step;
  });
  if (!r) SVP_ERROR("Relayed nonce not kept", topics = "vp_engine", ("err", r.error()));
}

void PendingNoncesDB::dropped(std::span<const RelayedNonceKey> dropped) {
  if (!store_ || dropped.empty()) return;
  auto r = inTransaction([&] { return drop(dropped); });
  if (!r) SVP_ERROR("Relayed nonces not dropped", topics = "vp_engine", ("err", r.error()));
}

eth::SqResult<PendingNoncesDBRef> openPendingNoncesDB(std::string_view basePath, std::string_view name,
                                                      const UInt256& chainId, PendingNoncesDB::WallClock wall) {
  auto store = eth::sqstore::init(basePath, name);
  if (!store) return results::err(store.error());
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  PendingNoncesDBRef db(new PendingNoncesDB());
  db->store_ = store.value();
  db->chainId_ = uint256::toBytesBE(chainId);
  db->wall_ = wall ? std::move(wall) : [] { return std::chrono::system_clock::now(); };
  auto r = eth::exec(db->store_, "PRAGMA synchronous = NORMAL;");
  // The table must exist before the loop below, since SQLite refuses to prepare a statement on a
  // table it does not know.
  if (r) r = eth::exec(db->store_, kCreateSql);
  for (auto [stmt, sql] : {std::pair{&db->stmts_.load, kLoadSql}, std::pair{&db->stmts_.put, kPutSql},
                           std::pair{&db->stmts_.drop, kDropSql}, std::pair{&db->stmts_.dropChain, kDropChainSql},
                           std::pair{&db->stmts_.dropNoChain, kDropNoChainSql}}) {
    if (!r) break;
    // A table of another shape under the name: SQLite's own words say
    // which column is missing.
    auto prepared = eth::prepareStmt(db->store_, sql);
    if (!prepared) r = results::err(std::string("relayed_nonces: ") + sqlite3_errmsg(db->store_->env));
    else *stmt = prepared.value();
  }
  if (!r) {
    db->close();
    return results::err(r.error());
  }
  return results::ok(std::move(db));
}

}  // namespace verified_proxy
