/*
 * Ties a pair of one-way streams to the shared stream loop: connect starts the loop, request
 * writes to the output stream, and close stops the loop.
 */
#include "json_rpc/clients/pipesclient.hpp"

namespace json_rpc {

using orvane::Future;

RpcPipesClientRef newRpcPipesClient(int64_t maxMessageSize, std::optional<RpcRouter> router) {
  auto c = orvane::makeRef<RpcPipesClient>();
  c->maxMessageSize = maxMessageSize;
  c->useRouter(std::move(router));
  return c;
}

void connect(const RpcPipesClientRef& client, orvane::StreamTransportRef input, orvane::StreamTransportRef output,
             Framing framing) {
  // The fields are filled before the loop is made because its detach callback clears them; filled
  // later, they could bring back streams the loop has already closed.
  client->input = input;
  client->output = output;
  client->framing = framing;
  client->remote = "pipes";
  RpcPipesClient* raw = client.get();  // the loop holds the client
  client->loop = streamLoop(client, std::move(input), std::move(output), framing, [raw] {
    raw->input = nullptr;
    raw->output = nullptr;
  });
}

Future<ResponseBatchRx> RpcPipesClient::request(int64_t id, std::string reqData, uint64_t, CallRepeat) {
  return streamRequest(RpcConnectionRef(this), output, framing, id, std::move(reqData));
}

Future<void> RpcPipesClient::close() { return stopStreamLoop(loop); }

}  // namespace json_rpc
