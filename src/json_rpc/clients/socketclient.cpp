/*
 * Runs the shared stream loop over one socket: connect opens it and starts the loop, request sends
 * on it, and close stops the loop, which closes it.
 */
#include "json_rpc/clients/socketclient.hpp"

namespace json_rpc {

using orvane::Future;

RpcSocketClientRef newRpcSocketClient(int64_t maxMessageSize, std::optional<RpcRouter> router) {
  auto c = orvane::makeRef<RpcSocketClient>();
  c->maxMessageSize = maxMessageSize;
  c->useRouter(std::move(router));
  return c;
}

Future<void> connect(RpcSocketClientRef client, orvane::TransportAddress address, Framing framing) {
  orvane::StreamTransportRef t;
  try {
    auto connecting = orvane::connect(address);
    t = co_await connecting;
  } catch (const orvane::CancelledError&) {
    // Passed on as it is; the handler below would turn a cancellation into an RpcTransportError.
    throw;
  } catch (const std::exception& e) {
    throw RpcTransportError(e.what(), std::current_exception());
  }
  // The client is changed only once the socket is open, so a failed connect leaves its earlier
  // state alone.
  client->transport = t;
  client->framing = framing;
  client->remote = orvane::toString(address);
  RpcSocketClient* raw = client.get();  // the loop holds the client
  client->loop = streamLoop(client, t, t, framing, [raw] { raw->transport = nullptr; });
}

Future<ResponseBatchRx> RpcSocketClient::request(int64_t id, std::string reqData, uint64_t, CallRepeat) {
  return streamRequest(RpcConnectionRef(this), transport, framing, id, std::move(reqData));
}

Future<void> RpcSocketClient::close() { return stopStreamLoop(loop); }

}  // namespace json_rpc
