#include "orvane/streams/chunksize.hpp"

#include <algorithm>

#include "utils/hexdigits.hpp"

namespace orvane {

results::Result<uint64_t, std::string> getChunkSize(std::span<const uint8_t> line) {
  uint64_t value = 0;
  size_t end = std::min<size_t>(line.size(), 9);
  // At least one digit: an empty line or a bare extension is no size (and
  // read as 0 it would end the body where the sender did not end it).
  if (end == 0) return results::err(std::string("Incorrect chunk size encoding"));
  for (size_t i = 0; i < end; ++i) {
    int d = utils::hexDigitValue(static_cast<char>(line[i]));
    if (d < 0) {
      if (line[i] == ';' && i > 0) return results::ok(value);
      return results::err(std::string("Incorrect chunk size encoding"));
    }
    if (i == 8) return results::err(std::string("The chunk size exceeds the limit"));
    value = value * 16 + uint64_t(d);
  }
  return results::ok(value);
}

}  // namespace orvane
