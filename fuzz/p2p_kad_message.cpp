// Kademlia messages from arbitrary bytes: a decode error with its text, never an
// exception or a crash (ticket times beyond the nanosecond range included);
// what decodes encodes to bytes that decode to the same message, and hiding
// connection statuses leaves none in the result.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/protocols/kademlia/protobuf.hpp"

using namespace zeze2r::kademlia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decode(std::span<const uint8_t>(data, size));
  if (!msg) {
    if (msg.error().message.rfind(std::string(kDecodeErrorPrefix), 0) != 0) std::abort();
    return 0;
  }
  auto again = decode(encode(msg.value(), false));
  if (!again || !(again.value() == msg.value())) std::abort();
  auto hidden = decode(encode(msg.value(), true));
  if (!hidden) std::abort();
  for (const auto* list : {&hidden.value().closerPeers, &hidden.value().providerPeers})
    for (const auto& p : *list)
      if (p.connection) std::abort();
  return 0;
}
