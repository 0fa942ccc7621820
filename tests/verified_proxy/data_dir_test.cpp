// The data directory's checks and the moving aside of a damaged database
// or of journals left without theirs, on real files.
#include "verified_proxy/data_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "beacon_chain/networking/network_metadata.hpp"
#include "orvane/loop.hpp"
#include "support/support.hpp"
#include "verified_proxy/proxy.hpp"

namespace verified_proxy {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "svp-datadir-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    fs::permissions(path, fs::perms::all);  // reachable by the unprivileged child below
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 2025-12-18 01:02:03 UTC.
constexpr std::time_t kNow = 1766019723;
constexpr const char* kStamp = ".damaged-20251218T010203Z";

TEST(DataDir, DamagedDatabaseMovesAsideWholeWithItsJournals) {
  TempDir d;
  const std::string db = d.write("svp_mainnet.sqlite3", "damaged pages");
  d.write("svp_mainnet.sqlite3-wal", "the log");
  d.write("svp_mainnet.sqlite3-shm", "the index");
  auto moved = moveAside(db, kNow);
  ASSERT_TRUE(moved.isOk()) << toString(moved.error());
  EXPECT_EQ(moved.value(), db + kStamp);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  EXPECT_EQ(contentOf(db + kStamp), "damaged pages");
  EXPECT_EQ(contentOf(db + kStamp + "-wal"), "the log");
  EXPECT_EQ(contentOf(db + kStamp + "-shm"), "the index");
  EXPECT_FALSE(fs::exists(db + kStamp + "-journal"));  // none to move
}

// A taken name stops the move; no file is replaced or lost.
TEST(DataDir, MovingAsideNeverReplacesAFile) {
  TempDir d;
  const std::string db = d.write("svp_mainnet.sqlite3", "damaged pages");
  d.write(std::string("svp_mainnet.sqlite3") + kStamp, "an earlier one");
  auto moved = moveAside(db, kNow);
  ASSERT_TRUE(moved.isErr());
  EXPECT_EQ(moved.error(), (DataDirError{DataDirErrorKind::RenameFailed, db, db + kStamp, EEXIST}));
  EXPECT_EQ(toString(moved.error()), "cannot rename " + db + " to " + db + kStamp + ": File exists");
  EXPECT_EQ(contentOf(db), "damaged pages");
  EXPECT_EQ(contentOf(db + kStamp), "an earlier one");

  // The log's name taken: the database has moved, the log stays where it
  // was, and the start-up stops rather than open a fresh file beside it.
  TempDir e;
  const std::string db2 = e.write("svp_mainnet.sqlite3", "damaged pages");
  e.write("svp_mainnet.sqlite3-wal", "the log");
  e.write(std::string("svp_mainnet.sqlite3") + kStamp + "-wal", "an earlier log");
  moved = moveAside(db2, kNow);
  ASSERT_TRUE(moved.isErr());
  EXPECT_EQ(contentOf(db2 + kStamp), "damaged pages");
  EXPECT_EQ(contentOf(db2 + "-wal"), "the log");
  EXPECT_EQ(contentOf(db2 + kStamp + "-wal"), "an earlier log");
}

std::string writability(const std::string& dir, const std::string& file) {
  auto r = checkWritable(dir, file);
  return r ? "ok" : toString(r.error());
}

TEST(DataDir, WritabilityIsCheckedWithTheSystemsReason) {
  TempDir d;
  const std::string file = (d.path / "svp_mainnet.sqlite3").string();
  EXPECT_EQ(svptest::unprivileged([&] { return writability(d.path.string(), file); }), "ok");
  const std::string notDir = d.write("plain", "x");
  EXPECT_EQ(writability(notDir, notDir + "/svp_mainnet.sqlite3"), "data directory " + notDir + " is not a directory");
  const std::string missing = (d.path / "missing").string();
  EXPECT_EQ(writability(missing, missing + "/db"), "data directory " + missing + ": No such file or directory");

  // Another user's directory, and another user's file in a shared one.
  const fs::path locked = d.path / "locked";
  fs::create_directories(locked);
  fs::permissions(locked,
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(svptest::unprivileged([&] { return writability(locked.string(), (locked / "db").string()); }),
            "data directory " + locked.string() + " is not writable (Permission denied)");
  const std::string readOnly = d.write("svp_mainnet.sqlite3", "");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(svptest::unprivileged([&] { return writability(d.path.string(), readOnly); }),
            readOnly + " is not writable (Permission denied)");
}

// Where SQLite would open a FIFO it waits for a writer for good; nothing
// but a regular file (a link to one counts) is accepted at the database's
// name or at those of its journals.
TEST(DataDir, OnlyRegularFilesStandWhereTheDatabaseOpens) {
  const std::string db = "svp_sepolia.sqlite3";
  struct Case {
    std::string name;  // made below as `kind`
    char kind;         // 'p' FIFO, 'd' directory, 'l' link to a regular file
    bool refused;
  };
  const Case cases[] = {
      {db, 'p', true},
      {db, 'd', true},
      {db + "-wal", 'p', true},
      {db + "-shm", 'p', true},
      {db + "-journal", 'p', true},
      {db + "-wal", 'd', true},
      {db, 'l', false},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string path = (d.path / c.name).string();
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.kind == 'd') {
      fs::create_directory(path);
    } else {
      fs::create_symlink(d.write("real.sqlite3", ""), path);
    }
    EXPECT_EQ(writability(d.path.string(), (d.path / db).string()), c.refused ? path + " is not a regular file" : "ok")
        << c.name << " " << c.kind;
  }
}

constexpr const char* kOrphanStamp = ".orphan-20251218T010203Z";

// A log or journal whose database is gone or empty would be deleted by the
// next open: it moves aside with the index, under the orphan name.
TEST(DataDir, JournalsWithoutTheirDatabaseMoveAside) {
  struct Case {
    std::string what;
    std::vector<std::string> present;  // endings of the database's name; "" the database, "=" an empty one
    std::vector<std::string> moved;
  };
  const Case cases[] = {
      {"log and index, no database", {"-wal", "-shm"}, {"-wal", "-shm"}},
      {"rollback journal, empty database", {"=", "-journal"}, {"-journal"}},
      {"all three, empty database", {"=", "-wal", "-shm", "-journal"}, {"-wal", "-shm", "-journal"}},
      {"a database with its log", {"", "-wal", "-shm"}, {}},
      {"an index alone holds no transactions", {"-shm"}, {}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string db = (d.path / "svp_mainnet.sqlite3").string();
    for (const auto& e : c.present) d.write("svp_mainnet.sqlite3" + (e == "=" ? "" : e), e == "=" ? "" : "bytes" + e);
    auto moved = moveOrphanJournals(db, kNow);
    ASSERT_TRUE(moved.isOk()) << c.what << ": " << toString(moved.error());
    std::vector<std::string> want;
    for (const auto& e : c.moved) want.push_back(db + kOrphanStamp + e);
    EXPECT_EQ(moved.value(), want) << c.what;
    for (const auto& e : c.moved) {
      EXPECT_FALSE(fs::exists(db + e)) << c.what << e;
      EXPECT_EQ(contentOf(db + kOrphanStamp + e), "bytes" + e) << c.what;
    }
    for (const auto& e : c.present)
      if (std::find(c.moved.begin(), c.moved.end(), e) == c.moved.end()) {
        EXPECT_TRUE(fs::exists(db + (e == "=" ? "" : e))) << c.what << e;
      }
  }

  // A taken name stops the move and replaces nothing.
  TempDir d;
  const std::string db = (d.path / "svp_mainnet.sqlite3").string();
  d.write("svp_mainnet.sqlite3-wal", "the log");
  d.write(std::string("svp_mainnet.sqlite3") + kOrphanStamp + "-wal", "an earlier log");
  auto moved = moveOrphanJournals(db, kNow);
  ASSERT_TRUE(moved.isErr());
  EXPECT_EQ(moved.error(),
            (DataDirError{DataDirErrorKind::RenameFailed, db + "-wal", db + kOrphanStamp + "-wal", EEXIST}));
  EXPECT_EQ(toString(moved.error()), "cannot rename " + db + "-wal to " + db + kOrphanStamp + "-wal: File exists");
  EXPECT_EQ(contentOf(db + "-wal"), "the log");
  EXPECT_EQ(contentOf(db + kOrphanStamp + "-wal"), "an earlier log");
}

// A link is followed to what SQLite opens, relative links from their own
// directory, a chain to its end, a dangling one as far as it goes.
TEST(DataDir, DatabasePathFollowsLinks) {
  TempDir d;
  fs::create_directory(d.path / "real");
  d.write("real/db", "x");
  fs::create_symlink("real/db", d.path / "relative");
  fs::create_symlink(d.path / "relative", d.path / "chained");
  fs::create_symlink("real/gone", d.path / "dangling");
  const std::string base = d.path.string() + "/";
  EXPECT_EQ(resolveDatabasePath(base + "real/db"), base + "real/db");
  EXPECT_EQ(resolveDatabasePath(base + "relative"), base + "real/db");
  EXPECT_EQ(resolveDatabasePath(base + "chained"), base + "real/db");
  EXPECT_EQ(resolveDatabasePath(base + "dangling"), base + "real/gone");
  EXPECT_EQ(resolveDatabasePath(base + "absent"), base + "absent");
}

// The first column of the first row of `sql` run on the database `file`,
// or SQLite's error.
std::string queried(const std::string& file, const char* sql) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else out = sqlite3_errmsg(c);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(c);
  return out;
}

// The start-up keeps a log whose database was moved away alone: the log,
// reunited with that database, still holds the last transaction.
TEST(DataDirStartUp, ALogLeftWithoutItsDatabaseKeepsItsTransactions) {
  TempDir d;
  const std::string db = (d.path / "svp_mainnet.sqlite3").string();
  {
    // The row is only in the log while this connection holds it open.
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c,
                           "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x);"
                           "INSERT INTO t VALUES (42);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    fs::copy_file(db, d.path / "moved-away.sqlite3");
    fs::copy_file(db + "-wal", d.path / "log");
    sqlite3_close(c);
  }
  fs::remove(db);
  fs::remove(db + "-wal");
  fs::rename(d.path / "log", db + "-wal");
  const std::string log = contentOf(db + "-wal");
  ASSERT_FALSE(log.empty());

  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  auto lc = initLightClientEngine(conf).value();
  LightClientDatabase opened = setupLightClientDatabase(*lc, d.path.string(), "mainnet");
  closeLightClientDatabase(opened);

  std::vector<std::string> orphans;
  for (const auto& e : fs::directory_iterator(d.path))
    if (e.path().filename().string().starts_with("svp_mainnet.sqlite3.orphan-")) orphans.push_back(e.path().string());
  ASSERT_EQ(orphans.size(), 1u);
  ASSERT_TRUE(orphans[0].ends_with("-wal")) << orphans[0];
  EXPECT_EQ(contentOf(orphans[0]), log);
  const std::string set = orphans[0].substr(0, orphans[0].size() - 4);
  fs::rename(d.path / "moved-away.sqlite3", set);
  EXPECT_EQ(queried(set, "SELECT x FROM t;"), "42");
}

// Two network directories of one name ("devnet") open one database file. A
// checkpoint is stored with its network's genesis validators root: the other
// network neither restores it nor writes over it, and its own network still
// restores it afterwards.
TEST(DataDirStartUp, NetworksSharingTheFileKeepTheirCheckpointApart) {
  TempDir d;
  constexpr uint64_t kPeriod = 8192;
  auto engineOf = [](uint8_t rootByte) {
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    conf.freezeAtSlot = 1430 * kPeriod + 1;
    GenesisParams genesis = genesisParamsFor("mainnet");
    genesis.genesisValidatorsRoot.data.fill(rootByte);
    auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
    return initLightClientEngine(conf, md.cfg, genesis).expect("engine");
  };
  beacon_chain::LcHeader<beacon_chain::LCF::Altair> header;
  header.beacon.slot = 1429 * kPeriod + 7;
  SyncCommittee committee;
  committee.aggregate_pubkey.data[0] = 0xc0;
  {
    auto a = engineOf(0xa1);
    LightClientDatabase db = setupLightClientDatabase(*a, d.path.string(), "/nets/a/devnet");
    a->lcProcessor->resetToFinalizedHeader(ForkedLightClientHeader::of<beacon_chain::LCF::Altair>(header), committee);
    orvane::waitFor(persistCheckpoint(a));
    closeLightClientDatabase(db);
  }
  const std::string file = (d.path / "svp_devnet.sqlite3").string();
  const std::string stored = queried(file, "SELECT hex(header) FROM lc_headers;");
  ASSERT_FALSE(stored.empty());
  {
    auto b = engineOf(0xb2);
    LightClientDatabase db = setupLightClientDatabase(*b, d.path.string(), "/nets/b/devnet/");
    bool restored = true;
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
      restored = orvane::waitFor(restoreCheckpoint(b));
      orvane::waitFor(persistNewCheckpoint(b));
    });
    EXPECT_FALSE(restored);
    EXPECT_NE(log.find("Stored LC checkpoint belongs to another network, ignoring it"), std::string::npos) << log;
    EXPECT_NE(log.find("storedGenesisValidatorsRoot=a1a1a1a1"), std::string::npos) << log;
    EXPECT_NE(log.find("genesisValidatorsRoot=b2b2b2b2"), std::string::npos) << log;
    EXPECT_EQ(b->lcStore->kind(), beacon_chain::LCF::None);
    closeLightClientDatabase(db);
  }
  EXPECT_EQ(queried(file, "SELECT hex(header) FROM lc_headers;"), stored);
  std::string rootA;
  for (int i = 0; i < 32; ++i) rootA += "A1";
  EXPECT_EQ(queried(file, "SELECT hex(genesis_validators_root) FROM lc_checkpoint_networks;"), rootA);
  auto again = engineOf(0xa1);
  LightClientDatabase db = setupLightClientDatabase(*again, d.path.string(), "/nets/a/devnet");
  EXPECT_TRUE(orvane::waitFor(restoreCheckpoint(again)));
  EXPECT_EQ(getLCFinalizedSlot(*again), header.beacon.slot);
  closeLightClientDatabase(db);
}

}  // namespace
}  // namespace verified_proxy

namespace verified_proxy {
namespace {

// A second start on a directory in use is refused before it looks at or
// moves anything there, naming the holder; once the first has closed, the
// directory is free again.
TEST(DataDirStartUp, ASecondStartOnTheDirectoryIsRefused) {
  TempDir d;
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  auto first = initLightClientEngine(conf).value();
  LightClientDatabase held = setupLightClientDatabase(*first, d.path.string(), "mainnet");
  const std::string db = (d.path / "svp_mainnet.sqlite3").string();
  auto second = initLightClientEngine(conf).value();
  try {
    setupLightClientDatabase(*second, d.path.string(), "mainnet");
    ADD_FAILURE() << "the second start was not refused";
  } catch (const ProxyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Couldn't open light client database: data directory in use by another process "
              "(pid " +
                  std::to_string(::getpid()) + ")");
  }
  EXPECT_TRUE(lockDataDir(d.path.string()).isErr());
  closeLightClientDatabase(held);
  EXPECT_TRUE(lockDataDir(d.path.string()).isOk());
  LightClientDatabase again = setupLightClientDatabase(*second, d.path.string(), "mainnet");
  closeLightClientDatabase(again);
  EXPECT_TRUE(fs::exists(db));
}

// A database file that is a link: SQLite keeps the journals beside the
// target, so a log left there without its database is found and kept.
TEST(DataDirStartUp, ALinkedDatabaseHasItsJournalsBesideItsTarget) {
  TempDir d;
  const fs::path elsewhere = d.path / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory(d.path / "data");
  const std::string target = (elsewhere / "lc.sqlite3").string();
  fs::create_symlink(target, d.path / "data" / "svp_mainnet.sqlite3");
  std::ofstream(target + "-wal", std::ios::binary) << "the log";
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  auto lc = initLightClientEngine(conf).value();
  LightClientDatabase opened = setupLightClientDatabase(*lc, (d.path / "data").string(), "mainnet");
  closeLightClientDatabase(opened);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(elsewhere))
    if (e.path().filename().string().starts_with("lc.sqlite3.orphan-")) kept.push_back(e.path().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(contentOf(kept[0]), "the log");
  EXPECT_TRUE(fs::exists(target));  // the database made at the target
}

// A beacon request past its deadline names what set it: the option, or
// with --backend-timeout=0 (no limit) the 30-s bound every beacon request
// has of its own, never the option the operator turned off.
TEST(BeaconDeadline, NamesWhatSetsIt) {
  for (const auto& [ms, setBy] : std::vector<std::pair<uint64_t, std::string>>{
           {2000, "--backend-timeout"}, {0, "a beacon request's own bound; --backend-timeout=0 sets none"}}) {
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    conf.engine.backendTimeoutMs = ms;
    auto lc = initLightClientEngine(conf).value();
    EXPECT_EQ(lc->beaconDeadlineSetBy, setBy) << ms;
    EXPECT_EQ(lc->beaconDeadline, ms ? orvane::milliseconds(2000) : beacon_chain::lightClientRequestTimeout) << ms;
  }
}

}  // namespace
}  // namespace verified_proxy
