/*
 * Announces the keys this node provides to the peers closest to them, again and again on a
 * heartbeat. A round copies the provided keys, groups them into regions by hash prefix and runs
 * one lookup per region, with the starts spread over the first half of the interval. The peers
 * found are sorted anew for each key and go to storeProviderAt, which sends in batches of alpha
 * through dispatchAddProvider. With providerRejection on, the answers decide how far down the list
 * the sending goes; otherwise the list is cut to `replication` peers beforehand.
 */
#include "zeze2r/protocols/kademlia/publish.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/heartbeat.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using results::err;
using results::ok;

namespace {

// Tells whether a failed send got as far as writing. Such sends still count in the message
// metrics, while failures at earlier stages do not.
bool reachedWrite(const SendError& e) { return e.stage == SendStage::writeStage || e.stage == SendStage::readStage; }

void countSent(size_t bytes) {
  kadMetrics().messagesSent->inc(1, {"addProvider"});
  kadMetrics().messageBytesSent->inc(static_cast<double>(bytes), {"addProvider"});
}

// Keeps the order of the peers: 7 peers with alpha 3 give batches of 3, 3 and 1. An alpha of 0 or
// less gives no batch, since the loop index would otherwise not advance.
std::vector<std::vector<PeerId>> batches(const std::vector<PeerId>& peers, int64_t alpha) {
  std::vector<std::vector<PeerId>> out;
  if (alpha <= 0) return out;
  for (size_t i = 0; i < peers.size(); i += static_cast<size_t>(alpha))
    out.emplace_back(
        peers.begin() + static_cast<std::ptrdiff_t>(i),
        peers.begin() + static_cast<std::ptrdiff_t>(std::min(peers.size(), i + static_cast<size_t>(alpha))));
  return out;
}

std::vector<orvane::AnyFuture> anyOf(const std::vector<Future<AddProviderResult>>& futs) {
  return std::vector<orvane::AnyFuture>(futs.begin(), futs.end());
}

Future<void> republishRound(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  Future<void> run = republishProvidedKeys(kad);
  // A round that outlasts the interval is cancelled and waited for, so that it does not run on
  // into the next one. noCancel lets that wait finish even when this future is being cancelled
  // itself.
  if (!co_await orvane::withTimeout(run, kad->settings().republishProvidedKeysInterval))
    co_await orvane::noCancel(orvane::cancelAndWait(run));
}

}  // namespace

Future<AddProviderResult> dispatchAddProvider(KadDHTRef kad, PeerId peer, Key key) {
  co_await orvane::raises<CancelledError>();
  co_await RpcSlot::wait(*kad);
  RpcSlot slot{*kad};
  // Fetched only after the wait for a slot, because the switch may have gone away in the meantime.
  auto sw = kad->switchRef();
  if (!sw) co_return err(SendError::init(SendStage::waitStage, "switch gone"));
  std::vector<MultiAddress> addrs = sw->peerStore()->book<AddressBook>()[peer];
  Message msg;
  msg.msgType = MessageType::addProvider;
  msg.key = std::move(key);
  msg.providerPeers.push_back(toPeer(*sw->peerInfo()));
  const std::vector<uint8_t> encoded = encode(msg, kad->settings().hideConnectionStatus);

  if (kad->settings().providerRejection) {
    SendResult res =
        co_await sendRequest(kad->messageSender(), peer, std::move(addrs), encoded, kad->settings().timeout);
    if (res.isOk() || reachedWrite(res.error())) countSent(encoded.size());
    if (res.isOk()) {
      auto reply = decode(res.value());
      // An answer that does not decode or carries no status counts as accepted, so only an
      // explicit rejected status is a refusal.
      if (reply.isErr() || !reply.value().providerStatus) co_return ok(AddProviderStatus::accepted);
      co_return ok(*reply.value().providerStatus);
    }
    // Written but no answer read: peers that never answer count as accepting.
    if (res.error().stage == SendStage::readStage) co_return ok(AddProviderStatus::accepted);
    co_return err(std::move(res).error());
  }
  auto res = co_await sendMessage(kad->messageSender(), peer, std::move(addrs), encoded, kad->settings().timeout);
  if (res.isOk() || reachedWrite(res.error())) countSent(encoded.size());
  if (res.isErr()) co_return err(std::move(res).error());
  // No answer is decoded on this path: accepted stands for a successful send, not for the peer's
  // consent.
  co_return ok(AddProviderStatus::accepted);
}

std::vector<Future<AddProviderResult>> sendBatch(const KadDHTRef& kad, const std::vector<PeerId>& peers,
                                                 const Key& key) {
  std::vector<Future<AddProviderResult>> out;
  for (const PeerId& p : peers) out.push_back(dispatchAddProvider(kad, p, key));
  return out;
}

Future<void> storeProviderAt(KadDHTRef kad, std::vector<PeerId> peers, Key key) {
  co_await orvane::raises<CancelledError>();
  const KadDHTConfig& cfg = kad->settings();
  if (!cfg.providerRejection) {
    // Keeps the closest peers, which stand first. A negative replication becomes 0 before the
    // unsigned cast, which would otherwise turn it into a huge count.
    peers.resize(std::min<size_t>(peers.size(), static_cast<size_t>(std::max<int64_t>(cfg.replication, 0))));
    for (const auto& batch : batches(peers, cfg.alpha))
      co_await orvane::allFuturesWaitOrTimeout(anyOf(sendBatch(kad, batch, key)), cfg.timeout);
    co_return;
  }
  int64_t accepted = 0;
  for (const auto& batch : batches(peers, cfg.alpha)) {
    // Tested between batches, so the total can overshoot. With replication 20 and alpha 3, 18
    // acceptances after six batches still send a full seventh, which may end at 21.
    if (accepted >= cfg.replication) break;
    auto futs = sendBatch(kad, batch, key);
    // The wait is a quarter longer than a single request's timeout, 12.5 s for 10 s, so requests
    // that use up their own timeout still have time to finish and be counted.
    co_await orvane::allFuturesWaitOrTimeout(anyOf(futs), cfg.timeout + orvane::Duration{cfg.timeout.value / 4});
    int64_t yes = 0, no = 0;
    for (const auto& f : futs) {
      // An unfinished or failed send is neither a yes nor a no. The completion test must come
      // first, as value() is read only from completed futures.
      if (!f.completed() || f.value().isErr()) continue;
      (f.value().value() == AddProviderStatus::accepted ? yes : no) += 1;
    }
    accepted += yes;
    // One error or unfinished send is enough for the batch not to count as a spillover. The loop
    // goes on to the next batch either way.
    if (yes == 0 && no == static_cast<int64_t>(batch.size())) {
      kadMetrics().providerSpilloverRounds->inc();
      SVP_DEBUG("ADD_PROVIDER batch fully rejected, spilling over", topics = "kad-dht provider", ("key", shortLog(key)),
                ("batchSize", static_cast<int64_t>(batch.size())));
    }
  }
}

// Keeps the leading bits of the hash and zeroes the rest of the last byte: 12 bits of AB CD give
// AB C0. Clamping to the hash length keeps the partial byte's index in range.
Key regionPrefix(const Key& hash, int64_t bits) {
  const int64_t b = std::min<int64_t>(std::max<int64_t>(bits, 0), static_cast<int64_t>(hash.size()) * 8);
  Key prefix(hash.begin(), hash.begin() + b / 8);
  if (b % 8 > 0) prefix.push_back(static_cast<uint8_t>(hash[static_cast<size_t>(b / 8)] & (0xFF << (8 - b % 8))));
  return prefix;
}

// A configured value wins. Otherwise the highest-index bucket with at least `replication` peers
// decides: index 7 gives 8 bits, with 256 as the ceiling. If no bucket is that full the result is
// empty, and groupRegions gives each key a region of its own.
std::optional<int64_t> regionBits(const KadDHT& kad) {
  if (kad.settings().republishRegionBits) return kad.settings().republishRegionBits;
  const RoutingTable& t = *kad.routingTable();
  for (size_t i = t.buckets.size(); i-- > 0;)
    if (static_cast<int64_t>(t.buckets[i].peers.size()) >= t.config->replication)
      return std::min<int64_t>(static_cast<int64_t>(i) + 1, 256);
  return std::nullopt;
}

std::vector<Region> groupRegions(const KadDHT& kad, const std::vector<Key>& keys) {
  std::vector<Region> regions;
  const std::optional<int64_t> bits = regionBits(kad);
  if (!bits) {
    for (const Key& k : keys) regions.push_back(Region{{}, {k}});
    return regions;
  }
  std::unordered_map<Key, size_t, KeyHash> at;
  for (const Key& k : keys) {
    Key prefix = regionPrefix(hashFor(k, kad.routingTable()->config->hasher), *bits);
    // `at` maps a prefix to its index in `regions`. The index stored for a new prefix is the
    // current size, so the push_back must follow before anything else is appended. try_emplace
    // copies the prefix, which leaves it free to be moved there.
    auto [it, fresh] = at.try_emplace(prefix, regions.size());
    if (fresh) regions.push_back(Region{std::move(prefix), {}});
    regions[it->second].keys.push_back(k);
  }
  return regions;
}

// With an interval of 60 minutes and 3 regions the step is 10 minutes, so they start at 0, 10 and
// 20. The last region still has more than half the interval before republishRound cancels the
// round.
orvane::Duration regionDelay(orvane::Duration interval, size_t count, size_t index) {
  if (count < 2) return orvane::Duration{0};
  const int64_t step = (interval.value / 2) / static_cast<int64_t>(count);
  return orvane::Duration{step * static_cast<int64_t>(index)};
}

Future<void> republishRegion(KadDHTRef kad, std::vector<Key> keys) {
  co_await orvane::raises<CancelledError>();
  // The region may have slept through its delay, so keys no longer provided are dropped here. If
  // none is left, the lookup is saved.
  std::erase_if(keys, [&](const Key& k) { return !kad->providers()->providedKeys.provided.contains(k); });
  if (keys.empty()) co_return;
  // One lookup for the first key serves the whole region, as keys grouped by prefix have hashes
  // close to each other.
  LookupStateRef state = co_await iterativeLookup(kad, keys.front(), findNodeDispatch, noopReply, noEarlyExit);
  std::vector<PeerId> peers;
  for (auto& [peer, d] : sortedShortlist(*state, false)) peers.push_back(peer);
  kadMetrics().providerRepublishRegions->inc();
  kadMetrics().providerRepublishKeys->inc(static_cast<double>(keys.size()));
  const XorDHasher h = kad->routingTable()->config->hasher;
  std::vector<orvane::AnyFuture> stores;
  for (const Key& key : keys) {
    // The shortlist comes from a lookup for the first key, so the peers are ordered again by
    // distance to each key's own hash. storeProviderAt relies on this order when it works from the
    // front.
    const Key pos = hashFor(key, h);
    std::vector<std::pair<PeerId, Distance>> ordered;
    for (const PeerId& p : peers) ordered.emplace_back(p, xorDistance(hashFor(toKey(p), h), pos));
    closestFirst(ordered);
    std::vector<PeerId> list;
    for (auto& [p, d] : ordered) list.push_back(p);
    stores.push_back(storeProviderAt(kad, std::move(list), key));
  }
  co_await waitAllOrCancel(std::move(stores));
}

Future<void> republishRegionAfter(orvane::Duration delay, KadDHTRef kad, std::vector<Key> keys) {
  co_await orvane::raises<CancelledError>();
  co_await orvane::sleepAsync(delay);
  co_await republishRegion(kad, std::move(keys));
}

Future<void> republishProvidedKeys(KadDHTRef kad) {
  co_await orvane::raises<CancelledError>();
  std::vector<Key> keys;
  // The keys are copied before anything is awaited, because the table may change while the regions
  // run.
  for (const auto& [k, at] : kad->providers()->providedKeys.provided) keys.push_back(k);
  std::vector<Region> regions = groupRegions(*kad, keys);
  std::vector<orvane::AnyFuture> tasks;
  const orvane::Duration interval = kad->settings().republishProvidedKeysInterval;
  for (size_t c = 0; c < regions.size(); ++c)
    tasks.push_back(republishRegionAfter(regionDelay(interval, regions.size(), c), kad, std::move(regions[c].keys)));
  co_await waitAllOrCancel(std::move(tasks));
}

Future<void> manageRepublishProvidedKeys(KadDHTRef kad) {
  // Between rounds the heartbeat holds only a plain pointer, so it must end before the node does.
  // Each round makes its own KadDHTRef from it.
  KadDHT* raw = kad.get();
  return orvane::heartbeat(
      "republish provided keys", kad->settings().republishProvidedKeysInterval,
      [raw]() { return republishRound(KadDHTRef(raw)); }, logMissedHeartbeat<"kad-dht provider">);
}

}  // namespace zeze2r::kademlia
