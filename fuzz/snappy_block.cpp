// Raw snappy blocks: arbitrary input never crashes the decoder, and the
// encoder's output always decodes back to its input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "snappy/snappy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto out = snappy::decode(in, 1 << 20);
  if (out) {
    auto again = snappy::decode(snappy::encode(out.value()), out.value().size());
    if (!again || again.value() != out.value()) std::abort();
  }
  std::vector<uint8_t> small(64);
  (void)snappy::uncompress(in, small);
  auto encoded = snappy::encode(in);
  auto decoded = snappy::decode(encoded, size);
  if (!decoded || decoded.value().size() != size || !std::equal(decoded.value().begin(), decoded.value().end(), data))
    std::abort();
  return 0;
}
