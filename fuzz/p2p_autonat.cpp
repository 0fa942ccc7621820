// AutoNAT v1 and v2 messages from arbitrary bytes: an error value, never an
// exception or a crash; what is accepted encodes to bytes that decode back
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"

namespace v1 = zeze2r::autonat;
namespace v2 = zeze2r::autonatv2;

template <class T>
void roundTrip(std::span<const uint8_t> bytes) {
  if (auto m = T::decode(bytes)) {
    auto again = T::decode(encode(m.value()));
    if (!again || !(again.value() == m.value())) std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  roundTrip<v1::AutonatMsg>(bytes);
  roundTrip<v2::AutonatV2Msg>(bytes);
  roundTrip<v2::DialBack>(bytes);
  roundTrip<v2::DialBackResponse>(bytes);
  return 0;
}
