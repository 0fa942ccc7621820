#include "eth/common/base_types.hpp"

#include "eth/keccak/keccak.hpp"
#include "utils/byteutils.hpp"
#include "utils/key_hash.hpp"

namespace eth {

using utils::appendHex;

std::string toHex(std::span<const uint8_t> bytes) {
  std::string s;
  appendHex(s, bytes);
  return s;
}

std::string to0xHex(std::span<const uint8_t> bytes) {
  std::string s = "0x";
  appendHex(s, bytes);
  return s;
}

void addQuoted(std::string& text, const results::Opt<Hash32>& v) {
  if (v.isSome())
    appendHex(text, v.value().span());
  else
    text += "none";
}

Address toAddress(const Hash32& h) noexcept {
  Address a;
  std::memcpy(a.data.data(), h.data.data() + 12, 20);
  return a;
}

Bytes32 copyFrom(std::span<const uint8_t> bytes) noexcept {
  Bytes32 r;
  if (!bytes.empty()) std::memcpy(r.data.data(), bytes.data(), bytes.size() < 32 ? bytes.size() : 32);
  return r;
}

uint64_t hashOf(const FixedBytes<32>& h) noexcept {
  uint64_t x = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t w;
    std::memcpy(&w, h.data.data() + 8 * i, 8);  // little-endian host
    x += w;
  }
  return x;
}

uint64_t hashOf(const FixedBytes<20>& a) noexcept { return rapidhashNano(a.span(), fixedBytesHashSeed()); }

uint64_t hashOfBytes(std::span<const uint8_t> bytes) noexcept { return utils::hashBytes(bytes.data(), bytes.size()); }

uint64_t hashOfPair(const Hash32& h, const Address& a) noexcept {
  return utils::hashFinish(utils::hashCombine(utils::hashCombine(0, hashOf(h)), hashOf(a)));
}

}  // namespace eth
