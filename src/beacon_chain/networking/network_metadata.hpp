#pragma once
// The network the proxy follows: the built-in networks and the loader of
// custom network directories.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/forks.hpp"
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

// The first rule of the configuration file that a configuration breaks; the
// file's author must fix it.
enum class ForkRuleKind : uint8_t {
  SameForkVersion,         // two forks share a version: "<first> and <second> must be different"
  ForkEpochsOutOfOrder,    // "<first> (<firstValue>) must be before <second> (<secondValue>)"
  BlobScheduleOutOfOrder,  // "BLOB_SCHEDULE must be ordered by EPOCH"
  TooManyCustodyGroups,    // "NUMBER_OF_CUSTODY_GROUPS (<firstValue>) must not exceed NUMBER_OF_COLUMNS (128)"
};
struct ForkRuleError {
  ForkRuleKind kind = ForkRuleKind::SameForkVersion;
  std::string_view first, second;  // the configuration keys concerned (static names)
  uint64_t firstValue = 0, secondValue = 0;
  bool operator==(const ForkRuleError&) const = default;
};
// The texts beside the kinds above.
std::string toString(const ForkRuleError& e);
inline void appendText(std::string& out, const ForkRuleError& e) { out += toString(e); }

// Checks the rules every used configuration satisfies: distinct fork
// versions, fork epochs in order, the blob schedule in order, custody groups
// within the columns. Gives the first broken rule.
results::Result<void, ForkRuleError> checkForkConsistency(const RuntimeConfig& cfg);

// The accepted records of one bootstrap file, in file order; empty when the
// file is absent. Raises streams::IOError when a present file can't be read.
std::vector<std::string> readBootstrapNodes(const std::string& path);
std::vector<std::string> readBootEnr(const std::string& path);

// A network directory whose configuration is made for another preset than
// this build's: the build cannot follow that network.
struct PresetMismatchError {
  std::string presetBase;  // the configuration's PRESET_BASE
  bool operator==(const PresetMismatchError&) const = default;
};
// "The preset of this configuration is not supported by this build: <preset>".
inline std::string toString(const PresetMismatchError& e) { return presetIncompatibleText(e.presetBase); }
inline void appendText(std::string& out, const PresetMismatchError& e) { out += toString(e); }

// Reads a network directory. The error is a preset mismatch; raises
// PresetFileError for a configuration that cannot be read or breaks the
// configuration rules, and streams::IOError for unreadable files.
results::Result<Eth2NetworkMetadata, PresetMismatchError> loadEth2NetworkMetadata(
    const std::string& path, std::optional<Eth1Network> eth1Network = std::nullopt,
    std::optional<DownloadInfo> downloadInfo = std::nullopt,
    std::optional<std::string> genesisStateName = std::nullopt);

// Why a genesis state gives no genesis block root: the network directory's
// file is to be replaced.
enum class GenesisStateErrorKind : uint8_t {
  Unreadable,       // the file could not be read: the reader's text, which names the file
  TooShort,         // fewer bytes than a state's first fields: "too short for a beacon state"
  NotABeaconState,  // the bytes do not decode as the state of the configuration's fork at their slot:
                    // "not a beacon state of <fork>: <the decoder's text>"
};
struct GenesisStateError {
  GenesisStateErrorKind kind = GenesisStateErrorKind::TooShort;
  std::string path;      // the file read, when one was: "<path>: " leads TooShort and NotABeaconState
  ConsensusFork fork{};  // NotABeaconState: the fork the bytes were read as
  std::string detail;    // Unreadable: the reader's text; NotABeaconState: the SSZ decoder's
  bool operator==(const GenesisStateError&) const = default;
};
std::string toString(const GenesisStateError& e);
inline void appendText(std::string& out, const GenesisStateError& e) { out += toString(e); }

// The root of the genesis block of a genesis state given in SSZ: the
// state's latest block header with the state's own root as its state root.
// The state is read as the fork the configuration has at the state's slot.
results::Result<Eth2Digest, GenesisStateError> genesisBlockRootOf(const RuntimeConfig& cfg,
                                                                  std::span<const uint8_t> state);
// The same of a genesis state file ("genesis.ssz" of a network directory);
// the error names the file.
results::Result<Eth2Digest, GenesisStateError> genesisBlockRootOfFile(const RuntimeConfig& cfg,
                                                                      const std::string& path);

// Resolves the network option: a built-in name (any letter case) or a
// directory. Never returns on failure: logs FATAL and exits with status 1;
// for a name that is neither, the line lists the built-in names and then
// `otherNames`, the networks the caller serves beside them.
Eth2NetworkMetadata getMetadataForNetwork(const std::string& networkName,
                                          std::span<const std::string_view> otherNames = {});

}  // namespace beacon_chain
