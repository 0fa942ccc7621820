#pragma once
// What the chain check of an execution server found: one value, kept in
// the registry's record of the server and shared with the client that
// checks it, so that the selections, the start and the client read the
// same facts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace verified_proxy {

// What is known of a server whose chain is checked: not yet (or not since
// it was last unreachable), serving the expected chain, out of reach,
// serving another chain (or not saying which), answering what is no
// JSON-RPC at all (a web page, a beacon node's REST API), for a TLS URL,
// answering without TLS (a plain HTTP server) or with a certificate that
// is not trusted (another host's, self-signed, of a CA no trust anchor
// is), or, for a WebSocket URL, answering the upgrade as a plain HTTP
// server does.
enum class ServerState : uint8_t {
  Unchecked,
  Serving,
  Unreachable,
  OtherChain,
  NotJsonRpc,
  NoTls,
  Untrusted,
  NoWebSocket
};

// A server set aside by its check is checked again after this long: the
// service behind a URL may be changed.
inline constexpr std::chrono::seconds kOtherChainRecheck{60};

struct ChainCheck {
  ServerState state = ServerState::Unchecked;
  std::string reason;  // the last logged reason of a state other than Serving
  // OtherChain for not serving eth_chainId at all (-32601), not for a chain.
  bool noChainIdMethod = false;
  // OtherChain for a chain id it named, not for an answer that names none.
  bool namedOtherChain = false;
  std::chrono::steady_clock::time_point checkedAt{};
  // Unreachable for an HTTP 401 (an engine API port, which wants a JWT;
  // a provider's key refused): what to fix, in words a start that ends
  // for it gives. Empty for any other finding.
  std::string authRefused;
  // The server has served the expected chain since the start: a page it
  // answers later is a gateway's, not a wrong URL.
  bool served = false;
  // The words "Execution server unreachable" last gave of the server, by
  // its check or by a call cut at the deadline (the registry), until it
  // answers again: a check and the step that timed it, cut by the same
  // bound, say it once.
  std::string unreachableSaid;

  // Whether the state found is one that sets the server aside (another
  // chain, or none said; no JSON-RPC server; no TLS or a certificate not
  // trusted; no WebSocket), until
  // it is checked again, kOtherChainRecheck after it was checked. One out
  // of reach, or one that answered the check with an error object, is not:
  // it is asked again on its next call.
  bool setsAside() const {
    return state == ServerState::OtherChain || state == ServerState::NotJsonRpc || state == ServerState::NoTls ||
           state == ServerState::Untrusted || state == ServerState::NoWebSocket;
  }
  std::chrono::steady_clock::time_point asideUntil() const { return checkedAt + kOtherChainRecheck; }
  bool asideAt(std::chrono::steady_clock::time_point now) const { return setsAside() && now < asideUntil(); }
};
using ChainCheckRef = std::shared_ptr<ChainCheck>;

}  // namespace verified_proxy
