// mplex frames from the network: a decoded frame encodes back to exactly
// the bytes it was read from (the decoder takes only shortest varints and
// bodies of at most MaxMessageSize bytes), and what it consumed lies within
// the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/muxers/mplex/coder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  while (!input.empty()) {
    size_t consumed = 0;
    auto r = zeze2r::decodeMsg(input, consumed);
    if (r.isErr()) {
      if (r.error() != zeze2r::MplexDecodeError::InvalidType) return 0;
      if (consumed == 0 || consumed > input.size()) std::abort();
      input = input.subspan(consumed);
      continue;
    }
    if (consumed == 0 || consumed > input.size()) std::abort();
    if (r.value().data.size() > size_t(zeze2r::MaxMessageSize)) std::abort();
    const auto again = zeze2r::encodeMsg(r.value().id, r.value().msgType, r.value().data);
    if (again.size() != consumed || !std::equal(again.begin(), again.end(), input.begin())) std::abort();
    input = input.subspan(consumed);
  }
  return 0;
}
