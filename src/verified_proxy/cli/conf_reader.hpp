#pragma once
// Reads the proxy's TOML configuration file into a ConfType: one optional
// field per option, present exactly when the file assigns the option.
// Supported: top-level `key = value` lines, a `[name]` header used as a key
// (its value on the following line), and `[[name]]` elements of the list
// options. Keys are compared exactly; one that names no option is refused
// where it starts, with the option it was likely meant as, and so is one
// given a second time ([[name]] comes once per element). A byte order mark
// at the start is read past.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "verified_proxy/cli/value_parsers.hpp"
#include "verified_proxy/toml/lexer.hpp"

namespace verified_proxy {

struct ConfType {
  results::Opt<std::string> configFile;
  results::Opt<std::string> logLevel;
  results::Opt<StdoutLogKind> logFormat;
  results::Opt<std::string> network;
  results::Opt<int64_t> accountCacheLen;
  results::Opt<int64_t> codeCacheLen;
  results::Opt<int64_t> storageCacheLen;
  results::Opt<int64_t> headerStoreLen;
  results::Opt<uint64_t> maxBlockWalk;
  results::Opt<uint64_t> maxWindowJumps;
  results::Opt<uint64_t> parallelBlockDownloads;
  results::Opt<uint64_t> maxLightClientUpdates;
  results::Opt<bool> syncHeaderStore;
  results::Opt<uint64_t> freezeAtSlot;
  results::Opt<Eth2Digest> trustedBlockRoot;
  results::Opt<std::string> dataDir;
  results::Opt<std::vector<std::string>> executionApiUrls;
  results::Opt<std::vector<std::string>> opExecutionApiUrls;
  results::Opt<std::vector<std::string>> frontendUrls;
  results::Opt<std::vector<std::string>> opFrontendUrls;
  results::Opt<std::vector<std::string>> beaconApiUrls;
  results::Opt<std::vector<std::string>> privateTxUrls;
  results::Opt<std::vector<std::string>> archiveUrls;
  results::Opt<bool> p2pEnabled;
  results::Opt<uint16_t> p2pTcpPort;
  results::Opt<uint16_t> p2pUdpPort;
  results::Opt<int64_t> p2pMaxPeers;
  results::Opt<int64_t> p2pPeerTarget;
  results::Opt<std::string> p2pBootstrapNodesFile;
  results::Opt<std::string> p2pNat;
  results::Opt<std::string> p2pListenAddress;
  results::Opt<uint64_t> httpRequestTimeout;
  results::Opt<uint64_t> httpThreads;
  results::Opt<uint64_t> wsIdleTimeout;
  results::Opt<uint64_t> wsMessageTimeout;
  results::Opt<uint64_t> maxConnections;
  results::Opt<uint64_t> maxBatchSize;
  results::Opt<uint64_t> maxBatchResponseSize;
  results::Opt<uint64_t> maxRequestMemory;
  results::Opt<uint64_t> maxAnswerMemory;
  results::Opt<uint64_t> blockCacheMemory;
  results::Opt<uint64_t> maxCallsInFlight;
  results::Opt<uint64_t> writeTimeout;
  results::Opt<uint64_t> maxProofKeys;
  results::Opt<uint64_t> evmWorkers;
  results::Opt<uint64_t> evmQueue;
  results::Opt<uint64_t> evmTimeout;
  results::Opt<uint64_t> stopGrace;
  results::Opt<uint64_t> backendTimeout;
};

// Reads a whole document held in memory; raises TomlError.
ConfType readConfDocument(std::span<const uint8_t> data);

// Why a configuration file could not be used, and the text the loader
// shows: the path followed by "(line, col) message" for a malformed
// document, or "Failed to read config file at '<path>': <system text>"
// (or what it is instead of a file: "it is a directory, not a file").
enum class ConfigFileErrorKind : uint8_t {
  unreadable,  // the file could not be opened or read
  malformed,   // the document is not valid TOML or a value does not fit its option
};
struct ConfigFileError {
  ConfigFileErrorKind kind;
  std::string message;
  bool operator==(const ConfigFileError&) const = default;
};
inline void appendText(std::string& out, const ConfigFileError& e) { out += e.message; }

// Reads the file at `path`.
results::Result<ConfType, ConfigFileError> addConfigFile(const std::string& path);

}  // namespace verified_proxy
