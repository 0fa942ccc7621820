// Public keys in their protobuf form, and DER signatures against them:
// refused, or a key whose encoding decodes to the same key; verification
// answers false rather than failing.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/crypto/crypto.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  PublicKey key;
  const bool ok = init(key, bytes);
  if (ok != PublicKey::init(bytes).isOk()) std::abort();
  // The same bytes as a signature over themselves, with a fixed key when
  // they are none.
  PublicKey signer = key;
  if (!ok) {
    uint8_t raw[32] = {1};
    signer = getPublicKey(PrivateKey::fromRaw(raw).value()).value();
  }
  Signature sig{std::vector<uint8_t>(bytes.begin(), bytes.end())};
  (void)verify(sig, bytes, signer);
  if (!ok) return 0;
  auto encoded = getBytes(key);
  if (!encoded || encoded.value().size() != 37) std::abort();
  PublicKey back;
  if (!init(back, encoded.value()) || !(back == key)) std::abort();
  return 0;
}
