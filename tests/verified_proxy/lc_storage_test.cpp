// The light-client checkpoint store through SQLite, with the sqlite3 tool
// reading and changing the file beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "orvane/http/http_fixture.hpp"
#include "support/support.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "verified_proxy/lc_sqlite_storage.hpp"

namespace verified_proxy {
namespace {

namespace fs = std::filesystem;
namespace ssz = ssz_serialization;
using beacon_chain::ForkedLightClientHeader;
using beacon_chain::LightClientDataFork;

// Runs the checkpoint store against a real SQLite file in a directory of its own per test, and
// uses the sqlite3 command-line tool as a second, independent view of that file. A test calls
// open(), which builds the store, then the light-client database on it, then the storage object
// that load() and save() go through. Checkpoints come from the builder functions below, which fill
// them from a slot and a seed so that two of them differ visibly. sql() both checks the rows that
// were written and plants or damages rows for the next load().
class CheckpointStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests run in parallel from sharing a directory.
    dir_ = fs::temp_directory_path() / ("svp_lcstore_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    closeDb();
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed ASSERT here returns from open() alone, so the calling test runs on with whatever
  // members were already set.
  void open() {
    auto store = eth::sqstore::init(dir_.string(), "svp_mainnet");
    ASSERT_TRUE(store.isOk()) << store.error();
    store_ = store.get();
    auto db = beacon_chain::initLightClientDB(store_);
    ASSERT_TRUE(db.isOk()) << db.error();
    db_ = db.get();
    storage_ = getLightClientStorage(db_);
  }
  // The database was built on the store, so it is closed first. The null checks and resets let a
  // test close midway and TearDown close again.
  void closeDb() {
    if (db_) beacon_chain::close(*db_);
    if (store_) eth::close(store_);
    db_.reset();
    store_.reset();
  }
  // The sqlite3 tool's output for `sql` on the database file.
  std::string sql(const std::string& statements) {
    auto r = svptest::runCommand({"sqlite3", (dir_ / "svp_mainnet.sqlite3").string(), statements});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  EngineResult<results::Opt<LightClientCheckpoint>> load() { return httptest::await(storage_.load()); }
  EngineResult<void> save(const LightClientCheckpoint& cp) { return httptest::await(storage_.save(cp)); }

  fs::path dir_;
  eth::SqStoreRef store_;
  beacon_chain::LightClientDBRef db_;
  LightClientStorage storage_;
};

ssz::SyncCommittee committee(uint8_t seed) {
  ssz::SyncCommittee c;
  // The sum wraps at 256, so keys 256 apart are equal while neighbours differ, which would expose
  // a shifted or reordered key.
  for (size_t i = 0; i < c.pubkeys.data.size(); ++i) c.pubkeys.data[i].data.fill(static_cast<uint8_t>(seed + i));
  c.aggregate_pubkey.data.fill(seed);
  return c;
}

LightClientCheckpoint capellaAt(uint64_t slot, uint8_t seed) {
  ssz::capella::LightClientHeader h;
  h.beacon.slot = slot;
  h.beacon.proposer_index = 7;
  h.beacon.body_root.data.fill(seed);
  h.execution.block_number = 99;
  h.execution.extra_data.data = {1, 2, 3};
  h.execution_branch[2].data.fill(seed);
  LightClientCheckpoint cp;
  cp.header.kind = LightClientDataFork::Capella;
  // The variant index must agree with the kind set above: 2 holds the Capella header, 1 the Altair
  // one.
  cp.header.header.emplace<2>(h);
  cp.syncCommittee = committee(seed);
  return cp;
}

LightClientCheckpoint altairAt(uint64_t slot, uint8_t seed) {
  ssz::altair::LightClientHeader h;
  h.beacon.slot = slot;
  h.beacon.state_root.data.fill(seed);
  LightClientCheckpoint cp;
  cp.header.kind = LightClientDataFork::Altair;
  cp.header.header.emplace<1>(h);
  cp.syncCommittee = committee(seed);
  return cp;
}

TEST_F(CheckpointStoreTest, RoundTripsThroughSqlite) {
  open();
  auto empty = load();
  ASSERT_TRUE(empty.isOk());
  EXPECT_TRUE(empty.get().isNone());

  // A default checkpoint has no header; the save must fail before either table gains a row.
  auto refused = save(LightClientCheckpoint{});
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(), (ErrorTuple{EngineError::UnavailableDataError, "cannot store an empty LC header", -1}));
  EXPECT_EQ(sql("SELECT count(*) FROM lc_headers; SELECT count(*) FROM altair_sync_committees;"), "0\n0\n");

  // Slot 8192 * 100 + 5 lies in period 8192 * 100 / 8192 = 100, the key expected of the committee
  // row.
  const auto first = capellaAt(8192 * 100 + 5, 3);
  ASSERT_TRUE(save(first).isOk());
  auto loaded = load();
  ASSERT_TRUE(loaded.isOk() && loaded.get().isSome());
  EXPECT_EQ(loaded.get().get(), first);
  const size_t headerSize = ssz_serialization::encode(std::get<2>(first.header.header)).size();
  // A committee takes 512 * 48 + 48 = 24624 bytes. The legacy table stays empty because this
  // header is Capella.
  EXPECT_EQ(sql("SELECT key, kind, length(header) FROM lc_headers; SELECT period, length(sync_committee) FROM "
                "altair_sync_committees; SELECT count(*) FROM altair_lc_headers;"),
            "1|2|" + std::to_string(headerSize) + "\n100|24624\n0\n");
  std::string aggregate;  // the committee's aggregate key closes the blob
  for (int i = 0; i < 48; ++i) aggregate += "03";
  // substr counts from 1, so the aggregate key begins at 512 * 48 + 1 = 24577.
  EXPECT_EQ(sql("SELECT hex(substr(sync_committee, 24577, 48)) FROM altair_sync_committees;"), aggregate + "\n");

  // The same period: both rows replaced.
  const auto same = capellaAt(8192 * 100 + 6, 4);
  ASSERT_TRUE(save(same).isOk());
  EXPECT_EQ(load().get().get(), same);
  EXPECT_EQ(sql("SELECT period FROM altair_sync_committees;"), "100\n");

  // A later period, as an Altair header: its committee is added, the older
  // ones pruned, and the legacy table keeps the Altair header too.
  const auto later = altairAt(8192 * 101, 5);
  ASSERT_TRUE(save(later).isOk());
  EXPECT_EQ(load().get().get(), later);
  EXPECT_EQ(sql("SELECT period FROM altair_sync_committees; SELECT kind, length(header) FROM altair_lc_headers; "
                "SELECT kind FROM lc_headers;"),
            "101\n1|112\n1\n");

  // Reopening reads the same checkpoint.
  closeDb();
  open();
  EXPECT_EQ(load().get().get(), later);

  // The committee row deleted behind the store's back.
  sql("DELETE FROM altair_sync_committees;");
  auto lacking = load();
  ASSERT_TRUE(lacking.isErr());
  EXPECT_EQ(lacking.error(), (ErrorTuple{EngineError::UnavailableDataError, "LC store lacks sync committee", -1}));

  // A corrupted header row reads as nothing stored.
  sql("UPDATE lc_headers SET header = x'00';");
  auto corrupted = load();
  ASSERT_TRUE(corrupted.isOk());
  EXPECT_TRUE(corrupted.get().isNone());
}

TEST_F(CheckpointStoreTest, LegacyAltairRowsAreMigratedAtOpen) {
  // SetUp removed the directory and the sqlite3 tool runs before open(), so it must exist already:
  // SQLite creates files, not directories.
  fs::create_directories(dir_);
  // A database of the older layout: Altair headers only.
  auto bytes = ssz_serialization::encode(std::get<1>(altairAt(8192 * 7 + 1, 9).header.header));
  // An Altair header here is just its beacon header: two 8-byte integers and three 32-byte roots,
  // 16 + 96 = 112.
  ASSERT_EQ(bytes.size(), 112u);
  std::string blob = svptest::toHex(bytes);
  // SQLite's hex() returns uppercase digits and the text comparison below is case-sensitive.
  for (auto& c : blob) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  sql("CREATE TABLE altair_lc_headers (kind INTEGER PRIMARY KEY, header BLOB);"
      "INSERT INTO altair_lc_headers VALUES (1, x'" + blob + "');"
      "CREATE TABLE altair_sync_committees (period INTEGER PRIMARY KEY, sync_committee BLOB);"
      "INSERT INTO altair_sync_committees VALUES (7, zeroblob(24624));");
  open();
  // The three ones are the row's key, the Altair kind, and a true comparison of the header bytes.
  EXPECT_EQ(sql("SELECT key, kind, hex(header) = '" + blob + "' FROM lc_headers;"), "1|1|1\n");
  auto loaded = load();
  ASSERT_TRUE(loaded.isOk() && loaded.get().isSome());
  EXPECT_EQ(loaded.get().get().header.kind, LightClientDataFork::Altair);
  EXPECT_EQ(loaded.get().get().header.beacon().slot, 8192u * 7 + 1);
  // The planted committee was all zero bytes, which decodes to a default-constructed one.
  EXPECT_EQ(loaded.get().get().syncCommittee, ssz::SyncCommittee{});
}

}  // namespace
}  // namespace verified_proxy
