#pragma once
// Block-cipher modes over AES-128: CTR (NIST SP 800-38A) and GCM (NIST SP
// 800-38D, 12-byte nonces, 16-byte tags).
//
// GCM decryption is offered only as `open`, which checks the tag (in
// constant time) over the whole ciphertext before it writes a single byte
// of plaintext: no call hands out unauthenticated plaintext.

#include <array>
#include <cstdint>
#include <span>

#include "hashes/rijndael.hpp"

namespace hashes {

using Block16 = std::array<uint8_t, 16>;

// Increments a 16-byte block as a big-endian integer, wrapping at 2^128.
void inc128(Block16& block) noexcept;

// Carry-less 64 x 64 -> low 64 bits of the product, constant time.
uint64_t bmul64(uint64_t x, uint64_t y) noexcept;
// Reverses the bit order of a 64-bit word.
uint64_t rev64(uint64_t x) noexcept;

// y <- GHASH step over `data` with key h: for each 16-byte block (the last
// one zero-padded), y = (y ^ block) * h in GF(2^128). Portable and constant
// time (masked integer multiplications, no tables).
void ghash(Block16& y, const Block16& h, std::span<const uint8_t> data) noexcept;

struct Ctr {
  RijndaelContext cipher;
  Block16 counter{};     // the next counter block
  Block16 keystream{};   // E(previous counter block)
  uint8_t position = 0;  // next keystream byte; 0: a new block is needed

  void init(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv,
            AesImplementation impl = AesImplementation::Default) noexcept;
  // output = input XOR keystream (same length; output may alias input).
  void encrypt(std::span<const uint8_t> input, std::span<uint8_t> output);
  void decrypt(std::span<const uint8_t> input, std::span<uint8_t> output) { encrypt(input, output); }
  void clear() noexcept;
};

struct Gcm {
  RijndaelContext cipher;
  Block16 hashKey{};   // H = E(K, 0^128)
  Block16 counter{};   // the current counter block (J0 after init)
  Block16 tagMask{};   // E(K, J0)
  Block16 ghashAcc{};  // the GHASH accumulator S
  Block16 partial{};   // ciphertext bytes of the block in progress
  uint64_t aadLength = 0;
  uint64_t dataLength = 0;
  uint8_t position = 0;                            // offset within the current block
  bool clmul = false;                              // carry-less multiply routines in use
  alignas(16) std::array<uint8_t, 128> hPowers{};  // H^1..H^8 for the clmul routines

  // 16-byte key, 12-byte nonce, additional data of any length.
  void init(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> aad,
            AesImplementation impl = AesImplementation::Default) noexcept;
  // Any lengths, any number of calls; output has the length of input.
  void encrypt(std::span<const uint8_t> input, std::span<uint8_t> output);
  // The first min(tag.size(), 16) bytes of the tag over the data so far.
  void getTag(std::span<uint8_t> tag);
  // Verifies `tag` (16 bytes) over `ciphertext`, then decrypts into
  // `plaintext` (same length as `ciphertext`). On a wrong tag returns false
  // and leaves `plaintext` untouched. Call once, right after init.
  [[nodiscard]] bool open(std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag,
                          std::span<uint8_t> plaintext);
  void clear() noexcept;

 private:
  void absorbCiphertext(std::span<const uint8_t> data);
  void computeTag(Block16& tag);
};

// One-shot sealing: `ciphertext` (same length as plaintext) and the 16-byte tag.
void gcmSeal(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> aad,
             std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertext, std::span<uint8_t, 16> tag);
// One-shot opening; see Gcm::open.
[[nodiscard]] bool gcmOpen(std::span<const uint8_t, 16> key, std::span<const uint8_t, 12> iv,
                           std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext,
                           std::span<const uint8_t> tag, std::span<uint8_t> plaintext);

// Constant-time equality of two spans of the same length (false otherwise).
bool ctEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

}  // namespace hashes
