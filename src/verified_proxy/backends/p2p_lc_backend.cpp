#include "verified_proxy/backends/p2p_lc_backend.hpp"

#include <algorithm>
#include <functional>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/networking/peer_events.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "eth/enr/enr.hpp"
#include "orvane/combinators.hpp"
#include "orvane/transports/common.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace verified_proxy {

using beacon_chain::NetRes;
using beacon_chain::PeerRef;
using orvane::Future;

std::string toString(const P2POptionError& e) {
  return (e.option == P2POptionKind::Nat ? "invalid p2p-nat: " : "invalid p2p-listen-address: ") + e.reason;
}

// The option names are matched in any letter case by the parser; "extip:"
// is too, so "EXTIP:1.2.3.4" means what it says.
results::Result<eth::net::NatConfig, P2POptionError> parseP2PNat(const std::string& text) {
  constexpr std::string_view extip = "extip:";
  try {
    if (text.size() >= extip.size() && utils::toLowerAscii(std::string_view(text).substr(0, extip.size())) == extip)
      return results::ok(eth::net::parseCmdArg(std::string(extip) + text.substr(extip.size())));
    return results::ok(eth::net::parseCmdArg(text));
  } catch (const results::ValueError& e) {
    return results::err(P2POptionError{P2POptionKind::Nat, e.message()});
  }
}

results::Result<std::optional<orvane::IpAddress>, P2POptionError> parseP2PListenAddress(const std::string& text) {
  if (text.empty()) return results::ok(std::optional<orvane::IpAddress>());
  auto ip = orvane::parseIpAddress(text);
  if (!ip)
    return results::err(P2POptionError{P2POptionKind::ListenAddress, std::string(utils::ipTextErrorText(ip.error()))});
  return results::ok(std::optional<orvane::IpAddress>(ip.value()));
}

beacon_chain::LightClientConf lightClientConfOf(const P2PBackendConf& conf, const eth::net::NatConfig& nat,
                                                std::vector<std::string> bootstrapNodes,
                                                std::optional<orvane::IpAddress> listenAddress) {
  // Everything else stays empty: no QUIC, no hard peer limit, no direct
  // peers, and no bootstrap file (init reads it itself).
  beacon_chain::LightClientConf c;
  c.bootstrapNodes = std::move(bootstrapNodes);
  c.bootstrapNodesFile.clear();
  c.listenAddress = listenAddress;
  c.tcpEnabled = true;
  c.tcpPort = conf.tcpPort;
  c.quicEnabled = false;
  c.quicPort = 0;
  c.udpPort = conf.udpPort;
  c.maxPeers = conf.maxPeers;
  c.peerTarget = conf.peerTarget;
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
  if (!nat) return results::err(engineError(EngineError::BackendError, toString(nat.error())));
  auto listen = parseP2PListenAddress(conf.listenAddress);
  if (!listen) return results::err(engineError(EngineError::BackendError, toString(listen.error())));
  // A target above the peer limit is the limit (the node builder's).
  if (conf.peerTarget < 1)
    return results::err(
        engineError(EngineError::BackendError,
                    "invalid p2p-peer-target: " + std::to_string(conf.peerTarget) + " (it must be at least 1)"));

  // The file's records, in its order, replace the network's list; a file
  // that yields none is refused rather than silently replaced by it.
  std::vector<eth::enr::Record> fromFile;
  std::string firstRefusal;
  beacon_chain::loadBootstrapFile(conf.bootstrapNodesFile, fromFile, firstRefusal);
  if (!conf.bootstrapNodesFile.empty() && fromFile.empty()) {
    const std::string msg = "no usable record in " + conf.bootstrapNodesFile + ": " +
                            (firstRefusal.empty() ? std::string("no record line") : firstRefusal);
    SVP_ERROR("Could not read bootstrap file", ("msg", msg));
    throw beacon_chain::BootstrapFileError(msg);
  }
  std::vector<std::string> bootstrapNodes;
  bootstrapNodes.reserve(fromFile.size());
  for (const auto& record : fromFile) bootstrapNodes.push_back(eth::enr::toURI(record));
  if (bootstrapNodes.empty()) bootstrapNodes = beacon_chain::getMetadataForNetwork(conf.network).bootstrapNodes;
  const beacon_chain::LightClientConf lcConf =
      lightClientConfOf(conf, nat.value(), std::move(bootstrapNodes), listen.value());

  // A fresh identity on every start, never stored.
  const zeze2r::RngRef rng = zeze2r::newRng();
  if (!rng)
    return results::err(engineError(EngineError::BackendError, "Cannot seed the random generator from the system"));
  const zeze2r::KeyPair keys = beacon_chain::getRandomNetKeys(rng->drbg);

  auto made = beacon_chain::createEth2Node(rng->drbg, lcConf, keys, conf.cfg, conf.forkDigests, conf.getBeaconTime,
                                           conf.genesisValidatorsRoot);
  if (!made) return results::err(engineError(EngineError::BackendError, beacon_chain::errorText(made.error())));
  std::unique_ptr<beacon_chain::Eth2Node> node = std::move(made.value());

  auto state = std::make_shared<beacon_chain::PeerSyncNetworkState>();
  state->cfg = conf.cfg;
  state->forkDigests = conf.forkDigests;
  state->genesisBlockRoot = conf.genesisBlockRoot;
  state->getBeaconTime = conf.getBeaconTime;
  beacon_chain::registerProtocol(*node, beacon_chain::peerSyncProtocol(), std::move(state));

  beacon_chain::ColumnMap allColumns;
  allColumns.data = {~uint64_t{0}, ~uint64_t{0}};
  beacon_chain::loadCustodyAtFulu(*node, static_cast<uint8_t>(conf.cfg.CUSTODY_REQUIREMENT & 0xff), allColumns);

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

RequestQuota requestQuota(PacedRequest kind) {
  // The quotas a widely used TypeScript client serves under at its default
  // multiplier of 1 (@lodestar/beacon-node, lib/network/reqresp/rateLimit.js),
  // the strictest published for these requests: 5 bootstraps in 15 s, 128
  // updates by range in 10 s, 2 finality and 2 optimistic updates in 12 s.
  auto widened = [](int64_t tokens, int64_t ms) {
    // The margin covers the time a request takes to reach the peer and the
    // jitter between two of them.
    return RequestQuota{tokens, orvane::milliseconds(ms + ms / 20 + 250)};
  };
  switch (kind) {
    case PacedRequest::Bootstrap: return widened(5, 15'000);
    case PacedRequest::UpdatesByRange: return widened(128, 10'000);
    case PacedRequest::Finality: return widened(2, 12'000);
    case PacedRequest::Optimistic: return widened(2, 12'000);
  }
  return widened(1, 12'000);
}

namespace {
// The window's share of `cost` tokens; a request of more than the quota
// costs the whole window (the peer refuses such a one, it is paced as one
// that fits).
orvane::Duration costOf(const RequestQuota& quota, int64_t cost) {
  const int64_t tokens = std::max<int64_t>(quota.tokens, 1);
  const int64_t n = std::clamp<int64_t>(cost, 1, tokens);
  return orvane::Duration(static_cast<int64_t>(static_cast<__int128>(orvane::nanoseconds(quota.window)) * n / tokens));
}
}  // namespace

orvane::Moment paceDueAt(const RequestPace& pace, const RequestQuota& quota, int64_t cost) {
  const orvane::Moment byRate = pace.tat + costOf(quota, cost) - quota.window;
  return std::max(byRate, pace.heldUntil);
}

void paceTake(RequestPace& pace, const RequestQuota& quota, int64_t cost, orvane::Moment now) {
  pace.tat = std::max(pace.tat, now) + costOf(quota, cost);
}

void paceRefused(RequestPace& pace, const RequestQuota& quota, orvane::Moment now) {
  pace.heldUntil = now + quota.window;
  // A whole window without an accepted request: the peer's own bucket is
  // full again by then.
  pace.tat = pace.heldUntil;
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

std::string_view pacedName(PacedRequest kind) {
  switch (kind) {
    case PacedRequest::Bootstrap: return "bootstrap";
    case PacedRequest::UpdatesByRange: return "updates by range";
    case PacedRequest::Finality: return "finality update";
    case PacedRequest::Optimistic: return "optimistic update";
  }
  return "";
}

// The free peer to ask: the best score, then the one whose pace of this
// kind is furthest behind (so that equal peers share the requests); none
// when every free one is paced or was tried already. `earliest` gets the
// soonest moment a paced one may be asked.
std::optional<beacon_chain::PeerId> choosePeer(const PoolRef& pool, PacedRequest kind, int64_t cost,
                                               const std::vector<beacon_chain::PeerId>& tried, orvane::Moment now,
                                               std::optional<orvane::Moment>& earliest) {
  const RequestQuota quota = requestQuota(kind);
  std::optional<beacon_chain::PeerId> best;
  int64_t bestScore = 0;
  orvane::Moment bestAt;
  pool->forEachFree(beacon_chain::bothPeerTypes, [&](const PeerRef& p) {
    if (std::find(tried.begin(), tried.end(), p->peerId) != tried.end()) return;
    const orvane::Moment at = paceDueAt(p->requestPace[static_cast<size_t>(kind)], quota, cost);
    if (now < at) {
      if (!earliest || at < *earliest) earliest = at;
      return;
    }
    if (!best || p->score > bestScore || (p->score == bestScore && at < bestAt)) {
      best = p->peerId;
      bestScore = p->score;
      bestAt = at;
    }
  });
  return best;
}

// Whether another pooled peer, connected and not refusing everything
// itself, would serve if this one went.
bool anotherUsablePeer(const beacon_chain::Eth2Node& node, const PeerRef& peer) {
  for (const auto& [id, p] : node.peerRecords()) {
    if (id == peer->peerId || !node.poolRef()->hasPeer(id)) continue;
    if (p->connectionState == beacon_chain::ConnectionState::Connected && p->refusalsInRow < p2pRefusalsBeforeDrop)
      return true;
  }
  return false;
}

// A refusal is no fault: the peer keeps its score and is asked again after
// the window. One that has refused every request for long is let go, with
// a goodbye and only a short hold-off, unless it is the last that could
// serve.
void noteRefusal(P2PLightClientBackend& backend, const PeerRef& peer, PacedRequest kind, const std::string& failure) {
  paceRefused(peer->requestPace[static_cast<size_t>(kind)], requestQuota(kind), orvane::Moment::now());
  peer->refusalsInRow += 1;
  SVP_DEBUG("Peer refused a light-client request, backing off", topics = "lc_proto",
            ("peer", zeze2r::shortLog(peer->peerId)), ("request", pacedName(kind)),
            ("refusals_in_row", peer->refusalsInRow), ("err", failure));
  if (peer->refusalsInRow < p2pRefusalsBeforeDrop || !anotherUsablePeer(*backend.network, peer)) return;
  SVP_INFO("Letting go of a peer that refuses every light-client request", topics = "lc_proto",
           ("peer", zeze2r::shortLog(peer->peerId)), ("refusals_in_row", peer->refusalsInRow));
  orvane::asyncSpawn(beacon_chain::disconnect(peer, beacon_chain::DisconnectionReason::TooManyPeers));
}

// One request to the peers of the pool, as getBeaconApiBackend says.
// Raises: CancelledError.
template <class T>
EngineFuture<T> fromPeer(P2PLightClientBackendRef backend, PeerRequest<T> request, PacedRequest kind, int64_t cost) {
  co_await orvane::raises<orvane::CancelledError>();
  const orvane::Moment deadline = orvane::Moment::now() + backend->peerWait;
  std::vector<beacon_chain::PeerId> tried;
  std::string failure;
  bool onlyLimited = false;
  while (static_cast<int>(tried.size()) < p2pRequestAttempts) {
    const PoolRef pool = backend->network->poolRef();
    const orvane::Moment now = orvane::Moment::now();
    std::optional<orvane::Moment> earliest;
    std::optional<beacon_chain::PeerId> chosen;
    if (pool->lenAvailable(beacon_chain::bothPeerTypes) > 0)
      chosen = choosePeer(pool, kind, cost, tried, now, earliest);
    else if (tried.empty()) failure = "Not enough peers in pool";
    if (!chosen) {
      // Wait for a first peer, or for a paced one that is due before the
      // deadline; peers already tried end the request.
      const bool waitForPeer = tried.empty() && pool->len() == 0;
      const bool waitForPace = earliest && *earliest < deadline;
      if (!(waitForPeer || waitForPace) || !(now < deadline)) {
        if (earliest && tried.empty()) {
          onlyLimited = true;
          failure = "every peer is rate limiting " + std::string(pacedName(kind)) + " requests";
        }
        break;
      }
      const orvane::Moment wake = waitForPace ? *earliest : std::min(deadline, now + orvane::milliseconds(50));
      co_await orvane::sleepAsync(wake - now);
      continue;
    }
    tried.push_back(*chosen);
    const PeerRef peer =
        pool->acquireNoWaitIf(beacon_chain::bothPeerTypes, [&](const PeerRef& p) { return p->peerId == *chosen; });
    if (!peer) continue;
    const PeerLoan loan(pool, peer);
    paceTake(peer->requestPace[static_cast<size_t>(kind)], requestQuota(kind), cost, orvane::Moment::now());
    auto requesting = request(loan.peer());
    NetRes<T> res = co_await orvane::take(requesting);
    if (res) {
      peer->refusalsInRow = 0;
      backend->lastAnswerFrom = peer->peerId;
      co_return results::ok(std::move(res.value()));
    }
    failure = beacon_chain::toString(res.error());
    const bool limited = beacon_chain::refused(res.error());
    onlyLimited = limited && (tried.size() == 1 || onlyLimited);
    if (limited) noteRefusal(*backend, peer, kind, failure);
  }
  const EngineError error = onlyLimited ? EngineError::UnavailableDataError : EngineError::BackendFetchError;
  co_return results::err(engineError(error, std::move(failure)));
}

class P2PBackend final : public BeaconApiBackend {
 public:
  explicit P2PBackend(P2PLightClientBackendRef backend) : backend_(std::move(backend)) {}

  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(beacon_chain::Eth2Digest blockRoot) override {
    return fromPeer<ForkedLightClientBootstrap>(
        backend_,
        [blockRoot](PeerRef p) { return beacon_chain::lightClientBootstrap(p, blockRoot, p2pRequestTimeout); },
        PacedRequest::Bootstrap, 1);
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod startPeriod, uint64_t count) override {
    return fromPeer<std::vector<ForkedLightClientUpdate>>(
        backend_,
        [startPeriod, count](PeerRef p) {
          return beacon_chain::lightClientUpdatesByRange(p, startPeriod, count, p2pRequestTimeout);
        },
        PacedRequest::UpdatesByRange, static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)));
  }
  EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return fromPeer<ForkedLightClientFinalityUpdate>(
        backend_, [](PeerRef p) { return beacon_chain::lightClientFinalityUpdate(p, p2pRequestTimeout); },
        PacedRequest::Finality, 1);
  }
  bool blameLastAnswer(const ErrorTuple& error) override {
    return verified_proxy::blameLastAnswer(*backend_, error.errMsg);
  }
  EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return fromPeer<ForkedLightClientOptimisticUpdate>(
        backend_, [](PeerRef p) { return beacon_chain::lightClientOptimisticUpdate(p, p2pRequestTimeout); },
        PacedRequest::Optimistic, 1);
  }

 private:
  P2PLightClientBackendRef backend_;
};

}  // namespace

BeaconApiBackendRef getBeaconApiBackend(const P2PLightClientBackendRef& backend) {
  return std::make_shared<P2PBackend>(backend);
}

bool blameLastAnswer(P2PLightClientBackend& backend, std::string_view reason) {
  if (!backend.lastAnswerFrom || !backend.network) return false;
  const beacon_chain::PeerId id = *backend.lastAnswerFrom;
  backend.lastAnswerFrom.reset();
  beacon_chain::Eth2Node& node = *backend.network;
  auto it = node.peerRecords().find(id);
  if (it == node.peerRecords().end()) return false;
  const PeerRef peer = it->second;
  beacon_chain::updateScore(*peer, beacon_chain::PeerScoreInvalidRequest);
  SVP_WARN("Peer served light-client data that failed verification", topics = "lc_proto",
           ("peer", zeze2r::shortLog(id)), ("peer_score", peer->score), ("err", std::string(reason)));
  if (!beacon_chain::scoreCheck(*peer)) {
    // Out of the pool the peer is dropped and held off for its reason's
    // period, so the next request goes to another peer.
    if (node.poolRef()->hasPeer(id)) node.poolRef()->deletePeer(peer);
    else beacon_chain::releasePeer(*peer);
  }
  return true;
}

}  // namespace verified_proxy
