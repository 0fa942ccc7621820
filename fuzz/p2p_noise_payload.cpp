// The Noise handshake payload from arbitrary bytes: an error text, never an
// exception or a crash; what is accepted encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/secure/noisepayload.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decodeNoisePayload(std::span<const uint8_t>(data, size));
  if (msg) {
    auto again = decodeNoisePayload(encode(msg.value()));
    if (!again || !(again.value() == msg.value())) std::abort();
  }
  return 0;
}
