#pragma once
// AES-128 (FIPS 197), encryption direction only, constant time on every
// path: a bitsliced portable routine (no tables, no secret-dependent
// branches) and, where the processor has them, the AES-NI instructions.

#include <array>
#include <cstdint>
#include <span>

namespace hashes {

enum class AesImplementation : uint8_t {
  Default,  // AES-NI when available, else bitsliced
  Bitsliced,
  X86AesNi,
};

// Whether `impl` would run its own routine on this processor.
bool aesImplementationAvailable(AesImplementation impl) noexcept;

struct RijndaelContext {
  // Bitsliced: 8 words per round key (11 round keys for AES-128).
  // AES-NI: the 11 round keys as plain 16-byte blocks in the first 22 words.
  alignas(16) std::array<uint64_t, 120> skey{};
  int32_t nr = 0;
  AesImplementation impl = AesImplementation::Bitsliced;  // resolved: never Default

  // Builds the schedule from a 16-byte key.
  void init(std::span<const uint8_t, 16> key, AesImplementation choice = AesImplementation::Default) noexcept;
  void keySchedule(std::span<const uint8_t, 16> key, AesImplementation choice = AesImplementation::Default) noexcept {
    init(key, choice);
  }
  // Encrypts the first 16 bytes of `input` into the first 16 of `output`
  // (the two may be the same buffer). Both must hold 16 bytes.
  void encrypt(std::span<const uint8_t> input, std::span<uint8_t> output) const;
  void clear() noexcept;
};

// The ten AES round constants.
inline constexpr std::array<uint8_t, 10> Rcon = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

namespace aes_ct64 {
// The bitsliced building blocks, exposed for the tests.
void ortho(uint64_t* q) noexcept;
void bitsliceSbox(uint64_t* q) noexcept;
void interleaveIn(uint64_t& q0, uint64_t& q1, const uint32_t* w) noexcept;
void interleaveOut(uint32_t* w, uint64_t q0, uint64_t q1) noexcept;
}  // namespace aes_ct64

}  // namespace hashes
