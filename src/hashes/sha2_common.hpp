#pragma once
// Definitions shared by every hash of the library: the digest record, its
// text form, and the SHA-2 round constants and routine signatures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/byteutils.hpp"

namespace hashes {

// A digest of `bits` bits, in the byte order its hash function defines.
template <size_t bits>
struct MDigest {
  static_assert(bits % 8 == 0);
  static constexpr size_t size = bits / 8;
  std::array<uint8_t, bits / 8> data{};

  bool operator==(const MDigest&) const = default;
  std::span<const uint8_t, bits / 8> bytes() const noexcept { return data; }
};

// Text form: the lower-case hex digits, no prefix, no quotes.
template <size_t bits>
void appendText(std::string& out, const MDigest<bits>& d) {
  utils::appendHex(out, d.data);
}

// A fixed array of digests prints as "[d0, d1, ...]" with the digests unquoted.
template <size_t bits, size_t N>
void appendText(std::string& out, const std::array<MDigest<bits>, N>& ds) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    appendText(out, ds[i]);
  }
  out += ']';
}

template <size_t bits>
std::string toString(const MDigest<bits>& d) {
  std::string out;
  out.reserve(bits / 4);
  appendText(out, d);
  return out;
}

// The 64 SHA-256 round constants (FIPS 180-4).
inline constexpr std::array<uint32_t, 64> K0 = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The 80 SHA-512 round constants (FIPS 180-4).
inline constexpr std::array<uint64_t, 80> K1 = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// A block-compression routine: compresses `blocks` consecutive blocks taken
// from the start of `data` into the chaining value `state`, in place.
// `blocks` <= 0 changes nothing; `data` must hold every requested block
// (asking for more is an index defect).
using Sha256CompressFunc = void (*)(std::array<uint32_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);
using Sha512CompressFunc = void (*)(std::array<uint64_t, 8>& state, std::span<const uint8_t> data, ptrdiff_t blocks);

// Which compression routine a context binds. `Default` chooses by the
// processor's capabilities; an explicit choice the processor cannot run
// falls back to the reference routine (see getCompressFunction).
enum class Sha2Implementation : uint8_t {
  Default,
  Ref,       // portable reference routine
  ArmSha2,   // ARMv8 SHA-256 instructions
  X86ShaNi,  // x86-64 SHA extensions
  X86Avx2,   // x86-64 AVX2 message schedule with BMI2 rounds
};

// One-shot digest of any context type of the library: digest<sha256>(data).
template <class Ctx>
auto digest(std::span<const uint8_t> data) {
  return Ctx::digest(data);
}

namespace detail {
// Ends the process when a routine is asked for more blocks than `size` bytes hold.
void checkBlocks(size_t size, ptrdiff_t blocks, size_t blockSize);
}  // namespace detail

}  // namespace hashes
