#include "zeze2r/protocols/kademlia/find.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/ip_diversity.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;

namespace {

void releaseAdmissionSlot(orvane::AsyncSemaphore& sem) {
  try {
    sem.release();
  } catch (const orvane::AsyncSemaphoreError&) {
    results::raiseAssertionDefect("admissionSem released without acquire");
  }
}

struct ProbeEnv final : orvane::RcObject {
  KadDHTRef kad;
  ProbeKey key;
  Future<void> task;
};

std::vector<MultiAddress> addressesOf(const KadDHT& kad, const PeerId& peer) {
  auto sw = kad.switchRef();
  if (!sw) return {};
  return sw->peerStore()->book<AddressBook>()[peer];
}

}  // namespace

bool KadDHT::takeAdmissionSlot() { return admissionSem->tryAcquire(); }

void KadDHT::releaseAdmissionSlotWhenDone(const Future<void>& task) {
  struct SlotEnv final : orvane::RcObject {
    orvane::Ref<orvane::AsyncSemaphore> sem;
  };
  auto env = orvane::makeRef<SlotEnv>();
  env->sem = admissionSem;
  orvane::addCallback(task.get(), orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                  releaseAdmissionSlot(*static_cast<SlotEnv*>(e)->sem);
                                                                },
                                                                env, nullptr});
}

std::string logForm(const Message& msg) {
  std::string out = "(msgType: ";
  out += msg.msgType ? std::string(enumName(*msg.msgType)) : std::string("none");
  out += ", key: ";
  out += msg.key ? shortLog(*msg.key) : std::string("none");
  out += ", closerPeers: " + std::to_string(msg.closerPeers.size());
  out += ", providerPeers: " + std::to_string(msg.providerPeers.size()) + ")";
  return out;
}

bool KadDHT::probeBackedOff(const PeerId& peer, const std::vector<MultiAddress>& addrs) const {
  return backedOff(probeFailures, peer, addrs);
}

void KadDHT::recordProbeFailure(const PeerId& peer, const std::vector<MultiAddress>& addrs) {
  recordFailure(probeFailures, peer, addrs, config.timeout, config.probeBackoffMax, config.limits.maxProbeFailures);
}

void KadDHT::clearProbeFailures(const PeerId& peer) { clearFailures(probeFailures, peer); }

void recordAddrs(HostView& sw, const PeerId& peer, const std::vector<MultiAddress>& addrs,
                 AddressConfidence confidence) {
  sw.peerStore()->book<AddressBook>().extend(peer, addrs, confidence);
}

// A peer id's bytes are its key (toKey): no copy of them is needed.
bool tryRefreshAdmitted(RoutingTable& table, const PeerId& peer) { return reinsertMember(table, peer.data); }

std::vector<PeerId> KadDHT::pendingAdmissions(const Key& tableId) const {
  std::vector<PeerId> out;
  for (const auto& [key, task] : admissionProbes)
    if (key.tableId == tableId) out.push_back(key.peer);
  return out;
}

void KadDHT::trackAdmissionProbe(const ProbeKey& key, const Future<void>& task) {
  if (task.finished()) return;
  admissionProbes[key] = task;
  auto env = orvane::makeRef<ProbeEnv>();
  env->kad = KadDHTRef(this);
  env->key = key;
  env->task = task;
  orvane::addCallback(task.get(), orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                  auto* s = static_cast<ProbeEnv*>(e);
                                                                  auto it = s->kad->admissionProbes.find(s->key);
                                                                  if (it != s->kad->admissionProbes.end() &&
                                                                      it->second.get() == s->task.get())
                                                                    s->kad->admissionProbes.erase(it);
                                                                },
                                                                env, nullptr});
}

Future<bool> lookupCheck(KadDHTRef kad, PeerId peer, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<CancelledError>();
  Future<RpcResult> request = dispatchFindNode(kad, peer, toKey(peer), std::move(addrs));
  bool inTime = false;
  std::exception_ptr cancelled;
  try {
    inTime = co_await orvane::withTimeout(request, kad->settings().timeout);
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  co_await orvane::noCancel(orvane::cancelAndWait(request));
  if (cancelled) std::rethrow_exception(cancelled);
  if (!inTime || !request.completed()) {
    SVP_TRACE("Kad probe timed out", topics = "kad-dht find", ("peer", shortLog(peer)),
              ("timeout", orvane::toString(kad->settings().timeout)));
    co_return false;
  }
  const RpcResult& res = request.value();
  if (res.isErr()) {
    SVP_TRACE("Kad probe failed", topics = "kad-dht find", ("peer", shortLog(peer)),
              ("description", res.error().text()));
    co_return false;
  }
  co_return res.value().msgType == MessageType::findNode;
}

Future<void> admitPeer(KadDHTRef kad, RoutingTableRef table, PeerId peer, std::vector<MultiAddress> addrs,
                       OnAdmit onAdmit) {
  co_await orvane::raises<>();
  bool alive = false;
  try {
    alive = co_await lookupCheck(kad, peer, addrs);
  } catch (const CancelledError&) {
    co_return;  // the DHT stops: quietly, nothing recorded
  }
  if (!alive) {
    SVP_TRACE("Kad admission probe failed, not inserting peer", topics = "kad-dht find", ("peer", shortLog(peer)));
    kad->recordProbeFailure(peer, addrs);
    co_return;
  }
  kad->clearProbeFailures(peer);
  if (auto sw = kad->switchRef()) recordAddrs(*sw, peer, addrs, AddressConfidence::Medium);
  if (table->detached) {
    SVP_TRACE("Kad admission probe abandoned: table detached", topics = "kad-dht find", ("peer", shortLog(peer)));
    co_return;
  }
  if (insert(*table, toKey(peer), true) && onAdmit) onAdmit(peer);
}

bool scheduleAdmissionProbe(KadDHT& kad, const RoutingTableRef& table, const PeerId& peer,
                            const std::vector<MultiAddress>& addrs, OnAdmit onAdmit) {
  const ProbeKey key{table->selfId, peer};
  if (kad.admissionProbeRunning(key)) return false;
  if (kad.probeBackedOff(peer, addrs)) {
    SVP_TRACE("Kad admission probe backed off", topics = "kad-dht find", ("peer", shortLog(peer)));
    kadMetrics().admissionProbesBackedOff->inc();
    return false;
  }
  if (!kad.takeAdmissionSlot()) {
    SVP_TRACE("Kad admission probe dropped: no free slot", topics = "kad-dht find", ("peer", shortLog(peer)));
    kadMetrics().admissionProbesDropped->inc();
    return false;
  }
  Future<void> task = admitPeer(KadDHTRef(&kad), table, peer, addrs, std::move(onAdmit));
  kad.releaseAdmissionSlotWhenDone(task);
  kad.trackAdmissionProbe(key, task);
  return true;
}

void admitPeers(KadDHT& kad, const RoutingTableRef& table, const std::vector<PeerInfo>& peers, OnAdmit onAdmit) {
  if (kad.isStopping()) return;
  auto sw = kad.switchRef();
  if (!sw) return;
  const PeerId local = sw->peerInfo()->peerId;
  std::vector<PeerId> pending = kad.pendingAdmissions(table->selfId);
  const DiversityCaps caps = diversityCaps(kad.settings().limits);
  for (const PeerInfo& info : peers) {
    if (info.peerId == local) continue;
    const std::vector<MultiAddress> addrs =
        admissibleAddrs(*sw->peerStore(), kad.settings().addressPolicy, *table, info.peerId, info.addrs, caps, pending);
    if (addrs.empty()) continue;
    recordAddrs(*sw, info.peerId, addrs, AddressConfidence::Low);
    if (tryRefreshAdmitted(*table, info.peerId)) continue;
    if (scheduleAdmissionProbe(kad, table, info.peerId, addrs, onAdmit)) pending.push_back(info.peerId);
  }
}

void admitPeers(KadDHT& kad, const std::vector<PeerInfo>& peers) {
  admitPeers(kad, kad.routingTable(), peers, nullptr);
}

namespace {

// findClosestPeers, with the addresses of the `extra` peers looked up in
// the same pass over the address book (an empty list for a peer it holds
// none for, or with no switch). The book of a node that serves now and then
// is seldom in cache, and lookups made together wait for memory together.
std::vector<Peer> closestPeersWith(const KadDHT& kad, const Key& target, const PeerId& requester,
                                   std::span<const PeerId> extra, std::vector<std::vector<MultiAddress>>& extraAddrs) {
  std::vector<Peer> out;
  extraAddrs.assign(extra.size(), {});
  auto sw = kad.switchRef();
  if (!sw) return out;
  // A key is a peer id's bytes (toKey), so both are compared as they stand.
  const Key& own = sw->peerInfo()->peerId.data;
  const Key& req = requester.data;
  std::vector<Key> keys = findClosest(*kad.routingTable(), target, kad.settings().replication + 2);
  std::erase_if(keys, [&](const Key& k) { return k == own || k == req; });
  const auto replication = static_cast<size_t>(kad.settings().replication);
  if (keys.size() > replication) keys.resize(replication);
  std::vector<PeerId> ids;
  ids.reserve(keys.size() + extra.size());
  for (Key& k : keys) {
    PeerId id;
    if (init(id, std::move(k))) ids.push_back(std::move(id));  // the id takes the key's bytes over
  }
  const size_t found = ids.size();
  ids.insert(ids.end(), extra.begin(), extra.end());
  std::vector<std::vector<MultiAddress>> addrs = sw->peerStore()->book<AddressBook>().liveAddrs(ids);
  std::move(addrs.begin() + static_cast<std::ptrdiff_t>(found), addrs.end(), extraAddrs.begin());
  out.reserve(found);
  for (size_t i = 0; i < found; ++i)
    if (!addrs[i].empty()) out.push_back(Peer{std::move(ids[i].data), std::move(addrs[i]), std::nullopt});
  return out;
}

}  // namespace

std::vector<Peer> findClosestPeers(const KadDHT& kad, const Key& target, const PeerId& requester) {
  std::vector<std::vector<MultiAddress>> none;
  return closestPeersWith(kad, target, requester, {}, none);
}

std::vector<Peer> findNodeCloserPeers(const KadDHT& kad, const Key& target, const PeerId& requester) {
  // The target's own addresses are looked up with the closest peers'. So
  // is the requester's entry, which is not used here: the handler reads it
  // again once the reply is written, to offer the requester to the table,
  // and then finds it in cache.
  std::vector<PeerId> extra{requester};
  std::optional<PeerId> targetId;
  if (target != toKey(requester))
    if (auto id = toPeerId(target); id.isOk()) {
      targetId = std::move(id).value();
      extra.push_back(*targetId);
    }
  std::vector<std::vector<MultiAddress>> extraAddrs;
  std::vector<Peer> closest = closestPeersWith(kad, target, requester, extra, extraAddrs);
  if (!targetId || extraAddrs.size() < 2 || extraAddrs[1].empty()) return closest;
  Peer t{targetId->data, std::move(extraAddrs[1]), std::nullopt};
  if (closest.empty() || closest.front().id != t.id) closest.insert(closest.begin(), std::move(t));
  return closest;
}

Future<void> handleFindNode(KadDHTRef kad, ConnectionRef conn, Message msg) {
  co_await orvane::raises<CancelledError>();
  if (!msg.key) {
    SVP_ERROR("Key not set: handleFindNode", topics = "kad-dht find", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    co_await conn->close();
    co_return;
  }
  Message response;
  response.msgType = MessageType::findNode;
  response.closerPeers = findNodeCloserPeers(*kad, *msg.key, conn->peerId);
  const std::optional<std::string> failure = co_await writeReply(conn, encodeReply(*kad, response, "findNode"));
  if (failure) {
    SVP_DEBUG("Write error when writing kad find-node RPC reply", topics = "kad-dht find", ("stream", conn->shortLog()),
              ("err", *failure));
    co_return;
  }
  std::vector<MultiAddress> addrs = addressesOf(*kad, conn->peerId);
  if (addrs.empty()) co_return;
  PeerInfo requester;
  requester.peerId = conn->peerId;
  requester.addrs = std::move(addrs);
  admitPeers(*kad, {requester});
}

}  // namespace zeze2r::kademlia
