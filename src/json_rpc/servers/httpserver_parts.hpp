#pragma once
// What the HTTP server's request handling shares with its serving threads.

#include <optional>
#include <string>
#include <vector>

#include "json_rpc/heap_return.hpp"
#include "json_rpc/servers/httpserver.hpp"

namespace json_rpc::detail {

// The settings of each listener of `server`.
orvane::HttpServerSettings listenerSettings(const RpcHttpServer& server);

// kind, code, error text and remote address of a request that failed to arrive.
std::string describe(const orvane::HttpProcessError& e);

// Runs the hooks in order: the answer of the first that answers (the
// default answer for one that failed), none when every one lets the
// request go on. Fails only by cancellation.
orvane::Future<std::optional<orvane::HttpResponseRef>> askHooks(const std::vector<HttpAuthHook>* hooks,
                                                                orvane::HttpRequestRef request);

orvane::Future<orvane::HttpResponseRef> shutDownAnswer(orvane::HttpRequestRef request);

// An HTTP client is known by its source host; an IPv6 one by its /64.
RpcCallerRef httpCaller(const std::optional<orvane::TransportAddress>& peer);

// A request body decoded where it was read, and what it holds: the body
// with its decoded form, for the request budget (holdForRequest). A large
// one is marked for the heap's return while it lives.
struct RequestBody {
  DecodedRequest decoded;
  int64_t bytes = 0;
  std::optional<LargeRequest> large;
};
// Decoded on the loop that read it: a small body at once, its parameters
// copied (which costs less than sharing the body), into `out`; a large one
// in parts (decodeRequestInParts), its parameters borrowing from it.
inline bool isLargeBody(const std::vector<uint8_t>& raw) noexcept {
  return raw.size() > static_cast<size_t>(orvane::kUncountedRequestBytes);
}
void decodeSmallBody(const std::vector<uint8_t>& raw, size_t maxBatchCalls, RequestBody& out);
// Raises: CancelledError.
orvane::Future<RequestBody> decodeLargeBody(std::vector<uint8_t> raw, size_t maxBatchCalls);

// Set by failRoutingsForTesting.
extern void (*routingFault)();

// Takes a call off the server's list when its answer is done, however it
// ends.
struct Answering {
  RpcServer* server;
  uint64_t id;
  ~Answering() {
    server->answering.erase(id);
    server->shutDown.erase(id);
  }
};

}  // namespace json_rpc::detail
