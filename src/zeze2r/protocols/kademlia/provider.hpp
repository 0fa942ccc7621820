#pragma once
// Provider records on the serving side: who announced that they can supply
// the content of a key (ADD_PROVIDER, only for themselves), answered to
// GET_PROVIDERS, dropped when they expire or when a full store makes room.
// Records sit in a min-heap by expiry time (eviction and expiry take the
// top); a per-key index of providers answers GET_PROVIDERS and the per-key
// cap without touching the heap. A provider is identified by its id alone.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r::kademlia {

class KadDHT;
using KadDHTRef = orvane::Ref<KadDHT>;

inline constexpr size_t MaxProviderKeyLen = 80;
// Addresses kept of one announced provider: its own list is a peer's to
// choose, and every record holds it until it expires.
inline constexpr size_t MaxProviderAddrs = 16;

struct ProviderRecords {
  std::vector<ProviderRecord> records;  // a min-heap by expiresAt
  int64_t capacity = 0;
};

struct ProvidedKeys {
  std::unordered_map<Key, orvane::Moment, KeyHash> provided;
  int64_t capacity = 0;
};

struct ProviderManager {
  ProviderRecords providerRecords;
  ProvidedKeys providedKeys;
  std::unordered_map<Key, std::vector<Peer>, KeyHash> knownKeys;  // never an empty list
};
using ProviderManagerRef = std::shared_ptr<ProviderManager>;

ProviderManagerRef newProviderManager(int64_t recordCapacity, int64_t providedKeyCapacity);
void removeProviderRecord(ProviderManager& pm, const ProviderRecord& record);
void addProviderRecord(ProviderManager& pm, ProviderRecord record);
// Removes the records whose expiry lies before `now`, earliest first.
void removeExpiredProviders(ProviderManager& pm, orvane::Moment now);

// Raises: CancelledError.
orvane::Future<void> handleAddProvider(KadDHTRef kad, ConnectionRef conn, Message msg);
orvane::Future<void> sendAddProviderResponse(KadDHTRef kad, ConnectionRef conn, AddProviderStatus status);
orvane::Future<void> handleGetProviders(KadDHTRef kad, ConnectionRef conn, Message msg);
// The GET_PROVIDERS answer for `key`: the known providers (the node itself
// when it provides the key) and the closest table peers.
Message getProvidersReply(const KadDHT& kad, const Key& key, const PeerId& requester);
// The expiry pass every `cleanupProvidersInterval`, the first at once.
// Raises: CancelledError.
orvane::Future<void> manageExpiredProviders(KadDHTRef kad);

}  // namespace zeze2r::kademlia
