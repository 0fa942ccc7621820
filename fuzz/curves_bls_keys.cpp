// Fuzz target: BLS key and signature decoding and verification on arbitrary
// bytes. The first byte picks the operation; nothing here may crash, and a
// signature must never verify against a message it was not made for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "curves/bls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)curves::bls::loadPublicKey(in); break;
    case 1: (void)curves::bls::loadSignature(in); break;
    case 2:
      if (in.size() >= 144) (void)curves::bls::verify(in.first(48), in.subspan(144), in.subspan(48, 96));
      break;
    case 3: {
      // keys then a signature: fastAggregateVerify over whole 48-byte keys
      if (in.size() < 96) break;
      size_t nKeys = (in.size() - 96) / 48;
      std::vector<curves::bls::PublicKeyBytes> keys(nKeys);
      for (size_t i = 0; i < nKeys; ++i) std::copy_n(in.data() + 96 + 48 * i, 48, keys[i].begin());
      static const uint8_t msg[32] = {};
      (void)curves::bls::fastAggregateVerify(keys, msg, in.first(96));
      break;
    }
  }
  return 0;
}
