// The built-in networks against their published files: configuration values,
// bootstrap records, and the fork digests that those records announce.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "support/support.hpp"

using namespace beacon_chain;

namespace {

// Ties a directory under the test data's networks folder to the id of the built-in network it is
// compared with.
struct Net {
  const char* dir;
  Eth1Network id;
};
constexpr Net nets[] = {
    {"mainnet", Eth1Network::mainnet}, {"sepolia", Eth1Network::sepolia}, {"hoodi", Eth1Network::hoodi}};

// Collects top-level keys only: a name must start in the first column and run straight into a
// colon. "ALTAIR_FORK_EPOCH: 5" gives n = 17 with the colon at index 17; comments and indented
// list entries stop at n = 0.
std::set<std::string> keysOf(const std::string& text) {
  std::set<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t n = 0;
    while (n < line.size() && (std::isupper(uint8_t(line[n])) || std::isdigit(uint8_t(line[n])) || line[n] == '_')) ++n;
    if (n > 0 && n < line.size() && line[n] == ':') keys.insert(line.substr(0, n));
  }
  return keys;
}

// Every field the file sets equals the built-in value, except the later forks
// that the built-in tables already schedule and these older files do not.
void expectSharedFieldsEqual(const std::string& text, const RuntimeConfig& builtin, bool newerFieldsToo) {
  auto [cfg, unknowns] = readRuntimeConfig(text, "config.yaml");
  auto keys = keysOf(text);
  const std::set<std::string> newer = {"FULU_FORK_EPOCH", "GLOAS_FORK_EPOCH", "HEZE_FORK_EPOCH", "BLOB_SCHEDULE"};
  size_t compared = 0;
  // Walks the fields of the parsed configuration and uses the same descriptor to pick the matching
  // member of the built-in one.
  serialization::forEachField(cfg, [&](const auto& desc, const auto& member) {
    std::string name(desc.name);
    // A field the file does not set says nothing about the published file, so it is left out of
    // the comparison.
    if (!keys.contains(name) || (!newerFieldsToo && newer.contains(name))) return;
    ++compared;
    EXPECT_TRUE(member == desc.of(builtin)) << name;
  });
  // The slot length can come under either key and is held in timeParams, so it is compared
  // separately.
  if (keys.contains("SECONDS_PER_SLOT") || keys.contains("SLOT_DURATION_MS")) {
    EXPECT_EQ(cfg.timeParams, builtin.timeParams);
  }
  // Guards against an empty pass: if keysOf() or the field names stopped matching, no comparison
  // would run and nothing else would fail.
  EXPECT_GT(compared, 30u);
}

TEST(BuiltinNetworks, ConfigurationsMatchThePublishedFiles) {
  for (const auto& n : nets) {
    SCOPED_TRACE(n.dir);
    auto text = svptest::readTextFile(svptest::testdataDir() / "networks" / n.dir / "config.yaml");
    expectSharedFieldsEqual(text, builtinNetworkMetadata(n.id).cfg, false);
  }
  auto newest = svptest::readTextFile(svptest::testdataDir() / "consensus-specs" / "configs" / "mainnet.yaml");
  expectSharedFieldsEqual(newest, builtinNetworkMetadata(Eth1Network::mainnet).cfg, true);
  auto minimal = svptest::readTextFile(svptest::testdataDir() / "consensus-specs" / "configs" / "minimal.yaml");
  // Reading a configuration for another preset throws instead of returning values.
  EXPECT_THROW(readRuntimeConfig(minimal, "minimal.yaml"), PresetIncompatibleError);
}

TEST(BuiltinNetworks, BootstrapRecordsAreThePublishedOnes) {
  for (const auto& n : nets) {
    auto published = readBootEnr((svptest::testdataDir() / "networks" / n.dir / "bootstrap_nodes.yaml").string());
    // readBootEnr() returns an empty list for a missing file, so the minimum shows that the
    // records were really read.
    EXPECT_GE(published.size(), 8u) << n.dir;
    EXPECT_EQ(builtinNetworkMetadata(n.id).bootstrapNodes, published) << n.dir;
  }
}

TEST(BuiltinNetworks, BootstrapRecordForkDigestsAreKnownForks) {
  for (const auto& n : nets) {
    SCOPED_TRACE(n.dir);
    auto md = builtinNetworkMetadata(n.id);
    // The doubled braces build an object with the one key "enrs".
    nlohmann::json in{{"enrs", md.bootstrapNodes}};
    auto r = svptest::runNode("consensus_digests.mjs", {}, in.dump());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto digests = nlohmann::json::parse(r.out)["enrDigests"];
    // The script answers with one entry per record, null where it found no digest.
    ASSERT_EQ(digests.size(), md.bootstrapNodes.size());
    // Fork digests mix in the genesis validators root, so the table needs this network's own root
    // beside its configuration.
    auto table = ForkDigests::init(md.cfg, builtinGenesis(n.id).genesisValidatorsRoot);
    size_t withDigest = 0;
    for (const auto& d : digests) {
      if (d.is_null()) continue;
      ++withDigest;
      auto bytes = svptest::fromHex(d.get<std::string>());
      ForkDigest fd;
      std::copy(bytes.begin(), bytes.end(), fd.data.begin());
      // records made before genesis announce the genesis version under a zero root
      if (fd == compute_fork_digest(md.cfg.GENESIS_FORK_VERSION, Eth2Digest{})) continue;
      auto fork = consensusForkForDigest(*table, fd);
      ASSERT_TRUE(fork.has_value()) << d;
      // The round trip from digest to fork and back must return the same digest.
      EXPECT_EQ(atConsensusFork(*table, *fork), fd) << d;
    }
    // Digests from before genesis count too, since the counter goes up before they are skipped.
    EXPECT_GE(withDigest, 3u);
  }
}

}  // namespace
