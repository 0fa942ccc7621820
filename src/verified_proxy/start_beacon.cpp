#include "verified_proxy/start_beacon.hpp"

#include <exception>

#include "beacon_chain/networking/network_metadata.hpp"
#include "orvane/combinators.hpp"
#include "strelko/url.hpp"

namespace verified_proxy {

std::vector<BeaconApiRestClientRef> startBeaconBackends(LightClientEngine& lc, const std::vector<std::string>& urls) {
  std::vector<BeaconApiRestClientRef> clients;
  std::string failures;
  for (const auto& url : urls) {
    auto client = init(lc.cfg, lc.forkDigests, url);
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
  // A request that finds no peer says so ("Not enough peers in pool")
  // before the call step's deadline cuts it, as it did with a deadline a
  // second past its wait.
  const orvane::Duration beforeDeadline{lc->beaconDeadline.value - kP2PPeerWaitMargin.value};
  if (beforeDeadline.value > 0 && beforeDeadline.value < backend->peerWait.value) backend->peerWait = beforeDeadline;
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

}  // namespace verified_proxy
