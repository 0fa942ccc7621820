#pragma once
// The session cache: the AES-128 keys agreed with each peer in a handshake
// and the counter of the nonces built under them, keyed by the peer's node
// id and UDP endpoint, least recently used dropped first. A lost session
// costs one more handshake and nothing else.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "eth/p2p/discoveryv5/node.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "utils/lru_cache.hpp"

namespace eth::discv5 {

using AesKey = std::array<uint8_t, 16>;
using AESGCMNonce = std::array<uint8_t, 12>;

struct Session {
  AesKey readKey{};
  AesKey writeKey{};
  uint32_t counter = 0;
};
using SessionRef = std::shared_ptr<Session>;

// Node id (32 bytes), the IP in 16 bytes (IPv4 in the first 4), the port.
using SessionKey = std::array<uint8_t, 50>;
using Sessions = utils::LruCache<SessionKey, SessionRef>;

SessionKey makeKey(const NodeId& id, const Address& a);
void store(Sessions& s, const NodeId& id, const Address& a, const AesKey& readKey, const AesKey& writeKey);
SessionRef load(Sessions& s, const NodeId& id, const Address& a);
std::optional<AesKey> loadReadKey(Sessions& s, const NodeId& id, const Address& a);
void del(Sessions& s, const NodeId& id, const Address& a);
// The counter (big-endian) then 8 random bytes; the counter advances.
AESGCMNonce nextNonce(Session& s, const orvane::HmacDrbgContext& rng);

}  // namespace eth::discv5
