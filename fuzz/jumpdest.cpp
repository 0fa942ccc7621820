// Jump-destination analysis of arbitrary code: the block scan, the word scan
// and the plain byte walk give the same bitmap, and every position check agrees with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "execution_chain/evm/types/code_bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> code(data, size);
  const std::vector<uint8_t> fast = execution_chain::code_bytes::jumpdestBitmap(code);
  const std::vector<uint8_t> plain = execution_chain::code_bytes::jumpdestBitmapBytewise(code);
  if (fast != plain || fast.size() != (size + 7) / 8) std::abort();
  if (execution_chain::code_bytes::jumpdestBitmapWordScan(code) != plain) std::abort();
  auto ref = execution_chain::newCodeBytesCopy(code, false);
  for (size_t i = 0; i <= size + 1; ++i) {
    const bool valid = i < size && ((plain[i >> 3] >> (i & 7)) & 1);
    if (ref->isValidJumpdest(uint64_t{i}) != valid) std::abort();
    if (valid && data[i] != 0x5B) std::abort();
  }
  return 0;
}
