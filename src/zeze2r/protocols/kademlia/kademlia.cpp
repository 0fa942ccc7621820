/*
 * Builds the DHT object, runs its background work and answers inbound requests. `create` must
 * finish before the mount, since it sets the codec and handler and seeds the table; `start` then
 * launches the loops and stores their futures in the object, where `stopAll` finds them to cancel.
 * Each inbound stream runs `serveStream`, which reads a frame, decodes it and waits for the
 * handler picked by `handleRequest` before reading the next. `isServer` and `serverStreams` tie
 * serving to `changeMode`: the flag turns new streams away, the set lets a mode change reset those
 * already open.
 */
#include "zeze2r/protocols/kademlia/kademlia.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/get.hpp"
#include "zeze2r/protocols/kademlia/ip_diversity.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/liveness.hpp"
#include "zeze2r/protocols/kademlia/ping.hpp"
#include "zeze2r/protocols/kademlia/publish.hpp"
#include "zeze2r/protocols/kademlia/put.hpp"
#include "zeze2r/protocols/kademlia/refresh.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;

KadDHTRef KadDHT::create(const HostViewRef& sw,
                         const std::vector<std::pair<PeerId, std::vector<MultiAddress>>>& bootstrap,
                         KadDHTConfig config, RngRef rng, bool isServer, std::string codec) {
  SVP_ASSERT(sw != nullptr && sw->peerInfo() != nullptr, "Kad-DHT needs a built switch");
  KadDHTRef kad(new KadDHT());
  // The parameter is moved from here, so everything below reads the settings from `kad->config`.
  kad->config = std::move(config);
  kad->isServer = isServer;
  kad->sw = sw;
  kad->rng = std::move(rng);

  auto tableConfig = std::make_shared<RoutingTableConfig>();
  tableConfig->replication = kad->config.replication;
  tableConfig->hasher = NoneHasher;
  tableConfig->maxBuckets = 256;
  tableConfig->selfIdPreHashed = false;
  tableConfig->usefulnessGracePeriod = kad->config.usefulnessGracePeriod;
  tableConfig->bucketStaleTime = kad->config.bucketStaleTime;
  const Key self = toKey(sw->peerInfo()->peerId);
  kad->rtable = newRoutingTable(self, self, tableConfig, std::make_shared<PeerRegistry>());

  kad->providerManager = newProviderManager(kad->config.providerRecordCapacity, kad->config.providedKeyCapacity);

  const KadDHTLimits& limits = kad->config.limits;
  kad->rpcSem = orvane::newAsyncSemaphore(limits.maxConcurrentRpcs);
  kad->admissionSem = orvane::newAsyncSemaphore(limits.maxConcurrentProbes);
  kad->livenessSem = orvane::newAsyncSemaphore(limits.maxConcurrentLivenessProbes);
  kad->setCodec(codec);
  kad->msgSender = newMessageSender(sw, codec, KadMaxMsgSize, KadMaxReuseFailures);

  for (const auto& [peerId, addrs] : bootstrap) {
    PeerInfo info;
    info.peerId = peerId;
    info.addrs = addrs;
    kad->bootstrapNodes.push_back(std::move(info));
  }
  // Needs the switch, the settings, the table and the bootstrap list set above; it returns without
  // seeding anything when the switch is gone.
  seedBootstrapPeers(*kad);

  // The handler holds the protocol through a plain pointer: the protocol
  // owns its handler, so a strong reference would keep both alive forever.
  KadDHT* raw = kad.get();
  // Each call makes a strong reference of its own, so a stream being served keeps the DHT alive
  // until its coroutine ends.
  kad->setHandler([raw](ConnectionRef conn, std::string) { return serveStream(KadDHTRef(raw), std::move(conn)); });
  return kad;
}

HostViewRef KadDHT::switchRef() const { return sw.lock(); }

// Looks up with find rather than operator[], so asking about an unknown peer adds no record.
int64_t KadDHT::probeFailureCount(const PeerId& peer) const {
  auto it = probeFailures.find(peer);
  return it == probeFailures.end() ? 0 : it->second.count;
}

// Returns copies of the futures, so a caller can wait on them while probes enter or leave the map.
std::vector<Future<void>> KadDHT::livenessProbeTasks() const {
  std::vector<Future<void>> tasks;
  tasks.reserve(livenessProbes.size());
  for (const auto& [peer, task] : livenessProbes) tasks.push_back(task);
  return tasks;
}

// Shuts down in dependency order: bootstrap and loops first, as they can launch more work, then
// probes and provide tasks, and the message sender last, once nothing waited for here can still
// use it. Both flags change before the first wait, so code running meanwhile already sees the DHT
// as stopping. The reference held by the coroutine keeps the object alive throughout.
Future<void> KadDHT::stopAll(KadDHTRef kad) {
  co_await orvane::raises<>();
  kad->stopping = true;
  kad->started = false;
  if (kad->bootstrapFut) co_await orvane::noCancel(orvane::cancelAndWait(kad->bootstrapFut));
  kad->bootstrapFut = {};
  std::vector<orvane::AnyFuture> loops;
  // Pointers, not copies, because each field is also emptied; a loop that was not launched has an
  // empty future and is skipped.
  for (Future<void>* loop : {&kad->maintenanceLoop, &kad->livenessLoop, &kad->fixLowPeersLoop, &kad->republishLoop,
                             &kad->expiredLoop, &kad->recordExpirationLoop}) {
    if (*loop) loops.push_back(*loop);
    *loop = {};
  }
  if (!loops.empty()) co_await orvane::noCancel(orvane::cancelAndWait(loops));
  // Probes may start while earlier ones are waited for.
  while (!kad->admissionProbes.empty() || !kad->livenessProbes.empty()) {
    std::vector<orvane::AnyFuture> probes;
    for (auto& [key, task] : kad->admissionProbes) probes.push_back(task);
    for (auto& [peer, task] : kad->livenessProbes) probes.push_back(task);
    // Emptied before the wait, so what the loop condition finds afterwards can only be probes
    // added in the meantime. Clearing after the wait would drop those unseen and leave them
    // running.
    kad->admissionProbes.clear();
    kad->livenessProbes.clear();
    co_await orvane::noCancel(orvane::cancelAndWait(probes));
  }
  // Copied out and cleared first, so the wait does not depend on a vector that may change while
  // this coroutine is suspended.
  std::vector<orvane::AnyFuture> provides(kad->provideTasks.begin(), kad->provideTasks.end());
  kad->provideTasks.clear();
  if (!provides.empty()) co_await orvane::noCancel(orvane::cancelAndWait(provides));
  co_await orvane::noCancel(kademlia::stop(kad->msgSender));
}

Future<void> KadDHT::start() {
  if (started) {
    SVP_WARN("Starting kad-dht twice", topics = "kad-dht");
    return LPProtocol::start();
  }
  stopping = false;
  // Applies to a restart: the disconnect handler is added again just for a sender marked stopped,
  // so starting with a running sender does not register it here.
  if (msgSender->stopped) {
    msgSender->stopped = false;
    if (auto s = switchRef(); s && msgSender->onDisconnect)
      s->addConnEventHandler(msgSender->onDisconnect, ConnEventKind::Disconnected);
  }
  // The bootstrap and every loop are handed this strong reference, while their futures are kept in
  // the object itself; `stopAll` breaks that circle by cancelling them and emptying the fields.
  KadDHTRef self(this);
  if (!config.disableBootstrapping) bootstrapFut = bootstrapWithTimeout(self);
  maintenanceLoop = maintainBuckets(self);
  livenessLoop = maintainLiveness(self);
  fixLowPeersLoop = maintainMinPeers(self);
  republishLoop = manageRepublishProvidedKeys(self);
  expiredLoop = manageExpiredProviders(self);
  recordExpirationLoop = manageExpiredRecords(self);
  SVP_TRACE("Kad DHT started", topics = "kad-dht");
  return LPProtocol::start();
}

Future<void> KadDHT::stop() {
  if (!started) return LPProtocol::stop();
  return stopAll(KadDHTRef(this));
}

Future<void> KadDHT::resetServerStreams(KadDHTRef kad) {
  co_await orvane::raises<>();
  // A snapshot, because the serving coroutines erase their streams from the set as they end, which
  // would invalidate an iteration over it. Their later erase finds nothing and does no harm.
  std::vector<ConnectionRef> streams(kad->serverStreams.begin(), kad->serverStreams.end());
  kad->serverStreams.clear();
  std::vector<orvane::AnyFuture> resets;
  for (const ConnectionRef& c : streams) resets.push_back(c->resetStream());
  if (!resets.empty()) co_await orvane::noCancel(orvane::allFutures(resets));
  SVP_DEBUG("Reset inbound Kad DHT streams", topics = "kad-dht", ("streams", static_cast<int64_t>(streams.size())));
}

Future<bool> KadDHT::changeMode(bool isServer) { return changeModeBody(KadDHTRef(this), isServer); }

Future<bool> KadDHT::changeModeBody(KadDHTRef kad, bool isServer) {
  co_await orvane::raises<>();
  if (isServer == kad->isServer) co_return false;
  // Set before the resets, so a stream that arrives while they are waited for is refused by
  // `serveStream` instead of joining the set just emptied.
  kad->isServer = isServer;
  if (!isServer) co_await resetServerStreams(kad);
  SVP_DEBUG("Kad DHT changed mode", topics = "kad-dht", ("isServer", isServer));
  co_return true;
}

// Admits the peers in list order, so those already inserted count against the caps of the ones
// after them. A peer turned away here stays in `bootstrapPeers()`. The pending list is empty as no
// admission probe is involved.
void seedBootstrapPeers(KadDHT& kad) {
  auto sw = kad.switchRef();
  if (!sw) return;
  const DiversityCaps caps = diversityCaps(kad.settings().limits);
  for (const PeerInfo& peer : kad.bootstrapPeers()) {
    const std::vector<MultiAddress> dialable = dialableAddrs(peer.addrs, kad.settings().addressPolicy);
    if (dialable.empty()) continue;
    // Members and peers without public IPs pass the caps untested.
    const std::vector<MultiAddress> admitted = admissibleAddrs(*sw->peerStore(), kad.settings().addressPolicy,
                                                               *kad.routingTable(), peer.peerId, dialable, caps, {});
    if (admitted.empty()) continue;
    // Must come before the next peer is tested: the caps find a member's IPs through the address
    // book, so a member without recorded addresses would not count towards its group.
    recordAddrs(*sw, peer.peerId, admitted, AddressConfidence::Medium);
    (void)insert(*kad.routingTable(), toKey(peer.peerId), false);
  }
}

ReachabilityHandler makeKadReachabilityHandler(KadDHTRef kad) {
  return makeReachabilityHandler(
      [kad](NetworkReachability r, std::optional<double>, std::optional<MultiAddress>) -> Future<void> {
        co_await orvane::raises<>();
        // Unknown keeps the current mode. Otherwise Reachable gives changeMode(true) and
        // NotReachable changeMode(false); a repeated verdict returns false there and resets
        // nothing.
        if (r == NetworkReachability::Unknown) co_return;
        (void)co_await kad->changeMode(r == NetworkReachability::Reachable);
      });
}

KadDHTRef mountKadDHT(const HostViewRef& sw, const KadInfo& info, RngRef rng,
                      const ReachabilityObserversRef& observers) {
  // Auto compares unequal to Server, so such a DHT begins as a client and refuses inbound streams
  // until a Reachable verdict arrives.
  KadDHTRef kad = KadDHT::create(sw, info.bootstrapNodes, info.config, std::move(rng), info.mode == KadMode::Server);
  sw->mount(LPProtocolRef(kad.get()));
  if (info.mode == KadMode::Auto) {
    // A NAT service that learns reachability switches the mode later.
    if (observers && observers->add(makeKadReachabilityHandler(kad))) return kad;
    SVP_WARN("Kad-DHT auto mode has no reachability service; it stays a client", topics = "kad-dht",
             ("hint", "configure withNAT reachability or hole-punching"));
  }
  return kad;
}

std::vector<uint8_t> encodeReply(const KadDHT& kad, const Message& reply, const std::string& label) {
  std::vector<uint8_t> encoded = encode(reply, kad.settings().hideConnectionStatus);
  kadMetrics().messageBytesSent->inc(static_cast<double>(encoded.size()), {label});
  return encoded;
}

// Turns a stream error into a returned text, empty optional meaning success, while cancellation
// still propagates. Both parameters are taken by value so that they live in the coroutine frame
// until the write ends.
Future<std::optional<std::string>> writeReply(ConnectionRef conn, std::vector<uint8_t> encoded) {
  co_await orvane::raises<CancelledError>();
  std::optional<std::string> failure;
  try {
    co_await writeLp(conn, encoded);
  } catch (const LPStreamError& e) {
    failure = e.message();
  }
  co_return failure;
}

namespace {

// Leaves the set of served streams when the serving ends; holds the DHT
// that owns the set.
struct ServedStream {
  // Keeps the set behind `streams` valid, since the set is a field of this object.
  KadDHTRef kad;
  std::unordered_set<ConnectionRef, ConnectionRefHash>* streams;
  ConnectionRef conn;
  ~ServedStream() { streams->erase(conn); }
};

// An already completed future, so the caller can await unsupported requests just like handled
// ones.
Future<void> finished() {
  Future<void> f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// Not a coroutine: it hands back the handler's own task, so that a request
// does not pay for a frame holding the arguments of every handler.
Future<void> handleRequest(const KadDHTRef& kad, const ConnectionRef& conn, Message msg) {
  // A message without a type is handled as PUT_VALUE; `serveStream` uses the same default for its
  // metric label, and the two must agree.
  const MessageType type = msg.msgType.value_or(MessageType::putValue);
  switch (type) {
    case MessageType::ping: return handlePing(std::move(msg), kad, conn);
    case MessageType::findNode: return handleFindNode(kad, conn, std::move(msg));
    case MessageType::putValue: return handlePutValue(kad, conn, std::move(msg));
    case MessageType::getValue: return handleGetValue(kad, conn, std::move(msg));
    case MessageType::addProvider: return handleAddProvider(kad, conn, std::move(msg));
    case MessageType::getProviders: return handleGetProviders(kad, conn, std::move(msg));
    case MessageType::register_: SVP_TRACE("Unsupported message REGISTER"); break;
    case MessageType::getAds: SVP_TRACE("Unsupported message GET_ADS"); break;
    default:
      SVP_DEBUG("Unsupported message", topics = "kad-dht", ("type", std::string(enumName(type))),
                ("stream", conn->shortLog()));
      break;
  }
  return finished();
}

}  // namespace

Future<void> KadDHT::serveStream(KadDHTRef kad, ConnectionRef conn) {
  co_await orvane::raises<CancelledError>();
  if (!kad->isServer) {
    SVP_TRACE("Refusing inbound query while not serving", ("stream", conn->shortLog()));
    co_await orvane::noCancel(conn->resetStream());
    co_return;
  }
  kad->serverStreams.insert(conn);
  // Lives until the coroutine ends, so the stream stays in the set through the final close and
  // leaves it on every exit, cancellation included.
  ServedStream served{kad, &kad->serverStreams, conn};
  std::exception_ptr cancelled;
  try {
    while (!conn->atEof()) {
      Future<std::vector<uint8_t>> read = readLp(conn, KadMaxMsgSize);
      // The limit covers the wait for one request, not the time its handler takes, and starts
      // afresh with each read.
      if (!co_await orvane::withTimeout(read, kad->settings().inboundIdleTimeout)) {
        SVP_DEBUG("Read error when handling kademlia RPC", ("stream", conn->shortLog()),
                  ("err", std::string("no request within ") + orvane::toString(kad->settings().inboundIdleTimeout)));
        break;
      }
      std::vector<uint8_t> frame = read.read();
      auto msg = decode(frame);
      if (msg.isErr()) {
        SVP_DEBUG("Failed to decode message", ("err", msg.error().message));
        // Ends the stream on a malformed frame. The counters below are not reached, so such a
        // frame shows up in none of them.
        break;
      }
      const std::string label(enumName(msg.value().msgType.value_or(MessageType::putValue)));
      kadMetrics().messagesReceived->inc(1, {label});
      kadMetrics().messageBytesReceived->inc(static_cast<double>(frame.size()), {label});
      co_await handleRequest(kad, conn, std::move(msg).value());
    }
  } catch (const CancelledError&) {
    // Kept and rethrown at the end, because C++ allows no co_await inside a catch handler and the
    // stream must be closed first.
    cancelled = std::current_exception();
  } catch (const LPStreamEOFError&) {
    // the remote side finished
  } catch (const results::CatchableError& e) {
    SVP_DEBUG("Read error when handling kademlia RPC", ("stream", conn->shortLog()), ("err", e.message()));
  }
  if (!conn->closed()) co_await orvane::noCancel(conn->close());
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace zeze2r::kademlia
