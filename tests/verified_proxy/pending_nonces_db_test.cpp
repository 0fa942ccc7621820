// The relayed-nonce table kept in a real SQLite file across restarts, on
// test clocks (a steady one per run, one wall clock across them); the file
// is read and damaged with the sqlite3 command-line tool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "beacon_chain/light_client/light_client_db.hpp"
#include "state_fixture.hpp"
#include "support/support.hpp"
#include "verified_proxy/engine/pending_nonces_db.hpp"

namespace {

using namespace verified_proxy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using state_test::addressOf;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("svp_relayed_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
  fs::path file() const { return dir / "svp_test.sqlite3"; }
  // Runs SQL with the sqlite3 tool; its output, one row a line.
  std::string sql(const std::string& text) const {
    auto r = svptest::runCommand({"sqlite3", file().string(), text});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
};

// 2025-01-01T00:00:00Z, and the same in Unix milliseconds.
constexpr int64_t kWallStartMs = 1735689600000;
struct WallClock {
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(kWallStartMs)};
  PendingNoncesDB::WallClock fn() {
    return [this] { return t; };
  }
};

// One run of the proxy: the table on a steady clock of its own (each run's
// starts somewhere else), kept in the file.
struct ProxyRun {
  PendingNonces::TimePoint steady;
  PendingNoncesDBRef db;
  std::unique_ptr<PendingNonces> table;

  ProxyRun(const TempDir& d, WallClock& wall, PendingNoncesConf conf = {}, uint64_t chainId = 1)
      : steady(std::chrono::hours(100 + (runs++))) {
    db = openPendingNoncesDB(d.dir.string(), "svp_test", UInt256(chainId), wall.fn()).expect("open");
    table = std::make_unique<PendingNonces>(conf, [this] { return steady; });
    table->keepIn(db);
  }
  // Both clocks move on.
  void pass(std::chrono::milliseconds d, WallClock& wall) {
    steady += d;
    wall.t += d;
  }
  static inline int runs = 0;
};

const std::string kChain1 = std::string(62, '0') + "01";
std::string hexOf(const Address& a) {
  std::string s = svptest::toHex(std::vector<uint8_t>(a.data.begin(), a.data.end()));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PendingNoncesDB, EachRelayIsWrittenAsItIsRecordedAndReadBackByTheNextRun) {
  TempDir d;
  WallClock wall;
  const Address a = addressOf(0xa1), b = addressOf(0xb2);
  ProxyRun first(d, wall);
  first.table->record(a, 5);
  first.pass(2s, wall);
  first.table->record(a, 6);
  first.table->record(b, 0);
  first.table->record(a, 9);  // beyond a gap
  ASSERT_EQ(first.table->nextNonce(a, 5), 7u);
  // In the file while the first run still holds it open, as when it is
  // killed at this point.
  const std::string t0 = std::to_string(kWallStartMs), t2 = std::to_string(kWallStartMs + 2000);
  EXPECT_EQ(d.sql("SELECT hex(chain_id), hex(sender), nonce, relayed_at FROM relayed_nonces ORDER BY sender, nonce;"),
            kChain1 + "|" + hexOf(a) + "|5|" + t0 + "\n" + kChain1 + "|" + hexOf(a) + "|6|" + t2 + "\n" + kChain1 +
                "|" + hexOf(a) + "|9|" + t2 + "\n" + kChain1 + "|" + hexOf(b) + "|0|" + t2 + "\n");

  wall.t += 1min;
  ProxyRun second(d, wall);
  EXPECT_EQ(second.table->nextNonce(b, 0), 1u);
  EXPECT_EQ(second.table->nextNonce(a, 5), 7u);
  // A verified block holds 5 and 6: they leave the file too; 9 is held.
  EXPECT_EQ(second.table->nextNonce(a, 7), 7u);
  EXPECT_EQ(d.sql("SELECT hex(sender), nonce FROM relayed_nonces ORDER BY sender, nonce;"),
            hexOf(a) + "|9\n" + hexOf(b) + "|0\n");
  // A replacement of a nonce held refreshes its time.
  second.table->record(b, 0);
  EXPECT_EQ(d.sql("SELECT relayed_at FROM relayed_nonces WHERE nonce = 0;"),
            std::to_string(kWallStartMs + 2000 + 60000) + "\n");
}

// The time-out runs on the wall clock across a restart; a relay the wall
// clock puts in the future (the clock was set back) counts from the start.
TEST(PendingNoncesDB, EntriesTimeOutFifteenMinutesAfterTheirRelayOnTheWallClock) {
  TempDir d;
  WallClock wall;
  const Address a = addressOf(0xa1);
  {
    ProxyRun first(d, wall);
    first.table->record(a, 3);
    first.pass(5min, wall);
    first.table->record(a, 4);
  }
  wall.t += 9min;  // 14 minutes after 3 was relayed
  ProxyRun second(d, wall);
  EXPECT_EQ(second.table->nextNonce(a, 3), 5u);
  second.pass(59s, wall);
  EXPECT_EQ(second.table->nextNonce(a, 3), 5u);
  second.pass(1s, wall);
  EXPECT_EQ(second.table->nextNonce(a, 3), 3u);  // 4 is held past the gap
  EXPECT_EQ(d.sql("SELECT nonce FROM relayed_nonces;"), "4\n");

  wall.t += 5min;  // 15 minutes after 4 was relayed
  d.sql("INSERT INTO relayed_nonces VALUES (x'" + kChain1 + "', x'" + hexOf(addressOf(0xc3)) + "', 0, " +
        std::to_string(kWallStartMs + 3600000 * 24) + ");");
  ProxyRun third(d, wall);
  EXPECT_EQ(third.table->nextNonce(a, 4), 4u);
  EXPECT_EQ(third.table->nextNonce(addressOf(0xc3), 0), 1u);
  third.pass(15min, wall);
  EXPECT_EQ(third.table->nextNonce(addressOf(0xc3), 0), 0u);
  EXPECT_EQ(d.sql("SELECT count(*) FROM relayed_nonces;"), "0\n");
}

TEST(PendingNoncesDB, TheFileHoldsWhatTheBoundedTableHolds) {
  TempDir d;
  WallClock wall;
  const PendingNoncesConf small{.maxSenders = 3, .maxPerSender = 4, .timeout = 900s};
  const Address flood = addressOf(0xf0);
  {
    ProxyRun first(d, wall, small);
    for (uint64_t n = 1; n < 100; ++n) first.table->record(flood, n);
    first.table->record(flood, 0);  // replaces the highest, 4
    for (uint8_t s = 1; s <= 3; ++s) {
      first.pass(1s, wall);
      first.table->record(addressOf(s), 7);  // the third drops the flood, which sent least recently
    }
    EXPECT_EQ(first.table->entryCount(flood), 0u);
  }
  EXPECT_EQ(d.sql("SELECT hex(sender), nonce FROM relayed_nonces ORDER BY sender, nonce;"),
            hexOf(addressOf(1)) + "|7\n" + hexOf(addressOf(2)) + "|7\n" + hexOf(addressOf(3)) + "|7\n");

  // A file fuller than the bounds (written by a run with larger ones):
  // the next run takes what it would have kept itself, and so does the file.
  {
    ProxyRun large(d, wall);
    for (uint64_t n = 0; n < 10; ++n) large.table->record(flood, n);
  }
  ProxyRun next(d, wall, small);
  EXPECT_EQ(next.table->nextNonce(flood, 0), 4u);
  EXPECT_EQ(next.table->senderCount(), 3u);
  EXPECT_EQ(d.sql("SELECT hex(sender), group_concat(nonce) FROM (SELECT * FROM relayed_nonces ORDER BY sender, nonce) "
                  "GROUP BY sender ORDER BY sender;"),
            hexOf(addressOf(2)) + "|7\n" + hexOf(addressOf(3)) + "|7\n" + hexOf(flood) + "|0,1,2,3\n");
}

// Rows that do not name a chain id, a sender, a nonce and a time count for
// no one and are deleted; rows of another chain are left alone. The table
// here was made without types or constraints, so anything can be in it.
TEST(PendingNoncesDB, ARowThatDoesNotDecodeCountsForNoOne) {
  TempDir d;
  WallClock wall;
  const Address a = addressOf(0xa1), b = addressOf(0xb2);
  const std::string chain10 = std::string(62, '0') + "0A", now = std::to_string(kWallStartMs);
  const std::string sa = "x'" + hexOf(a) + "'", c1 = "x'" + kChain1 + "'";
  const std::string rows[] = {
      c1 + ", x'" + hexOf(a).substr(2) + "', 7, " + now,  // a 19-byte sender
      c1 + ", '" + hexOf(a) + "', 7, " + now,             // the sender as text
      c1 + ", NULL, 7, " + now,
      c1 + ", " + sa + ", 'seven', " + now,
      c1 + ", " + sa + ", 7.5, " + now,
      c1 + ", " + sa + ", NULL, " + now,
      c1 + ", " + sa + ", 7, 'now'",
      c1 + ", " + sa + ", 7, NULL",
      c1 + ", " + sa + ", 7, -9223372036854775808",           // as old as can be
      "x'" + kChain1.substr(2) + "', " + sa + ", 7, " + now,  // a 31-byte chain id
      "1, " + sa + ", 7, " + now,
      "NULL, " + sa + ", 7, " + now,
      "x'" + chain10 + "', " + sa + ", 7, " + now,
      c1 + ", x'" + hexOf(b) + "', 3, " + now,
      c1 + ", x'" + hexOf(b) + "', 3, " + now,  // twice: this table has no key
  };
  std::string script = "CREATE TABLE relayed_nonces (chain_id, sender, nonce, relayed_at);";
  for (const std::string& row : rows) script += "INSERT INTO relayed_nonces VALUES (" + row + ");";
  d.sql(script);
  ProxyRun run(d, wall);
  EXPECT_EQ(run.table->nextNonce(a, 7), 7u);
  EXPECT_EQ(run.table->nextNonce(b, 3), 4u);
  EXPECT_EQ(d.sql("SELECT hex(chain_id), hex(sender), nonce FROM relayed_nonces ORDER BY chain_id;"),
            kChain1 + "|" + hexOf(b) + "|3\n" + chain10 + "|" + hexOf(a) + "|7\n");
  // Chain 10's own run counts its row.
  ProxyRun other(d, wall, {}, 10);
  EXPECT_EQ(other.table->nextNonce(a, 7), 8u);
}

// A data directory of a program that predates the table opens here, and
// the file with the table still holds a checkpoint the light-client code
// (unchanged from that program) reads.
TEST(PendingNoncesDB, TheLightClientCheckpointBesideItReadsAsBefore) {
  TempDir d;
  WallClock wall;
  using namespace beacon_chain;
  LcHeader<LCF::Capella> h;
  h.beacon.slot = 100 * 8192 + 5;
  h.execution.block_hash.data[31] = 0x42;
  const auto header = ForkedLightClientHeader::of<LCF::Capella>(h);
  SyncCommittee committee;
  committee.aggregate_pubkey.data[47] = 7;
  Eth2Digest network;
  network.data.fill(0xa1);
  auto withCheckpoint = [&](auto&& f) {
    auto store = eth::sqstore::init(d.dir.string(), "svp_test").expect("open");
    auto db = initLightClientDB(store).expect("init");
    f(*db);
    close(*db);
    eth::close(store);
  };
  withCheckpoint([&](LightClientDB& db) { ASSERT_TRUE(saveCheckpoint(db, header, committee, network)); });
  {
    ProxyRun run(d, wall);
    run.table->record(addressOf(0xa1), 0);
  }
  withCheckpoint([&](LightClientDB& db) {
    auto cp = loadCheckpoint(db).expect("load");
    ASSERT_TRUE(cp.isSome());
    EXPECT_EQ(cp.value().header, header);
    EXPECT_EQ(cp.value().syncCommittee, committee);
  });
  EXPECT_EQ(d.sql("PRAGMA quick_check;"), "ok\n");
  ProxyRun again(d, wall);
  EXPECT_EQ(again.table->nextNonce(addressOf(0xa1), 0), 1u);
}

// A table of another shape under the name: the open fails with SQLite's
// text rather than reading it wrong.
TEST(PendingNoncesDB, ATableOfAnotherShapeIsRefusedAtOpen) {
  TempDir d;
  d.sql("CREATE TABLE relayed_nonces (id INTEGER PRIMARY KEY, what TEXT);");
  auto opened = openPendingNoncesDB(d.dir.string(), "svp_test", UInt256(1));
  ASSERT_TRUE(opened.isErr());
  EXPECT_NE(opened.error().find("no such column"), std::string::npos) << opened.error();
}

}  // namespace
