#pragma once
// Which engine of an endpoint a received datagram belongs to, decided from
// its first bytes alone: no runtime, no engine, no allocation, so it is
// fuzzed directly. The endpoint asks its contexts whether they own the id.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "results/results.hpp"

namespace quic_engine {

// A connection id of 1 to 20 bytes; bytes past `len` are zero.
struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, 20> bytes{};

  friend bool operator==(const CidKey&, const CidKey&) = default;
};

struct CidKeyHash {
  size_t operator()(const CidKey& k) const noexcept;
};

// None for a length of 0 or above 20.
results::Opt<CidKey> toCidKey(const uint8_t* data, size_t len);
// "4:0A1B2C3D": the length, a colon, the id in upper-case hex.
std::string shortLog(const CidKey& key);

// The source connection id length routing assumes when no context sets one.
inline constexpr size_t DefaultScidLen = 8;

// The destination connection id of a QUIC packet, long or short header
// (short headers carry `scidLen` bytes of id); none when the header cannot
// be read or the id is not 1 to 20 bytes long. Another QUIC version still
// gives its id, so that its Initial can be answered with version
// negotiation.
results::Opt<CidKey> packetDcid(std::span<const uint8_t> data, size_t scidLen);

// A long-header Initial packet of version 1 (and of any version using the
// same first-byte layout).
constexpr bool isIetfInitial(uint8_t b) { return (b & 0xC0) == 0xC0 && (b & 0x30) == 0; }
// A short-header packet with the fixed bit set.
constexpr bool isIetfShortHeader(uint8_t b) { return (b & 0xC0) == 0x40; }

enum class Route : uint8_t {
  Drop,             // no owner and no routable packet type
  OnlyClient,       // the endpoint has only a client context: not inspected
  OnlyServer,       // the endpoint has only a server context: not inspected
  ClientByCid,      // the client context owns the destination id
  ServerByCid,      // the server context owns the destination id
  ServerInitial,    // an Initial with an unknown id: a new connection
  BothShortHeader,  // a short header with an unknown id: client first, then server
};

struct RouteDecision {
  Route route = Route::Drop;
  results::Opt<CidKey> cid;  // the destination id, when it was read
};

// `ownsClient` / `ownsServer`: callables taking a CidKey, asked only for a
// context that exists, the client first.
template <class OwnsClient, class OwnsServer>
RouteDecision decideRoute(std::span<const uint8_t> data, bool hasClient, bool hasServer, size_t scidLen,
                          OwnsClient&& ownsClient, OwnsServer&& ownsServer) {
  RouteDecision d;
  if (hasClient != hasServer) {
    d.route = hasClient ? Route::OnlyClient : Route::OnlyServer;
    return d;
  }
  if (data.empty()) return d;
  if (hasClient) {
    d.cid = packetDcid(data, scidLen);
    if (d.cid) {
      if (ownsClient(d.cid.get())) {
        d.route = Route::ClientByCid;
        return d;
      }
      if (ownsServer(d.cid.get())) {
        d.route = Route::ServerByCid;
        return d;
      }
    }
    if (isIetfInitial(data[0])) {
      d.route = Route::ServerInitial;
    } else if (isIetfShortHeader(data[0])) {
      d.route = Route::BothShortHeader;
    }
  }
  return d;
}

}  // namespace quic_engine
