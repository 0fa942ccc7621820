#pragma once
// What the HTTP server's request handling shares with its serving threads:
// the one path a request takes (answerRequest), and its pieces.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_rpc/heap_return.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "strelko/log.hpp"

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

// 503 with kShuttingDownAnswer; the connection ends with it.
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

// What a call's answer came to, wherever it was routed.
struct Reply {
  std::string text;
  bool shutDown = false;       // the stop ended the call: 503 "shutting down"
  std::exception_ptr failure;  // routing failed otherwise, with this
};

// Set by failRoutingsForTesting.
extern void (*routingFault)();

// A call routed on the server's loop, listed among the calls it answers
// from the start of its routing until this goes (once its answer is
// written), so that a stop lets it finish or ends it (finishInFlight).
class ListedRouting {
 public:
  explicit ListedRouting(RpcHttpServer& server) noexcept : server_(&server) {}
  ListedRouting(const ListedRouting&) = delete;
  ListedRouting& operator=(const ListedRouting&) = delete;
  ~ListedRouting() {
    if (!listed_) return;
    server_->answering.erase(id_);
    server_->shutDown.erase(id_);
  }
  // Routes `decoded`, asked by the client at `peer`; fails only by
  // cancellation.
  orvane::Future<std::string> start(DecodedRequest&& decoded, const std::optional<orvane::TransportAddress>& peer);
  // The stop cancelled the routing.
  bool endedByStop() const { return listed_ && server_->shutDown.contains(id_); }

 private:
  RpcHttpServer* server_;
  uint64_t id_ = 0;
  bool listed_ = false;
};

// One request from its fence to its answer: the hooks, the body read and
// decoded, its share of the request budget, the answer and its sending, and
// what is answered when something on the way fails. Fails only by
// cancellation. `Path` is what the server's own loop and its serving
// threads do differently, inlined into each (a serving thread's requests
// make no indirect call here):
//   hooks()          the hooks to run first, or nullptr
//   shuttingDown()   the stop's grace has ended
//   maxBatchCalls()  the router's bound on a batch
//   Path::Call, made once the body is in and kept until the answer is
//   written:
//     answerHere(decoded)  an answer given without the router, or none
//     ask(decoded, peer)   the router's answer: a future of the text or of
//                          a Reply; cancelled when the request is given up
//     replyOf(value)       that future's value as a Reply
//     endedByStop()        the stop, not the request's end, cancelled ask
template <class Path>
orvane::Future<orvane::HttpResponseRef> answerRequest(Path path, orvane::RequestFence fence) {
  if (fence.isErr()) {
    SVP_DEBUG("Got invalid request", topics = "jsonrpc server http", ("err", describe(fence.error())));
    co_return orvane::defaultResponse();
  }
  orvane::HttpRequestRef request = fence.value();
  if (const std::vector<HttpAuthHook>* hooks = path.hooks(); hooks != nullptr && !hooks->empty()) {
    auto asking = askHooks(hooks, request);
    std::optional<orvane::HttpResponseRef> answer = co_await asking;
    if (answer) co_return *answer;
  }
  // From the end of the stop's grace no body is read or held.
  if (path.shuttingDown()) co_return co_await shutDownAnswer(request);
  std::exception_ptr failure;
  orvane::HttpResponseRef resp;
  try {
    auto reading = orvane::getBody(request);
    std::vector<uint8_t> raw = co_await orvane::take(reading);
    std::optional<orvane::TransportAddress> peer;
    if (request->connection) peer = orvane::getRemoteAddress(request->connection->transp);
    SVP_DEBUG("Received JSON-RPC request", topics = "jsonrpc server http",
              ("address", peer ? orvane::toString(*peer) : std::string()), ("len", raw.size()));
    typename Path::Call call(path);
    RequestBody body;
    if (isLargeBody(raw)) {
      auto decoding = decodeLargeBody(std::move(raw), path.maxBatchCalls());
      body = co_await orvane::take(decoding);
    } else {
      decodeSmallBody(raw, path.maxBatchCalls(), body);
    }
    // Held until the answer is written, whoever gives it.
    if (body.bytes > orvane::kUncountedRequestBytes) co_await orvane::holdForRequest(request, body.bytes);
    Reply reply;
    if (path.shuttingDown()) {
      // The grace ended while the body came in.
      reply.shutDown = true;
    } else if (std::optional<std::string> here = call.answerHere(body.decoded)) {
      reply.text = std::move(*here);
    } else {
      auto asking = call.ask(std::move(body.decoded), peer);
      try {
        auto answer = co_await orvane::take(asking);
        reply = Path::Call::replyOf(std::move(answer));
      } catch (const orvane::CancelledError&) {
        if (!call.endedByStop()) throw;
        reply.shutDown = true;
      }
    }
    if (reply.shutDown) co_return co_await shutDownAnswer(request);
    if (reply.failure) std::rethrow_exception(reply.failure);
    resp = orvane::getResponse(request);
    orvane::addHeader(resp, "Content-Type", "application/json");
    // A body of known length: the connection can serve another request.
    const auto* bytes = reply.text.empty() ? nullptr : reinterpret_cast<const uint8_t*>(reply.text.data());
    co_await orvane::sendBody(resp, bytes, reply.text.size());
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    SVP_DEBUG("Internal error while processing JSON-RPC call", topics = "jsonrpc server http",
              ("msg", std::string_view(e.what())));
    failure = std::current_exception();
  }
  if (failure) co_return orvane::defaultResponse(failure);
  co_return resp;
}

}  // namespace json_rpc::detail
