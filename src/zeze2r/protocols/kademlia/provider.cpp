/*
 * Stores provider announcements and answers queries for them. handleAddProvider filters what a
 * peer announces and hands it to addProviderRecord, getProvidersReply reads the per-key lists, and
 * manageExpiredProviders runs the periodic expiry. Each record is held twice, in the expiry heap
 * and as a Peer in its key's knownKeys list, so adding, replacing, evicting and expiring must
 * change both sides together.
 */
#include "zeze2r/protocols/kademlia/provider.hpp"

#include <algorithm>
#include <optional>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using orvane::Moment;

namespace {

using Heap = std::vector<ProviderRecord>;

bool earlier(const ProviderRecord& a, const ProviderRecord& b) { return a.expiresAt < b.expiresAt; }

// GCC 12 under ThreadSanitizer sees the optional id of a swapped record as
// possibly unset inside std::swap; every record here is whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void siftUp(Heap& h, size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!earlier(h[i], h[parent])) break;
    std::swap(h[i], h[parent]);
    i = parent;
  }
}

// Sinks the record at i until neither child expires earlier. Swapping with the earlier of the two
// children matters: the other one would end up above a sibling that expires before it.
void siftDown(Heap& h, size_t i) {
  for (;;) {
    const size_t l = 2 * i + 1, r = l + 1;
    size_t least = i;
    if (l < h.size() && earlier(h[l], h[least])) least = l;
    if (r < h.size() && earlier(h[r], h[least])) least = r;
    if (least == i) return;
    std::swap(h[i], h[least]);
    i = least;
  }
}

#pragma GCC diagnostic pop

// Fills the hole at i, which must be a valid index, with the last record. That record may come
// from another branch and so belong higher as well as lower: in a heap of expiries 1, 10, 2, 11,
// 12, 3, erasing the 11 puts 3 below 10, and it has to rise. At most one direction applies, so a
// single sift restores the order.
void eraseAt(Heap& h, size_t i) {
  const size_t last = h.size() - 1;
  if (i != last) h[i] = std::move(h[last]);
  h.pop_back();
  // The removed record was the last one, so i now lies past the end and there is nothing to sift.
  if (i == last) return;
  if (i > 0 && earlier(h[i], h[(i - 1) / 2])) siftUp(h, i);
  else siftDown(h, i);
}

// Needs a non-empty heap, which both callers check. The top is copied out first because eraseAt
// overwrites or pops it.
ProviderRecord popTop(Heap& h) {
  ProviderRecord top = h.front();
  eraseAt(h, 0);
  return top;
}

}  // namespace

ProviderManagerRef newProviderManager(int64_t recordCapacity, int64_t providedKeyCapacity) {
  auto pm = std::make_shared<ProviderManager>();
  pm->providerRecords.capacity = recordCapacity;
  pm->providedKeys.capacity = providedKeyCapacity;
  return pm;
}

namespace {

// Takes the provider off its key's list; false when it was not listed.
bool dropKnown(ProviderManager& pm, const ProviderRecord& record) {
  auto known = pm.knownKeys.find(record.key);
  if (known == pm.knownKeys.end()) return false;
  const size_t erased = std::erase_if(known->second, [&](const Peer& p) { return p.id == record.provider.id; });
  if (known->second.empty()) pm.knownKeys.erase(known);
  return erased > 0;
}

}  // namespace

void removeProviderRecord(ProviderManager& pm, const ProviderRecord& record) {
  // The heap holds a record only while its key's list names the provider:
  // an unlisted one needs no scan, so a new announcement costs no pass
  // over the whole store.
  if (!dropKnown(pm, record)) return;
  Heap& h = pm.providerRecords.records;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i].provider.id == record.provider.id && h[i].key == record.key) {
      // One match is enough: addProviderRecord removes the old record of the same key and provider
      // before it adds a new one.
      eraseAt(h, i);
      break;
    }
  }
}

void addProviderRecord(ProviderManager& pm, ProviderRecord record) {
  // A repeated announcement replaces its old record, which renews expiry and addresses. Doing this
  // before the capacity test frees the old slot, so a renewal in a full store evicts no one else.
  removeProviderRecord(pm, record);
  Heap& h = pm.providerRecords.records;
  // A full store gives up the record that expires soonest, whichever key it belongs to, and that
  // provider leaves its key's list too. The emptiness test keeps popTop off an empty heap when the
  // capacity is 0.
  if (!h.empty() && static_cast<int64_t>(h.size()) >= pm.providerRecords.capacity) (void)dropKnown(pm, popTop(h));
  // The list is filled before the push below, which moves the key and provider out of `record`.
  pm.knownKeys[record.key].push_back(record.provider);
  h.push_back(std::move(record));
  siftUp(h, h.size() - 1);
}

void removeExpiredProviders(ProviderManager& pm, Moment now) {
  // The front has the earliest expiry, so the first record that is still current ends the pass
  // without a look at the rest.
  Heap& h = pm.providerRecords.records;
  while (!h.empty() && h.front().expiresAt < now) (void)dropKnown(pm, popTop(h));
}

Future<void> sendAddProviderResponse(KadDHTRef kad, ConnectionRef conn, AddProviderStatus status) {
  co_await orvane::raises<CancelledError>();
  Message answer;
  answer.msgType = MessageType::addProvider;
  answer.providerStatus = status;
  const std::optional<std::string> failure =
      co_await writeReply(conn, encode(answer, kad->settings().hideConnectionStatus));
  if (failure)
    SVP_DEBUG("Failed to send add-provider response", topics = "kad-dht provider", ("stream", conn->shortLog()),
              ("err", *failure), ("status", status == AddProviderStatus::accepted ? "accepted" : "rejected"));
}

// With providerRejection on, a bad key length, a key at its cap or a message without an acceptable
// entry is answered as rejected; with it off, no response is sent at all. A message without a key
// is logged and gets no answer in either case.
Future<void> handleAddProvider(KadDHTRef kad, ConnectionRef conn, Message msg) {
  co_await orvane::raises<CancelledError>();
  if (!msg.key) {
    SVP_ERROR("Key not set: handleAddProvider", topics = "kad-dht provider", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    co_return;
  }
  const Key key = *msg.key;
  if (key.empty() || key.size() > MaxProviderKeyLen) {
    SVP_ERROR("ADD_PROVIDER key length out of bounds", topics = "kad-dht provider", ("msg", logForm(msg)),
              ("stream", conn->shortLog()), ("keyLen", static_cast<int64_t>(key.size())),
              ("maxLen", static_cast<int64_t>(MaxProviderKeyLen)));
    if (kad->settings().providerRejection) co_await sendAddProviderResponse(kad, conn, AddProviderStatus::rejected);
    co_return;
  }
  // A peer may only announce itself.
  std::vector<std::pair<PeerId, Peer>> acceptable;
  for (const Peer& entry : msg.providerPeers) {
    // Entries that name another peer or no peer are skipped one by one, so they do not spoil a
    // valid entry in the same message.
    if (!entry.id || *entry.id != conn->peerId.data) continue;
    auto id = toPeerId(*entry.id);
    if (id.isErr()) continue;
    Peer kept = entry;
    if (kept.addrs.size() > MaxProviderAddrs) kept.addrs.resize(MaxProviderAddrs);
    acceptable.emplace_back(id.value(), std::move(kept));
  }
  ProviderManager& pm = *kad->providers();
  bool atCap = false;
  if (const auto& cap = kad->settings().limits.maxProvidersPerKey) {
    // The announcing peer is left out of the count, so a listed provider can renew at a full key.
    // With a cap of 3 and providers A, B and C, a renewal by A sees 2 others and passes, while a
    // newcomer D sees 3 and is refused.
    int64_t others = 0;
    if (auto known = pm.knownKeys.find(key); known != pm.knownKeys.end())
      for (const Peer& p : known->second)
        if (p.id != conn->peerId.data) ++others;
    if (others >= *cap) {
      atCap = true;
      SVP_DEBUG("ADD_PROVIDER rejected: per-key limit reached", topics = "kad-dht provider", ("key", shortLog(key)),
                ("limit", *cap));
    }
  }
  if (!atCap) {
    // Acceptable entries all carry the same id, so each replaces the one before and the last one
    // stays. Nothing is awaited between the count above and these inserts, so no other handler on
    // the event loop can use up the cap in between.
    for (const auto& [id, entry] : acceptable) {
      PeerInfo info;
      info.peerId = id;
      info.addrs = entry.addrs;
      admitPeers(*kad, {info});
      addProviderRecord(pm, ProviderRecord{entry, Moment::now() + kad->settings().providerExpirationInterval, key});
    }
  }
  if (!kad->settings().providerRejection) co_return;
  const bool accepted = !atCap && !acceptable.empty();
  if (!accepted) kadMetrics().providerRejectionsSent->inc();
  co_await sendAddProviderResponse(kad, conn, accepted ? AddProviderStatus::accepted : AddProviderStatus::rejected);
}

Message getProvidersReply(const KadDHT& kad, const Key& key, const PeerId& requester) {
  const ProviderManager& pm = *kad.providers();
  std::vector<Peer> providers;
  // The list is copied, so adding the node itself below changes the reply and not the stored
  // providers.
  if (auto known = pm.knownKeys.find(key); known != pm.knownKeys.end()) providers = known->second;
  if (pm.providedKeys.provided.contains(key)) {
    if (auto sw = kad.switchRef()) {
      Peer self = toPeer(*sw->peerInfo());
      // The node may already be listed under its own id; the test keeps it from appearing twice.
      if (std::none_of(providers.begin(), providers.end(), [&](const Peer& p) { return p.id == self.id; }))
        providers.push_back(std::move(self));
    }
  }
  Message reply;
  reply.msgType = MessageType::getProviders;
  reply.key = key;
  reply.closerPeers = findClosestPeers(kad, key, requester);
  reply.providerPeers = std::move(providers);
  return reply;
}

Future<void> handleGetProviders(KadDHTRef kad, ConnectionRef conn, Message msg) {
  co_await orvane::raises<CancelledError>();
  if (!msg.key) {
    SVP_ERROR("Key not set: handleGetProviders", topics = "kad-dht provider", ("msg", logForm(msg)),
              ("stream", conn->shortLog()));
    co_return;
  }
  const Message reply = getProvidersReply(*kad, *msg.key, conn->peerId);
  const std::optional<std::string> failure = co_await writeReply(conn, encodeReply(*kad, reply, "getProviders"));
  if (failure)
    SVP_DEBUG("Failed to send get-providers RPC reply", topics = "kad-dht provider", ("stream", conn->shortLog()),
              ("err", *failure));
}

Future<void> manageExpiredProviders(KadDHTRef kad) {
  // The callback keeps a plain pointer, so the heartbeat does not hold the node alive. It has to
  // be ended before the KadDHT is destroyed.
  KadDHT* raw = kad.get();
  return orvane::heartbeat(
      "cleanup expired provider records", kad->settings().cleanupProvidersInterval,
      [raw]() -> Future<void> {
        removeExpiredProviders(*raw->providers(), Moment::now());
        // The pass runs synchronously, so the callback returns a future that is already complete.
        auto done = orvane::newFuture<void>();
        orvane::complete(done);
        return done;
      },
      logMissedHeartbeat<"kad-dht provider">);
}

}  // namespace zeze2r::kademlia
