// Network selection and network directories: bootstrap files, genesis file,
// the configuration rules, and the fatal reports that end start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "beacon_chain/networking/network_metadata.hpp"

using namespace beacon_chain;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh, empty directory, fills it with write() and hands path() to the loader
// under test. Files pile up within one test, so a later load sees what earlier steps wrote unless
// the same name is written again or removed.
class NetworkDir : public testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps apart tests that run at the same time in separate processes.
    dir_ = fs::temp_directory_path() / ("svp_netdir_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; remove_all accepts a
    // path that does not exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. Opening truncates an existing file, and binary mode keeps the \r\n endings
  // the tests rely on.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  std::string path() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(NetworkDir, ConfigOnlyAndGenesisFile) {
  write("config.yaml", "CONFIG_NAME: custom\n");
  // With config.yaml alone the load succeeds: absent bootstrap and genesis files give empty
  // values, not errors.
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isOk());
  EXPECT_EQ(md->cfg.CONFIG_NAME, "custom");
  EXPECT_TRUE(md->bootstrapNodes.empty());
  EXPECT_FALSE(md->eth1Network.has_value());
  EXPECT_EQ(md->genesis.kind, GenesisMetadataKind::NoGenesis);
  fs::create_directory(dir_ / "genesis.ssz");  // a directory is not a genesis file
  EXPECT_EQ(loadEth2NetworkMetadata(path())->genesis.kind, GenesisMetadataKind::NoGenesis);
  // The directory has to go first, or the stream in write() could not open a file of that name.
  fs::remove(dir_ / "genesis.ssz");
  write("genesis.ssz", "x");
  auto withGenesis = loadEth2NetworkMetadata(path());
  EXPECT_EQ(withGenesis->genesis.kind, GenesisMetadataKind::UserSuppliedFile);
  EXPECT_EQ(withGenesis->genesis.path, path() + "/genesis.ssz");
}

TEST_F(NetworkDir, BootstrapFiles) {
  write("config.yaml", "");
  write("bootstrap_nodes.txt", "  enr:-AAA # 1.2.3.4 | label  \r\n# comment\n\n- enr:-BAD\nENR:-CAPS\nenr:-SHARED");
  // Here the dash is required: CCC and the indented, double-quoted DDD are taken, while the
  // unclosed quote, the single quotes and the line without a dash are dropped without failing the
  // load.
  write("bootstrap_nodes.yaml",
        "---\n- enr:-CCC\n   - \"enr:-DDD\"\n- \"enr:-OPEN\n- 'enr:-SINGLE'\nenr:-NODASH\n  # indented comment\n"
        "- enr:-SHARED\r\n");
  write("boot_enr.yaml", "- enr:-EEE\n- enr:-SHARED\n- enr:-AAA # 1.2.3.4 | label");
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isOk());
  // Order is bootstrap_nodes.txt, bootstrap_nodes.yaml, boot_enr.yaml, and a repeated record keeps
  // its first place: SHARED is in all three files but appears once, second, from the text file.
  EXPECT_EQ(md->bootstrapNodes, (std::vector<std::string>{"enr:-AAA # 1.2.3.4 | label", "enr:-SHARED", "enr:-CCC",
                                                          "enr:-DDD", "enr:-EEE"}));
  EXPECT_TRUE(readBootEnr(path() + "/missing.yaml").empty());
}

TEST_F(NetworkDir, ConfigurationRules) {
  // Not ok means the load throws. Epochs 5 and 5 are refused although 0 and 0 pass, so forks may
  // coincide at genesis; 128 custody groups pass and 129 do not, so the limit is inclusive.
  struct Case {
    std::string config;
    bool ok;
  } cases[] = {
      {"ALTAIR_FORK_VERSION: 0x00000000", false},
      {"HEZE_FORK_VERSION: 0x07000000", false},
      {"ALTAIR_FORK_EPOCH: 5\nBELLATRIX_FORK_EPOCH: 5", false},
      {"ALTAIR_FORK_EPOCH: 6\nBELLATRIX_FORK_EPOCH: 5", false},
      {"ALTAIR_FORK_EPOCH: 0\nBELLATRIX_FORK_EPOCH: 0\nCAPELLA_FORK_EPOCH: 3", true},
      {"GLOAS_FORK_EPOCH: 100", false},  // after an unscheduled fulu
      {"NUMBER_OF_CUSTODY_GROUPS: 129", false},
      {"NUMBER_OF_CUSTODY_GROUPS: 128", true},
  };
  for (const auto& c : cases) {
    write("config.yaml", c.config);
    if (c.ok) {
      EXPECT_TRUE(loadEth2NetworkMetadata(path()).isOk()) << c.config;
    } else {
      EXPECT_THROW((void)loadEth2NetworkMetadata(path()), PresetFileError) << c.config;
    }
  }
  // An unsupported preset comes back as an error result, unlike the broken rules above, which
  // throw.
  write("config.yaml", "PRESET_BASE: minimal\n");
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isErr());
  EXPECT_EQ(md.error().presetBase, "minimal");
  EXPECT_EQ(toString(md.error()), "The preset of this configuration is not supported by this build: minimal");
  // a blob schedule out of order is refused; the reader itself always sorts
  RuntimeConfig cfg;
  // Ascending epochs 5, 9 count as out of order, so the schedule has to run from the highest epoch
  // down.
  cfg.BLOB_SCHEDULE = {{5, 1}, {9, 1}};
  EXPECT_TRUE(checkForkConsistency(cfg).isErr());
  for (auto id : {Eth1Network::mainnet, Eth1Network::sepolia, Eth1Network::hoodi})
    EXPECT_TRUE(checkForkConsistency(builtinNetworkMetadata(id).cfg).isOk());
}

// Each rule names the keys it concerns and their values; the text is what
// the configuration's author reads after the file's path.
TEST(ForkRules, TheBrokenRuleComesWithItsKeysAndValues) {
  RuntimeConfig sameVersion = defaultRuntimeConfig;
  // Bellatrix lies between these two forks, so the version check has to compare more than
  // neighbours.
  sameVersion.CAPELLA_FORK_VERSION = sameVersion.ALTAIR_FORK_VERSION;
  RuntimeConfig epochs = defaultRuntimeConfig;
  // Epochs 1, 2, 7, 6: the first two steps are in order, so the report has to name the pair 7 and
  // 6, not the first pair of the list.
  epochs.ALTAIR_FORK_EPOCH = 1;
  epochs.BELLATRIX_FORK_EPOCH = 2;
  epochs.CAPELLA_FORK_EPOCH = 7;
  epochs.DENEB_FORK_EPOCH = 6;
  RuntimeConfig schedule = defaultRuntimeConfig;
  schedule.BLOB_SCHEDULE = {{5, 1}, {9, 1}};
  RuntimeConfig custody = defaultRuntimeConfig;
  custody.NUMBER_OF_CUSTODY_GROUPS = 129;
  const struct {
    const RuntimeConfig* cfg;
    ForkRuleKind kind;
    // second stays empty when a rule concerns a single key, as with BLOB_SCHEDULE.
    std::string_view first, second;
    std::string text;
  } cases[] = {
      {&sameVersion, ForkRuleKind::SameForkVersion, "ALTAIR_FORK_VERSION", "CAPELLA_FORK_VERSION",
       "ALTAIR_FORK_VERSION and CAPELLA_FORK_VERSION must be different"},
      {&epochs, ForkRuleKind::ForkEpochsOutOfOrder, "CAPELLA_FORK_EPOCH", "DENEB_FORK_EPOCH",
       "CAPELLA_FORK_EPOCH (7) must be before DENEB_FORK_EPOCH (6)"},
      {&schedule, ForkRuleKind::BlobScheduleOutOfOrder, "BLOB_SCHEDULE", "", "BLOB_SCHEDULE must be ordered by EPOCH"},
      {&custody, ForkRuleKind::TooManyCustodyGroups, "NUMBER_OF_CUSTODY_GROUPS", "NUMBER_OF_COLUMNS",
       "NUMBER_OF_CUSTODY_GROUPS (129) must not exceed NUMBER_OF_COLUMNS (128)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = checkForkConsistency(*c.cfg);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().first, c.first);
    EXPECT_EQ(r.error().second, c.second);
    EXPECT_EQ(toString(r.error()), c.text);
  }
}

// A genesis file that gives no root: unreadable, cut before the slot, or
// bytes that are no state of the fork at their slot (phase0 at slot 0).
TEST_F(NetworkDir, GenesisStateThatGivesNoRoot) {
  // Nothing exists at this path for the first call; the loop below then writes its files to the
  // same path.
  const std::string missing = path() + "/genesis.ssz";
  auto unread = genesisBlockRootOfFile(defaultRuntimeConfig, missing);
  ASSERT_TRUE(unread.isErr());
  EXPECT_EQ(unread.error().kind, GenesisStateErrorKind::Unreadable);
  EXPECT_EQ(unread.error().path, missing);
  EXPECT_NE(toString(unread.error()).find(missing), std::string::npos) << toString(unread.error());

  // The slot follows an 8-byte genesis time and a 32-byte validators root, so it ends at byte 48.
  // 47 bytes are therefore too short, while 48 zero bytes give slot 0, hence phase0, and fail only
  // when decoded as a state.
  const struct {
    size_t size;
    GenesisStateErrorKind kind;
    std::string text;
  } cases[] = {
      {0, GenesisStateErrorKind::TooShort, "too short for a beacon state"},
      {47, GenesisStateErrorKind::TooShort, "too short for a beacon state"},
      {48, GenesisStateErrorKind::NotABeaconState, "not a beacon state of phase0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write("genesis.ssz", std::string(c.size, '\0'));
    auto r = genesisBlockRootOfFile(defaultRuntimeConfig, missing);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().fork, ConsensusFork::phase0);
    // rfind with position 0 tests for a prefix, which leaves the decoder's own detail after
    // "phase0: " open.
    EXPECT_EQ(toString(r.error()).rfind(missing + ": " + c.text, 0), 0u) << toString(r.error());
    // The same bytes passed from memory must give the same kind as through the file.
    EXPECT_EQ(genesisBlockRootOf(defaultRuntimeConfig, std::vector<uint8_t>(c.size)).error().kind, c.kind);
  }
}

TEST_F(NetworkDir, NetworkSelection) {
  for (const char* name : {"MAINNET", "Sepolia", "hOoDi"}) EXPECT_TRUE(getMetadataForNetwork(name).eth1Network) << name;
  auto md = getMetadataForNetwork("mainnet");
  // Changes to a returned value must not reach later lookups: the epoch set to 1 here reads 74240
  // again in the next call.
  md.cfg.ALTAIR_FORK_EPOCH = 1;
  md.bootstrapNodes.clear();
  EXPECT_EQ(getMetadataForNetwork("mainnet").cfg.ALTAIR_FORK_EPOCH, 74240u);
  EXPECT_FALSE(getMetadataForNetwork("mainnet").bootstrapNodes.empty());
  write("config.yaml", "CONFIG_NAME: mine\n");
  EXPECT_EQ(getMetadataForNetwork(path()).cfg.CONFIG_NAME, "mine");
  EXPECT_FALSE(getMetadataForNetwork(path()).eth1Network.has_value());
}

TEST_F(NetworkDir, FailuresEndTheProcess) {
  // In this style the child process starts the test again from the top, so it repeats SetUp and
  // the writes under its own process id and directory.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Bootstrap records without a config.yaml do not make a network directory.
  write("bootstrap_nodes.txt", "enr:-AAA\n");
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(getMetadataForNetwork("holesky"), testing::ExitedWithCode(1), "");
  write("config.yaml", "PRESET_BASE: minimal\n");
  // The error result for the preset and, below, the unparsable epoch both end in exit code 1. The
  // empty pattern accepts whatever is printed.
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
  write("config.yaml", "ALTAIR_FORK_EPOCH: soon\n");
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
}

}  // namespace
