// Framed snappy streams: arbitrary input never crashes the decoders, the
// length pre-scan agrees with a successful decode, and the encoder's output
// decodes back to its input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "snappy/snappy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto len = snappy::uncompressedLenFramed(in);
  auto out = snappy::decodeFramed(in, 1 << 20);
  if (out && (!len || *len != out.value().size())) std::abort();
  std::vector<uint8_t> small(100);
  for (bool integrity : {false, true}) {
    auto res = snappy::uncompressFramed(in, small, true, integrity);
    if (res && (res.value().read > size || res.value().written > small.size())) std::abort();
  }
  auto framed = snappy::encodeFramed(in);
  auto back = snappy::decodeFramed(framed, size);
  if (!back || back.value().size() != size || !std::equal(back.value().begin(), back.value().end(), data)) std::abort();
  return 0;
}
