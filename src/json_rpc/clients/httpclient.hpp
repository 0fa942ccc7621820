#pragma once
// JSON-RPC over HTTP POST: each request is one HTTP request and its answer
// the response body. No pending table: every request waits for its own
// response.

#include <string>

#include "json_rpc/client.hpp"
#include "orvane/http/httpclient.hpp"

namespace json_rpc {

class RpcHttpClient : public RpcClient {
 public:
  // None before connect and after close.
  orvane::HttpSessionRef httpSession;
  orvane::HttpAddress httpAddress;
  GetJsonRpcRequestHeaders getHeaders;
  orvane::HttpClientFlags flags;

  // Raises: CancelledError, RpcTransportError, RpcPostError, ErrorResponse,
  // InvalidResponse.
  orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData) override;
  orvane::Future<void> close() override;
};
using RpcHttpClientRef = orvane::Ref<RpcHttpClient>;

orvane::Ref<RpcHttpClient> newRpcHttpClient(int64_t maxMessageSize = kDefaultMaxMessageSize,
                                            GetJsonRpcRequestHeaders getHeaders = nullptr,
                                            orvane::HttpClientFlags flags = {});

// Creates the session and sets the target. Raises: RpcAddressUnresolvableError.
orvane::Future<void> connect(RpcHttpClientRef client, std::string url);

}  // namespace json_rpc
