// Network selection and network directories: bootstrap files, genesis file,
// the configuration rules, and the fatal reports that end start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "beacon_chain/networking/network_metadata.hpp"

using namespace beacon_chain;
namespace fs = std::filesystem;

namespace {

class NetworkDir : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("svp_netdir_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  std::string path() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(NetworkDir, ConfigOnlyAndGenesisFile) {
  write("config.yaml", "CONFIG_NAME: custom\n");
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isOk());
  EXPECT_EQ(md->cfg.CONFIG_NAME, "custom");
  EXPECT_TRUE(md->bootstrapNodes.empty());
  EXPECT_FALSE(md->eth1Network.has_value());
  EXPECT_EQ(md->genesis.kind, GenesisMetadataKind::NoGenesis);
  fs::create_directory(dir_ / "genesis.ssz");  // a directory is not a genesis file
  EXPECT_EQ(loadEth2NetworkMetadata(path())->genesis.kind, GenesisMetadataKind::NoGenesis);
  fs::remove(dir_ / "genesis.ssz");
  write("genesis.ssz", "x");
  auto withGenesis = loadEth2NetworkMetadata(path());
  EXPECT_EQ(withGenesis->genesis.kind, GenesisMetadataKind::UserSuppliedFile);
  EXPECT_EQ(withGenesis->genesis.path, path() + "/genesis.ssz");
}

TEST_F(NetworkDir, BootstrapFiles) {
  write("config.yaml", "");
  write("bootstrap_nodes.txt",
        "  enr:-AAA # 1.2.3.4 | label  \r\n# comment\n\n- enr:-BAD\nENR:-CAPS\nenr:-SHARED");
  write("bootstrap_nodes.yaml",
        "---\n- enr:-CCC\n   - \"enr:-DDD\"\n- \"enr:-OPEN\n- 'enr:-SINGLE'\nenr:-NODASH\n  # indented comment\n"
        "- enr:-SHARED\r\n");
  write("boot_enr.yaml", "- enr:-EEE\n- enr:-SHARED\n- enr:-AAA # 1.2.3.4 | label");
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isOk());
  EXPECT_EQ(md->bootstrapNodes,
            (std::vector<std::string>{"enr:-AAA # 1.2.3.4 | label", "enr:-SHARED", "enr:-CCC", "enr:-DDD", "enr:-EEE"}));
  EXPECT_TRUE(readBootEnr(path() + "/missing.yaml").empty());
}

TEST_F(NetworkDir, ConfigurationRules) {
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
  write("config.yaml", "PRESET_BASE: minimal\n");
  auto md = loadEth2NetworkMetadata(path());
  ASSERT_TRUE(md.isErr());
  EXPECT_NE(md.error().find("minimal"), std::string::npos);
  // a blob schedule out of order is refused; the reader itself always sorts
  RuntimeConfig cfg;
  cfg.BLOB_SCHEDULE = {{5, 1}, {9, 1}};
  EXPECT_TRUE(checkForkConsistency(cfg).isErr());
  for (auto id : {Eth1Network::mainnet, Eth1Network::sepolia, Eth1Network::hoodi})
    EXPECT_TRUE(checkForkConsistency(builtinNetworkMetadata(id).cfg).isOk());
}

TEST_F(NetworkDir, NetworkSelection) {
  for (const char* name : {"MAINNET", "Sepolia", "hOoDi"}) EXPECT_TRUE(getMetadataForNetwork(name).eth1Network) << name;
  auto md = getMetadataForNetwork("mainnet");
  md.cfg.ALTAIR_FORK_EPOCH = 1;
  md.bootstrapNodes.clear();
  EXPECT_EQ(getMetadataForNetwork("mainnet").cfg.ALTAIR_FORK_EPOCH, 74240u);
  EXPECT_FALSE(getMetadataForNetwork("mainnet").bootstrapNodes.empty());
  write("config.yaml", "CONFIG_NAME: mine\n");
  EXPECT_EQ(getMetadataForNetwork(path()).cfg.CONFIG_NAME, "mine");
  EXPECT_FALSE(getMetadataForNetwork(path()).eth1Network.has_value());
}

TEST_F(NetworkDir, FailuresEndTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  write("bootstrap_nodes.txt", "enr:-AAA\n");
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(getMetadataForNetwork("holesky"), testing::ExitedWithCode(1), "");
  write("config.yaml", "PRESET_BASE: minimal\n");
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
  write("config.yaml", "ALTAIR_FORK_EPOCH: soon\n");
  EXPECT_EXIT(getMetadataForNetwork(path()), testing::ExitedWithCode(1), "");
}

}  // namespace
