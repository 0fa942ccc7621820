// yamux headers from the network: an accepted header encodes back to the
// same 12 bytes; a refused one has version, type or flags out of range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/muxers/yamux/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < zeze2r::YamuxHeaderSize) return 0;
  std::span<const uint8_t, zeze2r::YamuxHeaderSize> bytes(data, zeze2r::YamuxHeaderSize);
  auto r = zeze2r::decodeHeader(bytes);
  const bool valid = data[0] == 0 && data[1] <= 3 && data[2] == 0 && data[3] <= 15;
  if (r.isOk() != valid) std::abort();
  if (!valid) return 0;
  const auto again = zeze2r::encode(r.value());
  if (!std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
