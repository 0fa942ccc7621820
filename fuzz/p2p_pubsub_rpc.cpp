// Publish-subscribe RPC frames from arbitrary bytes: an error value, never
// an exception or a crash; a frame decoded for keeping gives the same
// records; what is accepted encodes and decodes back to itself, and its short log form is built; every message gets an
// id, a salted id and a signature check, as a router does on receipt.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "metrics/runtime.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"

using namespace zeze2r::pubsub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool metricsReady = (metrics::initMetrics(), true);  // the signature counters
  (void)metricsReady;
  auto rpc = decodeRpc(std::span<const uint8_t>(data, size));
  // The same frame decoded for keeping answers the same; its payloads
  // outlive every other holder of the frame.
  auto kept = decodeRpcFrame(std::make_shared<const std::vector<uint8_t>>(data, data + size));
  if (static_cast<bool>(kept) != static_cast<bool>(rpc)) std::abort();
  if (!rpc) {
    if (kept.error() != rpc.error()) std::abort();
    return 0;
  }
  if (!(kept.value() == rpc.value())) std::abort();
  auto again = decodeRpc(encode(rpc.value(), false));
  if (!again || !(again.value() == rpc.value())) std::abort();
  auto anon = decodeRpc(encode(rpc.value(), true));
  if (!anon || anon.value().messages.size() != rpc.value().messages.size()) std::abort();
  (void)shortLog(rpc.value());
  for (const auto& m : rpc.value().messages) {
    auto id = defaultMsgIdProvider(m);
    if (id) (void)salt(SeenSalt{}, id.value());
    (void)verify(m);
  }
  return 0;
}
