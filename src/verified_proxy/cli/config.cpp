/*
 * Builds the proxy's configuration from four sources, in falling order of precedence: command
 * line, environment variables, TOML file, built-in defaults. The table optionSpecs drives it all:
 * a row's position is the option's index in the parser's command, in the loader's counters and in
 * the help's default texts. loadConfiguration runs one Loader, which answers completion, help and
 * version requests or fills a VerifiedProxyConf, and checks across options once the sources have
 * been merged. Requests and refusals end loading by throwing ExitRequest, with their text already
 * written to the outcome. The remaining functions supply names, help text, version text and access
 * to the environment.
 */
#include "verified_proxy/cli/config.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "utils/asciitext.hpp"
#include "utils/urltext.hpp"
#include "utils/utf8text.hpp"
#include "utils/version.hpp"
#include "verified_proxy/cli/cli_parser.hpp"
#include "verified_proxy/cli/conf_reader.hpp"

namespace verified_proxy {

namespace {

using results::none;
using results::Opt;
using results::some;

// The program's name as built and documented: its variables' prefix.
constexpr std::string_view kDocumentedName = "sorvel_verified_proxy";

// Ends loading with an exit status; the texts are already in the outcome.
struct ExitRequest {
  // 0 after a completion, help or version answer, 1 after a refusal.
  int status;
};

using Setter = void (*)(VerifiedProxyConf&, const std::string* value);  // null value: the default
using FileSetter = bool (*)(VerifiedProxyConf&, const ConfType&);
// Names the kind of words a shell completion offers for an option's value; completers() turns it
// into the function that finds them.
enum class CompleterKind : uint8_t { none, file, dir, logFormat, logLevel, network };

// One row of the option table: how an option is described in the help, and how its value reaches
// the configuration from text, from the file or from its default.
struct OptionSpec {
  std::string_view name;
  // More than help text: checkRange picks the integer type by "int", "uint64" or "uint16", and
  // isUrlOption looks for "UrlList". A row with another spelling gets no range check and its URLs
  // are not redacted in messages.
  std::string_view typeName;
  std::string_view desc;
  bool debug;  // listed in the help's debugging section
  // When true, processMissing calls `set` with null if no source gave a value. When false, the
  // field stays as the configuration was constructed.
  bool hasDefault;
  bool isBool;
  // The option may be given again to add a value. checkOneUrl uses it to tell which options must
  // hold one URL per value.
  bool repeatable;
  // Shown in the help and not applied: the default that takes effect is written in `set`, so the
  // two must be changed together. For network the help shows mainnet while hasDefault is false, so
  // the loader itself sets nothing.
  std::string_view helpDefault;
  // Parses the text and stores it. A text that does not fit throws ValueError, which applyValue
  // turns into a refusal naming the option.
  Setter set;
  // Copies the file's value and returns true, or returns false and leaves the configuration alone
  // when the file does not assign the option.
  FileSetter fromFile;
  CompleterKind completer;
};

// Two overloads let fileSetter serve both kinds of configuration field. This one takes a field of
// the value's own type; for an Opt field its two parameters would deduce different types, so the
// overload below is chosen.
template <class T>
void assignField(T& target, const T& value) {
  target = value;
}
template <class T>
void assignField(results::Opt<T>& target, const T& value) {
  target = some(value);
}

// Both members are template arguments, so each instantiation is a plain function whose address
// fits FileSetter. The value comes typed from the reader, so the row's text setter is not
// involved. A list is assigned whole: the file's URLs replace what the field held and are not
// appended to it.
template <auto ConfMember, auto FileMember>
bool fileSetter(VerifiedProxyConf& c, const ConfType& f) {
  const auto& v = f.*FileMember;
  if (v.isNone()) return false;
  assignField(c.*ConfMember, v.value());
  return true;
}

std::vector<std::string> listOf(std::string_view s) { return {std::string(s)}; }

// Raises ValueError rather than returning a partly read digest, so that a mistyped root stops the
// start with a message instead of being used.
Eth2Digest parseTrustedRoot(const std::string& text) {
  Eth2Digest d{};
  if (!parseStrictDigest(text, d)) throw results::ValueError(std::string(strictDigestMessage));
  return d;
}

// Setter for a list option without a built-in URL: a given value is added behind the earlier ones,
// so repeating the option keeps the order of the command line, and the default (null) is the empty
// list.
template <auto M>
void appendUrl(VerifiedProxyConf& c, const std::string* v) {
  if (v) (c.*M).push_back(*v);
  else (c.*M).clear();
}

using C = VerifiedProxyConf;
using F = ConfType;

// The row order carries meaning. config-file must stay first, because readConfigFile addresses it
// as index 0, and the help's section headings are placed before named rows, so moving a row can
// move it to another section. The number of rows must equal optionCount: one too many does not
// compile, while one too few leaves an empty row whose function pointers are null.
const std::array<OptionSpec, optionCount> optionSpecs = {{
    {"config-file", "Option[InputFile]", "Loads the configuration from a TOML file", false, false, false, false, "",
     [](C& c, const std::string* v) { c.configFile = v ? Opt<std::string>(some(parseInputFile(*v))) : none(); },
     fileSetter<&C::configFile, &F::configFile>, CompleterKind::file},
    {"log-level", "string", "Sets the log level", false, true, false, false, "INFO",
     [](C& c, const std::string* v) { c.logLevel = v ? *v : "INFO"; }, fileSetter<&C::logLevel, &F::logLevel>,
     CompleterKind::logLevel},
    {"log-format", "StdoutLogKind", "Choice of log format (auto, colors, nocolors, json)", false, true, false, false,
     "auto", [](C& c, const std::string* v) { c.logFormat = v ? parseStdoutLogKind(*v) : StdoutLogKind::autoKind; },
     fileSetter<&C::logFormat, &F::logFormat>, CompleterKind::logFormat},
    {"network", "Option[string]",
     "Network to serve. L1: mainnet, hoodi, sepolia. OP Stack L2 (also starts the L2 engine): op-mainnet, "
     "base-mainnet, op-sepolia. Or the path of a network directory (its config.yaml, genesis.ssz)",
     false, false, false, false, "mainnet",
     [](C& c, const std::string* v) { c.eth2Network = v ? Opt<std::string>(some(*v)) : none(); },
     fileSetter<&C::eth2Network, &F::network>, CompleterKind::network},
    {"debug-account-cache-len", "int", "Length of the accounts cache maintained in memory", true, true, false, false,
     "128", [](C& c, const std::string* v) { c.accountCacheLen = v ? parseInt64(*v) : 128; },
     fileSetter<&C::accountCacheLen, &F::accountCacheLen>, CompleterKind::none},
    {"debug-code-cache-len", "int", "Length of the code cache maintained in memory", true, true, false, false, "64",
     [](C& c, const std::string* v) { c.codeCacheLen = v ? parseInt64(*v) : 64; },
     fileSetter<&C::codeCacheLen, &F::codeCacheLen>, CompleterKind::none},
    {"debug-storage-cache-len", "int", "Length of the storage cache maintained in memory", true, true, false, false,
     "256", [](C& c, const std::string* v) { c.storageCacheLen = v ? parseInt64(*v) : 256; },
     fileSetter<&C::storageCacheLen, &F::storageCacheLen>, CompleterKind::none},
    {"debug-header-store-len", "int", "Length of the header store maintained in memory", true, true, false, false,
     "256", [](C& c, const std::string* v) { c.headerStoreLen = v ? parseInt64(*v) : 256; },
     fileSetter<&C::headerStoreLen, &F::headerStoreLen>, CompleterKind::none},
    {"debug-max-walk", "uint64", "Maximum number of blocks that will be traversed to serve a request", true, true,
     false, false, "1000", [](C& c, const std::string* v) { c.maxBlockWalk = v ? parseUint64(*v) : 1000; },
     fileSetter<&C::maxBlockWalk, &F::maxBlockWalk>, CompleterKind::none},
    {"debug-max-window-jumps", "uint64",
     "Maximum number of EIP-2935 window jumps that will be traversed to verify a request", true, true, false, false,
     "500", [](C& c, const std::string* v) { c.maxWindowJumps = v ? parseUint64(*v) : 500; },
     fileSetter<&C::maxWindowJumps, &F::maxWindowJumps>, CompleterKind::none},
    {"debug-parallel-downloads", "uint64", "Number of blocks downloaded parallely. Affects memory usage", true, true,
     false, false, "10", [](C& c, const std::string* v) { c.parallelBlockDownloads = v ? parseUint64(*v) : 10; },
     fileSetter<&C::parallelBlockDownloads, &F::parallelBlockDownloads>, CompleterKind::none},
    {"debug-max-lc-updates", "uint64",
     "Maximum number of light client updates fetched per request. Lower values reduce peak memory usage at the "
     "cost of slower initial sync.",
     true, true, false, false, "128",
     [](C& c, const std::string* v) { c.maxLightClientUpdates = v ? parseUint64(*v) : 128; },
     fileSetter<&C::maxLightClientUpdates, &F::maxLightClientUpdates>, CompleterKind::none},
    {"debug-sync-header-store", "bool", "Write LC optimistic/finalized headers to the header store", true, true, true,
     false, "true", [](C& c, const std::string* v) { c.syncHeaderStore = v ? parseBool(*v) : true; },
     fileSetter<&C::syncHeaderStore, &F::syncHeaderStore>, CompleterKind::none},
    {"debug-freeze-at-slot", "uint64", "Freeze beacon time at this slot (0 = real clock). For testing only.", true,
     true, false, false, "0", [](C& c, const std::string* v) { c.freezeAtSlot = v ? parseUint64(*v) : 0; },
     fileSetter<&C::freezeAtSlot, &F::freezeAtSlot>, CompleterKind::none},
    {"trusted-block-root", "Option[Eth2Digest]",
     "Recent trusted finalized block root to initialize light client from. Optional when --data-dir holds a "
     "non-stale checkpoint",
     false, false, false, false, "",
     [](C& c, const std::string* v) {
       // The digest is parsed before the field is assigned, so a refused text never leaves a
       // half-written root behind.
       c.trustedBlockRoot = v ? Opt<Eth2Digest>(some(parseTrustedRoot(*v))) : none();
     },
     fileSetter<&C::trustedBlockRoot, &F::trustedBlockRoot>, CompleterKind::none},
    {"data-dir", "Option[OutDir]",
     "Directory to persist the light client checkpoint in. Nothing is persisted when unset", false, false, false,
     false, "", [](C& c, const std::string* v) { c.dataDir = v ? Opt<std::string>(some(*v)) : none(); },
     fileSetter<&C::dataDir, &F::dataDir>, CompleterKind::dir},
    {"execution-api-url", "UrlList",
     "Required. URL of the web3 data provider. Multiple URLs can be specified by defining the option again on the command "
     "line.",
     false, false, false, true, "", appendUrl<&C::executionApiUrls>,
     fileSetter<&C::executionApiUrls, &F::executionApiUrls>, CompleterKind::none},
    {"op-execution-api-url", "UrlList",
     "URL of the L2 (op-geth) execution data provider, used only for OP Stack networks. Multiple URLs can be "
     "specified by defining the option again on the command line.",
     false, true, false, true, "", appendUrl<&C::opExecutionApiUrls>,
     fileSetter<&C::opExecutionApiUrls, &F::opExecutionApiUrls>, CompleterKind::none},
    {"listen-url", "UrlList",
     "URL for the listening end of the proxy - [http/ws]://[address]:[port]. Multiple URLs can be specified by "
     "defining the option again on the command line",
     false, true, false, true, "http://127.0.0.1:8545",
     [](C& c, const std::string* v) {
       if (v) c.frontendUrls.push_back(*v);
       else c.frontendUrls = listOf("http://127.0.0.1:8545");
     },
     fileSetter<&C::frontendUrls, &F::frontendUrls>, CompleterKind::none},
    {"op-listen-url", "UrlList",
     "URL for the listening end of the L2 (OP Stack) proxy - [http/ws]://[address]:[port]. Used only for OP Stack "
     "networks. Multiple URLs can be specified by defining the option again on the command line",
     false, true, false, true, "http://127.0.0.1:8546",
     [](C& c, const std::string* v) {
       // The default port is 8546, one above the L1 listener's 8545, so both listeners can run on
       // the same address with their defaults.
       if (v) c.opFrontendUrls.push_back(*v);
       else c.opFrontendUrls = listOf("http://127.0.0.1:8546");
     },
     fileSetter<&C::opFrontendUrls, &F::opFrontendUrls>, CompleterKind::none},
    {"beacon-api-url", "UrlList",
     "Required unless --p2p. URL of the light client data provider. Multiple URLs can be specified by defining the option again on the "
     "command line",
     false, false, false, true, "", appendUrl<&C::beaconApiUrls>, fileSetter<&C::beaconApiUrls, &F::beaconApiUrls>,
     CompleterKind::none},
    {"private-tx-url", "UrlList",
     "URL of a private transaction relay (builder). eth_sendRawTransaction will be routed to these URLs instead of "
     "the regular execution API. Multiple URLs can be specified by defining the option again on the command line.",
     false, true, false, true, "", appendUrl<&C::privateTxUrls>, fileSetter<&C::privateTxUrls, &F::privateTxUrls>,
     CompleterKind::none},
    {"archive-url", "UrlList",
     "URL of an archive execution API provider. eth_getProof will be routed to these URLs instead of the regular "
     "execution API. Multiple URLs can be specified by defining the option again on the command line.",
     false, true, false, true, "", appendUrl<&C::archiveUrls>, fileSetter<&C::archiveUrls, &F::archiveUrls>,
     CompleterKind::none},
    {"p2p", "bool", "Enable P2P light client data backend", false, true, true, false, "false",
     [](C& c, const std::string* v) { c.p2pEnabled = v ? parseBool(*v) : false; },
     fileSetter<&C::p2pEnabled, &F::p2pEnabled>, CompleterKind::none},
    {"p2p-tcp-port", "uint16", "Listening TCP port for the P2P light client backend", false, true, false, false,
     "9000", [](C& c, const std::string* v) { c.p2pTcpPort = v ? parseUint16(*v) : 9000; },
     fileSetter<&C::p2pTcpPort, &F::p2pTcpPort>, CompleterKind::none},
    {"p2p-udp-port", "uint16", "Listening UDP port for the P2P light client backend", false, true, false, false,
     "9000", [](C& c, const std::string* v) { c.p2pUdpPort = v ? parseUint16(*v) : 9000; },
     fileSetter<&C::p2pUdpPort, &F::p2pUdpPort>, CompleterKind::none},
    {"p2p-max-peers", "int", "Most peers the P2P light client backend keeps connected", false, true, false, false,
     "160", [](C& c, const std::string* v) { c.p2pMaxPeers = v ? parseInt64(*v) : 160; },
     fileSetter<&C::p2pMaxPeers, &F::p2pMaxPeers>, CompleterKind::none},
    {"p2p-peer-target", "int",
     "Peers the P2P light client backend wants: it looks for more while it has fewer (at most --p2p-max-peers)",
     false, true, false, false, "8", [](C& c, const std::string* v) { c.p2pPeerTarget = v ? parseInt64(*v) : 8; },
     fileSetter<&C::p2pPeerTarget, &F::p2pPeerTarget>, CompleterKind::none},
    {"p2p-bootstrap-nodes-file", "string",
     "Path to a file containing bootstrap node ENRs (one per line) for the P2P light client backend", false, true,
     false, false, "", [](C& c, const std::string* v) { c.p2pBootstrapNodesFile = v ? *v : ""; },
     fileSetter<&C::p2pBootstrapNodesFile, &F::p2pBootstrapNodesFile>, CompleterKind::none},
    {"p2p-nat", "string", "NAT traversal for the P2P backend. One of: any, none, upnp, pmp, extip:<IP>", false, true,
     false, false, "any", [](C& c, const std::string* v) { c.p2pNat = v ? *v : "any"; },
     fileSetter<&C::p2pNat, &F::p2pNat>, CompleterKind::none},
    {"p2p-listen-address", "string",
     "Address the P2P light client backend listens on, TCP and UDP (default: every address)", false, true, false,
     false, "", [](C& c, const std::string* v) { c.p2pListenAddress = v ? *v : ""; },
     fileSetter<&C::p2pListenAddress, &F::p2pListenAddress>, CompleterKind::none},
    {"http-request-timeout", "uint64",
     "Seconds a client may take to send one whole HTTP request, head and body; it is answered 408 beyond "
     "(0: no limit)",
     false, true, false, false, "30", [](C& c, const std::string* v) { c.httpRequestTimeout = v ? parseUint64(*v) : 30; },
     fileSetter<&C::httpRequestTimeout, &F::httpRequestTimeout>, CompleterKind::none},
    {"http-threads", "uint64",
     "Threads that read HTTP requests and write their answers beside the event loop, which answers every call; "
     "per HTTP listen URL, at most 64 (0: the event loop serves the connections too)",
     false, true, false, false, "0", [](C& c, const std::string* v) { c.httpThreads = v ? parseUint64(*v) : 0; },
     fileSetter<&C::httpThreads, &F::httpThreads>, CompleterKind::none},
    {"ws-idle-timeout", "uint64",
     "Seconds a WebSocket connection may stay silent before it is pinged; it is closed (1001) when it stays silent "
     "as long again (0: no limit)",
     false, true, false, false, "60", [](C& c, const std::string* v) { c.wsIdleTimeout = v ? parseUint64(*v) : 60; },
     fileSetter<&C::wsIdleTimeout, &F::wsIdleTimeout>, CompleterKind::none},
    {"ws-message-timeout", "uint64",
     "Seconds a client may take to send one whole WebSocket message once it began; the connection is closed "
     "(1008) beyond (0: no limit)",
     false, true, false, false, "30", [](C& c, const std::string* v) { c.wsMessageTimeout = v ? parseUint64(*v) : 30; },
     fileSetter<&C::wsMessageTimeout, &F::wsMessageTimeout>, CompleterKind::none},
    {"max-connections", "uint64",
     "Maximum number of open client connections per listen URL, lowered to fit the open-file limit. A new "
     "connection beyond it closes the one that has waited on its client the longest, or is refused (503) when "
     "every one is being served (0: no limit)",
     false, true, false, false, "1000", [](C& c, const std::string* v) { c.maxConnections = v ? parseUint64(*v) : 1000; },
     fileSetter<&C::maxConnections, &F::maxConnections>, CompleterKind::none},
    {"max-batch-size", "uint64", "Maximum number of calls in one JSON-RPC batch (0: no limit)", false, true, false,
     false, "1000", [](C& c, const std::string* v) { c.maxBatchSize = v ? parseUint64(*v) : 1000; },
     fileSetter<&C::maxBatchSize, &F::maxBatchSize>, CompleterKind::none},
    {"max-batch-response-size", "uint64", "Maximum size in bytes of the answers to one JSON-RPC batch (0: no limit)",
     false, true, false, false, "25000000",
     [](C& c, const std::string* v) { c.maxBatchResponseSize = v ? parseUint64(*v) : 25000000; },
     fileSetter<&C::maxBatchResponseSize, &F::maxBatchResponseSize>, CompleterKind::none},
    {"max-request-memory", "uint64",
     "Bytes of large request bodies and WebSocket messages held in memory at once, across all connections; a "
     "request beyond it waits for others to finish, then is refused (503, or WebSocket close 1013) (0: no limit)",
     false, true, false, false, "268435456",
     [](C& c, const std::string* v) { c.maxRequestMemory = v ? parseUint64(*v) : 268435456; },
     fileSetter<&C::maxRequestMemory, &F::maxRequestMemory>, CompleterKind::none},
    {"max-answer-memory", "uint64",
     "Bytes of execution-server answers held in memory at once, across all requests; an answer beyond it waits "
     "for others to finish, then fails \"answer too large\" (0: no limit beyond 128 MiB per answer)",
     false, true, false, false, "536870912",
     [](C& c, const std::string* v) { c.maxAnswerMemory = v ? parseUint64(*v) : 536870912; },
     fileSetter<&C::maxAnswerMemory, &F::maxAnswerMemory>, CompleterKind::none},
    {"block-cache-memory", "uint64",
     "Bytes of verified blocks, receipts and logs kept in memory, so that a repeated or overlapping eth_getLogs "
     "or receipt query reads what was already proved (0: none kept)",
     false, true, false, false, "67108864",
     [](C& c, const std::string* v) { c.blockCacheMemory = v ? parseUint64(*v) : 67108864; },
     fileSetter<&C::blockCacheMemory, &F::blockCacheMemory>, CompleterKind::none},
    {"max-calls-in-flight", "uint64",
     "Calls answered at once across all clients (a batch's calls each count); as many again wait their turn, "
     "and a call beyond those is refused (-32005) (0: no limit)",
     false, true, false, false, "10000",
     [](C& c, const std::string* v) { c.maxCallsInFlight = v ? parseUint64(*v) : 10000; },
     fileSetter<&C::maxCallsInFlight, &F::maxCallsInFlight>, CompleterKind::none},
    {"write-timeout", "uint64",
     "Seconds a client may leave its answer or notification unread before its connection is closed "
     "(0: no limit)",
     false, true, false, false, "30", [](C& c, const std::string* v) { c.writeTimeout = v ? parseUint64(*v) : 30; },
     fileSetter<&C::writeTimeout, &F::writeTimeout>, CompleterKind::none},
    {"max-proof-keys", "uint64",
     "Maximum number of storage keys of one eth_getProof call; a call with more is refused (-32005) (0: no limit)",
     false, true, false, false, "256", [](C& c, const std::string* v) { c.maxProofKeys = v ? parseUint64(*v) : 256; },
     fileSetter<&C::maxProofKeys, &F::maxProofKeys>, CompleterKind::none},
    // How eth_call, eth_estimateGas and eth_createAccessList are run.
    {"evm-workers", "uint64",
     "Threads that run EVM executions beside the event loop (0: one per core but one, at most 8)", false, true,
     false, false, "0", [](C& c, const std::string* v) { c.evmWorkers = v ? parseUint64(*v) : 0; },
     fileSetter<&C::evmWorkers, &F::evmWorkers>, CompleterKind::none},
    {"evm-queue", "uint64",
     "EVM executions that may wait for a worker; a call beyond it is refused (-32005)", false, true, false, false,
     "256", [](C& c, const std::string* v) { c.evmQueue = v ? parseUint64(*v) : 256; },
     fileSetter<&C::evmQueue, &F::evmQueue>, CompleterKind::none},
    {"evm-timeout", "uint64",
     "Seconds one EVM execution may run; beyond it the call fails \"execution timed out\" (0: no limit)", false,
     true, false, false, "10", [](C& c, const std::string* v) { c.evmTimeout = v ? parseUint64(*v) : 10; },
     fileSetter<&C::evmTimeout, &F::evmTimeout>, CompleterKind::none},
    {"stop-grace", "uint64",
     "Seconds a stop lets the calls being answered finish; those still open then get the JSON-RPC error -32000 "
     "\"shutting down\" (HTTP: with 503)",
     false, true, false, false, "3", [](C& c, const std::string* v) { c.stopGrace = v ? parseUint64(*v) : 3; },
     fileSetter<&C::stopGrace, &F::stopGrace>, CompleterKind::none},
    {"backend-timeout", "uint64",
     "Seconds one request to an execution or beacon server may take; beyond it a read is asked of each other "
     "server in turn (0: no limit; a beacon request then still ends at 30 s)",
     false, true, false, false, "10", [](C& c, const std::string* v) { c.backendTimeout = v ? parseUint64(*v) : 10; },
     fileSetter<&C::backendTimeout, &F::backendTimeout>, CompleterKind::none},
}};

// The options whose value is a path (a network is a name or a directory):
// a leading '~' there is read as a shell reads it, from every source, so
// that "~/svp-data" is the same folder wherever the proxy starts.
struct PathOption {
  // Must equal the option's name in optionSpecs: the lookup is by text, and an unknown name would
  // simply never match, leaving its '~' as written.
  std::string_view name;
  // Points into the configuration itself, so expandFilePath can rewrite the value where it stands.
  std::string* (*field)(VerifiedProxyConf&);  // the value when set, else null
};
// Gives null for an unset option, so that expansion has nothing to do and does not call value() on
// an empty Opt.
std::string* setText(Opt<std::string>& o) { return o.isSome() ? &o.value() : nullptr; }
// p2p-bootstrap-nodes-file is a plain string in the configuration, not an Opt, so its accessor
// never gives null; unset, it is an empty string.
const std::array<PathOption, 4> pathOptions = {{
    {"config-file", [](C& c) { return setText(c.configFile); }},
    {"network", [](C& c) { return setText(c.eth2Network); }},
    {"data-dir", [](C& c) { return setText(c.dataDir); }},
    {"p2p-bootstrap-nodes-file", [](C& c) -> std::string* { return &c.p2pBootstrapNodesFile; }},
}};

// Serves two callers: applyValue asks only whether the option is a path, expandFilePath also uses
// the entry to reach the field. Null means the value is no path.
const PathOption* pathOption(std::string_view name) {
  for (const auto& p : pathOptions)
    if (p.name == name) return &p;
  return nullptr;
}

bool isUrlOption(const OptionSpec& spec) { return spec.typeName == "UrlList"; }

// Makes one function per table row, in table order, so that the position in the result is the
// option's index. Rows without completion get a function that offers nothing; skipping them would
// shift all the later ones.
std::vector<Completer> completers() {
  std::vector<Completer> out;
  for (const auto& spec : optionSpecs) {
    switch (spec.completer) {
      case CompleterKind::file: out.emplace_back([](std::string_view w) { return completeFiles(w, false); }); break;
      case CompleterKind::dir: out.emplace_back([](std::string_view w) { return completeFiles(w, true); }); break;
      case CompleterKind::logFormat:
        out.emplace_back([](std::string_view w) { return completeWords(stdoutLogKindNames, w); });
        break;
      case CompleterKind::logLevel:
        out.emplace_back([](std::string_view w) { return completeWords(logLevelNames, w); });
        break;
      case CompleterKind::network: out.emplace_back(completeNetwork); break;
      case CompleterKind::none: out.emplace_back([](std::string_view) { return std::vector<std::string>{}; }); break;
    }
  }
  return out;
}

// Carries out one load. It keeps references to the input and the outcome, so both must outlive it,
// and collects values in conf_ until the whole load has succeeded. Methods marked noreturn write
// their message to the outcome first and then throw ExitRequest.
class Loader {
 public:
  explicit Loader(const LoaderInput& input, LoadOutcome& outcome) : in_(input), o_(outcome), cmd_(proxyCommand()) {}

  // The order matters. Completion comes first, as the shell's request is answered instead of
  // starting. The command line may name the configuration file, which must be read before
  // processMissing can fall back on it. The two checks need final values, whatever source those
  // came from. The result is handed over last, so an early exit leaves no partly filled
  // configuration in the outcome.
  void run() {
    auto words = splitCompletionLine(in_.env);
    if (!words.empty()) {
      o_.out = answerCompletion(words, cmd_, completers());
      o_.completion = true;
      throw ExitRequest{0};
    }
    readCommandLine();
    readConfigFile();
    // Goes through all the rows, but an option already given is skipped by its counter.
    // config-file is among those once a file has been loaded, so a config-file key inside the file
    // never leads to a second file.
    for (size_t i = 0; i < optionCount; ++i) processMissing(i);
    checkPeerTarget();
    checkDataDir();
    noteUnreadVariables();
    o_.conf = results::some(conf_);
  }

 private:
  // Common end of the refusals: the caller has already written the reason, and this adds the hint
  // on how to get help.
  [[noreturn]] void suggestCallingHelp() {
    o_.err += suggestCallingHelpText(in_.appName);
    throw ExitRequest{1};
  }

  // "Error while processing the <given> <what>: <why>", `given` being
  // "<option>=<value>" (a parameter) or "<VARIABLE>=<value>" (a variable).
  // Control bytes of either (a value's carriage return, a terminal
  // sequence) are written out, never sent to the terminal.
  [[noreturn]] void refuse(const std::string& given, std::string_view what, const std::string& why) {
    // The pieces from outside pass through visibleText; the colour sequences are appended around
    // them raw, since they would otherwise be written out as text too.
    o_.err += "Error while processing the ";
    o_.err += sgrBlue;
    o_.err += utils::visibleText(given);
    o_.err += sgrReset;
    o_.err += " " + std::string(what) + ": " + utils::visibleText(why);
    o_.err += sgrReset;
    o_.err += "\n";
    suggestCallingHelp();
  }

  // Reports in the command line's form, for example "http-threads=abc" for a value that is no
  // number.
  [[noreturn]] void refuseValue(size_t idx, const std::string& value, const std::string& why) {
    refuse(std::string(optionSpecs[idx].name) + "=" + value, "parameter", why);
  }

  // A URL option's value is one URL, from the command line and from a
  // variable alike. Several joined by commas would be taken for one server
  // that is never reached, and the proxy would run without it. `variable`
  // names the value's environment variable; empty: the command line.
  void checkOneUrl(size_t idx, const std::string& value, std::string_view variable) {
    // The options marked repeatable are exactly those of type UrlList, so a comma in another
    // option's value, such as a log level's "vp_engine,vp_main", passes here.
    if (!optionSpecs[idx].repeatable || !utils::joinsUrls(value)) return;
    const std::string option(optionSpecs[idx].name);
    // The message may end up in a terminal or a log, so what the URLs carry in secret is removed
    // before either form of the message is built.
    const std::string shown = utils::redactedUrls(value);
    if (variable.empty())
      refuse(option + "=" + shown, "parameter", std::string(joinedUrlsText) + ": give --" + option + " once per URL");
    refuse(std::string(variable) + "=" + shown, "variable",
           std::string(joinedUrlsText) + "; a variable takes one URL: give a list on the command line, --" + option +
               " once per URL, or in the TOML file, " + option + " = " + std::string(urlArrayExample));
  }

  // A value in quotes of its own ("http://…", as a Docker env_file keeps
  // them) would be taken with its quotes: a URL of no scheme, a folder
  // whose name holds them. `variable`: as checkOneUrl's.
  void checkUnquoted(size_t idx, const std::string& value, std::string_view variable) {
    // The size test must come first: front() and back() need a non-empty string, and a single
    // quote character would otherwise count as its own closing quote. \"abc\" is refused, while
    // \"abc without the closing quote goes on to the option's own parser.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) return;
    const std::string option(optionSpecs[idx].name);
    const std::string inner = value.substr(1, value.size() - 2);
    // Puts the quotes back around the text, so the message shows the value as it was given, with a
    // URL's secrets removed from between them.
    const std::string shown =
        value.front() + (isUrlOption(optionSpecs[idx]) ? utils::redactedUrls(inner) : inner) + value.back();
    if (variable.empty()) refuse(option + "=" + shown, "parameter", std::string(quotedValueText) + ": drop them");
    refuse(std::string(variable) + "=" + shown, "variable",
           std::string(quotedValueText) + " (a Docker env_file keeps them): drop them");
  }

  // `variable`: as checkOneUrl's.
  void applyValue(size_t idx, const std::string& given, std::string_view variable = {}) {
    // The one way in for values given as text, from the command line and from variables. It trims,
    // refuses quotes and joined URLs, expands a path, checks the range and then stores. Values
    // from the file take fileSetter and expandFilePath instead.
    const OptionSpec& spec = optionSpecs[idx];
    // Blanks at either end (a value pasted with a space, a line of a .env
    // file saved with CRLF) are no part of any value.
    const std::string value(utils::stripBlanks(given));
    // Runs before the check for joined URLs, so a quoted list is refused for its quotes first;
    // both checks end the load themselves.
    checkUnquoted(idx, value, variable);
    checkOneUrl(idx, value, variable);
    try {
      // HOME is looked up through the loader's own environment function rather than the process,
      // so an input with another environment gives consistent results.
      const std::string used = pathOption(spec.name) ? expandHome(value, in_.env("HOME")) : value;
      // Must precede the setter, so that a number too large gets the message naming what the
      // option takes: 70000 for p2p-tcp-port is a well-written integer that a uint16 cannot hold,
      // and is stopped here before parseUint16 sees it.
      checkRange(spec, used);
      spec.set(conf_, &used);
    } catch (const results::ValueError& e) {
      refuseValue(idx, value, e.message());
    }
    // Reached only when the value was stored. A count above zero makes processMissing pass over
    // the option, so neither the environment, the file nor the default can overwrite it.
    ++counters_[idx];
  }

  // A path the file gave, read as a shell reads its '~'.
  void expandFilePath(const OptionSpec& spec) {
    // Works on the value fileSetter has just stored. With HOME=/home/user, data-dir = \"~/svp\"
    // becomes /home/user/svp. Options that hold no path, and paths left unset, return early.
    const PathOption* path = pathOption(spec.name);
    std::string* value = path ? path->field(conf_) : nullptr;
    if (value == nullptr) return;
    try {
      *value = expandHome(*value, in_.env("HOME"));
    } catch (const results::ValueError& e) {
      // When expandHome throws, the assignment has not happened, so *value is still the text from
      // the file. configFile is set here, because a value can come from the file only after that
      // file was loaded by its path.
      refuse(std::string(spec.name) + " = \"" + shownText(*value) + "\"", "line of " + conf_.configFile.value(),
             e.message());
    }
  }

  // A number outside what its option takes (its bound, or what its type
  // holds) is refused, naming what it takes, never clamped; a text that is
  // no number is left to the option's parser.
  static void checkRange(const OptionSpec& spec, const std::string& value) {
    // Options of other types, such as strings, switches and URL lists, get no type here and pass
    // unchecked.
    const std::optional<IntType> type = spec.typeName == "int"      ? std::optional(IntType::int64)
                                        : spec.typeName == "uint64" ? std::optional(IntType::uint64)
                                        : spec.typeName == "uint16" ? std::optional(IntType::uint16)
                                                                    : std::nullopt;
    WrittenInt v;
    // The order of the conditions counts: v holds a number only after scanWrittenInt returned
    // true. The ValueError is caught in applyValue, which adds the option's name.
    if (type && scanWrittenInt(value, v) && !withinRange(spec.name, *type, v))
      throw results::ValueError(outOfRangeText(value, spec.name, *type, v));
  }

  // The peer target is bounded by the peer limit too. One left at its
  // default follows a lower limit; one given above it is refused.
  void checkPeerTarget() {
    // Needs both numbers final, since the target and the limit may come from different sources.
    // With p2p-max-peers=5, a given target of 6 is refused as outside 1 to 5, while the untouched
    // default of 8 is not refused.
    const size_t idx = optionIndex("p2p-peer-target");
    // The counter covers the command line and the environment; a value from the file is not
    // counted, so file_ is asked as well.
    const bool given = counters_[idx] > 0 || (file_ && file_->p2pPeerTarget.isSome());
    if (!given || conf_.p2pPeerTarget <= conf_.p2pMaxPeers) return;
    const std::string value = std::to_string(conf_.p2pPeerTarget);
    refuseValue(idx, value,
                value + " is out of range: it takes 1 to p2p-max-peers, " + std::to_string(conf_.p2pMaxPeers));
  }

  // An empty data dir names no folder: the files in it would be made at
  // the root of the file system ("/svp.lock"). From every source, a value
  // of blanks alone included.
  void checkDataDir() {
    // Unset and empty are different: an unset data-dir means that nothing is persisted and is
    // accepted, while an empty one was given by someone and is refused.
    if (!conf_.dataDir || !conf_.dataDir.value().empty()) return;
    const size_t idx = optionIndex("data-dir");
    const std::string why = "an empty path names no folder: give the folder, or leave data-dir out to persist nothing";
    // Named where it was given, as a value in quotes is.
    if (fromEnv_[idx]) refuse(envName(idx) + "=" + envValue(idx).value_or(""), "variable", why);
    // A value neither from the environment nor counted can only come from the file. The
    // environment has to be ruled out first, because applyValue counts its values too; what then
    // remains is the command line.
    if (counters_[idx] == 0) refuse("data-dir = \"\"", "line of " + conf_.configFile.value(), why);
    refuseValue(idx, "", why);
  }

  // Finds a row by name, so the checks across options keep working when rows are moved. The names
  // passed in are fixed in the code, hence an assertion and not a message to the user.
  static size_t optionIndex(std::string_view name) {
    size_t i = 0;
    while (i < optionCount && optionSpecs[i].name != name) ++i;
    SVP_ASSERT(i < optionCount, "no such option");
    return i;
  }

  // Takes the words from left to right and acts on each at once. --version followed by an unknown
  // option therefore prints the version, while the unknown option in front of it ends the load
  // with an error.
  void readCommandLine() {
    OptParser parser = initOptParser(in_.args, "", {}, true);
    for (;;) {
      parser.next();
      if (parser.kind == CmdLineKind::cmdEnd) return;
      // The program takes no plain words, so the first one that is no option ends the load; null
      // says that no option is waiting for it as its value.
      if (parser.kind == CmdLineKind::cmdArgument) refuseArgument(parser.key, nullptr);
      // help and version are no rows of the option table, so they must be recognised before
      // findOpt, which would otherwise report them as unknown.
      if (eqIgnoreStyle(parser.key, "help")) {
        HelpAppInfo info;
        info.appInvocation = in_.appName;
        info.copyrightBanner = versionLine();
        info.hasVersion = true;
        // One text per table row in the same order as the command's options, so the help can pair
        // them by position.
        info.defaultValueDescs = defaultValueDescs();
        // Decided for standard output, where the help is printed, not for standard error, where
        // the refusals go.
        info.colors = wantsColour(STDOUT_FILENO, in_.env);
        info.epilogue = helpEpilogue(in_.appName);
        o_.out = renderHelp(info, {cmd_}, in_.env);
        throw ExitRequest{0};
      }
      if (eqIgnoreStyle(parser.key, "version")) {
        o_.out = versionText() + "\n";
        if (wantsColour(STDOUT_FILENO, in_.env)) o_.out += sgrReset;
        throw ExitRequest{0};
      }
      // Looks in the command built from the table, so an option added there is accepted here
      // without further change.
      OptInfoRef opt = findOpt(cmd_->opts, parser.key);
      if (!opt) {
        // A mistyped option must not pass unnoticed (it may be the trust anchor).
        o_.err += "Unknown option '";
        o_.err += parser.kind == CmdLineKind::cmdLongOption ? "--" : "-";
        o_.err += parser.key + "'";
        o_.err += sgrReset;
        o_.err += "\n";
        suggestCallingHelp();
      }
      refuseSpacedValue(parser, *opt);
      // idx is the table row that proxyCommand stored in the option. Leaving out the variable's
      // name marks the value as coming from the command line.
      applyValue(static_cast<size_t>(opt->idx), parser.val);
    }
  }

  // "--option value", as many programs take it: here the option would be
  // given empty and its value left a stray argument. Said before the empty
  // value is refused for a reason of its own. A switch given alone is
  // whole: a word after it that is no value of a switch is only a stray
  // word.
  void refuseSpacedValue(const OptParser& parser, const OptInfo& opt) {
    // Looks only at long options without a value; a value after '=' leaves nothing to mistake.
    if (parser.kind != CmdLineKind::cmdLongOption || !parser.val.empty()) return;
    // Looks ahead on a copy, so the caller's parser stays at the current option. If another option
    // or the end follows, the empty value goes on to applyValue as it is.
    OptParser ahead = parser;
    ahead.next();
    if (ahead.kind != CmdLineKind::cmdArgument) return;
    // For --p2p true the message suggests --p2p=true, since the word fits a switch; for --p2p abc
    // it only reports the stray word. Both end the load.
    if (optionSpecs[static_cast<size_t>(opt.idx)].isBool && !isSwitchValue(ahead.key))
      refuseArgument(ahead.key, nullptr);
    refuseArgument(ahead.key, &opt);
  }

  // Asks the parser the setters use, so the words accepted here cannot drift from the ones a
  // switch takes. An empty word never counts as a value.
  static bool isSwitchValue(const std::string& word) {
    try {
      (void)parseBool(word);
      return !word.empty();
    } catch (const results::ValueError&) {
      return false;
    }
  }

  // A word that is no option, `after` the option given just before it
  // without a value, if any; a URL's is shown without its secrets.
  [[noreturn]] void refuseArgument(const std::string& word, const OptInfo* after) {
    // A word is treated as a URL when it holds \"://\" or follows a URL option, because one
    // written without its scheme may carry a key all the same.
    const bool url = word.find("://") != std::string::npos ||
                     (after != nullptr && isUrlOption(optionSpecs[static_cast<size_t>(after->idx)]));
    // Redacts before making the text printable, so the URL is still in its original form when its
    // secrets are looked for.
    const std::string shown = shownText(url ? utils::redactedUrl(word) : word);
    o_.err += noMoreArgsError(*cmd_, in_.appName);
    if (after != nullptr)
      o_.err += ": '" + shown + "' follows --" + after->name + ", which takes its value after '=': --" + after->name +
                "=" + shown;
    else o_.err += ": '" + shown + "'; an option takes its value after '=', as --option=value";
    o_.err += sgrReset;
    o_.err += "\n";
    suggestCallingHelp();
  }

  // The environment's prefix comes from the program's file name; a copy
  // named otherwise (a container's "verified-proxy") reads other names
  // than the ones the documentation gives, and would run without them in
  // silence.
  void noteUnreadVariables() {
    // Compares the prefixes after conversion, so a file named sorvel-verified-proxy reads the
    // documented variables and returns here. For verified-proxy the prefix is VERIFIED_PROXY_, and
    // each documented SORVEL_VERIFIED_PROXY_ variable that is set is noted by name. Loading goes
    // on; the caller finds the names in the outcome.
    o_.envPrefix = envVarName(in_.appName, "");
    if (o_.envPrefix == envVarName(kDocumentedName, "")) return;
    for (const auto& spec : optionSpecs) {
      const std::string name = envVarName(kDocumentedName, spec.name);
      if (in_.env(name)) o_.unreadVariables.push_back(name);
    }
  }

  // Uses the name the program was started with as prefix, the same one the help prints.
  std::string envName(size_t idx) const { return envVarName(in_.appName, optionSpecs[idx].name); }
  std::optional<std::string> envValue(size_t idx) { return in_.env(envName(idx)); }

  // The file named by config-file, whether the command line or its
  // environment variable gave the name.
  void readConfigFile() {
    // Index 0 is config-file. Its variable is read here, ahead of the others, because the file
    // must be open before processMissing starts; applyValue counts it, so it is not applied a
    // second time there. A path on the command line leaves the variable unread.
    if (counters_[0] == 0) {
      if (auto v = envValue(0)) applyValue(0, *v, envName(0));
    }
    // Without a file, file_ stays empty and the later steps go from the environment straight to
    // the defaults.
    if (conf_.configFile.isNone()) return;
    auto file = addConfigFile(conf_.configFile.value());
    // A file that was named but cannot be used ends the load; going on with defaults would hide
    // that its settings are missing.
    if (file.isErr()) {
      o_.err += "Failed to load secondary sources: '" + file.error().message + "'";
      o_.err += sgrReset;
      o_.err += "\n";
      suggestCallingHelp();
    }
    file_ = std::move(file).value();
  }

  // Applies the first source that has the option, and sources are never merged: one
  // --execution-api-url on the command line replaces the file's whole list.
  void processMissing(size_t idx) {
    if (counters_[idx] != 0) return;
    const OptionSpec& spec = optionSpecs[idx];
    // A variable that is set but empty still counts as given: its empty value goes to applyValue
    // and the file is not asked.
    if (auto v = envValue(idx)) {
      fromEnv_[idx] = true;
      applyValue(idx, *v, envName(idx));
      return;
    }
    // fromFile both tests and copies: false means the file has no such key and the default comes
    // next.
    if (file_ && spec.fromFile(conf_, *file_)) {
      expandFilePath(spec);
      return;
    }
    // An option without a default is left untouched, which is how a later step can tell that it
    // was never given.
    if (spec.hasDefault) spec.set(conf_, nullptr);
  }

  const LoaderInput& in_;
  LoadOutcome& o_;
  CmdInfoRef cmd_;
  // Filled step by step and copied to the outcome at the end of run().
  VerifiedProxyConf conf_;
  // Successful applyValue calls per option, from the command line or the environment. Values from
  // the file and defaults are not counted.
  std::array<int, optionCount> counters_{};
  // The options whose value came from the environment.
  std::array<bool, optionCount> fromEnv_{};
  // Kept after reading, because checkPeerTarget must know whether the file gave the target.
  std::optional<ConfType> file_;
};

}  // namespace

// Has to stay below optionSpecs: objects of one source file are initialised in the order they are
// defined. The views refer to string literals, so they stay valid as long as the program runs.
const std::array<std::string_view, optionCount> optionNames = [] {
  std::array<std::string_view, optionCount> names{};
  for (size_t i = 0; i < optionCount; ++i) names[i] = optionSpecs[i].name;
  return names;
}();

// The help's sections after the first, each by its first option; the
// debugging options follow in a section of their own.
constexpr std::pair<std::string_view, std::string_view> helpSections[] = {
    {"trusted-block-root", "Anchor, servers and listeners:"},
    {"p2p", "Peer-to-peer light client:"},
    {"http-request-timeout", "Limits on clients and memory:"},
    {"evm-workers", "EVM executions:"},
    {"stop-grace", "Stop and execution servers:"},
};

// Builds a fresh command from the table on each call, for the parser, the completion and the help
// alike.
CmdInfoRef proxyCommand() {
  auto cmd = std::make_shared<CmdInfo>();
  for (size_t i = 0; i < optionCount; ++i) {
    const OptionSpec& s = optionSpecs[i];
    auto o = std::make_shared<OptInfo>();
    o->name = s.name;
    o->desc = s.desc;
    o->typeName = s.typeName;
    // The link back to the table: readCommandLine uses it to find the setter, the type and the
    // counter of a parsed option.
    o->idx = static_cast<int>(i);
    o->flags = s.debug ? optDebug : 0;
    // An option gets a heading when it is the first of a section, for example \"Peer-to-peer light
    // client:\" in front of p2p. A section named after an option that is not in the table would
    // silently lose its heading.
    for (const auto& [first, heading] : helpSections) {
      if (s.name == first) o->separator = "\n" + std::string(heading) + "\n";
    }
    o->hasDefault = s.hasDefault;
    o->isBool = s.isBool;
    o->kind = OptKind::CliSwitch;
    cmd->opts.push_back(std::move(o));
  }
  return cmd;
}

// Rows without a default give an empty string and are not left out, so that positions match the
// table.
std::vector<std::string> defaultValueDescs() {
  std::vector<std::string> out;
  for (const auto& s : optionSpecs) out.emplace_back(s.helpDefault);
  return out;
}

// Returns the paragraphs printed after the options. The example variable is made by envVarName
// from the running program's name, so it is one that this copy really reads.
std::vector<std::string> helpEpilogue(std::string_view appName) {
  const std::string env = envVarName(appName, "trusted-block-root");
  return {
      "Required: at least one --execution-api-url; at least one --beacon-api-url, or --p2p; and "
      "--trusted-block-root, unless --data-dir holds a stored checkpoint.",
      "Every option can also be given in the environment or in the --config-file TOML file. Its environment "
      "variable is the program's name and the option's name in capitals, joined by \"_\", with \"-\" as \"_\" (" +
          env +
          "=0x...); its TOML key is the option's own name (trusted-block-root = \"0x...\"), a list option "
          "taking an array (execution-api-url = [\"http://a:8545\", \"http://b:8545\"]). A variable holds one "
          "value, a list option's one URL: a list goes on the command line, the option given again, or in the "
          "file. The command line comes first, then the environment, then the file.",
      "Log levels (--log-level): TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL; levels of single "
      "topics follow after \";\" (\"INFO; DEBUG: vp_engine,vp_main\").",
  };
}

// sorvel_verified_proxy and p2p-tcp-port give SORVEL_VERIFIED_PROXY_P2P_TCP_PORT. An empty option
// name gives the prefix with its trailing \"_\", which noteUnreadVariables compares. Characters
// other than letters, '-' and blanks, such as a dot, are kept.
std::string envVarName(std::string_view prefix, std::string_view optionName) {
  std::string name = std::string(prefix) + "_" + std::string(optionName);
  for (char& c : name) {
    if (c == '-' || c == ' ') c = '_';
    else c = utils::toUpperAscii(c);
  }
  return name;
}

// Reads the link Linux keeps to the running executable, so the name is that of the real file, not
// of a symbolic link used to start it or of argv[0]. If the link cannot be read, the name is
// empty.
std::string applicationName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the text is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // Cuts the last extension: proxy.bin becomes proxy, and proxy-1.2 becomes proxy-1. A dot in
  // first place is kept, since cutting there would leave no name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string versionLine() { return utils::versionLine(); }

// Clang is tested first because it defines __VERSION__ as well and would otherwise be reported as
// GCC. The compiler's text is joined at compile time and so names the one that built the program.
std::string versionText() {
#ifdef __clang__
  const char* toolchain = "Clang " __clang_version__;
#else
  const char* toolchain = "GCC " __VERSION__;
#endif
  return versionLine() + "\nCopyright (c) 2026 Sorvel Verified Proxy contributors\n\n" + toolchain;
}

// Wraps the process environment in the lookup form the loader takes, so that a caller can pass
// another one. An unset variable gives nullopt, a variable set to nothing gives an empty string.
EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a zero-terminated name, which a string_view does not promise, so the name is
    // copied.
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (v == nullptr) return std::nullopt;
    // Returns a copy, because a later change of the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  };
}

// Turns the loader's exceptions into a returned outcome. A caller finds a configuration in it on
// success, and otherwise none, together with an exit status and the texts to print.
LoadOutcome loadConfiguration(const LoaderInput& input) {
  LoadOutcome outcome;
  try {
    // The outcome is declared outside the try block and filled by reference, so text written
    // before an exception is still there to be returned.
    Loader(input, outcome).run();
  } catch (const ExitRequest& e) {
    outcome.conf = results::none();
    outcome.exitStatus = e.status;
  } catch (const results::CatchableError& e) {
    outcome.conf = results::none();
    // Appended, not assigned, so messages already collected are kept. Exceptions of other kinds
    // are not caught here and reach the caller.
    outcome.err += "Failure while loading the configuration:\n" + e.message() + "\n\n";
    outcome.exitStatus = 1;
  }
  return outcome;
}

}  // namespace verified_proxy
