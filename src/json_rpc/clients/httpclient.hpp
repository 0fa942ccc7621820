#pragma once
// JSON-RPC over HTTP POST: each request is one HTTP request and its answer
// the response body. No pending table: every request waits for its own
// response.

#include <memory>
#include <string>

#include "json_rpc/client.hpp"
#include "orvane/http/httpclient.hpp"
#include "orvane/sync.hpp"

namespace json_rpc {

// Requests of one client on the wire at once. Each opens a connection of
// its own, and a call run locally may want thousands of proofs: those
// beyond this wait for a free slot instead of each taking a socket.
inline constexpr int64_t kMaxRequestsInFlight = 64;

class RpcHttpClient : public RpcClient {
 public:
  // None before connect and after close.
  orvane::HttpSessionRef httpSession;
  orvane::HttpAddress httpAddress;
  std::string url;  // as connected: its secrets are kept out of the server's words
  GetJsonRpcRequestHeaders getHeaders;
  orvane::HttpClientFlags flags;
  orvane::Ref<orvane::AsyncSemaphore> requestSlots = orvane::newAsyncSemaphore(kMaxRequestsInFlight);
  // Where the next request made notes that a byte of it went to the
  // connection (orvane's `written`): taken by that request as it begins,
  // before it waits for anything, so set it just before the call.
  std::shared_ptr<bool> nextWriteMark;

  // A call that may not repeat goes on a new connection; one that may is
  // sent again when its kept connection ends before the answer.
  // Raises: CancelledError, RpcTransportError, RpcPostError,
  // RpcConnectionError (no connection, nothing sent), ErrorResponse (with
  // the words of at most kErrorBodyBytes of its body), InvalidResponse
  // (among others for an answer that is a batch, refused before it is
  // decoded), MalformedResponse (a body that is no JSON-RPC message).
  orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData, uint64_t maxAnswerBytes,
                                          CallRepeat repeat) override;
  orvane::Future<void> close() override;
};
using RpcHttpClientRef = orvane::Ref<RpcHttpClient>;

orvane::Ref<RpcHttpClient> newRpcHttpClient(int64_t maxMessageSize = kDefaultMaxMessageSize,
                                            GetJsonRpcRequestHeaders getHeaders = nullptr,
                                            orvane::HttpClientFlags flags = {});

// Creates the session and sets the target. Raises: RpcAddressUnresolvableError.
orvane::Future<void> connect(RpcHttpClientRef client, std::string url);

}  // namespace json_rpc
