#include "orvane/streams/chunksize.hpp"

#include <algorithm>

#include "utils/hexdigits.hpp"

namespace orvane {

std::string_view errorText(ChunkSizeError e) noexcept {
  switch (e) {
    case ChunkSizeError::Encoding: return "Incorrect chunk size encoding";
    case ChunkSizeError::TooLarge: return "The chunk size exceeds the limit";
  }
  return "?";
}

results::Result<uint64_t, ChunkSizeError> getChunkSize(std::span<const uint8_t> line) {
  uint64_t value = 0;
  size_t end = std::min<size_t>(line.size(), 9);
  // At least one digit: an empty line or a bare extension is no size (and
  // read as 0 it would end the body where the sender did not end it).
  if (end == 0) return results::err(ChunkSizeError::Encoding);
  for (size_t i = 0; i < end; ++i) {
    int d = utils::hexDigitValue(static_cast<char>(line[i]));
    if (d < 0) {
      if (line[i] == ';' && i > 0) return results::ok(value);
      return results::err(ChunkSizeError::Encoding);
    }
    if (i == 8) return results::err(ChunkSizeError::TooLarge);
    value = value * 16 + uint64_t(d);
  }
  return results::ok(value);
}

}  // namespace orvane
