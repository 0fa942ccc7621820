// Fuzzes AES-128-GCM opening with attacker-chosen nonce, additional data,
// tag and ciphertext: never a crash, never released plaintext on a wrong
// tag, and the bitsliced and AES-NI routines always agree. A message sealed
// from the same input always opens back to itself.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hashes/bcmode.hpp"

namespace {

bool openWith(hashes::AesImplementation impl, std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv,
              std::span<const uint8_t> aad, std::span<const uint8_t> ct, std::span<const uint8_t> tag,
              std::vector<uint8_t>& out) {
  out.assign(ct.size(), 0xEE);
  hashes::Gcm g;
  g.init(key, iv, aad, impl);
  const bool ok = g.open(ct, tag, out);
  g.clear();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // key(16) iv(12) aadLen(1) tagLen(1) aad tag ciphertext
  if (size < 30) return 0;
  std::span<const uint8_t, 16> key(data, 16);
  std::span<const uint8_t, 12> iv(data + 16, 12);
  size_t aadLen = data[28];
  size_t tagLen = data[29] % 20;
  size_t off = 30;
  aadLen = std::min(aadLen, size - off);
  std::span<const uint8_t> aad(data + off, aadLen);
  off += aadLen;
  tagLen = std::min(tagLen, size - off);
  std::span<const uint8_t> tag(data + off, tagLen);
  off += tagLen;
  std::span<const uint8_t> ct(data + off, size - off);

  std::vector<uint8_t> a, b;
  const bool okA = openWith(hashes::AesImplementation::Bitsliced, key, iv, aad, ct, tag, a);
  const bool okB = openWith(hashes::AesImplementation::Default, key, iv, aad, ct, tag, b);
  if (okA != okB || a != b) std::abort();
  if (!okA) {
    for (uint8_t x : a)
      if (x != 0xEE) std::abort();  // plaintext released without a valid tag
  }

  // Seal the ciphertext bytes as a plaintext and open the result.
  std::vector<uint8_t> sealed(ct.size());
  std::array<uint8_t, 16> sealedTag{};
  hashes::gcmSeal(key, iv, aad, ct, sealed, sealedTag);
  std::vector<uint8_t> back;
  if (!openWith(hashes::AesImplementation::Bitsliced, key, iv, aad, sealed, sealedTag, back)) std::abort();
  if (!std::equal(back.begin(), back.end(), ct.begin(), ct.end())) std::abort();
  if (!openWith(hashes::AesImplementation::Default, key, iv, aad, sealed, sealedTag, back)) std::abort();
  if (!std::equal(back.begin(), back.end(), ct.begin(), ct.end())) std::abort();
  return 0;
}
