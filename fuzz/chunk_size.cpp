// Chunk-size lines from the network: a size is accepted only when the line
// starts with one to eight hex digits, followed by nothing or by an
// extension after ';', and the value is those digits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane/streams/chunksize.hpp"
#include "utils/hexdigits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> line(data, size);
  auto parsed = orvane::getChunkSize(line);
  if (!parsed) return 0;
  uint64_t value = 0;
  size_t digits = 0;
  while (digits < size && utils::hexDigitValue(static_cast<char>(data[digits])) >= 0) {
    value = value * 16 + static_cast<uint64_t>(utils::hexDigitValue(static_cast<char>(data[digits])));
    ++digits;
  }
  if (digits == 0 || digits > 8) std::abort();
  if (digits < size && data[digits] != ';') std::abort();
  if (parsed.value() != value) std::abort();
  return 0;
}
