#include "zeze2r/protocols/kademlia/liveness.hpp"

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using orvane::Moment;

bool KadDHT::takeLivenessSlot() { return livenessSem->tryAcquire(); }

void KadDHT::releaseLivenessSlot() {
  try {
    livenessSem->release();
  } catch (const orvane::AsyncSemaphoreError&) {
    results::raiseAssertionDefect("livenessSem released without acquire");
  }
}

std::optional<LivenessSlot> LivenessSlot::take(KadDHT& kad) {
  if (!kad.takeLivenessSlot()) return std::nullopt;
  return LivenessSlot(KadDHTRef(&kad));
}

LivenessSlot::~LivenessSlot() {
  if (kad_) kad_->releaseLivenessSlot();
}

namespace {

struct LivenessEnv final : orvane::RcObject {
  KadDHTRef kad;
  PeerId peer;
  Future<void> task;
};

void countProbe(const char* result) { kadMetrics().routingTableLivenessProbes->inc(1, {result}); }

bool replaceable(const KadDHT& kad, const PeerId& peer) {
  return isReplaceable(*kad.routingTable(), peer, kad.settings().livenessGracePeriod, Moment::now());
}

}  // namespace

std::vector<PeerId> livenessDue(const KadDHT& kad, const RoutingTable& rtable, Moment now) {
  const orvane::Duration grace = kad.settings().livenessGracePeriod;
  std::vector<PeerId> due;
  for (const Bucket& bucket : rtable.buckets) {
    for (const Key& key : bucket.peers) {
      // One find for the record and the membership, and no copy of either.
      const RegistryEntry* entry = entryOf(*rtable.registry, key);
      const Membership* member = entry ? membershipIn(*entry, rtable.selfId) : nullptr;
      bool isDue = !member || !entry->lastSeen;
      if (!isDue) {
        const Moment ref = entry->lastUsefulAt ? *entry->lastUsefulAt : member->addedAt;
        isDue = now > ref && now - ref > grace;
      }
      if (!isDue) continue;
      auto id = PeerId::init(std::span<const uint8_t>(key));
      if (id.isOk()) due.push_back(id.value());
    }
  }
  return due;
}

bool evictForLiveness(RoutingTable& table, const Key& key) {
  if (key == table.selfId || key == table.localNodeId) return false;
  const int64_t idx = bucketIndex(table, key);
  if (idx < 0 || static_cast<size_t>(idx) >= table.buckets.size()) return false;
  Bucket& bucket = table.buckets[static_cast<size_t>(idx)];
  auto at = peerIndexInBucket(bucket, key);
  if (!at) return false;
  eraseMember(bucket, *at);
  removeMembership(*table.registry, key, table.selfId);
  kadMetrics().routingTableEvictions->inc(1, {"liveness"});
  updateRoutingTableMetrics(table);
  return true;
}

void KadDHT::trackLivenessProbe(const PeerId& peer, const Future<void>& task) {
  livenessProbes[peer] = task;
  auto env = orvane::makeRef<LivenessEnv>();
  env->kad = KadDHTRef(this);
  env->peer = peer;
  env->task = task;
  orvane::addCallback(task.get(), orvane::InternalAsyncCallback{[](orvane::RcObject* e, void*) {
                                                                  auto* s = static_cast<LivenessEnv*>(e);
                                                                  auto it = s->kad->livenessProbes.find(s->peer);
                                                                  if (it != s->kad->livenessProbes.end() &&
                                                                      it->second.get() == s->task.get())
                                                                    s->kad->livenessProbes.erase(it);
                                                                },
                                                                env, nullptr});
}

int64_t launchLivenessProbe(KadDHT& kad, const std::vector<PeerId>& peers) {
  int64_t started = 0;
  for (const PeerId& peer : peers) {
    if (kad.isStopping()) break;
    if (kad.livenessProbeRunning(peer)) {
      SVP_DEBUG("Liveness probe already in flight", topics = "kad-dht", ("peer", shortLog(peer)));
      continue;
    }
    SVP_DEBUG("Launching liveness probe", topics = "kad-dht", ("peer", shortLog(peer)));
    ++started;
    Future<void> task = checkAndEvictPeer(KadDHTRef(&kad), peer);
    if (!task.finished()) kad.trackLivenessProbe(peer, task);
  }
  return started;
}

Future<void> checkAndEvictPeer(KadDHTRef kad, PeerId peer) {
  co_await orvane::raises<CancelledError>();
  if (kad->isStopping()) co_return;
  const std::optional<LivenessSlot> slot = LivenessSlot::take(*kad);
  if (!slot) {
    SVP_DEBUG("Liveness probe skipped: no free slot", topics = "kad-dht", ("peer", shortLog(peer)));
    countProbe("skipped");
    co_return;
  }
  if (kad->isStopping()) co_return;
  if (!replaceable(*kad, peer)) {
    SVP_DEBUG("Liveness probe skipped: peer no longer replaceable", topics = "kad-dht", ("peer", shortLog(peer)));
    co_return;
  }
  std::vector<MultiAddress> addrs;
  if (auto sw = kad->switchRef()) addrs = sw->peerStore()->book<AddressBook>()[peer];
  if (addrs.empty()) {
    if (replaceable(*kad, peer) && evictForLiveness(*kad->routingTable(), toKey(peer))) {
      SVP_DEBUG("Evicting peer with no known addresses", topics = "kad-dht", ("peer", shortLog(peer)),
                ("tables", int64_t{1}));
      countProbe("no_addrs");
    } else {
      SVP_DEBUG("Liveness probe skipped: peer no longer replaceable", topics = "kad-dht", ("peer", shortLog(peer)));
    }
    co_return;
  }
  SVP_DEBUG("Probing peer for liveness", topics = "kad-dht", ("peer", shortLog(peer)), ("tables", int64_t{1}));
  const bool alive = co_await lookupCheck(kad, peer, std::move(addrs));
  if (alive) {
    SVP_DEBUG("Liveness probe succeeded", topics = "kad-dht", ("peer", shortLog(peer)));
    if (!kad->routingTable()->detached) markUseful(*kad->routingTable()->registry, toKey(peer), Moment::now());
    countProbe("ok");
    co_return;
  }
  if (replaceable(*kad, peer) && evictForLiveness(*kad->routingTable(), toKey(peer))) {
    SVP_DEBUG("Evicting unresponsive peer after liveness probe", topics = "kad-dht", ("peer", shortLog(peer)),
              ("tables", int64_t{1}));
    countProbe("fail");
  } else {
    SVP_DEBUG("Liveness probe failed but peer refreshed mid-flight", topics = "kad-dht", ("peer", shortLog(peer)));
  }
}

Future<void> maintainLiveness(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  while (!kad->isStopping()) {
    const int64_t launched = launchLivenessProbe(*kad, livenessDue(*kad, *kad->routingTable(), Moment::now()));
    if (launched > 0)
      SVP_TRACE("Liveness scan found replaceable peers", topics = "kad-dht", ("launchedProbesCount", launched));
    std::vector<orvane::AnyFuture> running;
    for (const Future<void>& task : kad->livenessProbeTasks())
      if (!task.finished()) running.push_back(task);
    if (running.empty()) {
      co_await orvane::sleepAsync(kad->settings().livenessIdleInterval);
      continue;
    }
    SVP_TRACE("Waiting for in-flight liveness probes", topics = "kad-dht",
              ("inFlight", static_cast<int64_t>(running.size())));
    SVP_ON_CANCEL((void)co_await orvane::one(running), co_await orvane::noCancel(orvane::cancelAndWait(running)));
  }
}

}  // namespace zeze2r::kademlia
