// The light-client data database on a real SQLite file: objects of every
// data fork from @lodestar/types (gloas built here), and damaged rows.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "beacon_chain/beacon_chain_db_light_client.hpp"
#include "beacon_db_support.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;

// Owns a fresh directory, the SQLite connection in it and the light-client database built on that
// connection. The constructor opens all three and the destructor undoes them in reverse, so a test
// needs no cleanup of its own.
struct LcDb {
  fs::path dir;
  eth::SqStoreRef store;
  std::unique_ptr<LightClientDataDB> db;
  LcDb() {
    // The process id and the test's name together keep tests that run at the same time in separate
    // processes out of each other's files.
    dir = fs::temp_directory_path() / ("svp_lcdata_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a directory of the same name; its rows would upset the
    // counts and the "nothing stored" checks.
    fs::remove_all(dir);
    fs::create_directories(dir);
    reopen();
  }
  ~LcDb() {
    // db holds statements prepared on the store's connection, so it has to go before the
    // connection is closed, and the file can be removed only after both.
    db.reset();
    if (store) eth::close(store);
    fs::remove_all(dir);
  }
  void reopen() {
    // Drops the database object first, then its connection, then opens the same file again.
    // References taken from *t.db before this call dangle afterwards, which is why tests go back
    // to *t.db once they have reopened.
    db.reset();
    // The store is null on the first call, which comes from the constructor.
    if (store) eth::close(store);
    // The name given here becomes the file nbc.sqlite3 in dir, the path that later tests open
    // through a second connection.
    store = eth::sqstore::init(dir.string(), "nbc").expect("open");
    db = initLightClientDataDB(store).expect("init");
  }
  // Runs text on the store's own connection but past the put functions, so tests can make states
  // those functions would not.
  void sql(const std::string& text) { eth::exec(store, text).expect("sql"); }
  int64_t count(const std::string& table) {
    // A table name cannot be a bound parameter in SQL, hence the concatenation; callers pass fixed
    // names.
    auto s = eth::prepareStmt(store, "SELECT COUNT(*) FROM " + table + ";").expect("prepare");
    EXPECT_EQ(sqlite3_step(s.handle), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(s.handle, 0);
    eth::dispose(s);
    return n;
  }
};

// Maps the generator's fork column to a data fork. A name not listed ends as Gloas, so a new fork
// in the generator needs its own line here.
LCF lcForkNamed(const std::string& n) {
  if (n == "altair") return LCF::Altair;
  if (n == "capella") return LCF::Capella;
  if (n == "deneb") return LCF::Deneb;
  if (n == "electra") return LCF::Electra;
  return LCF::Gloas;
}

// Picks the branch layout that goes with a data fork. Altair, Capella and Deneb share one:
// branchForkOf<LCF::Deneb>() falls through both tests and gives BranchFork::Altair.
template <LCF K>
constexpr BranchFork branchForkOf() {
  return K == LCF::Electra ? BranchFork::Electra : K == LCF::Gloas ? BranchFork::Gloas : BranchFork::Altair;
}

// Stores one object per item, reopens the file and compares what comes back with a second decoding
// of the same bytes. The two loops must walk the items in the same order and change the decoded
// values in the same way, since slots, roots and periods are worked out again rather than
// remembered.
TEST(LightClientDataDb, RoundTripsOfEveryDataFork) {
  auto gen = svptest::runNode("ssz_lightclient_gen.mjs", {"11", "1", "lightclient"});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  struct Item {
    LCF fork;
    std::string kind;
    Bytes bytes;
  };
  std::vector<Item> items;
  std::istringstream in(gen.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string fork, kind, hex;
    cols >> fork >> kind >> hex;
    // The generator may print other kinds too; only these two have a store path in the loops
    // below.
    if (kind == "LightClientBootstrap" || kind == "LightClientUpdate")
      items.push_back({lcForkNamed(fork), kind, svptest::fromHex(hex)});
  }
  // Gloas, built here.
  {
    // Index 10 is the last root of the 11-root Gloas branches, so a branch cut short or stored in
    // a shorter layout would not compare equal.
    LcBootstrap<LCF::Gloas> b;
    b.header.beacon.slot = 777;
    b.header.execution_block_hash.data.fill(0x31);
    b.header.execution_branch[10].data.fill(0x32);
    b.current_sync_committee.aggregate_pubkey.data.fill(0x33);
    b.current_sync_committee_branch[10].data.fill(0x34);
    items.push_back({LCF::Gloas, "LightClientBootstrap", ssz::encode(b)});
    LcUpdate<LCF::Gloas> u;
    u.attested_header.beacon.slot = 900;
    // Sets participation bit 41, that is 5 * 8 + 1.
    u.sync_aggregate.sync_committee_bits.bytes[5] = 0x02;
    u.signature_slot = 901;
    items.push_back({LCF::Gloas, "LightClientUpdate", ssz::encode(u)});
  }
  // Eight from the generator and the two above. Without this check, a generator that printed too
  // little would let the loops pass over almost nothing.
  ASSERT_EQ(items.size(), 10u);
  LcDb t;
  // Bootstraps and updates draw from one counter, so the ten items take periods 10 to 19 and none
  // overwrites another.
  SyncCommitteePeriod period = 10;
  for (const auto& it : items) {
    // withLcDataFork turns the runtime fork into a type: k carries the value in its type, so K can
    // serve as a template argument.
    withLcDataFork(it.fork, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      if (it.kind == "LightClientBootstrap") {
        LcBootstrap<K> b;
        ssz::readSszValue(it.bytes, b);
        // Clears bit 63, because a generated slot may use all 64 bits while SQLite integers are
        // signed.
        b.header.beacon.slot &= 0x7FFFFFFFFFFFFFFF;  // the slots this store keeps
        putHeader<K>(*t.db, b.header);
        putCurrentSyncCommitteeBranch(*t.db, b.header.beacon.slot, b.current_sync_committee_branch);
        putSyncCommittee(*t.db, period++, b.current_sync_committee);
      } else {
        LcUpdate<K> u;
        ssz::readSszValue(it.bytes, u);
        // Sets at least one participant: putBestUpdate with none removes the period's rows instead
        // of storing the update.
        u.sync_aggregate.sync_committee_bits.bytes[0] |= 1;
        putBestUpdate(*t.db, period++, ForkedLightClientUpdate::of<K>(u));
      }
    });
  }
  // From here on the values have to come from the file, not from anything the first database
  // object held in memory.
  t.reopen();
  period = 10;
  for (const auto& it : items) {
    withLcDataFork(it.fork, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      if (it.kind == "LightClientBootstrap") {
        LcBootstrap<K> b;
        ssz::readSszValue(it.bytes, b);
        // The same mask as when storing. The slot is part of the hashed beacon header, so without
        // it the root below would be a different key.
        b.header.beacon.slot &= 0x7FFFFFFFFFFFFFFF;
        auto h = getHeader<K>(*t.db, ssz::hashTreeRoot(b.header.beacon));
        ASSERT_TRUE(h) << toString(K);
        EXPECT_EQ(h.value(), b.header);
        constexpr BranchFork B = branchForkOf<K>();
        EXPECT_TRUE(hasCurrentSyncCommitteeBranch<B>(*t.db, b.header.beacon.slot));
        auto br = getCurrentSyncCommitteeBranch<B>(*t.db, b.header.beacon.slot);
        ASSERT_TRUE(br);
        EXPECT_EQ(br.value(), b.current_sync_committee_branch);
        EXPECT_TRUE(hasSyncCommittee(*t.db, period));
        // The counter moves only here, after hasSyncCommittee has asked about the same period.
        EXPECT_EQ(getSyncCommittee(*t.db, period++).value(), b.current_sync_committee);
      } else {
        LcUpdate<K> u;
        ssz::readSszValue(it.bytes, u);
        u.sync_aggregate.sync_committee_bits.bytes[0] |= 1;
        auto got = getBestUpdate(*t.db, period++);
        ASSERT_EQ(got.kind(), K);
        EXPECT_EQ(got.template data<K>(), u);
      }
    });
  }
  // Never stored: nothing, and the statements stay usable.
  EXPECT_FALSE(getHeader<LCF::Capella>(*t.db, Eth2Digest{}));
  // Period 99 lies outside the 10 to 19 used above.
  EXPECT_FALSE(hasSyncCommittee(*t.db, 99));
  EXPECT_EQ(getBestUpdate(*t.db, 99).kind(), LCF::None);
  EXPECT_FALSE(isPeriodSealed(*t.db, 3));
  t.sql("INSERT INTO lc_sealed_periods (period) VALUES (3);");
  EXPECT_TRUE(isPeriodSealed(*t.db, 3));
}

// Follows one period through the two tables that can hold its best update, lc_best_updates with a
// kind column and the older Altair-only lc_altair_best_updates, then feeds the reader rows it must
// refuse.
TEST(LightClientDataDb, BestUpdateRows) {
  LcDb t;
  auto& db = *t.db;
  LcUpdate<LCF::Altair> a;
  a.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  a.signature_slot = 5;
  LcUpdate<LCF::Capella> c;
  c.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  c.signature_slot = 6;
  // Capella after altair: the newer row is read first.
  putBestUpdate(db, 1, ForkedLightClientUpdate::of<LCF::Altair>(a));
  putBestUpdate(db, 1, ForkedLightClientUpdate::of<LCF::Capella>(c));
  EXPECT_EQ(getBestUpdate(db, 1).kind(), LCF::Capella);
  // The Capella write leaves the Altair row in place, so reads depend on the order in which the
  // tables are asked.
  EXPECT_EQ(t.count("lc_altair_best_updates"), 1);
  // No participation: both rows go.
  LcUpdate<LCF::Capella> empty;
  // No bit is set in this update, which makes the put a removal.
  putBestUpdate(db, 1, ForkedLightClientUpdate::of<LCF::Capella>(empty));
  EXPECT_EQ(getBestUpdate(db, 1).kind(), LCF::None);
  // Had the legacy row stayed, the next read of period 1 would fall back to it and bring the old
  // update back.
  EXPECT_EQ(t.count("lc_altair_best_updates"), 0);
  // A row only in the legacy table.
  putBestUpdate(db, 2, ForkedLightClientUpdate::of<LCF::Altair>(a));
  // Empties the current table whatever the put wrote there, so the read below can be answered by
  // the legacy row alone.
  t.sql("DELETE FROM lc_best_updates;");
  auto got = getBestUpdate(db, 2);
  ASSERT_EQ(got.kind(), LCF::Altair);
  EXPECT_EQ(got.data<LCF::Altair>(), a);
  // Kinds 0 and 6: one WARN each; truncated bytes: one ERROR.
  const auto bytes = ssz::encode(a);
  for (int kind : {0, 6}) {
    // Goes through the raw statement because the bytes are a valid Altair update and only the kind
    // column is wrong. The second pass replaces the row of the first.
    eth::exec(db.bestUpdates.putStmt, {int64_t(3), int64_t(kind), bytes}).expect("put");
    const auto log = logOf([&] { EXPECT_EQ(getBestUpdate(db, 3).kind(), LCF::None); });
    EXPECT_EQ(countOf(log, "Unsupported LC data store kind"), 1u) << log;
    EXPECT_NE(log.find("kind=" + std::to_string(kind)), std::string::npos) << log;
    EXPECT_NE(log.find("WRN"), std::string::npos) << log;
  }
  // Kind 1 is a known one this time, so the row passes the kind check and fails only when its 100
  // bytes are decoded.
  eth::exec(db.bestUpdates.putStmt, {int64_t(3), int64_t(1), std::span<const uint8_t>(bytes).first(100)}).expect("put");
  const auto log = logOf([&] { EXPECT_EQ(getBestUpdate(db, 3).kind(), LCF::None); });
  EXPECT_EQ(countOf(log, "LC data store corrupted"), 1u) << log;
  EXPECT_NE(log.find("store=bestUpdates"), std::string::npos) << log;
  EXPECT_NE(log.find("ERR"), std::string::npos) << log;
}

// A piece of work inside one transaction keeps its writes when it ends
// normally and leaves nothing when it ends by an exception.
TEST(LightClientDataDb, TransactionKeepsOrDropsItsWrites) {
  LcDb t;
  auto& db = *t.db;
  LcUpdate<LCF::Altair> a;
  a.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  a.signature_slot = 5;
  {
    // The inner block ends the transaction: its destructor commits before the read that follows.
    const LightClientDataTransaction tx(db);
    putBestUpdate(db, 1, ForkedLightClientUpdate::of<LCF::Altair>(a));
  }
  EXPECT_EQ(getBestUpdate(db, 1).kind(), LCF::Altair);
  try {
    const LightClientDataTransaction tx(db);
    putBestUpdate(db, 2, ForkedLightClientUpdate::of<LCF::Altair>(a));
    // Unwinding destroys tx while an exception is in flight, and that is what makes it roll back
    // rather than commit.
    throw results::CatchableError("interrupted");
  } catch (const results::CatchableError&) {
  }
  EXPECT_EQ(getBestUpdate(db, 2).kind(), LCF::None);
  // The store is usable afterwards, outside any transaction.
  putBestUpdate(db, 3, ForkedLightClientUpdate::of<LCF::Altair>(a));
  // Reads on the same connection could see uncommitted writes; a new one shows what reached the
  // file.
  t.reopen();
  EXPECT_EQ(getBestUpdate(*t.db, 1).kind(), LCF::Altair);
  EXPECT_EQ(getBestUpdate(*t.db, 2).kind(), LCF::None);
  EXPECT_EQ(getBestUpdate(*t.db, 3).kind(), LCF::Altair);
}

// A range read gives what the period-by-period reads give: the current
// table's row wins, the legacy one fills its gaps only, and a damaged
// current row hides the legacy one as well.
TEST(LightClientDataDb, BestUpdatesOfARange) {
  LcDb t;
  auto& db = *t.db;
  LcUpdate<LCF::Altair> a;
  a.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  LcUpdate<LCF::Deneb> d;
  d.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  const auto altair = ssz::encode(a);
  const auto deneb = ssz::encode(d);
  // Writes the row as given, with no check of kind or bytes, so periods 4 and 5 can be damaged on
  // purpose.
  auto current = [&](int64_t p, int64_t kind, std::span<const uint8_t> b) {
    eth::exec(db.bestUpdates.putStmt, {p, kind, b}).expect("put");
  };
  // The legacy table has no kind column; its rows count as Altair.
  auto legacy = [&](int64_t p) { eth::exec(db.legacyBestUpdates.putStmt, {p, altair}).expect("put"); };
  current(1, 3, deneb);
  legacy(2);
  current(3, 3, deneb);
  legacy(3);
  current(4, 6, deneb);  // unknown kind
  legacy(4);
  current(5, 3, std::span<const uint8_t>(deneb).first(100));  // truncated
  legacy(7);
  current(8, 1, altair);
  current(9, 3, deneb);  // past the range
  // Compares sizes instead of bytes. Altair and Deneb encodings differ in length, so the size also
  // shows which table's row was delivered.
  struct Got {
    uint64_t period;
    LCF kind;
    size_t size;
    bool operator==(const Got&) const = default;
  };
  // Period 4 is missing although it has a legacy row, because its current row of unknown kind
  // hides it. Period 5 is truncated, 6 has no row, and 9 is the exclusive end of the range.
  const std::vector<Got> expected = {{1, LCF::Deneb, deneb.size()},
                                     {2, LCF::Altair, altair.size()},
                                     {3, LCF::Deneb, deneb.size()},
                                     {7, LCF::Altair, altair.size()},
                                     {8, LCF::Altair, altair.size()}};
  std::vector<Got> ranged, single;
  const auto log = logOf([&] {
    readBestUpdatesBytes(db, 1, 9, [&](SyncCommitteePeriod p, LCF k, std::span<const uint8_t> b) {
      ranged.push_back({p, k, b.size()});
    });
  });
  EXPECT_EQ(ranged, expected);
  // Period 4 gives this line and period 5 the next one; skipped rows are logged once each, not
  // passed to the callback.
  EXPECT_EQ(countOf(log, "Unsupported LC data store kind"), 1u) << log;
  EXPECT_EQ(countOf(log, "LC data store corrupted"), 1u) << log;
  // The same periods as the range 1 to 9 above, whose end is exclusive, read one at a time.
  for (uint64_t p = 1; p < 9; ++p)
    readBestUpdateBytes(db, p, [&](LCF k, std::span<const uint8_t> b) { single.push_back({p, k, b.size()}); });
  EXPECT_EQ(single, expected);
  // Empty and open-ended ranges.
  ranged.clear();
  readBestUpdatesBytes(db, 9, 9, [&](SyncCommitteePeriod p, LCF k, std::span<const uint8_t> b) {
    ranged.push_back({p, k, b.size()});
  });
  EXPECT_TRUE(ranged.empty());
  // The end is the largest unsigned value, which as a signed 64-bit SQLite integer would be -1. A
  // plain conversion would make the range empty, while periods 8 and 9 are expected.
  readBestUpdatesBytes(db, 8, ~uint64_t(0), [&](SyncCommitteePeriod p, LCF k, std::span<const uint8_t> b) {
    ranged.push_back({p, k, b.size()});
  });
  EXPECT_EQ(ranged, (std::vector<Got>{{8, LCF::Altair, altair.size()}, {9, LCF::Deneb, deneb.size()}}));
}

// Puts blobs of wrong length under valid keys: the read has to return nothing and log one line
// naming the store. The end of the test covers slots too large for a signed column.
TEST(LightClientDataDb, CorruptRowsAndSlotGuard) {
  LcDb t;
  auto& db = *t.db;
  // The Altair branch is five roots, 160 bytes. 161 is not a whole number of roots and is logged
  // with an empty exc field; 128 is four whole roots and fails with a message about the size. The
  // expected texts pin the log's exact wording.
  struct Case {
    size_t len;
    const char* exc;
  } cases[] = {{161, "exc=\n"}, {128, "SSZ NextSyncCommitteeBranch: incorrect size"}};
  for (const auto& c : cases) {
    eth::exec(db.currentBranches[1].putStmt, {int64_t(8), Bytes(c.len, 1)}).expect("put");
    const auto log = logOf([&] { EXPECT_FALSE(getCurrentSyncCommitteeBranch<BranchFork::Altair>(db, 8)); });
    EXPECT_EQ(countOf(log, "LC data store corrupted"), 1u) << log;
    EXPECT_NE(log.find(c.exc), std::string::npos) << log;
    EXPECT_NE(log.find("store=currentBranches"), std::string::npos) << log;
  }
  // The 11-root branch under its own name.
  eth::exec(db.currentBranches[3].putStmt, {int64_t(8), Bytes(320, 1)}).expect("put");
  // The blob above is 320 bytes, ten whole roots where the Gloas branch has eleven, so it fails on
  // the count and not on a partial root.
  auto log = logOf([&] { EXPECT_FALSE(getCurrentSyncCommitteeBranch<BranchFork::Gloas>(db, 8)); });
  EXPECT_NE(log.find("SSZ ExecutionBranch: incorrect size"), std::string::npos) << log;
  // An empty header blob.
  Eth2Digest root;
  root.data.fill(0xAB);
  eth::exec(db.headers[1].putStmt, {root.data, int64_t(1), Bytes{}}).expect("put");
  // A row that exists but is empty counts as corrupted, unlike a missing row, which gives nothing
  // and no log line.
  log = logOf([&] { EXPECT_FALSE(getHeader<LCF::Altair>(db, root)); });
  EXPECT_EQ(countOf(log, "LC data store corrupted"), 1u) << log;
  EXPECT_NE(log.find("blockRoot=abababab"), std::string::npos) << log;
  // A damaged sync committee.
  eth::exec(db.syncCommittees.putStmt, {int64_t(4), Bytes(24623, 0)}).expect("put");
  // A committee is 512 public keys and the aggregate key at 48 bytes each, 513 * 48 = 24624 bytes;
  // the stored blob is one byte short.
  log = logOf([&] { EXPECT_FALSE(getSyncCommittee(db, 4)); });
  EXPECT_NE(log.find("store=syncCommittees"), std::string::npos) << log;
  // Slot 2^63 is never stored nor looked up.
  const Slot big = Slot(1) << 63;
  CurrentSyncCommitteeBranch<BranchFork::Altair> br{};
  // Signed 64-bit integers end at 2^63 - 1, so this call has to return without writing; the count
  // below shows no second row.
  putCurrentSyncCommitteeBranch(db, big, br);
  EXPECT_EQ(t.count("lc_altair_current_branches"), 1);  // the damaged row above only
  EXPECT_FALSE(hasCurrentSyncCommitteeBranch<BranchFork::Altair>(db, big));
  EXPECT_FALSE(getCurrentSyncCommitteeBranch<BranchFork::Altair>(db, big));
}

// A block root is looked up in every fork's header table at once: the
// latest fork holding a header that decodes gives it.
TEST(LightClientDataDb, LatestHeaderOfABlockRoot) {
  LcDb t;
  auto& db = *t.db;
  Eth2Digest root;
  root.data.fill(0x5C);
  LcHeader<LCF::Altair> altair;
  altair.beacon.slot = 11;
  LcHeader<LCF::Deneb> deneb;
  deneb.beacon.slot = 12;
  deneb.execution.block_number = 77;
  LcHeader<LCF::Gloas> gloas;
  gloas.beacon.slot = 13;
  // The table is chosen by the fork's number. The slot column is 1 for each of them, so "latest"
  // can come only from the order of the forks, not from the slots.
  auto put = [&](LCF k, const Bytes& b) {
    eth::exec(db.headers[size_t(k)].putStmt, {root.data, int64_t(1), b}).expect("put");
  };
  EXPECT_EQ(getLatestHeader(db, root).kind(), LCF::None);
  // One row to write and the result expected right after it. corruptLines is the number of error
  // lines the lookup may log.
  struct Step {
    LCF fork;
    Bytes bytes;
    LCF expected;
    size_t corruptLines;
  } steps[] = {{LCF::Altair, ssz::encode(altair), LCF::Altair, 0},
               {LCF::Deneb, ssz::encode(deneb), LCF::Deneb, 0},
               {LCF::Gloas, Bytes(3, 1), LCF::Deneb, 1},  // damaged: the next fork's row
               {LCF::Gloas, ssz::encode(gloas), LCF::Gloas, 0}};
  // Rows pile up from step to step, so the order matters: the damaged Gloas row falls back to the
  // Deneb row of the step before, and the last step replaces the damaged row.
  for (const auto& st : steps) {
    put(st.fork, st.bytes);
    ForkedLightClientHeader got;
    const auto log = logOf([&] { got = getLatestHeader(db, root); });
    ASSERT_EQ(got.kind(), st.expected) << toString(st.fork);
    EXPECT_EQ(countOf(log, "LC data store corrupted"), st.corruptLines) << log;
  }
  EXPECT_EQ(getLatestHeader(db, root).data<LCF::Gloas>(), gloas);
  t.sql("DELETE FROM lc_gloas_headers;");
  EXPECT_EQ(getLatestHeader(db, root).data<LCF::Deneb>(), deneb);
  Eth2Digest other = root;
  // Differs in the last bit of the last byte only, so a lookup that compared a prefix of the root
  // would wrongly find the headers.
  other.data[31] ^= 1;
  EXPECT_EQ(getLatestHeader(db, other).kind(), LCF::None);
}

// A change to the store's file, named for the failure message.
struct Change {
  const char* name;
  // Run once, in the order of the array. The closures refer to locals of the test, and each change
  // starts from the rows the earlier ones left.
  std::function<void()> apply;
};

// Runs `work` in a transaction of the store that then ends by an exception.
void inRolledBackTransaction(LightClientDataDB& db, const std::function<void()>& work) {
  try {
    // Declared inside the try block so that it is destroyed by the unwinding, before the handler
    // runs.
    const LightClientDataTransaction tx(db);
    work();
    throw results::CatchableError("interrupted");
  } catch (const results::CatchableError&) {
  }
}

// Another connection to the store's file: the first row of a query on one
// integer key (an integer column, then a blob), or a write of one blob
// under that key.
std::optional<std::pair<int64_t, Bytes>> otherConnectionRow(const fs::path& file, const char* sql, int64_t key) {
  sqlite3* other = nullptr;
  // As a separate connection it sees committed rows only. Inside an open transaction of the store
  // it still gives the values from before that transaction's writes.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(other, sql, -1, &s, nullptr), SQLITE_OK);
  // Parameters count from 1, while the columns read below count from 0.
  sqlite3_bind_int64(s, 1, key);
  std::optional<std::pair<int64_t, Bytes>> out;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    // Copied at once, since the column's memory belongs to the statement and is gone after
    // finalize.
    out.emplace(sqlite3_column_int64(s, 0), Bytes(b, b + sqlite3_column_bytes(s, 1)));
  }
  sqlite3_finalize(s);
  sqlite3_close_v2(other);
  return out;
}

void otherConnectionWrite(const fs::path& file, const char* sql, int64_t key, const Bytes& blob) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, sql, -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_int64(s, 1, key);
  // The DELETE and INSERT texts used below have the key as their only parameter; for those the
  // blob argument is ignored.
  if (sqlite3_bind_parameter_count(s) > 1) sqlite3_bind_blob(s, 2, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
  // The store must not hold a write transaction during this call, or SQLite would answer busy
  // instead of done.
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close_v2(other);
}

// The committee bytes read in a read transaction (as the bootstrap reads
// them, partly from the store's cache) equal the table's row after every
// kind of change: writes through the store, plain SQL on its connection,
// another connection, deletes, and transactions that commit or roll back.
TEST(LightClientDataDb, CommitteeReadsFollowEveryChange) {
  // Applies the changes one after another and, after each, compares what the store serves with
  // what a second connection finds in the file. The cache is filled before the first change, so a
  // stale entry would show as a difference.
  LcDb t;
  auto& db = *t.db;
  auto committee = [](uint8_t tag) {
    SyncCommittee c{};
    // Wraps at 256: with tag 3, key 254 starts with byte 1. Different tags therefore give
    // different encodings, and a stale committee cannot pass for the new one.
    for (size_t i = 0; i < c.pubkeys.data.size(); ++i) c.pubkeys.data[i].data[0] = uint8_t(i + tag);
    c.aggregate_pubkey.data.fill(tag);
    return c;
  };
  // Read as the bootstrap reads: another statement opened the transaction.
  auto served = [&](SyncCommitteePeriod p) -> std::optional<Bytes> {
    const LightClientDataTransaction tx(db);
    (void)isPeriodSealed(db, 0);
    // Stays empty when the callback is not called, which is how a missing row compares equal to
    // stored()'s nullopt.
    std::optional<Bytes> out;
    readSyncCommitteeBytes(db, p, [&](std::span<const uint8_t> b) { out = Bytes(b.begin(), b.end()); });
    return out;
  };
  // What the file holds, read past the store.
  const fs::path file = t.dir / "nbc.sqlite3";
  auto stored = [&](SyncCommitteePeriod p) -> std::optional<Bytes> {
    // The constant 0 fills the integer column that otherConnectionRow expects first.
    auto row =
        otherConnectionRow(file, "SELECT 0, sync_committee FROM lc_sync_committees WHERE period = ?;", int64_t(p));
    if (!row) return std::nullopt;
    return row->second;
  };
  auto writeFromAnotherConnection = [&](const SyncCommittee& c) {
    otherConnectionWrite(file, "REPLACE INTO lc_sync_committees (period, sync_committee) VALUES (?, ?);", 1,
                         ssz::encode(c));
  };
  putSyncCommittee(db, 1, committee(1));
  ASSERT_EQ(served(1), ssz::encode(committee(1)));
  ASSERT_TRUE(db.committeeCache.peek(1)) << "the read must have filled the cache";
  const Change changes[] = {
      {"read again", [] {}},
      {"written through the store", [&] { putSyncCommittee(db, 1, committee(2)); }},
      {"overwritten by SQL on the same connection",
       [&] {
         // Bypasses putSyncCommittee, so a cache refreshed only by that function would still serve
         // committee(2).
         eth::exec(db.syncCommittees.putStmt, {int64_t(1), ssz::encode(committee(3))}).expect("put");
       }},
      {"overwritten by another connection", [&] { writeFromAnotherConnection(committee(4)); }},
      {"written in a transaction that commits",
       [&] {
         // Lives to the end of the lambda and commits there, before the loop compares with the
         // file.
         const LightClientDataTransaction tx(db);
         (void)isPeriodSealed(db, 0);
         putSyncCommittee(db, 1, committee(5));
         // While this connection writes, its reads see its own writes.
         Bytes inside;
         // Compared with the expected bytes directly, because the other connection cannot see this
         // write before the commit.
         readSyncCommitteeBytes(db, 1, [&](std::span<const uint8_t> b) { inside.assign(b.begin(), b.end()); });
         EXPECT_EQ(inside, ssz::encode(committee(5)));
         // Also those made past the store.
         ASSERT_EQ(served(2), std::nullopt);
         // Period 2 was just read as absent; that answer must not outlast this write either.
         putSyncCommittee(db, 2, committee(8));
         ASSERT_EQ(served(2), ssz::encode(committee(8)));
         // Replaces a row that was read a moment ago in the same transaction. If that read had
         // been cached, the next one would give committee(8).
         eth::exec(db.syncCommittees.putStmt, {int64_t(2), ssz::encode(committee(9))}).expect("put");
         EXPECT_EQ(served(2), ssz::encode(committee(9)));
       }},
      {"written in a transaction that rolls back",
       [&] {
         inRolledBackTransaction(db, [&] {
           (void)served(1);  // nested: the same transaction
           // Read once before and once after this write. Neither read may leave committee(6) in
           // the cache, since after the rollback the file holds committee(5) again.
           putSyncCommittee(db, 1, committee(6));
           (void)served(1);
         });
       }},
      {"deleted", [&] { t.sql("DELETE FROM lc_sync_committees WHERE period = 1;"); }},
      {"written again", [&] { putSyncCommittee(db, 1, committee(7)); }},
      {"other periods read past the cache's capacity",
       [&] {
         // Six further periods, 2 to 7, compete for room in the cache with period 1, which the
         // loop below then reads again.
         for (SyncCommitteePeriod p = 2; p < 8; ++p) {
           putSyncCommittee(db, p, committee(uint8_t(p * 3)));
           EXPECT_EQ(served(p), stored(p)) << p;
         }
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    // Twice, because the first read may go to the table and fill the cache, and the second may
    // then be answered from it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(served(1), stored(1)) << c.name;
  }
  // Fixed values at the end, so that served and stored cannot agree merely by both being empty.
  // committee(7) was the last write to period 1.
  EXPECT_EQ(served(1), ssz::encode(committee(7)));
  EXPECT_EQ(getSyncCommittee(db, 1).value(), committee(7));
}

// The same for the best updates a range request serves, which come from
// the store's cache while the database is unchanged: after every kind of
// change to either table, the range read gives what the file holds.
TEST(LightClientDataDb, BestUpdateReadsFollowEveryChange) {
  // Keeps periods 1 to 3 under observation through changes to the current and the legacy table,
  // comparing range reads with a second connection. Period 0 has no row, so the range also
  // contains a gap.
  LcDb t;
  auto& db = *t.db;
  const fs::path file = t.dir / "nbc.sqlite3";
  // The tag goes into the signature slot and the aggregate key, so two updates of the same fork
  // differ in their bytes though not in their length.
  auto deneb = [](uint8_t tag) {
    LcUpdate<LCF::Deneb> u{};
    u.sync_aggregate.sync_committee_bits.bytes[0] = 1;
    u.signature_slot = tag;
    u.next_sync_committee.aggregate_pubkey.data.fill(tag);
    return ForkedLightClientUpdate::of<LCF::Deneb>(u);
  };
  auto altair = [](uint8_t tag) {
    LcUpdate<LCF::Altair> u{};
    u.sync_aggregate.sync_committee_bits.bytes[0] = 1;
    u.signature_slot = tag;
    return ForkedLightClientUpdate::of<LCF::Altair>(u);
  };
  using Served = std::map<SyncCommitteePeriod, std::pair<LCF, Bytes>>;
  // Read as a range request reads: in a transaction of its own.
  auto served = [&](SyncCommitteePeriod first, SyncCommitteePeriod onePast) {
    const LightClientDataTransaction tx(db);
    Served out;
    readBestUpdatesBytes(db, first, onePast, [&](SyncCommitteePeriod p, LCF k, std::span<const uint8_t> b) {
      // emplace reports false for a key already present, so this also checks that no period is
      // delivered twice.
      EXPECT_TRUE(out.emplace(p, std::pair{k, Bytes(b.begin(), b.end())}).second) << p;
    });
    return out;
  };
  // What the file holds, read past the store: the current table first.
  auto stored = [&](SyncCommitteePeriod first, SyncCommitteePeriod onePast) {
    Served out;
    for (SyncCommitteePeriod p = first; p < onePast; ++p) {
      auto row = otherConnectionRow(file, "SELECT kind, value FROM lc_best_updates WHERE period = ?;", int64_t(p));
      // The legacy table is asked only when the current one has no row, the same precedence as the
      // store's. The constant 1 in its query stands in for the missing kind column and reads back
      // as LCF::Altair.
      if (!row)
        row = otherConnectionRow(file, "SELECT 1, value FROM lc_altair_best_updates WHERE period = ?;", int64_t(p));
      if (row) out.emplace(p, std::pair{LCF(row->first), row->second});
    }
    return out;
  };
  auto rawBytes = [](const ForkedLightClientUpdate& u) {
    // The second callable answers for an update of kind None, which has no data to encode.
    return u.visit([](auto, const auto& x) { return ssz::encode(x); }, [] { return Bytes{}; });
  };
  putBestUpdate(db, 1, deneb(1));
  putBestUpdate(db, 2, altair(2));
  putBestUpdate(db, 3, deneb(3));
  ASSERT_EQ(served(0, 4), stored(0, 4));
  // Guards the comparison above against two empty results: periods 1, 2 and 3 must be there.
  ASSERT_EQ(served(0, 4).size(), 3u);
  ASSERT_TRUE(db.bestUpdateCache.peek(3)) << "the read must have filled the cache";
  const Change changes[] = {
      {"read again", [] {}},
      {"written through the store", [&] { putBestUpdate(db, 1, deneb(4)); }},
      {"written through the store in an older fork", [&] { putBestUpdate(db, 3, altair(5)); }},
      {"emptied through the store (no participants)",
       [&] { putBestUpdate(db, 2, ForkedLightClientUpdate::of<LCF::Deneb>(LcUpdate<LCF::Deneb>{})); }},
      {"overwritten by SQL on the same connection",
       [&] {
         eth::exec(db.bestUpdates.putStmt, {int64_t(1), int64_t(LCF::Deneb), rawBytes(deneb(6))}).expect("put");
       }},
      {"the legacy row alone, by SQL on the same connection",
       [&] {
         // Removes the current row first, otherwise it would hide the legacy row written next.
         t.sql("DELETE FROM lc_best_updates WHERE period = 3;");
         eth::exec(db.legacyBestUpdates.putStmt, {int64_t(3), rawBytes(altair(7))}).expect("put");
       }},
      {"overwritten by another connection",
       [&] {
         // Kind 3, Deneb, is written into the SQL text because the helper binds just a key and a
         // blob.
         otherConnectionWrite(file, "REPLACE INTO lc_best_updates (period, kind, value) VALUES (?, 3, ?);", 1,
                              rawBytes(deneb(8)));
       }},
      {"the legacy row overwritten by another connection",
       [&] {
         otherConnectionWrite(file, "REPLACE INTO lc_altair_best_updates (period, value) VALUES (?, ?);", 3,
                              rawBytes(altair(9)));
       }},
      {"deleted by another connection",
       [&] { otherConnectionWrite(file, "DELETE FROM lc_best_updates WHERE period = ?;", 1, {}); }},
      {"written in a transaction that commits",
       [&] {
         const LightClientDataTransaction tx(db);
         // Nothing has been written in this transaction yet, so the other connection still agrees.
         // After the writes below, the expected bytes are given directly instead.
         EXPECT_EQ(served(0, 4), stored(0, 4));  // nested: the same transaction
         // While this connection writes, its reads see its own writes,
         // also those made past the store.
         eth::exec(db.bestUpdates.putStmt, {int64_t(3), int64_t(LCF::Deneb), rawBytes(deneb(14))}).expect("put");
         // The range read just above saw the older row for period 3; this one must give the new
         // row, although it was written past the store.
         EXPECT_EQ(served(3, 4).at(3).second, rawBytes(deneb(14)));
         putBestUpdate(db, 1, deneb(10));
         putBestUpdate(db, 2, deneb(11));
         const Served inside = served(0, 4);
         ASSERT_EQ(inside.size(), 3u);
         EXPECT_EQ(inside.at(1).second, rawBytes(deneb(10)));
         EXPECT_EQ(inside.at(2).second, rawBytes(deneb(11)));
         EXPECT_EQ(inside.at(3).second, rawBytes(deneb(14)));
       }},
      {"written in a transaction that rolls back",
       [&] {
         inRolledBackTransaction(db, [&] {
           (void)served(0, 4);
           // Both changes are seen by the read after them and then undone, so a result cached from
           // that read would be wrong once the transaction is gone.
           putBestUpdate(db, 1, deneb(12));
           t.sql("DELETE FROM lc_best_updates WHERE period = 2;");
           (void)served(0, 4);
         });
       }},
      {"deleted by SQL", [&] { t.sql("DELETE FROM lc_best_updates WHERE period = 2;"); }},
      {"written again", [&] { putBestUpdate(db, 2, deneb(13)); }},
      {"other periods read past the cache's capacity",
       [&] {
         // 140 periods, 10 to 149. The tags still fit in a byte, so each of these updates differs
         // from the others.
         for (SyncCommitteePeriod p = 10; p < 150; ++p) putBestUpdate(db, p, deneb(uint8_t(p)));
         EXPECT_EQ(served(10, 150), stored(10, 150));
         // Spans the observed periods, the gap from 4 to 9 and the new ones, so rows still cached
         // and rows pushed out have to be joined in one answer.
         EXPECT_EQ(served(0, 150), stored(0, 150));
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(served(0, 4), stored(0, 4)) << c.name;
  }
  // Period 1 keeps the update committed in the transaction, not the rolled-back deneb(12). Period
  // 2 has the one written again after its delete, and period 3 the row put by the raw statement.
  const Served last = served(0, 4);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last.at(1).second, rawBytes(deneb(10)));
  EXPECT_EQ(last.at(2).second, rawBytes(deneb(13)));
  EXPECT_EQ(last.at(3), (std::pair{LCF::Deneb, rawBytes(deneb(14))}));
}

// A bootstrap assembled in a read transaction is kept until the database
// changes in any way: checked inside a transaction and outside one (where
// the check opens its own), after writes through the store, plain SQL,
// another connection and a rollback.
TEST(LightClientDataDb, BootstrapKeptUntilTheDatabaseChanges) {
  // Checks when a kept bootstrap may be served. The entry goes with any change to the database,
  // even in a table the bootstrap was not read from, so the test needs no real bootstrap data.
  LcDb t;
  auto& db = *t.db;
  const fs::path file = t.dir / "nbc.sqlite3";
  Eth2Digest root;
  root.data.fill(0x42);
  // Arbitrary filler: the cache hands the bytes back as given, without decoding them.
  const Bytes bytes(300, 7);
  // Kept as the bootstrap is assembled: after a read of the store.
  auto remember = [&] {
    const LightClientDataTransaction tx(db);
    (void)isPeriodSealed(db, 0);
    // Returns the entry whether or not it was kept, so the caller can serve the bytes either way;
    // only a later cachedBootstrap tells the difference.
    const auto kept = rememberBootstrap(db, root, LCF::Deneb, bytes);
    EXPECT_EQ(kept->bytes, bytes);
    EXPECT_EQ(kept->kind, LCF::Deneb);
  };
  auto inTransaction = [&] {
    const LightClientDataTransaction tx(db);
    (void)isPeriodSealed(db, 0);
    return cachedBootstrap(db, root) != nullptr;
  };
  auto alone = [&] { return cachedBootstrap(db, root) != nullptr; };
  // Outside a read transaction nothing is kept; while writing neither.
  EXPECT_EQ(rememberBootstrap(db, root, LCF::Deneb, bytes)->bytes, bytes);
  // The call above handed back its bytes, yet nothing may be found afterwards because no
  // transaction tied them to a state of the database.
  EXPECT_FALSE(alone());
  {
    const LightClientDataTransaction tx(db);
    // Turns the transaction into a writing one before the bootstrap is offered. Such a transaction
    // could still roll back, so what is assembled in it must not be kept.
    putSyncCommittee(db, 9, SyncCommittee{});
    (void)rememberBootstrap(db, root, LCF::Deneb, bytes);
  }
  EXPECT_FALSE(alone());
  remember();
  EXPECT_TRUE(inTransaction());
  // Asked twice in a row: a check that opens its own transaction must not itself count as a change
  // and drop the entry.
  EXPECT_TRUE(alone());
  EXPECT_TRUE(alone());
  const auto hit = cachedBootstrap(db, root);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bytes, bytes);
  Eth2Digest other = root;
  other.data[0] ^= 1;
  EXPECT_FALSE(cachedBootstrap(db, other));
  LcHeader<LCF::Deneb> header;
  const Change changes[] = {
      {"a header written through the store", [&] { putHeader<LCF::Deneb>(db, header); }},
      {"a committee written through the store", [&] { putSyncCommittee(db, 3, SyncCommittee{}); }},
      {"a branch written through the store",
       [&] { putCurrentSyncCommitteeBranch(db, 5, CurrentSyncCommitteeBranch<BranchFork::Altair>{}); }},
      {"plain SQL on the same connection", [&] { t.sql("DELETE FROM lc_sync_committees;"); }},
      {"another connection's write of another table",
       [&] { otherConnectionWrite(file, "INSERT INTO lc_sealed_periods (period) VALUES (?);", 4, {}); }},
      {"a transaction that rolls back",
       [&] {
         inRolledBackTransaction(db, [&] {
           (void)isPeriodSealed(db, 0);
           // The rollback leaves the file as it was, but the entry is still expected to be gone.
           t.sql("INSERT INTO lc_sealed_periods (period) VALUES (5);");
         });
       }},
  };
  for (const auto& c : changes) {
    // Kept anew for each change, since the one before has dropped it.
    remember();
    // Without a hit here, the two misses below would prove nothing about the change.
    ASSERT_TRUE(alone()) << c.name;
    c.apply();
    // Both ways of asking must miss, as each finds out about the change by its own path.
    EXPECT_FALSE(inTransaction()) << c.name;
    EXPECT_FALSE(alone()) << c.name;
  }
}

// The threadsafe style runs the test binary again for the child, which goes through this test from
// its start. The child's other process id gives it a directory of its own, apart from the
// parent's.
TEST(LightClientDataDbDeathTest, SqlFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LcDb t;
  t.sql("DROP TABLE lc_sync_committees;");
  // The table is gone, so the query fails as SQL rather than finding no row. The expected text is
  // matched against what the dying process writes to standard error.
  EXPECT_DEATH((void)getSyncCommittee(*t.db, 1), "SQL query OK: ");
}

}  // namespace
}  // namespace beacon_chain
