#pragma once
// CRC-32C (Castagnoli) and the masked form the snappy framing format stores.
// The SSE4.2 instruction is used when the processor has it (checked once at
// run time); otherwise a portable slicing-by-8 table routine.

#include <cstddef>
#include <cstdint>
#include <span>

namespace snappy {

// CRC-32C of `data` continuing from `crc` (0 to start).
uint32_t crc32c(std::span<const uint8_t> data, uint32_t crc = 0) noexcept;
uint32_t crc32cPortable(std::span<const uint8_t> data, uint32_t crc = 0) noexcept;
// Only when hardwareCrc32cAvailable().
uint32_t crc32cHardware(std::span<const uint8_t> data, uint32_t crc = 0) noexcept;
bool hardwareCrc32cAvailable() noexcept;

// A CRC of data that holds CRCs is a poor check: the stored checksum is the
// CRC rotated and offset, as the framing format defines.
inline uint32_t maskCrc(uint32_t crc) noexcept { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }
inline uint32_t maskedCrc(std::span<const uint8_t> data) noexcept { return maskCrc(crc32c(data)); }

}  // namespace snappy
