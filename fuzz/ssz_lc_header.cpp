// Fuzzes the LightClientHeader decoders of every light-client fork through
// the whole-buffer reader, as the light-client store reads stored headers
// (fixed-size forms must match their size exactly).
#include "ssz_lc_common.hpp"

namespace {

template <class T>
void readWhole(std::span<const uint8_t> in) {
  T v;
  try {
    ssz_serialization::readSszValue(in, v);
  } catch (const ssz_serialization::SszError&) {
    return;
  }
  // An accepted buffer is exactly the encoding of what it decoded to.
  if (ssz_serialization::encode(v) != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  (void)ssz_serialization::hashTreeRoot(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: readWhole<ssz_serialization::altair::LightClientHeader>(in); break;
    case 1: readWhole<ssz_serialization::capella::LightClientHeader>(in); break;
    case 2: readWhole<ssz_serialization::deneb::LightClientHeader>(in); break;
    case 3: readWhole<ssz_serialization::electra::LightClientHeader>(in); break;
    default: readWhole<ssz_serialization::gloas::LightClientHeader>(in); break;
  }
  return 0;
}
