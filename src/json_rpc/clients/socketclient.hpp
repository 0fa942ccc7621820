#pragma once
// JSON-RPC over one stream socket, with framed messages matched to their
// requests by id.

#include "json_rpc/clients/framing.hpp"

namespace json_rpc {

class RpcSocketClient : public RpcConnection {
 public:
  orvane::StreamTransportRef transport;  // none until connected
  orvane::Future<void> loop;
  Framing framing = newlineFraming();

  // Raises: CancelledError, RpcTransportError, RpcPostError.
  orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData, uint64_t maxAnswerBytes,
                                          CallRepeat repeat) override;
  // Cancels the receive loop, which closes the socket. Never fails.
  orvane::Future<void> close() override;
};
using RpcSocketClientRef = orvane::Ref<RpcSocketClient>;

RpcSocketClientRef newRpcSocketClient(int64_t maxMessageSize = kDefaultMaxMessageSize,
                                      std::optional<RpcRouter> router = std::nullopt);
// Connects and starts the receive loop. Raises: CancelledError, RpcTransportError.
orvane::Future<void> connect(RpcSocketClientRef client, orvane::TransportAddress address,
                             Framing framing = newlineFraming());

}  // namespace json_rpc
