// The light-client checkpoint in a real SQLite file, inspected and damaged
// with the sqlite3 command-line tool.

#include <gtest/gtest.h>

#include <filesystem>

#include "beacon_chain/light_client/light_client_db.hpp"
#include "orvane/loop.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

namespace fs = std::filesystem;

// Runs the light-client checkpoint code on a SQLite file in a temporary directory, while the
// sqlite3 tool, a separate process, reads or damages the same file. A test opens the fixture,
// saves through the library, compares the raw rows, then often closes, edits the file and reopens
// it to see what a load makes of the change. The fixture owns the directory and both database
// handles. The helpers below build fixed headers, committees and roots from a slot or seed, so
// expected blobs can be encoded afresh. A checkpoint loads when a committee is stored for its
// header slot's period.
struct TempDb {
  fs::path dir;
  eth::SqStoreRef store;
  std::unique_ptr<LightClientDB> db;

  // The directory name comes from the process id and the test name, so two instances alive at once
  // in one test would share a directory; tests that need several scope them one after another. The
  // database is not opened here, which lets a test lay down an older file first.
  TempDb() {
    dir = fs::temp_directory_path() / ("svp_lcdb_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // The handles are closed before their file is removed.
  ~TempDb() {
    closeDb();
    fs::remove_all(dir);
  }
  // The stem must match the name passed to init in open(), or the sqlite3 tool would work on
  // another file.
  fs::path file() const { return dir / "svp_mainnet.sqlite3"; }
  void open() {
    store = eth::sqstore::init(dir.string(), "svp_mainnet").expect("open");
    db = initLightClientDB(store).expect("init");
  }
  // The light-client database goes first because it was built over the store. Both handles are
  // null afterwards, so a second call, such as the destructor's after a test has closed by hand,
  // does nothing.
  void closeDb() {
    if (db) close(*db);
    db.reset();
    if (store) eth::close(store);
    store.reset();
  }
  // Runs SQL with the sqlite3 tool; its output, one row a line.
  std::string sql(const std::string& text) const {
    // The tool creates the file when there is none, which the migration test relies on. A failed
    // command marks the test as failed but still returns its output.
    auto r = svptest::runCommand({"sqlite3", file().string(), text});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
};

LcHeader<LCF::Altair> altairHeader(Slot slot) {
  LcHeader<LCF::Altair> h;
  h.beacon.slot = slot;
  h.beacon.proposer_index = 7;
  h.beacon.state_root.data[0] = 0xaa;
  return h;
}

// The three bytes of extra_data are the variable-length tail of the SSZ encoding, so they are its
// last three bytes; the damage test below uses this to hit the execution header.
LcHeader<LCF::Capella> capellaHeader(Slot slot) {
  LcHeader<LCF::Capella> h;
  h.beacon.slot = slot;
  h.execution.block_hash.data[31] = 0x42;
  h.execution.extra_data.data = {1, 2, 3};
  h.execution_branch[2].data[5] = 9;
  return h;
}

Eth2Digest networkRoot(uint8_t seed) {
  Eth2Digest d;
  d.data.fill(seed);
  return d;
}

// The first byte of each key is seed + i, wrapped at 256, so committees of different seeds differ
// in each key. The seed is also the last byte of the aggregate key, which is the last byte of the
// encoding.
SyncCommittee committee(uint8_t seed) {
  SyncCommittee c;
  for (size_t i = 0; i < c.pubkeys.data.size(); ++i) c.pubkeys.data[i].data[0] = static_cast<uint8_t>(seed + i);
  c.aggregate_pubkey.data[47] = seed;
  return c;
}

// Upper case matches what SQLite's hex() and quote() print, so the result can be compared with
// query output as well as put into an x'..' literal.
std::string hexOf(const std::vector<uint8_t>& b) {
  std::string s = svptest::toHex(b);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LightClientDb, NewDatabaseHasTheTablesAndNoCheckpoint) {
  TempDb t;
  t.open();
  // A missing header reads as kind None, not as an error.
  EXPECT_EQ(getLatestFinalizedHeader(*t.db).expect("read").kind(), LCF::None);
  EXPECT_TRUE(loadCheckpoint(*t.db).expect("load").isNone());
  // The tool sorts the names down the columns and pads them, so a new or renamed table can shift
  // this whole text.
  EXPECT_EQ(t.sql(".tables"),
            "altair_lc_headers       lc_checkpoint_networks  lc_headers            \n"
            "altair_sync_committees  lc_checkpoint_roots   \n");
}

TEST(LightClientDb, CheckpointRoundTripsAndPrunesOlderPeriods) {
  TempDb t;
  t.open();
  // A period is 8192 slots, so this slot lies in period 100, five slots in.
  const Slot slot = 100 * 8192 + 5;
  // Two periods before the checkpoint's and one after it: the save must drop 98 and 99, keep 101
  // and add 100.
  for (SyncCommitteePeriod p : {98u, 99u, 101u}) ASSERT_TRUE(putSyncCommittee(*t.db, p, committee(uint8_t(p))));
  const auto header = ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(slot));
  ASSERT_TRUE(saveCheckpoint(*t.db, header, committee(100), networkRoot(0xa1)));

  // A committee is 512 keys and the aggregate, 513 * 48 = 24624 bytes.
  EXPECT_EQ(t.sql("SELECT period, length(sync_committee) FROM altair_sync_committees ORDER BY period;"),
            "100|24624\n101|24624\n");
  // The header sits under the fixed key 1; kind 2 is Capella, and 1 is Altair.
  EXPECT_EQ(t.sql("SELECT key, kind, hex(header) FROM lc_headers;"),
            "1|2|" + hexOf(ssz_serialization::encode(capellaHeader(slot))) + "\n");
  EXPECT_EQ(t.sql("SELECT count(*) FROM altair_lc_headers;"), "0\n");

  // Reopening makes the load read what reached the file.
  t.closeDb();
  t.open();
  auto cp = loadCheckpoint(*t.db).expect("load");
  ASSERT_TRUE(cp.isSome());
  EXPECT_EQ(cp.value().header, header);
  EXPECT_EQ(cp.value().syncCommittee, committee(100));
  EXPECT_EQ(cp.value().genesisValidatorsRoot, results::some(networkRoot(0xa1)));
  EXPECT_EQ(getSyncCommittee(*t.db, 101).expect("read").value(), committee(101));
  EXPECT_TRUE(getSyncCommittee(*t.db, 99).expect("read").isNone());
}

TEST(LightClientDb, AltairHeadersAlsoGoToTheLegacyTableAndLaterForksDoNot) {
  TempDb t;
  t.open();
  ASSERT_TRUE(putLatestFinalizedHeader(*t.db, ForkedLightClientHeader::of<LCF::Altair>(altairHeader(64))));
  const std::string altairHex = hexOf(ssz_serialization::encode(altairHeader(64)));
  EXPECT_EQ(t.sql("SELECT kind, hex(header) FROM altair_lc_headers;"), "1|" + altairHex + "\n");
  // The Capella header replaces the row in lc_headers, but the legacy table keeps the Altair
  // header of slot 64.
  ASSERT_TRUE(putLatestFinalizedHeader(*t.db, ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(9000))));
  EXPECT_EQ(t.sql("SELECT key, kind FROM lc_headers;"), "1|2\n");
  EXPECT_EQ(t.sql("SELECT kind, hex(header) FROM altair_lc_headers;"), "1|" + altairHex + "\n");
}

TEST(LightClientDb, LegacyRowIsMigratedButNeverOverANewerRow) {
  const std::string altairHex = hexOf(ssz_serialization::encode(altairHeader(64)));
  {
    TempDb t;
    // The sqlite3 tool makes a file that holds just the legacy table, before the library has
    // touched it; open() then creates the other tables and copies the row over.
    t.sql(
        "CREATE TABLE `altair_lc_headers` (`kind` INTEGER PRIMARY KEY, `header` BLOB);"
        "INSERT INTO altair_lc_headers VALUES (1, x'" +
        altairHex + "');");
    t.open();
    EXPECT_EQ(t.sql("SELECT key, kind, hex(header) FROM lc_headers;"), "1|1|" + altairHex + "\n");
    EXPECT_EQ(getLatestFinalizedHeader(*t.db).expect("read"),
              ForkedLightClientHeader::of<LCF::Altair>(altairHeader(64)));
  }
  {
    TempDb t;
    t.open();
    ASSERT_TRUE(putLatestFinalizedHeader(*t.db, ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(9000))));
    t.closeDb();
    // The legacy table now holds an Altair header of slot 64 beside a Capella one of slot 9000 in
    // lc_headers; reopening must not let the migration overwrite the latter.
    t.sql("INSERT OR REPLACE INTO altair_lc_headers VALUES (1, x'" + altairHex + "');");
    t.open();
    EXPECT_EQ(getLatestFinalizedHeader(*t.db).expect("read").kind(), LCF::Capella);
  }
}

TEST(LightClientDb, CorruptRowsReadAsAbsent) {
  // The largest 64-bit slot: the blob has the right length and decodes, so the slot value itself
  // has to be rejected.
  const std::string farFuture = hexOf(ssz_serialization::encode(altairHeader(~uint64_t{0})));
  const std::string altairHex = hexOf(ssz_serialization::encode(altairHeader(64)));
  // Each row is (key, kind, header). Dropping two hex digits shortens the blob by one byte, and
  // appending 00 lengthens it by one. The Capella blob is cut to 400 digits, 200 bytes, which is
  // less than its fixed-size part.
  const struct {
    const char* what;
    std::string row;
  } cases[] = {
      {"unknown kind", "(1, 9, x'" + altairHex + "')"},
      {"kind None", "(1, 0, x'" + altairHex + "')"},
      {"short blob", "(1, 1, x'" + altairHex.substr(2) + "')"},
      {"long blob", "(1, 1, x'" + altairHex + "00')"},
      {"NULL blob", "(1, 3, NULL)"},
      {"far-future slot", "(1, 1, x'" + farFuture + "')"},
      {"truncated capella header",
       "(1, 2, x'" + hexOf(ssz_serialization::encode(capellaHeader(1))).substr(0, 400) + "')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDb t;
    t.open();
    ASSERT_TRUE(putLatestFinalizedHeader(*t.db, ForkedLightClientHeader::of<LCF::Altair>(altairHeader(64))));
    // Key 1 is already taken by the good header, so REPLACE swaps the damaged row in.
    t.sql("REPLACE INTO lc_headers VALUES " + c.row + ";");
    // The legacy table still holds a good Altair header: it is not consulted.
    EXPECT_EQ(getLatestFinalizedHeader(*t.db).expect("read").kind(), LCF::None);
    EXPECT_TRUE(loadCheckpoint(*t.db).expect("load").isNone());
  }
  TempDb t;
  t.open();
  // A two-byte blob and a NULL in place of 24624 bytes: both read as no committee, without an
  // error.
  t.sql("INSERT INTO altair_sync_committees VALUES (3, x'0102'), (4, NULL);");
  EXPECT_TRUE(getSyncCommittee(*t.db, 3).expect("read").isNone());
  EXPECT_TRUE(getSyncCommittee(*t.db, 4).expect("read").isNone());
  // Slot 4 * 8192 is the first of period 4, whose committee row is the NULL one. A good header
  // without its committee is an error, unlike a damaged header, which loads as no checkpoint.
  ASSERT_TRUE(putLatestFinalizedHeader(*t.db, ForkedLightClientHeader::of<LCF::Altair>(altairHeader(4 * 8192))));
  const LightClientStoreError lacking = loadCheckpoint(*t.db).error();
  EXPECT_EQ(lacking.kind, LightClientStoreErrorKind::MissingSyncCommittee);
  EXPECT_EQ(toString(lacking), "LC store lacks sync committee");
}

// The checkpoint's blobs are kept with their roots: one changed byte in the
// header or the committee, or roots that are no roots, and the checkpoint
// is read as absent rather than trusted. A file from before the roots loads.
TEST(LightClientDb, CheckpointThatNoLongerMatchesItsRootsIsDropped) {
  const Slot slot = 100 * 8192 + 5;
  const auto header = ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(slot));
  const std::vector<uint8_t> headerBytes = ssz_serialization::encode(capellaHeader(slot));
  const std::string committeeHex = hexOf(ssz_serialization::encode(committee(100)));
  // Changes the low hex digit of one byte and keeps the length, so the blob still has a valid size
  // and the stored root has to catch the change. Byte 20 uses digit 41: 00 becomes 01.
  auto flipped = [](std::string hex, size_t byte) {
    hex[2 * byte + 1] = hex[2 * byte + 1] == '0' ? '1' : '0';
    return hex;
  };
  // Byte 20 of the header lies in the beacon block's parent root, and the second byte from the end
  // in extra_data. Byte 4000 of the committee is byte 16 of key 83 (83 * 48 = 3984), and byte
  // 24623 is the last of the aggregate key, where 64 becomes 60.
  const struct {
    const char* what;
    std::string sql;
    bool loads;
  } cases[] = {
      {"untouched", "", true},
      {"a byte of the beacon block", "UPDATE lc_headers SET header = x'" + flipped(hexOf(headerBytes), 20) + "';",
       false},
      {"a byte of the execution header",
       "UPDATE lc_headers SET header = x'" + flipped(hexOf(headerBytes), headerBytes.size() - 2) + "';", false},
      {"a committee key", "UPDATE altair_sync_committees SET sync_committee = x'" + flipped(committeeHex, 4000) + "';",
       false},
      {"the aggregate key",
       "UPDATE altair_sync_committees SET sync_committee = x'" + flipped(committeeHex, 24623) + "';", false},
      {"roots that are not 32 bytes", "UPDATE lc_checkpoint_roots SET header_root = x'00';", false},
      {"a NULL root", "UPDATE lc_checkpoint_roots SET sync_committee_root = NULL;", false},
      {"written before roots were kept", "DELETE FROM lc_checkpoint_roots;", true},
      {"a network root that is not 32 bytes", "UPDATE lc_checkpoint_networks SET genesis_validators_root = x'00';",
       false},
      {"a NULL network root", "UPDATE lc_checkpoint_networks SET genesis_validators_root = NULL;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDb t;
    t.open();
    ASSERT_TRUE(saveCheckpoint(*t.db, header, committee(100), networkRoot(0xa1)));
    EXPECT_EQ(t.sql("SELECT key, length(header_root), length(sync_committee_root) FROM lc_checkpoint_roots;"),
              "1|32|32\n");
    t.closeDb();
    if (!c.sql.empty()) t.sql(c.sql);
    t.open();
    auto cp = loadCheckpoint(*t.db).expect("load");
    // Damage gives a successful load with no checkpoint; an error would already have failed the
    // expect above.
    EXPECT_EQ(cp.isSome(), c.loads);
    if (cp.isSome()) {
      EXPECT_EQ(cp.value().header, header);
      EXPECT_EQ(cp.value().syncCommittee, committee(100));
    }
  }
}

// A recorded network root that is no root names no network: the checkpoint
// is read as absent and the damage logged, and the file keeps every row
// (the next save writes over them).
TEST(LightClientDb, DamagedNetworkRootIsLoggedAndDeletesNothing) {
  const auto header = ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(100 * 8192 + 5));
  // One line with the three row counts and the network row. quote() prints a blob as X'..' and a
  // null as NULL, so the same string serves as the SQL value to store and as the text expected
  // back.
  const std::string rows =
      "SELECT (SELECT count(*) FROM lc_headers), (SELECT count(*) FROM altair_sync_committees), "
      "(SELECT count(*) FROM lc_checkpoint_roots), key, quote(genesis_validators_root) FROM lc_checkpoint_networks;";
  const std::string short31 = "X'" + hexOf(std::vector<uint8_t>(31, 0xa1)) + "'";
  for (const std::string& root : {short31, std::string("NULL")}) {
    SCOPED_TRACE(root);
    TempDb t;
    t.open();
    ASSERT_TRUE(saveCheckpoint(*t.db, header, committee(100), networkRoot(0xa1)));
    t.closeDb();
    t.sql("UPDATE lc_checkpoint_networks SET genesis_validators_root = " + root + ";");
    const std::string before = t.sql(rows);
    EXPECT_EQ(before, "1|1|1|1|" + root + "\n");
    t.open();
    // Starts as an error so that the lambda has something to assign to; if the load did not run,
    // the check below would fail.
    LcDbResult<results::Opt<LightClientCheckpoint>> loaded = results::err(LightClientStoreError{});
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] { loaded = loadCheckpoint(*t.db); });
    ASSERT_TRUE(loaded.isOk()) << toString(loaded.error());
    EXPECT_TRUE(loaded.value().isNone());
    EXPECT_NE(log.find("LC store corrupted"), std::string::npos) << log;
    EXPECT_NE(log.find("store=checkpoint"), std::string::npos) << log;
    EXPECT_NE(log.find("stored genesis validators root is not a 32-byte root"), std::string::npos) << log;
    // The rows are compared after closing, so a deletion made by the load or the close would show.
    t.closeDb();
    EXPECT_EQ(t.sql(rows), before);
  }
}

// A file from before the checkpoint's network was recorded loads as it did,
// naming no network, and records the network at its next save.
TEST(LightClientDb, AFileFromBeforeTheNetworkWasRecordedGainsItAtTheNextSave) {
  TempDb t;
  t.open();
  const auto header = ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(100 * 8192 + 5));
  ASSERT_TRUE(saveCheckpoint(*t.db, header, committee(100), networkRoot(0xa1)));
  t.closeDb();
  // Removing the table gives the older file layout; the next open() creates it again, since the
  // later save can write to it.
  t.sql("DROP TABLE lc_checkpoint_networks;");
  t.open();
  auto old = loadCheckpoint(*t.db).expect("load");
  ASSERT_TRUE(old.isSome());
  EXPECT_EQ(old.value().header, header);
  EXPECT_EQ(old.value().syncCommittee, committee(100));
  EXPECT_TRUE(old.value().genesisValidatorsRoot.isNone());

  // A later period and another root, so the row read back must come from this second save.
  const auto later = ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(101 * 8192 + 9));
  ASSERT_TRUE(saveCheckpoint(*t.db, later, committee(101), networkRoot(0xb2)));
  EXPECT_EQ(t.sql("SELECT key, hex(genesis_validators_root) FROM lc_checkpoint_networks;"),
            "1|" + hexOf(std::vector<uint8_t>(32, 0xb2)) + "\n");
  t.closeDb();
  t.open();
  auto saved = loadCheckpoint(*t.db).expect("load");
  ASSERT_TRUE(saved.isSome());
  EXPECT_EQ(saved.value().header, later);
  EXPECT_EQ(saved.value().genesisValidatorsRoot, results::some(networkRoot(0xb2)));
}

TEST(LightClientDb, SqliteErrorsFailTheSaveAndLoadAndKeepNothingHalfWritten) {
  TempDb t;
  t.open();
  // The table is dropped through another connection while this one is open and its statements are
  // prepared.
  t.sql("DROP TABLE lc_headers;");
  const auto header = ForkedLightClientHeader::of<LCF::Altair>(altairHeader(2 * 8192));
  const auto saved = saveCheckpoint(*t.db, header, committee(2), networkRoot(0xa1));
  ASSERT_TRUE(saved.isErr());
  EXPECT_EQ(saved.error().kind, LightClientStoreErrorKind::Sqlite);
  // The failed save leaves no committee behind either: the header and the committee are stored
  // together or not at all.
  EXPECT_EQ(t.sql("SELECT count(*) FROM altair_sync_committees;"), "0\n");
  // A statement prepared over the dropped table fails when it runs: SQLite's
  // code and text come back.
  const auto read = getLatestFinalizedHeader(*t.db);
  ASSERT_TRUE(read.isErr());
  EXPECT_EQ(read.error().kind, LightClientStoreErrorKind::Sqlite);
  EXPECT_NE(read.error().sqliteCode, SQLITE_OK);
  EXPECT_EQ(toString(read.error()), sqlite3_errstr(read.error().sqliteCode));
  EXPECT_TRUE(loadCheckpoint(*t.db).isErr());
  // lc_headers is still missing, yet the error is EmptyCheckpoint and not Sqlite: an empty header
  // is refused before the missing table matters.
  const auto empty = saveCheckpoint(*t.db, ForkedLightClientHeader{}, committee(2), networkRoot(0xa1));
  EXPECT_EQ(empty.error().kind, LightClientStoreErrorKind::EmptyCheckpoint);
  EXPECT_EQ(toString(empty.error()), "cannot store an empty LC header");
}

// The checkpoint storage the engine holds over the database: what it saves
// loads back whole, a checkpoint that names no network or holds no header is
// refused with nothing written, and the database's refusals reach the
// caller in its words.
TEST(LightClientDb, StorageOverTheDatabase) {
  TempDb t;
  t.open();
  // The pointer shares ownership of nothing, so the storage does not delete the database that the
  // fixture owns. The fixture must outlive the storage, as the order of declaration ensures.
  const LightClientStorageRef storage =
      getLightClientStorage(std::shared_ptr<LightClientDB>(std::shared_ptr<void>(), t.db.get()));
  EXPECT_TRUE(orvane::waitFor(storage->load()).expect("load").isNone());

  const LightClientCheckpoint cp{ForkedLightClientHeader::of<LCF::Capella>(capellaHeader(100 * 8192 + 5)),
                                 committee(100), results::some(networkRoot(0xa1))};
  // Each copy lacks one part of a checkpoint that is otherwise complete, so the error can be
  // traced to that part.
  LightClientCheckpoint noNetwork = cp;
  noNetwork.genesisValidatorsRoot = results::none();
  LightClientCheckpoint noHeader = cp;
  noHeader.header = ForkedLightClientHeader{};
  const struct {
    const char* what;
    LightClientCheckpoint cp;
    LightClientStoreErrorKind kind;
    std::string error;
  } refused[] = {
      {"no network", noNetwork, LightClientStoreErrorKind::NoNetwork, "LC checkpoint names no network"},
      {"no header", noHeader, LightClientStoreErrorKind::EmptyCheckpoint, "cannot store an empty LC header"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const LightClientStoreError e = orvane::waitFor(storage->save(c.cp)).error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(toString(e), c.error);
  }
  // A sum of zero shows that neither refused save left a header or a committee.
  EXPECT_EQ(t.sql("SELECT (SELECT count(*) FROM lc_headers) + (SELECT count(*) FROM altair_sync_committees);"), "0\n");

  ASSERT_TRUE(orvane::waitFor(storage->save(cp)));
  EXPECT_EQ(orvane::waitFor(storage->load()).expect("load"), results::some(cp));
  // The header stays while its committee goes, so the load must report the missing committee
  // through the storage with the database's own text.
  t.sql("DELETE FROM altair_sync_committees;");
  EXPECT_EQ(toString(orvane::waitFor(storage->load()).error()), "LC store lacks sync committee");
}

}  // namespace
}  // namespace beacon_chain
