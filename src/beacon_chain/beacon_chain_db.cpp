/*
 * Opens the SQLite-backed beacon database and moves blocks, states, roots and summaries between it
 * and memory. Opening prepares one table per fork for blocks and for states, plus shared tables,
 * and later calls run on those prepared statements. Small key builders turn roots and slots into
 * byte keys. Immutable validator fields live both in a table and in a vector whose index equals
 * the row id; reading states relies on that vector, so it is loaded before the database is handed
 * out. Closing releases statements before the connection they belong to.
 */
#include "beacon_chain/beacon_chain_db.hpp"

#include <cstring>

#include "results/try.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

namespace {

using eth::SqResult;

struct SqliteKvStore final : KvStore {
  eth::SqStoreRef db;
  eth::SqliteStmt getStmt, putStmt;
  // The body runs before the members are destroyed, so `db` still holds the store while the
  // statements are released.
  ~SqliteKvStore() override {
    eth::dispose(getStmt);
    eth::dispose(putStmt);
  }
  SqResult<bool> get(std::span<const uint8_t> key,
                     const std::function<void(std::span<const uint8_t>)>& onData) override {
    // A KvStoreRef can be held beyond the closing of the database, so a null env gives an error in
    // place of running a statement.
    if (db->env == nullptr) return results::err(std::string("database closed"));
    return eth::exec(getStmt, {key}, onData);
  }
  SqResult<void> put(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    if (db->env == nullptr) return results::err(std::string("database closed"));
    return eth::exec(putStmt, {key, value});
  }
};

}  // namespace

std::string_view toString(GetResult r) {
  switch (r) {
    case GetResult::found: return "Found";
    case GetResult::notFound: return "Not found";
    case GetResult::corrupted: return "Corrupted";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// A table name cannot be a bound parameter in SQL, so it is built into the text as a quoted
// identifier. Opening an existing table keeps its rows, and putting an existing key replaces its
// value.
SqResult<KvStoreRef> openKvStore(const eth::SqStoreRef& db, const std::string& name) {
  // The table name is a constant of this module, never outside input.
  if (auto r = eth::exec(
          db, "CREATE TABLE IF NOT EXISTS \"" + name + "\" (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID;");
      !r)
    return results::err(r.error());
  // Each statement is stored as soon as it is prepared: if the second one fails, destroying `kv`
  // releases the first.
  auto kv = std::make_shared<SqliteKvStore>();
  kv->db = db;
  auto g = eth::prepareStmt(db, "SELECT value FROM \"" + name + "\" WHERE key = ?;");
  SVP_TRY(g);
  kv->getStmt = g.value();
  auto p = eth::prepareStmt(db, "INSERT OR REPLACE INTO \"" + name + "\" (key, value) VALUES (?, ?);");
  SVP_TRY(p);
  kv->putStmt = p.value();
  return results::ok(KvStoreRef(std::move(kv)));
}

// The leading kind lets blocks and states share one legacy table: a root under kHashToBlock starts
// with byte 1, the same root under kHashToState with byte 0.
std::array<uint8_t, 33> subkey(DbKeyKind kind, const Eth2Digest& root) {
  std::array<uint8_t, 33> k{};
  k[0] = uint8_t(kind);
  std::memcpy(k.data() + 1, root.data.data(), 32);
  return k;
}

std::array<uint8_t, 40> stateRootKey(const Eth2Digest& root, Slot slot) {
  std::array<uint8_t, 40> k{};
  // Most significant byte first: slot 0x0102 gives six zero bytes, then 01 (i = 6, shift 8) and 02
  // (i = 7, shift 0). SQLite compares blobs bytewise, so keys sort by slot.
  for (int i = 0; i < 8; ++i) k[size_t(i)] = uint8_t(slot >> (8 * (7 - i)));
  std::memcpy(k.data() + 8, root.data.data(), 32);
  return k;
}

std::array<uint8_t, 40> legacyStateRootKey(const Eth2Digest& root, Slot slot) {
  auto k = stateRootKey(root, slot);
  // This overwrites the slot's top byte, which is zero for slots below 2^56: slot 5 becomes 04,
  // six zero bytes, 05, then the root.
  k[0] = uint8_t(DbKeyKind::kStateRoot);
  return k;
}

BeaconChainDB::~BeaconChainDB() { close(*this); }

// Statements go first, those inside the key-value stores with their references, and the connection
// last, as SQLite does not fully close a connection that has unfinalized statements. The null
// check lets the destructor follow an explicit close. The loaded immutableValidators stay in
// memory.
void close(BeaconChainDB& db) {
  eth::dispose(db.immutableInsertStmt);
  eth::dispose(db.finalizedBlocks.insertStmt);
  eth::dispose(db.finalizedBlocks.selectStmt);
  eth::dispose(db.finalizedBlocks.selectAllStmt);
  db.blocks = {};
  db.statesNoVal = {};
  db.stateRoots.reset();
  db.summaries.reset();
  db.v0 = {};
  if (db.db) eth::close(db.db);
  db.db.reset();
}

namespace {

// Creates the table if needed and fills db.immutableValidators in id order, so that position i
// holds the row with id i. One bad row fails the whole load: skipping it would shift the later
// entries and give validators the keys of others.
SqResult<void> loadImmutableValidators(BeaconChainDB& db) {
  if (auto r = eth::exec(db.db,
                         "CREATE TABLE IF NOT EXISTS immutable_validators2 "
                         "(id INTEGER PRIMARY KEY, value BLOB NOT NULL);");
      !r)
    return r;
  auto all = eth::prepareStmt(db.db, "SELECT value FROM immutable_validators2 ORDER BY id;");
  SVP_TRY(all);
  // The row callback has no way to stop the scan, so the first fault is kept here and the rows
  // after it are passed over.
  std::string bad;
  auto r = eth::exec(all.value(), {}, [&](std::span<const uint8_t> row) {
    // Stored as the 48-byte compressed key and the 32-byte credentials.
    if (!bad.empty()) return;
    if (row.size() != 80) {
      bad = "immutable validator row of " + std::to_string(row.size()) + " bytes";
      return;
    }
    auto p = curves::bls12_381::decompressG1(row.first(48));
    if (!p) {
      bad = "immutable validator row with an invalid key";
      return;
    }
    ImmutableValidatorData2 v;
    v.pubkey = p.value();
    std::memcpy(v.withdrawal_credentials.data.data(), row.data() + 48, 32);
    db.immutableValidators.push_back(v);
  });
  // Released before the result is looked at, so that a failed scan does not leave the statement
  // open.
  auto stmt = all.value();
  eth::dispose(stmt);
  SVP_TRY(r);
  if (!bad.empty()) return results::err(bad);
  return results::ok();
}

}  // namespace

// Each early return destroys the partly filled object, whose destructor closes what was opened so
// far.
SqResult<std::unique_ptr<BeaconChainDB>> openBeaconChainDB(const std::string& dir, const std::string& name) {
  auto store = eth::sqstore::init(dir, name);
  SVP_TRY(store);
  auto db = std::make_unique<BeaconChainDB>();
  db->db = store.value();
  auto open = [&](const std::string& table, KvStoreRef& out) -> SqResult<void> {
    auto kv = openKvStore(db->db, table);
    SVP_TRY(kv);
    out = kv.value();
    return results::ok();
  };
  // The numeric fork value indexes both arrays, the same index the templated readers and writers
  // use.
  for (size_t f = 0; f < forkCount; ++f) {
    const std::string fork(toString(ConsensusFork(f)));
    if (auto r = open("blocks_" + fork, db->blocks[f]); !r) return results::err(r.error());
    if (auto r = open("state_no_validators_" + fork, db->statesNoVal[f]); !r) return results::err(r.error());
  }
  for (auto [table, ref] : {std::pair<const char*, KvStoreRef*>{"kvstore", &db->v0.backend},
                            {"stateStore", &db->v0.stateStore},
                            {"state_roots", &db->stateRoots},
                            {"beacon_block_summaries", &db->summaries}})
    if (auto r = open(table, *ref); !r) return results::err(r.error());
  if (auto r = eth::exec(db->db,
                         "CREATE TABLE IF NOT EXISTS finalized_blocks "
                         "(slot INTEGER PRIMARY KEY, block_root BLOB NOT NULL);");
      !r)
    return results::err(r.error());
  auto& fb = db->finalizedBlocks;
  // Each pair names the member its statement is written to, so the three share one error path.
  for (auto [sql, stmt] :
       {std::pair<const char*, eth::SqliteStmt*>{
            "INSERT OR REPLACE INTO finalized_blocks (slot, block_root) VALUES (?, ?);", &fb.insertStmt},
        {"SELECT block_root FROM finalized_blocks WHERE slot = ?;", &fb.selectStmt},
        {"SELECT block_root FROM finalized_blocks ORDER BY slot;", &fb.selectAllStmt}}) {
    auto s = eth::prepareStmt(db->db, sql);
    SVP_TRY(s);
    *stmt = s.value();
  }
  // The bounds of the finalized-block index, kept up by its writer.
  {
    auto bounds = eth::prepareStmt(db->db, "SELECT MIN(slot), MAX(slot) FROM finalized_blocks;");
    SVP_TRY(bounds);
    auto stmt = bounds.value();
    // MIN and MAX over an empty table still give one row, holding NULLs. The type check keeps both
    // bounds unset then; without it they would read as slot 0.
    if (sqlite3_step(stmt.handle) == SQLITE_ROW && sqlite3_column_type(stmt.handle, 0) == SQLITE_INTEGER) {
      fb.low = results::ok(Slot(sqlite3_column_int64(stmt.handle, 0)));
      fb.high = results::ok(Slot(sqlite3_column_int64(stmt.handle, 1)));
    }
    eth::dispose(stmt);
  }
  // Must come before the insert is prepared: this call creates the table, and SQLite cannot
  // prepare a statement on a table that does not exist.
  if (auto r = loadImmutableValidators(*db); !r) return results::err(r.error());
  auto ins = eth::prepareStmt(db->db, "INSERT INTO immutable_validators2 (id, value) VALUES (?, ?);");
  SVP_TRY(ins);
  db->immutableInsertStmt = ins.value();
  return results::ok(std::move(db));
}

// Digests are stored as bare 32 bytes, so the length is the only check there is. A value of any
// other length is logged and leaves the answer none, as if no row existed.
results::Opt<Eth2Digest> getRaw(KvStore& store, std::span<const uint8_t> key) {
  results::Opt<Eth2Digest> out;
  store
      .get(key,
           [&](std::span<const uint8_t> data) {
             if (data.size() == 32) {
               Eth2Digest d;
               std::memcpy(d.data.data(), data.data(), 32);
               out = results::ok(d);
             } else {
               SVP_WARN("Unable to deserialize data, old database?", topics = "bc_db", ("typ", "Eth2Digest"),
                        ("dataLen", data.size()));
             }
           })
      .expect(workingDatabase);
  return out;
}

std::vector<uint8_t> encodeSSZ(const BeaconBlockSummary& summary) { return ssz_serialization::encode(summary); }

results::Opt<BeaconBlockSummary> getBeaconBlockSummary(BeaconChainDB& db, const Eth2Digest& root) {
  BeaconBlockSummary out;
  const auto r =
      getWith(*db.summaries, root.data, [&](std::span<const uint8_t> d) { return db_utils::decodeSSZ(d, out); });
  // A failed decode may leave `out` half filled, so it is returned only on `found`.
  if (r == GetResult::found) return results::ok(out);
  return results::none();
}

void putBeaconBlockSummary(BeaconChainDB& db, const Eth2Digest& root, const BeaconBlockSummary& summary) {
  db.summaries->put(root.data, encodeSSZ(summary)).expect(workingDatabase);
}

results::Opt<Eth2Digest> getStateRoot(BeaconChainDB& db, const Eth2Digest& root, Slot slot) {
  // A value of the wrong length in the current table also reads as none, so the legacy key is
  // tried then too.
  if (auto r = getRaw(*db.stateRoots, stateRootKey(root, slot))) return r;
  return getRaw(*db.v0.backend, legacyStateRootKey(root, slot));
}

results::Opt<Eth2Digest> get(FinalizedBlocks& index, Slot slot) {
  // Without a prepared statement, before opening or after closing, the index answers none.
  if (index.selectStmt.handle == nullptr) return results::none();
  results::Opt<Eth2Digest> out;
  eth::exec(index.selectStmt, {int64_t(slot)}, [&](std::span<const uint8_t> blob) {
    Eth2Digest d;
    // Bounded by both sizes: a 40-byte blob gives its first 32 bytes, and a shorter one is not
    // read past its end.
    std::memcpy(d.data.data(), blob.data(), std::min<size_t>(blob.size(), 32));
    out = results::ok(d);
  }).expect(workingDatabase);
  return out;
}

void putStateRoot(BeaconChainDB& db, const Eth2Digest& root, Slot slot, const Eth2Digest& stateRoot) {
  db.stateRoots->put(stateRootKey(root, slot), stateRoot.data).expect(workingDatabase);
}

void putFinalizedBlock(BeaconChainDB& db, Slot slot, const Eth2Digest& root) {
  eth::exec(db.finalizedBlocks.insertStmt, {int64_t(slot), root.data}).expect(workingDatabase);
  // The bounds move only after the insert succeeded, and only outwards: with low 10 and high 20,
  // slot 25 raises high to 25 and slot 15 changes neither. The first slot of an empty index sets
  // both.
  if (!db.finalizedBlocks.low || slot < db.finalizedBlocks.low.value()) db.finalizedBlocks.low = results::ok(slot);
  if (!db.finalizedBlocks.high || slot > db.finalizedBlocks.high.value()) db.finalizedBlocks.high = results::ok(slot);
}

void errorUncoveredValidators(size_t stored, size_t immutable) {
  SVP_ERROR("stored state has more validators than the immutable table", topics = "bc_db", ("validators", stored),
            ("immutableValidators", immutable));
}

HashedValidatorPubKey pubkeyOf(const ImmutableValidatorData2& v) {
  ValidatorPubKey key;
  const auto c = curves::bls12_381::compressG1(v.pubkey);
  std::memcpy(key.data.data(), c.data(), 48);
  return HashedValidatorPubKey::init(key);
}

// The vector's size is the next row id: with three entries held, the new one gets id 3. The row is
// written before the entry is pushed, so memory does not run ahead of the table. A plain INSERT
// makes a duplicate id fail rather than replace a key.
void appendImmutableValidator(BeaconChainDB& db, const ValidatorPubKey& pubkey, const Eth2Digest& credentials) {
  auto p = curves::bls12_381::decompressG1(pubkey.data);
  // Checked before writing, since a stored key that does not decompress would make the next
  // opening fail.
  SVP_ASSERT(p.isOk(), "immutable validator key is a valid point");
  std::vector<uint8_t> row(pubkey.data.begin(), pubkey.data.end());
  row.insert(row.end(), credentials.data.begin(), credentials.data.end());
  eth::exec(db.immutableInsertStmt, {int64_t(db.immutableValidators.size()), row}).expect(workingDatabase);
  db.immutableValidators.push_back({p.value(), credentials});
}

bool getState(BeaconChainDB& db, ConsensusFork fork, const Eth2Digest& stateRoot, ForkedHashedBeaconState& state,
              const Rollback& rollback) {
  return withConsensusFork(fork, [&](auto f) {
    // The runtime fork becomes a compile-time index here, which picks both the variant alternative
    // and the typed read.
    constexpr size_t idx = size_t(f());
    // Built in place in the variant's own storage: no state-sized temporary.
    if (state.kind() != f()) state.states.template emplace<idx>();
    auto& hashed = std::get<idx>(state.states);
    // On failure the root is not set here. If the fork had to change, the caller's earlier state
    // is already gone by now, so undoing the read is up to `rollback`.
    if (!getState(db, stateRoot, hashed.data, rollback)) return false;
    hashed.root = stateRoot;
    return true;
  });
}

}  // namespace beacon_chain
