#pragma once
// JSON-RPC over a pair of one-way streams: answers are read from `input`,
// requests written to `output`.

#include "json_rpc/clients/framing.hpp"

namespace json_rpc {

class RpcPipesClient : public RpcConnection {
 public:
  orvane::StreamTransportRef input;
  orvane::StreamTransportRef output;  // none until connected
  orvane::Future<void> loop;
  Framing framing = newlineFraming();

  // Raises: CancelledError, RpcTransportError, RpcPostError.
  orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData, uint64_t maxAnswerBytes,
                                          CallRepeat repeat) override;
  // Cancels the receive loop, which closes both streams. Never fails.
  orvane::Future<void> close() override;
};
using RpcPipesClientRef = orvane::Ref<RpcPipesClient>;

RpcPipesClientRef newRpcPipesClient(int64_t maxMessageSize = kDefaultMaxMessageSize,
                                    std::optional<RpcRouter> router = std::nullopt);
// Takes the two streams and starts the receive loop.
void connect(const RpcPipesClientRef& client, orvane::StreamTransportRef input, orvane::StreamTransportRef output,
             Framing framing = newlineFraming());

}  // namespace json_rpc
