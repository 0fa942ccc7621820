// Rendezvous messages and paging cookies from arbitrary bytes: an error
// value, never an exception or a crash; what is accepted encodes to bytes
// that decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/protocols/rendezvous/protobuf.hpp"

using namespace zeze2r::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto m = Message::decode(bytes)) {
    auto again = Message::decode(encode(m.value()));
    if (!again || !(again.value() == m.value())) std::abort();
    // The cookies a discover exchange carries are decoded the same way.
    if (m.value().discover && m.value().discover->cookie) (void)Cookie::decode(*m.value().discover->cookie);
  }
  if (auto c = Cookie::decode(bytes)) {
    auto again = Cookie::decode(encode(c.value()));
    if (!again || !(again.value() == c.value())) std::abort();
  }
  return 0;
}
