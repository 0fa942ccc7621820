#pragma once
// The client a request came from, as the server that received it knows it:
// what a server counts per client is counted by its key, and a long-lived
// session can be sent notifications and tells when it ends.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace json_rpc {

class RpcCaller {
 public:
  // One per client: a WebSocket session's own, or the source host of an
  // HTTP request (an IPv6 source by its /64).
  std::string key;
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

}  // namespace json_rpc
