/*
 * Builds cache keys from a peer's id and endpoint, keeps the key pairs under them and makes
 * nonces. A stored session starts with counter 0; load hands out the cached object itself, so the
 * counter that nextNonce advances is seen by later loads.
 */
#include "eth/p2p/discoveryv5/sessions.hpp"

#include "eth/p2p/discoveryv5/messages.hpp"

namespace eth::discv5 {

SessionKey makeKey(const NodeId& id, const Address& a) {
  // Zero-filled, so the 12 bytes an IPv4 address leaves unused are the same in each key. Port
  // 30303 becomes 0x76 0x5f.
  SessionKey k{};
  const std::array<uint8_t, 32> idb = toBytes(id);
  std::copy(idb.begin(), idb.end(), k.begin());
  const size_t n = a.ip.family == orvane::AddressFamily::IPv4 ? 4 : 16;
  std::copy(a.ip.bytes.begin(), a.ip.bytes.begin() + n, k.begin() + 32);
  k[48] = static_cast<uint8_t>(a.port >> 8);
  k[49] = static_cast<uint8_t>(a.port);
  return k;
}

void store(Sessions& s, const NodeId& id, const Address& a, const AesKey& readKey, const AesKey& writeKey) {
  s.put(makeKey(id, a), std::make_shared<Session>(Session{readKey, writeKey, 0}));
}

SessionRef load(Sessions& s, const NodeId& id, const Address& a) {
  auto r = s.get(makeKey(id, a));
  return r ? *r : nullptr;
}

std::optional<AesKey> loadReadKey(Sessions& s, const NodeId& id, const Address& a) {
  auto r = s.get(makeKey(id, a));
  if (!r) return std::nullopt;
  return (*r)->readKey;
}

void del(Sessions& s, const NodeId& id, const Address& a) { s.del(makeKey(id, a)); }

AESGCMNonce nextNonce(Session& s, const orvane::HmacDrbgContext& rng) {
  AESGCMNonce n{};
  // Counter 258 gives 0, 0, 1, 2.
  n[0] = static_cast<uint8_t>(s.counter >> 24);
  n[1] = static_cast<uint8_t>(s.counter >> 16);
  n[2] = static_cast<uint8_t>(s.counter >> 8);
  n[3] = static_cast<uint8_t>(s.counter);
  fillRandom(rng, std::span<uint8_t>(n.data() + 4, 8));
  s.counter += 1;  // wraps modulo 2^32
  return n;
}

}  // namespace eth::discv5
