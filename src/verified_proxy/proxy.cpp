#include "verified_proxy/proxy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "beacon_chain/buildinfo.hpp"
#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/validators/validator_monitor.hpp"
#include "eth/keccak/keccak.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/uri.hpp"
#include "strelko/url.hpp"
#include "utils/io2.hpp"
#include "utils/iptext.hpp"
#include "utils/version.hpp"
#include "verified_proxy/address_space.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/cli/cli_parser.hpp"
#include "verified_proxy/data_dir.hpp"
#include "verified_proxy/lc_rounds.hpp"
#include "verified_proxy/op/op_anchor.hpp"
#include "verified_proxy/op/op_chain_params.hpp"
#include "verified_proxy/op/op_evm.hpp"
#include "verified_proxy/op/op_frontend.hpp"
#include "verified_proxy/start_tls.hpp"

namespace verified_proxy {

namespace {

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

// ---- frontends ----

namespace {

// Stops the listeners together: each lets its requests finish within the
// same grace period, then answers those still open.
orvane::Future<void> stopFrontends(std::vector<JsonRpcServerRef> servers, orvane::Duration grace) {
  std::vector<orvane::Future<void>> stopping;
  for (auto& server : servers) stopping.push_back(stop(server, grace));
  for (auto& s : stopping) co_await orvane::noCancel(s);
}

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

// The light client's and the L1 engine's settings the configuration gives.
LightClientEngineConf lightClientEngineConf(const VerifiedProxyConf& config, const NetworkChoice& network) {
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
  return conf;
}

// The engine and its light client, built with `conf`. Raises ProxyError.
LightClientEngineRef newLightClientEngine(const LightClientEngineConf& conf) {
  auto made = initLightClientEngine(conf);
  if (!made) {
    // The error the start-up ends with names no reason; the log line does.
    SVP_ERROR("Couldn't initialize verification engine", topics = "vp_main", ("err", made.error().errMsg));
    throw ProxyError("Couldn't initialize verification engine");
  }
  return made.value();
}

// Execution-server answers buffered at once, across every backend; none
// for no bound.
orvane::ByteBudgetRef answerBudget(const VerifiedProxyConf& config) {
  return config.maxAnswerMemory == 0 ? orvane::ByteBudgetRef()
                                     : orvane::makeRef<orvane::ByteBudget>(
                                           static_cast<int64_t>(std::min<uint64_t>(config.maxAnswerMemory, INT64_MAX)));
}

// Under an address-space limit, the memory bounds of `config` (and of the
// engine's block cache, made with it) get what the process leaves of the
// limit once its engine and the EVM workers' stacks are in place, and the
// stacks of the serving threads still to come: lowered where they exceed
// it, and said. Raises ProxyError where not even the least room is left.
void fitMemoryToAddressSpace(VerifiedProxyConf& config, LightClientEngineConf& conf, RpcVerificationEngine& engine) {
  (void)eth::keccak_cache::reserve();
  AddressSpace space = currentAddressSpace();
  const uint64_t servingThreads = std::min<uint64_t>(config.httpThreads, kMaxHttpThreads) *
                                  (config.frontendUrls.size() + config.opFrontendUrls.size());
  space.used += servingThreads * threadStackBytes();
  const MemoryBounds asked{config.maxRequestMemory, config.maxAnswerMemory, config.blockCacheMemory};
  auto fit = fitMemoryBounds(asked, space);
  if (!fit) throw ProxyError(fit.error());
  if (space.limit > 0)
    SVP_DEBUG("Memory bounds under the address-space limit", topics = "vp_main", ("addressSpaceLimit", space.limit),
              ("mapped", space.used), ("room", fit->room), ("lowered", fit->lowered));
  if (!fit->lowered) return;
  const MemoryBounds& b = fit->bounds;
  config.maxRequestMemory = b.request;
  config.maxAnswerMemory = b.answer;
  config.blockCacheMemory = b.blockCache;
  conf.engine.blockCacheBytes = b.blockCache;
  engine.verifiedBlocks.setMaxBytes(b.blockCache);
  SVP_INFO("Memory bounds lowered to fit the address-space limit", topics = "vp_main",
           ("addressSpaceLimit", space.limit), ("mapped", space.used), ("maxRequestMemory", b.request),
           ("maxAnswerMemory", b.answer), ("blockCacheMemory", b.blockCache));
}

// The light-client database closed, as the stop's last step.
orvane::Future<void> closeDatabase(std::shared_ptr<LightClientDatabase> d) {
  closeLightClientDatabase(*d);
  co_return;
}

// The L2 engine of an OP-stack network and its execution servers.
struct OpStack {
  OpStackEngineRef op;
  std::vector<JsonRpcClientRef> clients;
};

// Builds the L2 engine of `params` over the L1 engine's settings `l1` and
// starts its execution servers `urls`. Raises: ProxyError, CancelledError.
orvane::Future<OpStack> startOpStack(std::vector<std::string> urls, RpcVerificationEngineConf l1, UInt256 l1ChainId,
                                     OpChainParams params) {
  if (urls.empty()) throw ProxyError("Need at least one L2 execution api url (--op-execution-api-url)");
  if (!chainIdToNetworkId(l1ChainId)) throw ProxyError("Couldn't derive the L2 network id from the L1 chain id");
  RpcVerificationEngineConf opConf = l1;
  opConf.chainId = params.l2ChainId;
  EngineRef opEngine = newEngine(opConf);
  opEngine->eip2935ForkTime = params.eip2935ForkTime;
  opEngine->l2Rules = results::some(opL2BlockRules(params));
  if (!installOpL2Evm(opEngine, params)) throw ProxyError("Couldn't initialize OP verification engine");
  OpStack l2;
  l2.op = std::make_shared<OpStackEngine>();
  l2.op->engine = opEngine;
  auto starting = startExecutionBackends(opEngine, std::move(urls), kAllExecutionCapabilities);
  l2.clients = co_await starting;
  co_return l2;
}

// The orderly stop, whatever ended the task. A round cut short by it may
// have verified a newer finalized header: it is on disk before anything
// stops. Then the listeners, bound before anything started, close first,
// each call given its `grace`, so that no call meets a stopped server;
// then what started, the last first.
orvane::Future<void> stopProxy(LightClientEngineRef lc, std::vector<JsonRpcServerRef> listeners, orvane::Duration grace,
                               StopList started) {
  {
    auto persisting = persistNewCheckpoint(lc);
    co_await orvane::noCancel(persisting);
  }
  {
    auto stopping = stopFrontends(std::move(listeners), grace);
    co_await orvane::noCancel(stopping);
  }
  auto stopping = stopAll(std::move(started));
  co_await orvane::noCancel(stopping);
}

}  // namespace

orvane::Future<void> run(VerifiedProxyConf config, std::vector<std::string> cmdParams) {
  SVP_NOTICE("Launching Sorvel verified proxy", topics = "vp_main", ("version", utils::versionTag()),
             ("cmdParams", redactedArgs(cmdParams)), ("config", redactedConfig(config)));

  const NetworkChoice network = chooseNetwork(config.eth2Network);
  const auto opParams = opChainParamsByName(config.eth2Network.valueOr(std::string("mainnet")));
  LightClientEngineConf conf = lightClientEngineConf(config, network);
  LightClientEngineRef lc = newLightClientEngine(conf);
  EngineRef engine = lc->engine;

  // A configuration that names no server ends the start before a port is
  // bound or a file made.
  if (config.executionApiUrls.empty()) throw ProxyError("Need at least one execution api url to be specified");
  if (config.beaconApiUrls.empty() && !config.p2pEnabled)
    throw ProxyError("Need at least one beacon url or p2p enabled");
  // Every server's TLS is checked against the host's certificate
  // authorities, read before anything is served.
  useHostTrustAnchors([](const char* name) { return std::getenv(name); });
  fitMemoryToAddressSpace(config, conf, *engine);

  // The listen addresses come next: one that cannot be listened on ends
  // the start before the data directory, a server or a peer is touched.
  // One set of limits (and one request budget) for every listener, L2 too.
  const FrontendLimits limits = frontendLimits(
      config, config.frontendUrls.size() + (opParams ? config.opFrontendUrls.size() : 0), openFileLimit());
  std::vector<FrontendListen> listens{{"--listen-url", config.frontendUrls}};
  if (opParams) listens.push_back({"--op-listen-url", config.opFrontendUrls});
  std::vector<std::vector<JsonRpcServerRef>> bound = co_await bindFrontends(listens, limits);
  std::vector<JsonRpcServerRef> listeners;  // the L1's, then the L2's
  for (const auto& servers : bound) listeners.insert(listeners.end(), servers.begin(), servers.end());

  // From the listeners on, whatever ends the task (a stop request, or a
  // start-up failure) goes through the one orderly stop below: what started
  // is on `stops`, pushed as it started.
  StopList stops;
  auto database = std::make_shared<LightClientDatabase>();
  std::exception_ptr ended;
  json_rpc::setAnswerBudget(answerBudget(config));
  try {
    refuseOwnListenUrls(config, listens, bound);
    if (config.dataDir) {
      *database = setupLightClientDatabase(*lc, config.dataDir.value(), network.l1NetworkName);
      stops.push([database] { return closeDatabase(database); });
    }
    {
      auto restoring = restoreCheckpoint(lc);
      co_await restoring;
    }
    announceAnchor(*lc, config);

    const bool hasArchive = !config.archiveUrls.empty();
    const BackendCapabilities caps = executionCapabilitiesFor(hasArchive, !config.privateTxUrls.empty());
    auto startingExecution = startExecutionGroups(
        engine, ExecutionGroups{config.privateTxUrls, config.archiveUrls, config.executionApiUrls, caps});
    ExecutionClients execution = co_await startingExecution;
    stops.pushEach(execution.privateTx);
    stops.pushEach(execution.archive);
    stops.pushEach(execution.execution);
    engine->state.archive = hasArchive;

    std::vector<BeaconApiRestClientRef> beaconClients;
    if (!config.beaconApiUrls.empty()) beaconClients = startBeaconBackends(*lc, config.beaconApiUrls);
    stops.pushEach(beaconClients);
    results::Opt<P2PLightClientBackendRef> p2pBackend;
    if (config.p2pEnabled) {
      auto starting = startP2PBeaconBackend(lc, config);
      p2pBackend = co_await starting;
      if (p2pBackend) stops.push([node = p2pBackend.value()] { return stop(node); });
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

    const ExecutionApiFrontendRef frontend = getExecutionApiFrontend(engine, lc, nullptr, database->relayed);
    startFrontends(bound[0], "--listen-url", frontend, limits, newSubscriptionHub(engine, frontend), true);
    OpStackEngineRef op;
    if (opParams) {
      auto starting = startOpStack(config.opExecutionApiUrls, conf.engine, network.chainId, opParams.value());
      OpStack l2 = co_await starting;
      stops.pushEach(l2.clients);
      startFrontends(bound[1], "--op-listen-url", getOpExecutionApiFrontend(lc, l2.op->engine), limits, nullptr, false);
      op = l2.op;
    }

    auto rounds = syncRounds(lc, beaconClients, static_cast<bool>(p2pBackend), op);
    co_await rounds;
  } catch (const results::CatchableError&) {
    ended = std::current_exception();
  }
  {
    const orvane::Duration grace = orvane::seconds(static_cast<int64_t>(std::min<uint64_t>(config.stopGrace, 3600)));
    auto stopping = stopProxy(lc, listeners, grace, std::move(stops));
    co_await orvane::noCancel(stopping);
  }
  std::rethrow_exception(ended);
}

}  // namespace verified_proxy
