#pragma once
// The client a request came from, as the server that received it knows it:
// what a server counts per client is counted by its key, and a long-lived
// session can be sent notifications and tells when it ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/transports/common.hpp"
#include "orvane/transports/ipaddress.hpp"

namespace json_rpc {

class RpcCaller {
 public:
  // One per client: a WebSocket session's own, or the source host of an
  // HTTP request (an IPv6 source by its /64).
  std::string key;
  // The source host (an IPv6 source by its /64) whatever the transport:
  // the sessions and HTTP requests of one host share what it may hold.
  // Empty when the source is not known.
  std::string party;
  // A session's: queues `text` for the peer as a text message; false once
  // the session has ended or the peer stopped reading. Empty over HTTP.
  std::function<bool(std::string text)> notify;

  bool isSession() const noexcept { return static_cast<bool>(notify) || ended_; }

  // `f` runs once when the session ends; at once if it has already ended.
  // An HTTP caller never ends: what it holds times out instead.
  void onEnd(std::function<void()> f) {
    if (ended_) {
      f();
      return;
    }
    ends_.push_back(std::move(f));
  }
  // The session ended: runs what onEnd was given, in order, and releases
  // the notify sink.
  void end() {
    if (ended_) return;
    ended_ = true;
    notify = nullptr;
    auto ends = std::move(ends_);
    ends_.clear();
    for (auto& f : ends) f();
  }

 private:
  std::vector<std::function<void()>> ends_;
  bool ended_ = false;
};
using RpcCallerRef = std::shared_ptr<RpcCaller>;

// The party of a client at `peer`: its source host, an IPv6 one by its /64
// (as one host commonly holds a whole /64); empty when unknown or not IP.
inline std::string partyOf(const std::optional<orvane::TransportAddress>& peer) {
  if (!peer || (peer->family != orvane::AddressFamily::IPv4 && peer->family != orvane::AddressFamily::IPv6)) return {};
  const orvane::SourceKey k = orvane::sourceKey(orvane::toIpAddress(*peer));
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

}  // namespace json_rpc
