// Publish-subscribe RPC frames from arbitrary bytes: an error value, never
// an exception or a crash; what is accepted encodes and decodes back to
// itself, and its short log form is built; every message gets an id, a
// salted id and a signature check, as a router does on receipt.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "metrics/runtime.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"

using namespace zeze2r::pubsub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool metricsReady = (metrics::initMetrics(), true);  // the signature counters
  (void)metricsReady;
  auto rpc = decodeRpc(std::span<const uint8_t>(data, size));
  if (!rpc) return 0;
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
