#pragma once
// Table hashes for storage slots (persistent and transient). Slots come from
// contract code and call parameters, and the plain word hash lets a caller
// pick slots that collide; these hashes carry a seed drawn once per process.

#include <array>
#include <cstdint>
#include <cstring>

#include "eth/common/eth_types.hpp"
#include "uint256/uint256.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

// Every factor carries the seed: without it no one can pick slots that
// share a bucket run of a slot table.
namespace slot_hash {
inline const std::array<uint64_t, 4>& seeds() noexcept {
  static const std::array<uint64_t, 4> s = [] {
    uint64_t x = eth::fixedBytesHashSeed();
    std::array<uint64_t, 4> out{};
    for (uint64_t& v : out) v = utils::mix64(x += 0x9e3779b97f4a7c15ULL);
    return out;
  }();
  return s;
}
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t ofSlot(const uint256::UInt256& slot) noexcept {
  const std::array<uint64_t, 4>& s = seeds();
  const auto& l = slot.limbs;
  return fold(fold(l[0] ^ s[0], l[1] ^ s[1]) ^ s[2], fold(l[2] ^ s[2], l[3] ^ s[3]) ^ s[1]);
}
// A slot of an account, from the slot's hash.
inline uint64_t ofAccountSlot(uint64_t slotHash, const eth::Address& a) noexcept {
  const std::array<uint64_t, 4>& s = seeds();
  uint64_t a0, a1;
  uint32_t a2;
  std::memcpy(&a0, a.data.data(), 8);
  std::memcpy(&a1, a.data.data() + 8, 8);
  std::memcpy(&a2, a.data.data() + 16, 4);
  return fold(slotHash ^ a0 ^ s[3], (a1 + (static_cast<uint64_t>(a2) << 17)) ^ s[0]);
}
}  // namespace slot_hash

struct SlotHash {
  size_t operator()(const uint256::UInt256& slot) const noexcept {
    return static_cast<size_t>(slot_hash::ofSlot(slot));
  }
};

}  // namespace execution_chain
