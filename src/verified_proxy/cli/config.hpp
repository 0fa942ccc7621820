#pragma once
// The proxy's options (optionCount): the configuration record, the option table the
// command-line library reads, and the loader that fills the record from
// the command line, the environment and the TOML file, in that order of
// precedence, never mixing sources for one option.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "results/results.hpp"
#include "serialization/record.hpp"
#include "verified_proxy/cli/cmd_model.hpp"
#include "verified_proxy/cli/help.hpp"
#include "verified_proxy/cli/shell_completion.hpp"
#include "verified_proxy/cli/value_parsers.hpp"

namespace verified_proxy {

struct VerifiedProxyConf {
  results::Opt<std::string> configFile;
  std::string logLevel;
  StdoutLogKind logFormat = StdoutLogKind::autoKind;
  results::Opt<std::string> eth2Network;
  int64_t accountCacheLen = 0;
  int64_t codeCacheLen = 0;
  int64_t storageCacheLen = 0;
  int64_t headerStoreLen = 0;
  uint64_t maxBlockWalk = 0;
  uint64_t maxWindowJumps = 0;
  uint64_t parallelBlockDownloads = 0;
  uint64_t maxLightClientUpdates = 0;
  bool syncHeaderStore = false;
  uint64_t freezeAtSlot = 0;
  results::Opt<Eth2Digest> trustedBlockRoot;
  results::Opt<std::string> dataDir;
  std::vector<std::string> executionApiUrls;
  std::vector<std::string> opExecutionApiUrls;
  std::vector<std::string> frontendUrls;
  std::vector<std::string> opFrontendUrls;
  std::vector<std::string> beaconApiUrls;
  std::vector<std::string> privateTxUrls;
  std::vector<std::string> archiveUrls;
  bool p2pEnabled = false;
  uint16_t p2pTcpPort = 0;
  uint16_t p2pUdpPort = 0;
  int64_t p2pMaxPeers = 0;
  int64_t p2pPeerTarget = 8;
  std::string p2pBootstrapNodesFile;
  std::string p2pNat;
  std::string p2pListenAddress;  // empty: every address
  // What the listeners allow their clients (0: no limit).
  uint64_t httpRequestTimeout = 0;    // seconds
  uint64_t httpThreads = 0;           // per HTTP listen URL
  uint64_t wsIdleTimeout = 0;         // seconds
  uint64_t wsMessageTimeout = 0;      // seconds
  uint64_t maxConnections = 0;        // per listen URL
  uint64_t maxBatchSize = 0;          // calls
  uint64_t maxBatchResponseSize = 0;  // bytes
  uint64_t maxRequestMemory = 0;      // bytes, across all connections
  uint64_t maxAnswerMemory = 0;       // bytes of execution-server answers, across all requests
  uint64_t blockCacheMemory = 0;      // bytes of verified blocks, receipts and logs kept
  uint64_t maxCallsInFlight = 0;      // calls answered at once, across all clients
  uint64_t writeTimeout = 0;          // seconds an answer may wait for its client to read it
  uint64_t maxProofKeys = 0;          // storage keys of one eth_getProof
  // How EVM executions are run (0 workers: the default count).
  uint64_t evmWorkers = 0;      // threads
  uint64_t evmQueue = 0;        // executions waiting for a worker
  uint64_t evmTimeout = 0;      // seconds per execution (0: no limit)
  uint64_t stopGrace = 0;       // seconds a stop lets requests finish
  uint64_t backendTimeout = 0;  // seconds one execution-server request may take (0: no limit)

  bool operator==(const VerifiedProxyConf&) const = default;
};

// The record's fields, once, for the printers (the launch line logs it).
SVP_RECORD(
    VerifiedProxyConf, field("configFile", &VerifiedProxyConf::configFile),
    field("logLevel", &VerifiedProxyConf::logLevel), field("logFormat", &VerifiedProxyConf::logFormat),
    field("eth2Network", &VerifiedProxyConf::eth2Network),
    field("accountCacheLen", &VerifiedProxyConf::accountCacheLen),
    field("codeCacheLen", &VerifiedProxyConf::codeCacheLen),
    field("storageCacheLen", &VerifiedProxyConf::storageCacheLen),
    field("headerStoreLen", &VerifiedProxyConf::headerStoreLen),
    field("maxBlockWalk", &VerifiedProxyConf::maxBlockWalk),
    field("maxWindowJumps", &VerifiedProxyConf::maxWindowJumps),
    field("parallelBlockDownloads", &VerifiedProxyConf::parallelBlockDownloads),
    field("maxLightClientUpdates", &VerifiedProxyConf::maxLightClientUpdates),
    field("syncHeaderStore", &VerifiedProxyConf::syncHeaderStore),
    field("freezeAtSlot", &VerifiedProxyConf::freezeAtSlot),
    field("trustedBlockRoot", &VerifiedProxyConf::trustedBlockRoot), field("dataDir", &VerifiedProxyConf::dataDir),
    field("executionApiUrls", &VerifiedProxyConf::executionApiUrls),
    field("opExecutionApiUrls", &VerifiedProxyConf::opExecutionApiUrls),
    field("frontendUrls", &VerifiedProxyConf::frontendUrls),
    field("opFrontendUrls", &VerifiedProxyConf::opFrontendUrls),
    field("beaconApiUrls", &VerifiedProxyConf::beaconApiUrls),
    field("privateTxUrls", &VerifiedProxyConf::privateTxUrls), field("archiveUrls", &VerifiedProxyConf::archiveUrls),
    field("p2pEnabled", &VerifiedProxyConf::p2pEnabled), field("p2pTcpPort", &VerifiedProxyConf::p2pTcpPort),
    field("p2pUdpPort", &VerifiedProxyConf::p2pUdpPort), field("p2pMaxPeers", &VerifiedProxyConf::p2pMaxPeers),
    field("p2pPeerTarget", &VerifiedProxyConf::p2pPeerTarget),
    field("p2pBootstrapNodesFile", &VerifiedProxyConf::p2pBootstrapNodesFile),
    field("p2pNat", &VerifiedProxyConf::p2pNat), field("p2pListenAddress", &VerifiedProxyConf::p2pListenAddress),
    field("httpRequestTimeout", &VerifiedProxyConf::httpRequestTimeout),
    field("httpThreads", &VerifiedProxyConf::httpThreads), field("wsIdleTimeout", &VerifiedProxyConf::wsIdleTimeout),
    field("wsMessageTimeout", &VerifiedProxyConf::wsMessageTimeout),
    field("maxConnections", &VerifiedProxyConf::maxConnections),
    field("maxBatchSize", &VerifiedProxyConf::maxBatchSize),
    field("maxBatchResponseSize", &VerifiedProxyConf::maxBatchResponseSize),
    field("maxRequestMemory", &VerifiedProxyConf::maxRequestMemory),
    field("maxAnswerMemory", &VerifiedProxyConf::maxAnswerMemory),
    field("blockCacheMemory", &VerifiedProxyConf::blockCacheMemory),
    field("maxCallsInFlight", &VerifiedProxyConf::maxCallsInFlight),
    field("writeTimeout", &VerifiedProxyConf::writeTimeout), field("maxProofKeys", &VerifiedProxyConf::maxProofKeys),
    field("evmWorkers", &VerifiedProxyConf::evmWorkers), field("evmQueue", &VerifiedProxyConf::evmQueue),
    field("evmTimeout", &VerifiedProxyConf::evmTimeout), field("stopGrace", &VerifiedProxyConf::stopGrace),
    field("backendTimeout", &VerifiedProxyConf::backendTimeout));

inline constexpr size_t optionCount = 49;

// The option names in table order (index = idx).
extern const std::array<std::string_view, optionCount> optionNames;

// The root command with an entry for each option.
CmdInfoRef proxyCommand();

// The help-default text of every option, in idx order.
std::vector<std::string> defaultValueDescs();

// The environment variable of an option for an executable prefix.
// The help's paragraphs after the options: what is required, where else an
// option can be set, the log levels.
std::vector<std::string> helpEpilogue(std::string_view appName);
std::string envVarName(std::string_view prefix, std::string_view optionName);

// The application name: the executable's file name without directory and
// last extension; empty when the system cannot report the path.
std::string applicationName();

// "Sorvel Verified Proxy v<version>-<commit>".
std::string versionLine();
// The version line, the copyright line, an empty line and the toolchain.
std::string versionText();

struct LoaderInput {
  std::vector<std::string> args;  // without the program name
  std::string appName;            // also the environment prefix
  EnvLookup env;
};

// What loading came to. `out` and `err` hold what must be written to
// standard output and standard error (in that order of streams).
struct LoadOutcome {
  results::Opt<VerifiedProxyConf> conf;  // set when the program goes on
  int exitStatus = 0;                    // otherwise: end with this status
  bool completion = false;               // a completion request was answered
  std::string out;
  std::string err;
  // The variables set under the documented program name's prefix that a
  // program of another name does not read (a renamed binary), and the
  // prefix it reads instead: said at the start, once logging is set up.
  std::vector<std::string> unreadVariables;
  std::string envPrefix;
};

// Loads the configuration; never ends the process itself.
LoadOutcome loadConfiguration(const LoaderInput& input);

// The environment of the process.
EnvLookup processEnv();

}  // namespace verified_proxy
