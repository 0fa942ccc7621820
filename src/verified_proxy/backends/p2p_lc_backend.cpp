#include "verified_proxy/backends/p2p_lc_backend.hpp"

#include <functional>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "eth/enr/enr.hpp"
#include "orvane/combinators.hpp"
#include "utils/asciitext.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace verified_proxy {

using beacon_chain::NetRes;
using beacon_chain::PeerRef;
using orvane::Future;

// The option names are matched in any letter case by the parser; "extip:"
// is too, so "EXTIP:1.2.3.4" means what it says.
results::Result<eth::net::NatConfig, std::string> parseP2PNat(const std::string& text) {
  constexpr std::string_view extip = "extip:";
  try {
    if (text.size() >= extip.size() && utils::toLowerAscii(std::string_view(text).substr(0, extip.size())) == extip)
      return results::ok(eth::net::parseCmdArg(std::string(extip) + text.substr(extip.size())));
    return results::ok(eth::net::parseCmdArg(text));
  } catch (const results::ValueError& e) {
    return results::err("invalid p2p-nat: " + e.message());
  }
}

beacon_chain::LightClientConf lightClientConfOf(const P2PBackendConf& conf, const eth::net::NatConfig& nat,
                                                std::vector<std::string> bootstrapNodes) {
  // Everything else stays empty: no QUIC, no listen address, no hard peer
  // limit, no direct peers, and no bootstrap file (init reads it itself).
  beacon_chain::LightClientConf c;
  c.bootstrapNodes = std::move(bootstrapNodes);
  c.bootstrapNodesFile.clear();
  c.listenAddress.reset();
  c.tcpEnabled = true;
  c.tcpPort = conf.tcpPort;
  c.quicEnabled = false;
  c.quicPort = 0;
  c.udpPort = conf.udpPort;
  c.maxPeers = conf.maxPeers;
  c.hardMaxPeers.reset();
  c.nat = nat;
  c.enrAutoUpdate = true;
  c.agentString = std::string(p2pAgentString);
  c.discv5Enabled = true;
  c.directPeers.clear();
  c.bandwidthEstimate.reset();
  return c;
}

EngineResult<P2PLightClientBackendRef> init(const P2PBackendConf& conf) {
  auto nat = parseP2PNat(conf.nat);
  if (!nat) return results::err(engineError(EngineError::BackendError, nat.error()));

  // The file's records, in its order, replace the network's list.
  std::vector<eth::enr::Record> fromFile;
  beacon_chain::loadBootstrapFile(conf.bootstrapNodesFile, fromFile);
  std::vector<std::string> bootstrapNodes;
  bootstrapNodes.reserve(fromFile.size());
  for (const auto& record : fromFile) bootstrapNodes.push_back(eth::enr::toURI(record));
  if (bootstrapNodes.empty()) bootstrapNodes = beacon_chain::getMetadataForNetwork(conf.network).bootstrapNodes;
  const beacon_chain::LightClientConf lcConf = lightClientConfOf(conf, nat.value(), std::move(bootstrapNodes));

  // A fresh identity on every start, never stored.
  const zeze2r::RngRef rng = zeze2r::newRng();
  if (!rng)
    return results::err(engineError(EngineError::BackendError, "Cannot seed the random generator from the system"));
  const zeze2r::KeyPair keys = beacon_chain::getRandomNetKeys(rng->drbg);

  auto made = beacon_chain::createEth2Node(rng->drbg, lcConf, keys, conf.cfg, conf.forkDigests, conf.getBeaconTime,
                                           conf.genesisValidatorsRoot);
  if (!made) return results::err(engineError(EngineError::BackendError, made.error()));
  std::unique_ptr<beacon_chain::Eth2Node> node = std::move(made.value());

  auto state = std::make_shared<beacon_chain::PeerSyncNetworkState>();
  state->cfg = conf.cfg;
  state->forkDigests = conf.forkDigests;
  state->genesisBlockRoot = conf.genesisBlockRoot;
  state->getBeaconTime = conf.getBeaconTime;
  beacon_chain::registerProtocol(*node, beacon_chain::peerSyncProtocol(), std::move(state));

  beacon_chain::ColumnMap allColumns;
  allColumns.data = {~uint64_t{0}, ~uint64_t{0}};
  beacon_chain::loadCgcnetMetadataAndEnr(*node, static_cast<uint8_t>(conf.cfg.CUSTODY_REQUIREMENT & 0xff),
                                         allColumns);

  auto backend = std::make_shared<P2PLightClientBackend>();
  backend->network = std::move(node);
  return results::ok(std::move(backend));
}

Future<EngineResult<void>> start(P2PLightClientBackendRef backend) {
  co_await orvane::raises<orvane::CancelledError, beacon_chain::NodeListenError>();
  std::string failure;
  try {
    co_await beacon_chain::startListening(backend->network.get());
    co_await beacon_chain::start(backend->network.get());
    co_return results::ok();
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const beacon_chain::NodeListenError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = e.message();
  }
  co_return results::err(engineError(EngineError::BackendError, std::move(failure)));
}

Future<void> stop(P2PLightClientBackendRef backend) {
  auto stopping = beacon_chain::stop(backend->network.get());
  co_await orvane::noCancel(stopping);
}

namespace {

using PoolRef = orvane::Ref<beacon_chain::PeerPool<beacon_chain::Peer, beacon_chain::PeerId>>;

// A peer borrowed from the pool for one request; it goes back when the
// request's frame ends, by a result or by cancellation.
class PeerLoan {
 public:
  PeerLoan(PoolRef pool, PeerRef peer) : pool_(std::move(pool)), peer_(std::move(peer)) {}
  PeerLoan(const PeerLoan&) = delete;
  PeerLoan& operator=(const PeerLoan&) = delete;
  ~PeerLoan() { pool_->release(peer_); }
  const PeerRef& peer() const { return peer_; }

 private:
  PoolRef pool_;
  PeerRef peer_;
};

template <class T>
using PeerRequest = std::function<Future<NetRes<T>>(PeerRef)>;

// One request to the best free peer: its value unchanged, or its failure
// as the networking error's text. Raises: CancelledError.
template <class T>
EngineFuture<T> fromPeer(P2PLightClientBackendRef backend, PeerRequest<T> request) {
  co_await orvane::raises<orvane::CancelledError>();
  std::string failure;
  {
    const PoolRef pool = backend->network->peerPool;
    PeerRef peer;
    try {
      peer = pool->acquireNoWait(beacon_chain::bothPeerTypes);
    } catch (const beacon_chain::PeerPoolError& e) {
      failure = e.message();
    }
    if (!peer) co_return results::err(engineError(EngineError::BackendFetchError, std::move(failure)));
    const PeerLoan loan(pool, peer);
    auto requesting = request(loan.peer());
    NetRes<T> res = co_await orvane::take(requesting);
    if (res) co_return results::ok(std::move(res.value()));
    failure = beacon_chain::toString(res.error());
  }
  co_return results::err(engineError(EngineError::BackendFetchError, std::move(failure)));
}

class P2PBackend final : public BeaconApiBackend {
 public:
  explicit P2PBackend(P2PLightClientBackendRef backend) : backend_(std::move(backend)) {}

  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(beacon_chain::Eth2Digest blockRoot) override {
    return fromPeer<ForkedLightClientBootstrap>(
        backend_, [blockRoot](PeerRef p) { return beacon_chain::lightClientBootstrap(p, blockRoot, p2pRequestTimeout); });
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod startPeriod, uint64_t count) override {
    return fromPeer<std::vector<ForkedLightClientUpdate>>(backend_, [startPeriod, count](PeerRef p) {
      return beacon_chain::lightClientUpdatesByRange(p, startPeriod, count, p2pRequestTimeout);
    });
  }
  EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return fromPeer<ForkedLightClientFinalityUpdate>(
        backend_, [](PeerRef p) { return beacon_chain::lightClientFinalityUpdate(p, p2pRequestTimeout); });
  }
  EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return fromPeer<ForkedLightClientOptimisticUpdate>(
        backend_, [](PeerRef p) { return beacon_chain::lightClientOptimisticUpdate(p, p2pRequestTimeout); });
  }

 private:
  P2PLightClientBackendRef backend_;
};

}  // namespace

BeaconApiBackendRef getBeaconApiBackend(const P2PLightClientBackendRef& backend) {
  return std::make_shared<P2PBackend>(backend);
}

}  // namespace verified_proxy
