#include "verified_proxy/proxy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "beacon_chain/buildinfo.hpp"
#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/validators/validator_monitor.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/timer.hpp"
#include "strelko/url.hpp"
#include "utils/byteutils.hpp"
#include "utils/io2.hpp"
#include "utils/iptext.hpp"
#include "utils/version.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/cli/cli_parser.hpp"
#include "verified_proxy/data_dir.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/lightclient/sync_failures.hpp"
#include "verified_proxy/op/op_anchor.hpp"
#include "verified_proxy/op/op_chain_params.hpp"
#include "verified_proxy/op/op_evm.hpp"
#include "verified_proxy/op/op_frontend.hpp"

namespace verified_proxy {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An argument holding "://" may be a URL whatever names it.
std::string redactArg(const std::string& arg) {
  auto redactValue = [](std::string_view v) {
    return v.find("://") != std::string_view::npos ? strelko::redactedUrl(v) : std::string(v);
  };
  if (auto eq = arg.find('='); arg.starts_with("-") && eq != std::string::npos)
    return arg.substr(0, eq + 1) + redactValue(std::string_view(arg).substr(eq + 1));
  return redactValue(arg);
}

bool isUrlOption(const OptInfoRef& opt) { return opt && opt->typeName == "UrlList"; }

}  // namespace

BackendCapabilities executionCapabilitiesFor(bool hasArchive, bool hasPrivateTx) {
  uint16_t bits = kAllExecutionCapabilities.bits;
  if (hasArchive) bits &= static_cast<uint16_t>(~kArchiveCapabilities.bits);
  if (hasPrivateTx) bits &= static_cast<uint16_t>(~kPrivateTxCapabilities.bits);
  return BackendCapabilities{bits};
}

NetworkChoice chooseNetwork(const results::Opt<std::string>& eth2Network) {
  const std::string name = eth2Network.valueOr(std::string("mainnet"));
  NetworkChoice c;
  if (auto p = opChainParamsByName(name)) {
    c.l1NetworkName = p.value().l1Network;
    c.chainId = p.value().l1ChainId;
    return c;
  }
  c.l1NetworkName = name;
  const std::string l = lower(name);
  if (l == "mainnet" || l == "sepolia" || l == "hoodi") {
    c.chainId = l == "sepolia" ? UInt256(11155111) : l == "hoodi" ? UInt256(560048) : UInt256(1);
    return c;
  }
  // A network directory: the execution chain of its deposit contract, so
  // that servers of another chain are refused and eth_chainId is right.
  // A directory that cannot be read ends the program here, as it would
  // when the light client loads it.
  c.chainId = UInt256(beacon_chain::getMetadataForNetwork(name, opNetworkNames).cfg.DEPOSIT_CHAIN_ID);
  return c;
}

VerifiedProxyConf redactedConfig(const VerifiedProxyConf& conf) {
  VerifiedProxyConf out = conf;
  for (auto* list : {&out.executionApiUrls, &out.opExecutionApiUrls, &out.frontendUrls, &out.opFrontendUrls,
                     &out.beaconApiUrls, &out.privateTxUrls, &out.archiveUrls})
    for (auto& u : *list) u = strelko::redactedUrl(u);
  return out;
}

std::vector<std::string> redactedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(redactArg(a));
  // The values of the URL options, read the way the loader reads them: in
  // the option's own argument ("--name=v", "--name:v", "--\"name\" = v") or
  // in the next one ("--name=" "v"). A bare argument after such an option
  // without a value is taken for one too.
  const CmdInfoRef cmd = proxyCommand();
  OptParser parser = initOptParser(args, "", {}, true);
  bool urlOptionWithoutValue = false;
  for (;;) {
    const size_t at = parser.idx;
    parser.next();
    if (parser.kind == CmdLineKind::cmdEnd) break;
    const bool url = parser.kind == CmdLineKind::cmdLongOption && isUrlOption(findOpt(cmd->opts, parser.key));
    if (url && parser.idx == at + 2) {
      out[at + 1] = strelko::redactedUrl(args[at + 1]);
    } else if (url) {
      // The value is the tail of the argument.
      const std::string& a = args[at];
      out[at] = a.substr(0, a.size() - parser.val.size()) + strelko::redactedUrl(parser.val);
    } else if (parser.kind == CmdLineKind::cmdArgument && urlOptionWithoutValue) {
      out[at] = strelko::redactedUrl(args[at]);
    }
    urlOptionWithoutValue = url && parser.val.empty() && parser.idx == at + 1;
  }
  return out;
}

// ---- backends and frontends ----

namespace {

struct ExecStartTexts {
  const char* initError;
  const char* connectError;
  const char* connected;  // a WebSocket backend, connected at start
  const char* added;      // an HTTP backend, which connects on its first call
  const char* noneWorked;
  const char* checking;   // the start waits for the servers' chain checks
  const char* unchecked;  // the start goes on while some checks still run
};

const ExecStartTexts kExecutionTexts{"Error initializing backend client",
                                     "Error connecting to backend",
                                     "Connected to execution backend",
                                     "Using execution backend, connecting on first call",
                                     "Couldn't connect to any execution API backend",
                                     "Checking the chain of the execution servers",
                                     "Execution servers not checked in time, going on"};
// The archive servers are execution servers, named as such but where the
// start waits for them.
const ExecStartTexts kArchiveTexts = [] {
  ExecStartTexts t = kExecutionTexts;
  t.checking = "Checking the chain of the archive servers";
  t.unchecked = "Archive servers not checked in time, going on";
  return t;
}();
const ExecStartTexts kPrivateTxTexts{"Error initializing private tx client",
                                     "Error connecting to private tx backend",
                                     "Connected to private tx backend",
                                     "Using private tx backend, connecting on first call",
                                     "Couldn't connect to any private mempool backend",
                                     "Checking the chain of the private tx servers",
                                     "Private tx servers not checked in time, going on"};

// One list of execution URLs: its servers' capabilities and texts.
struct ExecGroup {
  std::vector<std::string> urls;
  BackendCapabilities caps;
  ExecStartTexts texts;
};

// A time limit as an operator gives it: "2s", or "1500ms".
std::string limitText(orvane::Duration d) {
  const int64_t ms = orvane::milliseconds(d);
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Stops the servers or clients one after another, in their order.
template <class T>
orvane::Future<void> stopEach(std::vector<T> items) {
  for (auto& item : items) {
    auto stopping = stop(item);
    co_await orvane::noCancel(stopping);
  }
}

// Stops the listeners together: each lets its requests finish within the
// same grace period, then answers those still open.
orvane::Future<void> stopFrontends(std::vector<JsonRpcServerRef> servers, orvane::Duration grace) {
  std::vector<orvane::Future<void>> stopping;
  for (auto& server : servers) stopping.push_back(stop(server, grace));
  for (auto& s : stopping) co_await orvane::noCancel(s);
}

// The engine's deadline of a call, as the start bounds each server by it;
// none when calls have no deadline.
orvane::Duration startBound(const RpcVerificationEngine& engine) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(engine.callDeadline).count();
  return ms > 0 ? orvane::milliseconds(ms) : orvane::InfiniteDuration;
}

// Brings server `idx` up as a call would meet it: a WebSocket server
// connected within `bound`, then its chain checked (checkChain, bounded by
// the client's checkTimeout). The registry learns what a call would have
// taught it: the check's time as the server's answer time, and a failure to
// answer (or an upgrade that did not end within `bound`) as one, which
// puts the server out of reach until it answers (penalize), unless the
// start has paid it already (`paid`, when its wait outlasted the server):
// then an answer makes it used again. Raises: CancelledError.
orvane::Future<void> bringUp(EngineRef engine, JsonRpcClientRef client, int64_t idx, orvane::Duration bound,
                             std::shared_ptr<bool> paid, ExecStartTexts texts) {
  const auto pay = [&](ErrorTuple e) {
    if (*paid) return;
    *paid = true;
    e.backendIdx = idx;
    engine->penalize(e);
  };
  if (client->kind == ClientKind::WebSocket) {
    std::string failure;
    bool timedOut = false;
    try {
      auto connecting = start(client);
      auto bounded = orvane::wait(connecting, bound);
      auto started = co_await bounded;
      if (!started) failure = started.error().errMsg;
    } catch (const orvane::AsyncTimeoutError&) {
      timedOut = true;
      failure = callDeadlinePassed(engine->callDeadline, idx, engine->deadlineOption).errMsg;
    }
    if (failure.empty()) {
      SVP_INFO(texts.connected, topics = "vp_main", ("url", strelko::logUrl(client->url)));
    } else {
      // A WebSocket server out of reach at start (not up yet, restarting)
      // is connected again on a call, as one that went away later is: an
      // HTTP server is treated the same way.
      SVP_WARN(texts.connectError, topics = "vp_main", ("url", strelko::logUrl(client->url)), ("err", failure));
      SVP_INFO(texts.added, topics = "vp_main", ("url", strelko::logUrl(client->url)));
      client->started = true;
      // One that took the whole deadline is not asked again now.
      if (timedOut) {
        pay(engineError(EngineError::BackendFetchError, failure));
        co_return;
      }
    }
  }
  const auto began = engine->now();
  auto checking = checkChain(client);
  auto checked = co_await checking;
  if (checked) {
    engine->recordLatency(idx, engine->now() - began);
    if (*paid) engine->reachedAgain(idx);
    co_return;
  }
  if (unreached(checked.error())) pay(checked.error());
}

// Starts the groups' servers side by side, each group as startExecutionBackends
// says, with one wait for them all: until each group has a server serving
// its chain or has none left to check, and no longer than a call's
// deadline. Servers still coming up then are named, and paid as failures
// to answer (bringUp); their checks go on. The clients by group. Raises:
// ProxyError (of the first group, in their order, that cannot start),
// CancelledError.
orvane::Future<std::vector<std::vector<JsonRpcClientRef>>> startGroups(EngineRef engine,
                                                                       std::vector<ExecGroup> groups) {
  const orvane::Duration bound = startBound(*engine);
  std::vector<std::vector<JsonRpcClientRef>> clients(groups.size());
  struct Starting {
    JsonRpcClientRef client;
    int64_t idx;
    size_t group;
    std::shared_ptr<bool> paid;
    orvane::Future<void> up;
  };
  std::vector<Starting> starting;
  // Made and registered in the groups' order, so that backend indexes
  // follow it; nothing is sent yet.
  for (size_t g = 0; g < groups.size(); ++g) {
    const ExecStartTexts& texts = groups[g].texts;
    // Why the URLs not used were not, for the error that ends the start when
    // none is.
    std::string failures;
    const auto failed = [&failures](const std::string& why) { failures += (failures.empty() ? "" : "; ") + why; };
    for (const auto& url : groups[g].urls) {
      auto made = init(url);
      if (!made) {
        SVP_ERROR(texts.initError, topics = "vp_main", ("err", made.error().errMsg));
        failed(made.error().errMsg);
        continue;
      }
      auto client = made.value();
      client->expectedChainId = engine->chainId;
      // A check begun on a server that hangs ends within one deadline.
      client->checkTimeout = orvane::shorter(client->checkTimeout, bound);
      if (client->kind != ClientKind::WebSocket) {
        // Makes the address only: no name lookup, no connection.
        auto started = co_await start(client);
        if (!started) {
          SVP_ERROR(texts.connectError, topics = "vp_main", ("url", strelko::logUrl(url)),
                    ("err", started.error().errMsg));
          failed(strelko::redactedUrl(url) + ": " + started.error().errMsg);
          continue;
        }
        SVP_INFO(texts.added, topics = "vp_main", ("url", strelko::logUrl(url)));
      }
      const int64_t idx = registerBackend(*engine, getExecutionApiBackend(client), groups[g].caps);
      clients[g].push_back(client);
      starting.push_back({client, idx, g, std::make_shared<bool>(false), {}});
    }
    if (clients[g].empty())
      throw ProxyError(failures.empty() ? texts.noneWorked : texts.noneWorked + (": " + failures));
  }
  // Each server is asked for its chain now; one out of reach is asked when
  // it answers again. Servers of another chain, or no JSON-RPC servers at
  // all, only: nothing to use.
  // The checks run side by side, and one server that serves a group is
  // enough for it: one that never answers does not hold the start. Nor do
  // they all: the start's wait takes no longer than a call may (the backend
  // timeout); the servers still coming up then are out of reach until they
  // answer, as after any failure to answer.
  for (size_t g = 0; g < groups.size(); ++g)
    SVP_INFO(groups[g].texts.checking, topics = "vp_main", ("servers", clients[g].size()),
             ("timeout", limitText(clients[g].front()->checkTimeout)));
  for (auto& s : starting) s.up = bringUp(engine, s.client, s.idx, bound, s.paid, groups[s.group].texts);
  const auto settled = [&](size_t g) {
    bool pending = false;
    for (const auto& s : starting) {
      if (s.group != g) continue;
      if (s.client->state == ServerState::Serving) return true;
      pending = pending || !s.up.finished();
    }
    return !pending;
  };
  const bool bounded = bound != orvane::InfiniteDuration;
  const orvane::Future<void> waited = bounded ? orvane::sleepAsync(bound) : orvane::Future<void>();
  for (;;) {
    bool all = true;
    for (size_t g = 0; g < groups.size(); ++g) all = all && settled(g);
    if (all || (waited && waited.finished())) break;
    std::vector<orvane::AnyFuture> pending;
    for (const auto& s : starting)
      if (!s.up.finished()) pending.push_back(s.up);
    if (waited) pending.push_back(waited);
    auto first = orvane::one(pending);
    co_await first;
  }
  const bool outlasted = waited && waited.finished();
  if (waited && !waited.finished()) orvane::cancelSoon(waited);
  for (size_t g = 0; g < groups.size(); ++g) {
    if (settled(g)) continue;
    std::string unchecked;
    for (const auto& s : starting)
      if (s.group == g && !s.up.finished())
        unchecked += (unchecked.empty() ? "" : ", ") + strelko::redactedUrl(s.client->url);
    SVP_WARN(groups[g].texts.unchecked, topics = "vp_main", ("unchecked", unchecked),
             ("timeout", limitText(clients[g].front()->checkTimeout)));
  }
  // A server that has not answered within the deadline has failed to
  // answer, whichever of its check's timer and the start's fires first.
  if (outlasted) {
    for (auto& s : starting) {
      if (s.up.finished() || *s.paid) continue;
      *s.paid = true;
      ErrorTuple e = callDeadlinePassed(engine->callDeadline, s.idx, engine->deadlineOption);
      engine->penalize(e);
    }
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string refused;
    size_t otherChain = 0;
    size_t noChainId = 0;
    size_t notJsonRpc = 0;
    size_t noTls = 0;
    size_t noWebSocket = 0;
    for (const auto& client : clients[g]) {
      if (client->state == ServerState::OtherChain) {
        ++otherChain;
        if (client->noChainIdMethod) ++noChainId;
      } else if (client->state == ServerState::NotJsonRpc) {
        ++notJsonRpc;
      } else if (client->state == ServerState::NoTls) {
        ++noTls;
      } else if (client->state == ServerState::NoWebSocket) {
        ++noWebSocket;
      } else {
        continue;
      }
      refused += (refused.empty() ? "" : "; ") + client->stateReason;
    }
    const size_t n = clients[g].size();
    if (otherChain + notJsonRpc + noTls + noWebSocket != n) continue;
    const char* why = noChainId == n     ? "no server serves eth_chainId"
                      : otherChain == n  ? "every server serves another chain"
                      : notJsonRpc == n  ? "no server is a JSON-RPC server"
                      : noTls == n       ? "no server answers TLS"
                      : noWebSocket == n ? "no server answers WebSocket"
                                         : "no server serves this chain";
    throw ProxyError(std::string(groups[g].texts.noneWorked) + ": " + why + " (" + refused + ")");
  }
  co_return clients;
}

}  // namespace

orvane::Future<std::vector<JsonRpcClientRef>> startExecutionBackends(EngineRef engine, std::vector<std::string> urls,
                                                                     BackendCapabilities caps) {
  std::vector<ExecGroup> groups{{std::move(urls), caps, kExecutionTexts}};
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto clients = co_await starting;
  co_return std::move(clients.front());
}

orvane::Future<std::vector<JsonRpcClientRef>> startPrivateTxBackends(EngineRef engine, std::vector<std::string> urls) {
  std::vector<ExecGroup> groups{{std::move(urls), kPrivateTxCapabilities, kPrivateTxTexts}};
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto clients = co_await starting;
  co_return std::move(clients.front());
}

orvane::Future<ExecutionClients> startExecutionGroups(EngineRef engine, ExecutionGroups lists) {
  // The groups in the order their servers are registered: private-tx,
  // archive, regular.
  std::vector<ExecGroup> groups;
  enum Slot : uint8_t { PrivateTx, Archive, Regular };
  std::vector<Slot> slots;
  if (!lists.privateTxUrls.empty()) {
    groups.push_back({std::move(lists.privateTxUrls), kPrivateTxCapabilities, kPrivateTxTexts});
    slots.push_back(PrivateTx);
  }
  if (!lists.archiveUrls.empty()) {
    groups.push_back({std::move(lists.archiveUrls), kArchiveCapabilities, kArchiveTexts});
    slots.push_back(Archive);
  }
  groups.push_back({std::move(lists.executionApiUrls), lists.executionCaps, kExecutionTexts});
  slots.push_back(Regular);
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto started = co_await starting;
  ExecutionClients out;
  for (size_t g = 0; g < slots.size(); ++g) {
    auto& to = slots[g] == PrivateTx ? out.privateTx : slots[g] == Archive ? out.archive : out.execution;
    to = std::move(started[g]);
  }
  co_return out;
}

std::vector<BeaconApiRestClientRef> startBeaconBackends(LightClientEngine& lc, const std::vector<std::string>& urls) {
  std::vector<BeaconApiRestClientRef> clients;
  std::string failures;
  for (const auto& url : urls) {
    auto client = init(lc.cfg, lc.forkDigests, url);
    client->deadline = lc.beaconDeadline;
    // Each server is asked which network it follows before its first
    // answer is used.
    client->network = results::some(BeaconNetwork{.name = lc.conf.engine.eth2Network.valueOr(std::string("mainnet")),
                                                  .genesis = {.genesisTime = lc.genesis.genesisTime,
                                                              .genesisValidatorsRoot = lc.genesisValidatorsRoot,
                                                              .genesisForkVersion = lc.cfg.GENESIS_FORK_VERSION}});
    if (auto started = start(client); !started) {
      SVP_ERROR("Error connecting to backend", topics = "vp_main", ("url", strelko::logUrl(url)),
                ("err", started.error().errMsg));
      failures += (failures.empty() ? "" : "; ") + started.error().errMsg;
      continue;
    }
    registerBeaconBackend(lc, getBeaconApiBackend(client));
    // Creating the REST client sends nothing.
    SVP_INFO("Using beacon backend, connecting on first call", topics = "vp_main", ("url", strelko::logUrl(url)));
    clients.push_back(client);
  }
  if (clients.empty())
    throw ProxyError("Couldn't connect to any beacon API backend" + (failures.empty() ? "" : ": " + failures));
  return clients;
}

EngineResult<P2PBackendConf> p2pBackendConf(const LightClientEngine& lc, const VerifiedProxyConf& config) {
  // An OP-stack preset follows its L1 network's consensus peers.
  const std::string network = chooseNetwork(config.eth2Network).l1NetworkName;
  P2PBackendConf c;
  c.cfg = lc.cfg;
  c.forkDigests = lc.forkDigests;
  c.getBeaconTime = lc.getBeaconTime;
  // The engine's root: the table's for a built-in network, the genesis
  // state's for a network directory, and the one its fork digests use.
  c.genesisValidatorsRoot = lc.genesisValidatorsRoot;
  c.genesisBlockRoot = lc.genesis.genesisBlockRoot;
  if (lc.genesis.statePath) {
    // What the status exchange announces as our head and checks a young
    // network's peers' finalized root against.
    auto root = beacon_chain::genesisBlockRootOfFile(lc.cfg, *lc.genesis.statePath);
    if (!root)
      return results::err(engineError(EngineError::BackendError, "no genesis block root: " + toString(root.error())));
    c.genesisBlockRoot = root.value();
  }
  c.tcpPort = config.p2pTcpPort;
  c.udpPort = config.p2pUdpPort;
  c.maxPeers = config.p2pMaxPeers;
  c.peerTarget = config.p2pPeerTarget;
  c.bootstrapNodesFile = config.p2pBootstrapNodesFile;
  c.nat = config.p2pNat;
  c.listenAddress = config.p2pListenAddress;
  c.network = network;
  return results::ok(std::move(c));
}

orvane::Future<results::Opt<P2PLightClientBackendRef>> startP2PBeaconBackend(LightClientEngineRef lc,
                                                                             VerifiedProxyConf config) {
  auto conf = p2pBackendConf(*lc, config);
  auto made = conf ? init(conf.value()) : EngineResult<P2PLightClientBackendRef>(results::err(conf.error()));
  if (!made) {
    SVP_ERROR("Failed to create P2P light client node", topics = "vp_main", ("err", made.error().errMsg));
    co_return results::Opt<P2PLightClientBackendRef>(results::none());
  }
  P2PLightClientBackendRef backend = made.value();
  std::exception_ptr fatal;
  EngineResult<void> started = results::ok();
  try {
    started = co_await start(backend);
  } catch (const beacon_chain::NodeListenError&) {
    fatal = std::current_exception();
  } catch (const orvane::CancelledError&) {
    fatal = std::current_exception();
  }
  if (fatal || !started) {
    if (!fatal)
      SVP_ERROR("Failed to start P2P light client backend", topics = "vp_main", ("err", started.error().errMsg));
    // A node cut short while starting may hold sockets and loops already.
    auto stopping = stop(backend);
    co_await orvane::noCancel(stopping);
    if (fatal) std::rethrow_exception(fatal);
    co_return results::Opt<P2PLightClientBackendRef>(results::none());
  }
  registerBeaconBackend(*lc, getBeaconApiBackend(backend));
  SVP_INFO("P2P light client backend started", topics = "vp_main");
  co_return results::some(backend);
}

namespace {
orvane::Duration secondsOrNone(uint64_t s) {
  if (s == 0 || s > static_cast<uint64_t>(INT64_MAX / orvane::Second.value)) return orvane::InfiniteDuration;
  return orvane::seconds(static_cast<int64_t>(s));
}
}  // namespace

uint64_t openFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(r.rlim_cur);
}

FrontendLimits frontendLimits(const VerifiedProxyConf& conf, size_t listeners, uint64_t openFiles) {
  FrontendLimits l;
  l.server.requestTimeout = secondsOrNone(conf.httpRequestTimeout);
  l.httpThreads = static_cast<size_t>(std::min<uint64_t>(conf.httpThreads, kMaxHttpThreads));
  l.server.wsIdleTimeout = secondsOrNone(conf.wsIdleTimeout);
  l.server.wsMessageTimeout = secondsOrNone(conf.wsMessageTimeout);
  l.server.maxConnections = fitConnectionCap(conf.maxConnections, listeners, openFiles);
  const bool lowered =
      l.server.maxConnections > 0 &&
      (conf.maxConnections == 0 || static_cast<uint64_t>(l.server.maxConnections) < conf.maxConnections);
  if (lowered)
    SVP_INFO("Connection cap lowered to fit the open-file limit", topics = "vp_main",
             ("maxConnections", l.server.maxConnections), ("openFileLimit", openFiles), ("listeners", listeners));
  if (conf.maxRequestMemory > 0)
    l.server.requestBudget =
        orvane::makeRef<orvane::ByteBudget>(static_cast<int64_t>(std::min<uint64_t>(conf.maxRequestMemory, INT64_MAX)));
  l.server.writeTimeout = secondsOrNone(conf.writeTimeout);
  // One gate for every listener: the bound is on the process's work.
  if (conf.maxCallsInFlight > 0) {
    const uint64_t n = std::min<uint64_t>(conf.maxCallsInFlight, INT32_MAX);
    l.router.callGate = orvane::makeRef<json_rpc::CallGate>(static_cast<intptr_t>(n), static_cast<size_t>(n));
  }
  l.router.maxBatchCalls = static_cast<size_t>(conf.maxBatchSize);
  l.router.maxBatchAnswerBytes = static_cast<size_t>(conf.maxBatchResponseSize);
  return l;
}

namespace {

// The host and port of a listen URL as written ("127.0.0.1:8546").
std::string_view authorityOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

namespace {

constexpr std::string_view kNoFrontends = "Couldn't start any frontends for verified proxy: ";

// "--listen-url=<logged url>".
std::string givenAs(std::string_view option, const std::string& url) {
  return std::string(option) + "=" + strelko::redactedUrl(url);
}

}  // namespace

orvane::Future<std::vector<std::vector<JsonRpcServerRef>>> bindFrontends(std::vector<FrontendListen> listens,
                                                                         FrontendLimits limits) {
  std::vector<std::vector<JsonRpcServerRef>> bound;
  // The addresses bound so far, each with the "--option=url" that asked.
  std::vector<std::pair<std::string, std::string>> listened;
  std::string failures;
  for (const auto& listen : listens) {
    auto& servers = bound.emplace_back();
    for (const auto& url : listen.urls) {
      const std::string given = givenAs(listen.option, url);
      auto made = JsonRpcServer::init(url, limits);
      if (made) {
        listened.emplace_back(made.value()->localAddress(), given);
        servers.push_back(made.value());
        continue;
      }
      // The option that gave the URL and, when another listen URL of this
      // proxy holds its address, that one.
      const std::string& err = made.error().errMsg;
      std::string holder;
      for (const auto& [address, by] : listened)
        if (address == authorityOf(url)) holder = by;
      if (holder.empty())
        SVP_ERROR("Error initializing frontend server", topics = "vp_main", ("option", listen.option),
                  ("url", strelko::logUrl(url)), ("err", err));
      else
        SVP_ERROR("Error initializing frontend server", topics = "vp_main", ("option", listen.option),
                  ("url", strelko::logUrl(url)), ("err", err), ("heldBy", holder));
      failures += (failures.empty() ? "" : "; ") + given + ": " + err;
      if (!holder.empty())
        failures += " (" + holder + " listens there: give " + std::string(listen.option) + " another port)";
    }
    if (listen.urls.empty()) failures += (failures.empty() ? "" : "; ") + std::string(listen.option) + " names no URL";
  }
  if (failures.empty()) co_return bound;
  // None serves a client that finds its other URLs refused: the ones bound
  // are closed before the start ends.
  for (const auto& servers : bound) {
    auto closing = stopEach(servers);
    co_await orvane::noCancel(closing);
  }
  throw ProxyError(std::string(kNoFrontends) + failures);
}

namespace {

// The address a host names, as IPv6 bytes (IPv4 mapped); none for a name.
std::optional<std::array<uint8_t, 16>> addressOf(std::string_view host) {
  std::array<uint8_t, 16> b{};
  std::array<uint8_t, 4> v4{};
  if (utils::parseIpv4Text(host, v4)) {
    b[10] = b[11] = 0xff;
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    return b;
  }
  if (utils::parseIpv6Text(host, b)) return b;
  return std::nullopt;
}

bool isLoopback(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](uint8_t x) { return x == 0; }) && a[10] == 0xff && a[11] == 0xff;
  return a == kV6Loopback || (mapped && a[12] == 127);
}

bool isUnspecified(const std::array<uint8_t, 16>& a) {
  const bool zero = std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; });
  const bool mappedZero = std::all_of(a.begin(), a.begin() + 10, [](uint8_t x) { return x == 0; }) && a[10] == 0xff &&
                          a[11] == 0xff && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
  return zero || mappedZero;
}

// The addresses of this machine's interfaces, as addressOf gives them: a
// listener on every address is reached through each of them (a LAN
// address as well as a loopback one). Read once per start; empty when
// the system will not tell.
std::vector<std::array<uint8_t, 16>> machineAddresses() {
  std::vector<std::array<uint8_t, 16>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    std::array<uint8_t, 16> b{};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      b[10] = b[11] = 0xff;
      std::copy_n(bytes, 4, b.begin() + 12);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::copy_n(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16, b.begin());
    } else {
      continue;
    }
    out.push_back(b);
  }
  ::freeifaddrs(list);
  return out;
}

// Whether a server URL reaches the listener bound at `address` ("127.0.0.1:8545",
// "[::1]:8546"): the same port, and the same address, a loopback one (or
// "localhost") of a listener on every address, one of this machine's own
// addresses (`own`) for a listener on every address, or "localhost" for a
// loopback listener.
bool reachesListener(std::string_view url, std::string_view address, const std::vector<std::array<uint8_t, 16>>& own) {
  const orvane::Uri u = orvane::parseUri(url);
  const std::string scheme = utils::toLowerAscii(u.scheme);
  const std::string port = !u.port.empty() ? u.port : scheme == "https" || scheme == "wss" ? "443" : "80";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(colon + 1) != port) return false;
  std::string_view listenHost = address.substr(0, colon);
  if (listenHost.size() >= 2 && listenHost.front() == '[') listenHost = listenHost.substr(1, listenHost.size() - 2);
  const auto listening = addressOf(listenHost);
  if (!listening) return false;
  const bool localhost = utils::toLowerAscii(u.hostname) == "localhost";
  const auto asked = addressOf(u.hostname);
  if (localhost) return isLoopback(*listening) || isUnspecified(*listening);
  if (!asked) return false;
  if (*asked == *listening) return true;
  return isUnspecified(*listening) && (isLoopback(*asked) || std::find(own.begin(), own.end(), *asked) != own.end());
}

}  // namespace

void refuseOwnListenUrls(const VerifiedProxyConf& config, const std::vector<FrontendListen>& listens,
                         const std::vector<std::vector<JsonRpcServerRef>>& bound) {
  std::vector<std::pair<std::string_view, const std::vector<std::string>*>> servers = {
      {"--execution-api-url", &config.executionApiUrls},
      {"--archive-url", &config.archiveUrls},
      {"--private-tx-url", &config.privateTxUrls},
      {"--beacon-api-url", &config.beaconApiUrls},
  };
  // The L2's servers are asked only on an OP-stack network, which listens
  // for the L2 too.
  if (std::any_of(listens.begin(), listens.end(), [](const auto& l) { return l.option == "--op-listen-url"; }))
    servers.emplace_back("--op-execution-api-url", &config.opExecutionApiUrls);
  const std::vector<std::array<uint8_t, 16>> own = machineAddresses();
  for (const auto& [option, urls] : servers)
    for (const auto& url : *urls)
      for (size_t i = 0; i < listens.size() && i < bound.size(); ++i)
        for (const auto& server : bound[i]) {
          const std::string address = server->localAddress();
          if (!reachesListener(url, address, own)) continue;
          throw ProxyError(givenAs(option, url) + " is where this proxy listens (" +
                           givenAs(listens[i].option, server->url) + ", " + address +
                           "): it would ask itself; give the server's own URL");
        }
}

// `hub` (none: no subscriptions) serves subscriptions and block filters.
// With `callsHere`, the serving threads of an HTTP listener answer the
// calls the verified API holds the output of themselves (callAnswerer).
void startFrontends(const std::vector<JsonRpcServerRef>& servers, std::string_view option,
                    const ExecutionApiFrontendRef& frontend, const FrontendLimits& limits,
                    const SubscriptionHubRef& hub, bool callsHere) {
  auto* verified = dynamic_cast<VerifiedApi*>(frontend.get());
  for (const auto& server : servers) {
    injectEngineFrontend(server, frontend);
    if (hub) injectSubscriptions(server->router(), hub);
    if (callsHere && verified && server->kind == ClientKind::Http && limits.httpThreads > 0)
      server->httpServer->answerHere = verified->callAnswerer();
    if (auto started = start(server); !started) {
      SVP_ERROR("Error starting frontend server", topics = "vp_main", ("option", option),
                ("url", strelko::logUrl(server->url)), ("err", started.error().errMsg));
      throw ProxyError(std::string(kNoFrontends) + givenAs(option, server->url) + ": " + started.error().errMsg);
    }
    SVP_INFO("JSON-RPC frontend serving", topics = "vp_main", ("url", strelko::logUrl(server->url)),
             ("address", server->localAddress()));
  }
}

// ---- data directory and light-client database ----

DataDirResult<void> createDataDir(const std::string& dir) {
  std::string path = dir;
  for (;;) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    else if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
    else break;
  }
  std::vector<std::string> steps;
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') steps.push_back(path.substr(0, i));
  const mode_t old = ::umask(0);
  for (const auto& p : steps) {
    int rc;
    do rc = ::mkdir(p.c_str(), 0700);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EEXIST) {
      const int e = errno;
      ::umask(old);
      return results::err(DataDirError{DataDirErrorKind::CreateFailed, p, {}, e});
    }
  }
  ::umask(old);
  return results::ok();
}

namespace {

// The database file's name part for a network: a network directory given as
// a path ("/srv/nets/devnet-7/") names it by its last component, so the file
// stays inside the data directory.
std::string databaseNetworkName(std::string_view network) {
  while (network.size() > 1 && network.back() == '/') network.remove_suffix(1);
  if (auto slash = network.rfind('/'); slash != std::string_view::npos) network.remove_prefix(slash + 1);
  return std::string(network);
}

// Opens the store `file` and its light-client tables. Raises ProxyError
// saying which step failed, on which file, with SQLite's text.
LightClientDatabase openLightClientDatabase(const std::string& dataDir, const std::string& name,
                                            const std::string& file) {
  auto store = eth::sqstore::init(dataDir, name);
  if (!store) throw ProxyError("Couldn't open light client database: " + file + ": " + store.error());
  auto lcDb = beacon_chain::initLightClientDB(store.value());
  if (!lcDb) {
    eth::close(store.value());
    throw ProxyError("Couldn't initialize light client database: " + file + ": " + toString(lcDb.error()));
  }
  LightClientDatabase d;
  d.db = store.value();
  d.lcDb = std::shared_ptr<beacon_chain::LightClientDB>(std::move(lcDb.value()));
  return d;
}

}  // namespace

LightClientDatabase setupLightClientDatabase(LightClientEngine& lc, const std::string& dataDir,
                                             const std::string& l1NetworkName) {
  if (auto made = createDataDir(dataDir); !made)
    throw ProxyError("Couldn't create data directory " + dataDir + ": " + toString(made.error()));
  const std::string name = "svp_" + databaseNetworkName(l1NetworkName);
  const std::string named = (dataDir.ends_with('/') ? dataDir : dataDir + "/") + name + ".sqlite3";
  // Where SQLite writes: beside the target of a linked database file. The
  // data directory holds the lock, the target's directory the journals.
  const std::string file = resolveDatabasePath(named);
  const size_t slash = file.rfind('/');
  const std::string fileDir =
      slash == std::string::npos ? std::string(".") : file.substr(0, std::max<size_t>(slash, 1));
  for (const std::string& dir : {dataDir, fileDir})
    if (auto writable = checkWritable(dir, file); !writable)
      throw ProxyError("Couldn't open light client database: " + toString(writable.error()));
  // Held before anything in the directory is moved or opened.
  auto locked = lockDataDir(dataDir);
  if (!locked) throw ProxyError("Couldn't open light client database: " + toString(locked.error()));
  // A log or journal without its database would be deleted by the open,
  // with the transactions in it: it is kept under another name.
  auto orphans = moveOrphanJournals(file, std::time(nullptr));
  if (!orphans)
    throw ProxyError("Couldn't open light client database: " + file +
                     " is missing or empty but its journal files remain, and they could not be moved aside (" +
                     toString(orphans.error()) + "); move them away yourself");
  if (!orphans.value().empty())
    SVP_WARN("Journal files without their light client database moved aside", topics = "vp_main", ("file", file),
             ("movedTo", orphans.value()));
  // A damaged file is found before a writing connection opens it, which
  // would fold its write-ahead log into it and delete the log.
  std::string damage;
  if (::access(file.c_str(), F_OK) == 0) {
    if (auto checked = eth::sqstore::checkFile(file); !checked) {
      if (!eth::isDamagedFileError(checked.error()))
        throw ProxyError("Couldn't open light client database: " + file + ": " + checked.error());
      damage = checked.error();
    }
  }
  if (!damage.empty()) {
    // What the file held is only a checkpoint that a trusted root replaces;
    // the file itself is kept for whoever wants to look at it.
    if (!lc.trustedBlockRoot)
      throw ProxyError("Light client database " + file + " is damaged (" + damage +
                       "); start with --trusted-block-root to move it aside and sync from that root, or move it "
                       "away yourself together with its -wal and -shm files");
    auto moved = moveAside(file, std::time(nullptr));
    if (!moved)
      throw ProxyError("Light client database " + file + " is damaged (" + damage + ") and could not be moved aside (" +
                       toString(moved.error()) + "); move it away yourself together with its -wal and -shm files");
    SVP_WARN("Damaged light client database moved aside, starting from the trusted block root", topics = "vp_main",
             ("file", file), ("movedTo", moved.value()), ("err", damage));
  }
  LightClientDatabase d = openLightClientDatabase(dataDir, name, file);
  auto relayed = openPendingNoncesDB(dataDir, name, lc.engine->chainId);
  if (!relayed) {
    closeLightClientDatabase(d);
    throw ProxyError("Couldn't initialize light client database: " + file + ": " + relayed.error());
  }
  d.relayed = relayed.value();
  d.lock = std::move(locked.value());
  lc.storage = beacon_chain::getLightClientStorage(d.lcDb);
  // The folder used, as an operator finds it: a relative one is read from
  // the directory the proxy was started in.
  std::error_code noPath;
  const std::filesystem::path used = std::filesystem::absolute(dataDir, noPath);
  SVP_INFO("Persisting light client checkpoint", topics = "vp_main",
           ("dataDir", noPath ? dataDir : used.lexically_normal().string()));
  return d;
}

void closeLightClientDatabase(LightClientDatabase& d) {
  if (d.relayed) d.relayed->close();
  d.relayed.reset();
  if (d.lcDb) beacon_chain::close(*d.lcDb);
  if (d.db) eth::close(d.db);
  d.lcDb.reset();
  d.db.reset();
  d.lock = DataDirLock{};
}

// ---- the task ----

void declareStartupMetrics() {
  static bool declared = false;
  if (declared) return;
  declared = true;
  beacon_chain::registerBuildInfo();
  beacon_chain::declareValidatorMonitorMetrics();
  beacon_chain::initChainDagMetrics();
}

namespace {

// After a good round the next starts when the slot's sync committee
// messages are due, the earliest a newer head can be had: the head trails
// by about a slot. A frozen clock has nothing new to wait for: a slot.
orvane::Duration nextRoundIn(const LightClientEngine& lc, const SyncFailures& failures) {
  const orvane::Duration slot = lc.timeParams.SLOT_DURATION;
  if (failures.inARow > 0 || lc.conf.freezeAtSlot != 0 || !lc.getBeaconTime) return failures.pause(slot);
  return untilSyncMessagesDue(lc.cfg, lc.timeParams, lc.getBeaconTime());
}

// A round that failed because no beacon server could be reached waits out
// its back-off in steps of `kProbeInterval`, asking the servers something
// cheap at its start and after each step: once a probe has found them all
// out of reach and a later one is answered, a server has come back and the
// next round starts then. So it does when a probe is answered by a server
// that could not be connected to in the round: it came back meanwhile, may
// be before the first probe. The first probe is made at once, so that a
// server back within the first step is not waited for to the end of the
// back-off. A server that answers throughout (it failed the round
// otherwise) gets the whole back-off.
const orvane::Duration kProbeInterval = orvane::seconds(2);

bool serversOutOfReach(const ErrorTuple& e) {
  return e.errType == EngineError::BackendFetchError || e.errType == EngineError::BackendError;
}

orvane::Future<void> waitForNextRound(LightClientEngineRef lc, orvane::Duration pause, bool probe) {
  if (!probe || pause.value <= kProbeInterval.value) {
    co_await orvane::sleepAsync(pause);
    co_return;
  }
  SVP_DEBUG("Beacon servers out of reach, probing them until the next round", topics = "vp_main",
            ("nextRoundInMs", orvane::milliseconds(pause)), ("probeEveryMs", orvane::milliseconds(kProbeInterval)));
  bool sawDown = false;
  for (int64_t left = pause.value; left > 0;) {
    auto probing = beaconServerAnswers(lc, kProbeInterval);
    const BeaconProbe heard = co_await probing;
    if (heard.answered && (sawDown || heard.cameBack)) {
      SVP_INFO("A beacon server answers again, syncing now", topics = "vp_main");
      co_return;
    }
    sawDown = sawDown || !heard.answered;
    const orvane::Duration step{std::min(left, kProbeInterval.value)};
    co_await orvane::sleepAsync(step);
    left -= step.value;
  }
}

bool restoredCheckpoint(const LightClientEngine& lc) {
  return lc.lcStore && lc.lcStore->kind() != beacon_chain::LCF::None;
}

// The anchor the light client starts from, said once: a stored checkpoint
// (restored before this), or the given root; with both, the newer, said
// once the beacon servers can be asked (`announceChosenAnchor`). Neither
// ends the start: nothing could ever be verified.
void announceAnchor(const LightClientEngine& lc, const VerifiedProxyConf& config) {
  const bool restored = restoredCheckpoint(lc);
  if (restored && lc.trustedBlockRoot) {
    return;
  } else if (restored) {
    SVP_NOTICE("Light client starts from the stored checkpoint", topics = "vp_main",
               ("checkpointSlot", getLCFinalizedSlot(lc)));
  } else if (lc.trustedBlockRoot) {
    SVP_NOTICE("Light client starts from the trusted block root", topics = "vp_main",
               ("trustedBlockRoot", utils::to0xHex(lc.trustedBlockRoot->data)));
  } else {
    throw ProxyError(config.dataDir ? "no stored checkpoint in " + config.dataDir.value() +
                                          " and no --trusted-block-root: give a finalized beacon block root"
                                    : std::string("no stored checkpoint (no --data-dir) and no --trusted-block-root: "
                                                  "give a finalized beacon block root"));
  }
}

orvane::Future<void> announceChosenAnchor(LightClientEngineRef lc) {
  if (!restoredCheckpoint(*lc) || !lc->trustedBlockRoot) co_return;
  const std::string root = utils::to0xHex(lc->trustedBlockRoot->data);
  auto choosing = preferNewerAnchor(lc);
  const AnchorChoice c = co_await choosing;
  if (c.usedRoot) {
    SVP_NOTICE("Light client starts from the trusted block root, newer than the stored checkpoint", topics = "vp_main",
               ("trustedBlockRoot", root), ("rootSlot", c.rootSlot.value()), ("checkpointSlot", c.checkpointSlot));
  } else if (c.rootSlot) {
    SVP_NOTICE("Light client starts from the stored checkpoint, newer than the trusted block root's block",
               topics = "vp_main", ("checkpointSlot", c.checkpointSlot), ("trustedBlockRoot", root),
               ("rootSlot", c.rootSlot.value()));
  } else {
    SVP_NOTICE("Light client starts from the stored checkpoint, the trusted block root's block unknown",
               topics = "vp_main", ("checkpointSlot", c.checkpointSlot), ("trustedBlockRoot", root),
               ("err", c.rootError));
  }
}

}  // namespace

orvane::Future<void> run(VerifiedProxyConf config, std::vector<std::string> cmdParams) {
  SVP_NOTICE("Launching Sorvel verified proxy", topics = "vp_main", ("version", utils::versionTag()),
             ("cmdParams", redactedArgs(cmdParams)), ("config", redactedConfig(config)));

  const NetworkChoice network = chooseNetwork(config.eth2Network);
  const auto opParams = opChainParamsByName(config.eth2Network.valueOr(std::string("mainnet")));

  LightClientEngineConf conf;
  conf.engine.chainId = network.chainId;
  conf.engine.eth2Network = results::some(network.l1NetworkName);
  conf.engine.maxBlockWalk = config.maxBlockWalk;
  conf.engine.maxWindowJumps = config.maxWindowJumps;
  conf.engine.headerStoreLen = config.headerStoreLen;
  conf.engine.accountCacheLen = config.accountCacheLen;
  conf.engine.codeCacheLen = config.codeCacheLen;
  conf.engine.storageCacheLen = config.storageCacheLen;
  conf.engine.blockCacheBytes = config.blockCacheMemory;
  conf.engine.parallelBlockDownloads = config.parallelBlockDownloads;
  conf.engine.maxLightClientUpdates = config.maxLightClientUpdates;
  conf.engine.maxProofKeys = config.maxProofKeys;
  conf.engine.backendTimeoutMs = std::min<uint64_t>(config.backendTimeout, 86400) * 1000;
  conf.engine.evmWorkers = results::some(execution_chain::EvmWorkerSettings{
      static_cast<int64_t>(std::min<uint64_t>(config.evmWorkers, 1024)),
      static_cast<int64_t>(std::min<uint64_t>(config.evmQueue, INT32_MAX)),
      static_cast<int64_t>(std::min<uint64_t>(config.evmTimeout, INT32_MAX)) * 1000});
  if (config.trustedBlockRoot) {
    BeaconRoot root;
    root.data = config.trustedBlockRoot.value();
    conf.trustedBlockRoot = results::some(root);
  }
  conf.syncHeaderStore = config.syncHeaderStore;
  conf.freezeAtSlot = config.freezeAtSlot;
  auto made = initLightClientEngine(conf);
  if (!made) {
    // The error the start-up ends with names no reason; the log line does.
    SVP_ERROR("Couldn't initialize verification engine", topics = "vp_main", ("err", made.error().errMsg));
    throw ProxyError("Couldn't initialize verification engine");
  }
  LightClientEngineRef lc = made.value();
  EngineRef engine = lc->engine;

  // A configuration that names no server ends the start before a port is
  // bound or a file made.
  if (config.executionApiUrls.empty()) throw ProxyError("Need at least one execution api url to be specified");
  if (config.beaconApiUrls.empty() && !config.p2pEnabled)
    throw ProxyError("Need at least one beacon url or p2p enabled");

  // The listen addresses come next: one that cannot be listened on ends
  // the start before the data directory, a server or a peer is touched.
  // One set of limits (and one request budget) for every listener, L2 too.
  const FrontendLimits limits = frontendLimits(
      config, config.frontendUrls.size() + (opParams ? config.opFrontendUrls.size() : 0), openFileLimit());
  std::vector<FrontendListen> listens{{"--listen-url", config.frontendUrls}};
  if (opParams) listens.push_back({"--op-listen-url", config.opFrontendUrls});
  std::vector<std::vector<JsonRpcServerRef>> bound = co_await bindFrontends(listens, limits);
  const std::vector<JsonRpcServerRef> frontendServers = bound[0];
  const std::vector<JsonRpcServerRef> opFrontendServers = opParams ? bound[1] : std::vector<JsonRpcServerRef>{};

  LightClientDatabase database;
  // A start-up that fails after the database opened still closes it.
  struct DatabaseCloser {
    LightClientDatabase& d;
    ~DatabaseCloser() { closeLightClientDatabase(d); }
  } closer{database};

  const bool hasArchive = !config.archiveUrls.empty();
  const BackendCapabilities caps = executionCapabilitiesFor(hasArchive, !config.privateTxUrls.empty());

  std::vector<JsonRpcClientRef> privateTxClients, archiveClients, executionClients;
  std::vector<BeaconApiRestClientRef> beaconClients;
  std::vector<JsonRpcClientRef> opExecutionClients;
  OpStackEngineRef op;
  results::Opt<P2PLightClientBackendRef> p2pBackend;

  // From the listeners on, whatever ends the task (a stop request, or a
  // start-up failure) goes through the one orderly stop below, which stops
  // what has been started.
  std::exception_ptr ended;
  // Execution-server answers buffered at once, across every backend.
  json_rpc::setAnswerBudget(config.maxAnswerMemory == 0 ? orvane::ByteBudgetRef()
                                                        : orvane::makeRef<orvane::ByteBudget>(static_cast<int64_t>(
                                                              std::min<uint64_t>(config.maxAnswerMemory, INT64_MAX))));
  try {
    refuseOwnListenUrls(config, listens, bound);
    if (config.dataDir) database = setupLightClientDatabase(*lc, config.dataDir.value(), network.l1NetworkName);

    {
      auto restoring = restoreCheckpoint(lc);
      co_await restoring;
    }
    announceAnchor(*lc, config);

    {
      auto starting = startExecutionGroups(
          engine, ExecutionGroups{config.privateTxUrls, config.archiveUrls, config.executionApiUrls, caps});
      ExecutionClients started = co_await starting;
      privateTxClients = std::move(started.privateTx);
      archiveClients = std::move(started.archive);
      executionClients = std::move(started.execution);
    }
    engine->state.archive = hasArchive;
    if (!config.beaconApiUrls.empty()) beaconClients = startBeaconBackends(*lc, config.beaconApiUrls);
    if (config.p2pEnabled) {
      auto starting = startP2PBeaconBackend(lc, config);
      p2pBackend = co_await starting;
      // Without it and without a REST server nothing would ever give the
      // light client an update: every call would answer "No eligible
      // backend" for as long as the process runs.
      if (!p2pBackend && beaconClients.empty())
        throw ProxyError("Couldn't start the P2P light client node, the only beacon source (see the error above)");
    }

    {
      auto announcing = announceChosenAnchor(lc);
      co_await announcing;
    }

    const ExecutionApiFrontendRef frontend = getExecutionApiFrontend(engine, lc, nullptr, database.relayed);
    startFrontends(frontendServers, "--listen-url", frontend, limits, newSubscriptionHub(engine, frontend), true);

    if (opParams) {
      const OpChainParams& params = opParams.value();
      if (config.opExecutionApiUrls.empty())
        throw ProxyError("Need at least one L2 execution api url (--op-execution-api-url)");
      if (!chainIdToNetworkId(network.chainId))
        throw ProxyError("Couldn't derive the L2 network id from the L1 chain id");
      RpcVerificationEngineConf opConf = conf.engine;
      opConf.chainId = params.l2ChainId;
      EngineRef opEngine = newEngine(opConf);
      opEngine->eip2935ForkTime = params.eip2935ForkTime;
      opEngine->l2Rules = results::some(opL2BlockRules(params));
      if (!installOpL2Evm(opEngine, params)) throw ProxyError("Couldn't initialize OP verification engine");
      op = std::make_shared<OpStackEngine>();
      op->engine = opEngine;
      auto starting = startExecutionBackends(opEngine, config.opExecutionApiUrls, kAllExecutionCapabilities);
      opExecutionClients = co_await starting;
      startFrontends(opFrontendServers, "--op-listen-url", getOpExecutionApiFrontend(lc, opEngine), limits, nullptr,
                     false);
    }

    // The main loop: one light-client round a slot, when its update is due,
    // until cancelled; a failure is retried soon, and once it repeats is
    // said once and retried at a slower pace.
    try {
      SyncFailures failures, opFailures;
      const size_t restBeacons = beaconClients.size();
      for (;;) {
        auto synced = co_await syncOnce(lc);
        const auto now = std::chrono::steady_clock::now();
        bool outOfReach = false;
        if (synced) {
          failures.succeeded();
        } else {
          outOfReach = serversOutOfReach(synced.error());
          const ErrorTuple& e = synced.error();
          if (failures.failed(e, now)) {
            // The REST servers are registered first, in their order: one
            // that failed is named, as the execution servers' lines do.
            if (e.backendIdx >= 0 && static_cast<size_t>(e.backendIdx) < restBeacons)
              SVP_ERROR("LC sync failed", topics = "vp_main", ("err", e.errMsg),
                        ("url", strelko::logUrl(beaconClients[static_cast<size_t>(e.backendIdx)]->url)));
            else SVP_ERROR("LC sync failed", topics = "vp_main", ("err", e.errMsg));
          }
          // Servers that are no beacon REST servers do not become ones,
          // nor plain-text servers TLS ones: with every configured one
          // such, the start ends.
          if (!failures.everSucceeded && !p2pBackend && restBeacons > 0 &&
              std::all_of(beaconClients.begin(), beaconClients.end(),
                          [](const auto& c) { return !c->unusable.empty(); })) {
            std::string why;
            for (const auto& c : beaconClients) why += (why.empty() ? "" : "; ") + c->unusable;
            throw ProxyError(why);
          }
        }
        if (op) {
          auto anchored = co_await opSyncOnce(op, engine);
          // Said once while it repeats, as the light client's failures are.
          if (anchored) opFailures.succeeded();
          else if (opFailures.failed(anchored.error(), std::chrono::steady_clock::now()))
            SVP_ERROR("OP sync failed", topics = "vp_main", ("err", anchored.error().errMsg));
        }
        auto waiting = waitForNextRound(lc, nextRoundIn(*lc, failures), outOfReach);
        co_await waiting;
      }
    } catch (const orvane::CancelledError&) {
      SVP_DEBUG("proxy loop cancelled", topics = "vp_main");
      throw;
    }
  } catch (const results::CatchableError&) {
    ended = std::current_exception();
  }
  // A round cut short by the stop may have verified a newer finalized
  // header: it is on disk before anything else stops.
  {
    auto persisting = persistNewCheckpoint(lc);
    co_await orvane::noCancel(persisting);
  }
  {
    std::vector<JsonRpcServerRef> listeners = frontendServers;
    listeners.insert(listeners.end(), opFrontendServers.begin(), opFrontendServers.end());
    auto stopping = stopFrontends(std::move(listeners),
                                  orvane::seconds(static_cast<int64_t>(std::min<uint64_t>(config.stopGrace, 3600))));
    co_await orvane::noCancel(stopping);
  }
  {
    auto stopping = stopEach(executionClients);
    co_await orvane::noCancel(stopping);
  }
  {
    auto stopping = stopEach(opExecutionClients);
    co_await orvane::noCancel(stopping);
  }
  {
    auto stopping = stopEach(beaconClients);
    co_await orvane::noCancel(stopping);
  }
  {
    auto stopping = stopEach(privateTxClients);
    co_await orvane::noCancel(stopping);
  }
  {
    auto stopping = stopEach(archiveClients);
    co_await orvane::noCancel(stopping);
  }
  if (p2pBackend) {
    auto stopping = stop(p2pBackend.value());
    co_await orvane::noCancel(stopping);
  }
  closeLightClientDatabase(database);
  std::rethrow_exception(ended);
}

}  // namespace verified_proxy
