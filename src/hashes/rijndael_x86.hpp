#pragma once
// AES-128 with AES-NI and GHASH with carry-less multiplication (x86-64).
// Callers use these only when cpuFeatures() has X86AesNi and X86Pclmul.
//
// Round keys: 11 blocks of 16 bytes. Counter blocks are 16 bytes,
// incremented as 128-bit big-endian integers before each block. GHASH keys
// and accumulators are in the byte order of the standard (as bcmode keeps
// them); `hPowers` holds H^1..H^8 in the byte-reflected form that
// ghashPowers prepares.

#include <cstddef>
#include <cstdint>

namespace hashes::rijndael_x86 {

#if defined(__x86_64__)
void keySchedule(uint64_t* roundKeys, const uint8_t* key) noexcept;
void encryptBlock(const uint64_t* roundKeys, const uint8_t* in, uint8_t* out) noexcept;

// hPowers (8 x 16 bytes) from the hash key H.
void ghashPowers(uint8_t* hPowers, const uint8_t* h) noexcept;
// acc <- GHASH step over `blocks` whole 16-byte blocks of `data`.
void ghashBlocks(const uint8_t* hPowers, uint8_t* acc, const uint8_t* data, size_t blocks) noexcept;
// CTR over whole blocks: out = in XOR E(++counter) per block.
void ctrBlocks(const uint64_t* roundKeys, uint8_t* counter, const uint8_t* in, uint8_t* out, size_t blocks) noexcept;
// GCM encryption of whole blocks: CTR as above, and the ciphertext folded
// into acc.
void gcmEncryptBlocks(const uint64_t* roundKeys, const uint8_t* hPowers, uint8_t* counter, uint8_t* acc,
                      const uint8_t* in, uint8_t* out, size_t blocks) noexcept;
#endif

}  // namespace hashes::rijndael_x86
