// Whole blocks as the block-mode test runner reads them: a decoded block
// re-encodes to exactly its input; anything else is an error value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../tests/execution_chain/state_test/block_rlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = state_test::decodeBlock(std::span<const uint8_t>(data, size));
  if (b.isErr()) return 0;
  auto enc = state_test::encodeBlock(b.value());
  if (enc.isErr()) std::abort();  // a decoded block has only encodable types
  if (enc.value().size() != size || !std::equal(enc.value().begin(), enc.value().end(), data)) std::abort();
  return 0;
}
