// Return data of the OP-stack contract reads, as any contract on L1 could
// shape it: every decoder must answer a value or an InvalidDataError.

#include <cstddef>
#include <cstdint>
#include <span>

#include "verified_proxy/op/op_anchor_utils.hpp"

using namespace verified_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> out(data, size);
  (void)abiDecodeUInt256(out);
  (void)abiDecodeAddress(out);
  (void)abiDecodeHash32(out);
  (void)abiDecodeUint8(out);
  (void)abiDecodeBool(out);
  (void)abiDecodeGameAtIndex(out);
  (void)abiDecodeAnchorRoot(out);
  return 0;
}
