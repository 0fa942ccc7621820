#pragma once
// The network the proxy follows: the built-in networks and the loader of
// custom network directories.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/presets.hpp"
#include "results/results.hpp"

namespace beacon_chain {

enum class Eth1Network : uint8_t { mainnet = 0, sepolia = 1, hoodi = 2 };

enum class GenesisMetadataKind : uint8_t { NoGenesis = 0, UserSuppliedFile = 1, BakedIn = 2, BakedInUrl = 3 };

struct GenesisMetadata {
  GenesisMetadataKind kind = GenesisMetadataKind::NoGenesis;
  std::string path;         // UserSuppliedFile
  std::string networkName;  // BakedIn
  std::string url;          // BakedInUrl: where to download the state
  Eth2Digest digest;        // BakedInUrl: SHA-256 the downloaded file must have
  bool operator==(const GenesisMetadata&) const = default;
};

struct Eth2NetworkMetadata {
  std::optional<Eth1Network> eth1Network;
  RuntimeConfig cfg;
  std::vector<std::string> bootstrapNodes;  // "enr:" texts, each once
  GenesisMetadata genesis;
  bool operator==(const Eth2NetworkMetadata&) const = default;
};

struct DownloadInfo {
  std::string url;
  Eth2Digest digest;
};

// What identifies a built-in network's chain beside its configuration.
struct BuiltinGenesis {
  Eth2Digest genesisValidatorsRoot;
  uint64_t genesisTime;
};

// A fresh copy of a built-in network's record, and its genesis constants.
Eth2NetworkMetadata builtinNetworkMetadata(Eth1Network network);
BuiltinGenesis builtinGenesis(Eth1Network network);

// Checks the rules every used configuration satisfies: distinct fork
// versions, fork epochs in order, the blob schedule in order, custody groups
// within the columns. Gives the first broken rule as a text.
results::Result<void, std::string> checkForkConsistency(const RuntimeConfig& cfg);

// The accepted records of one bootstrap file, in file order; empty when the
// file is absent. Raises streams::IOError when a present file can't be read.
std::vector<std::string> readBootstrapNodes(const std::string& path);
std::vector<std::string> readBootEnr(const std::string& path);

// Reads a network directory. The error text is a preset mismatch; raises
// PresetFileError for a configuration that cannot be read or breaks the
// configuration rules, and streams::IOError for unreadable files.
results::Result<Eth2NetworkMetadata, std::string> loadEth2NetworkMetadata(
    const std::string& path, std::optional<Eth1Network> eth1Network = std::nullopt,
    std::optional<DownloadInfo> downloadInfo = std::nullopt,
    std::optional<std::string> genesisStateName = std::nullopt);

// The root of the genesis block of a genesis state given in SSZ: the
// state's latest block header with the state's own root as its state root.
// The state is read as the fork the configuration has at the state's slot.
// The error text says why the bytes are no such state.
results::Result<Eth2Digest, std::string> genesisBlockRootOf(const RuntimeConfig& cfg,
                                                            std::span<const uint8_t> state);
// The same of a genesis state file ("genesis.ssz" of a network directory);
// the error text names the file.
results::Result<Eth2Digest, std::string> genesisBlockRootOfFile(const RuntimeConfig& cfg, const std::string& path);

// Resolves the network option: a built-in name (any letter case) or a
// directory. Never returns on failure: logs FATAL and exits with status 1.
Eth2NetworkMetadata getMetadataForNetwork(const std::string& networkName);

}  // namespace beacon_chain
