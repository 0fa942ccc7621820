// Block headers from untrusted backends: a decoded header must hash and
// re-encode to exactly its input; anything else is an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/rlp/eth_rlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto h = eth::decodeHeader(in);
  if (h.isErr()) return 0;
  auto enc = eth::encode(h.value());
  if (enc.isErr()) std::abort();  // a decoded header has no gap
  if (enc.value().size() != size || !std::equal(enc.value().begin(), enc.value().end(), data)) std::abort();
  if (eth::computeRlpHash(h.value()).value() != eth::keccak256(in)) std::abort();
  return 0;
}
