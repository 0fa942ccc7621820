#pragma once
// The BLS12-381 operations of EIP-2537 on their byte encodings: field
// elements are 64 bytes (16 zero bytes, then 48 big-endian bytes below p),
// G1 points x || y (128 bytes), G2 points x.c0 || x.c1 || y.c0 || y.c1
// (256 bytes), all-zero = point at infinity, scalars 32 bytes big-endian.
// Each operation checks its whole input and answers with the output bytes or
// the reason the input was refused.

#include <cstdint>
#include <span>
#include <vector>
#include "curves/point_error.hpp"

#include "results/results.hpp"

namespace curves::eip2537 {

using Error = PointError;
using curves::errorText;

using Bytes = std::vector<uint8_t>;
using Output = results::Result<Bytes, Error>;

Output g1Add(std::span<const uint8_t> input);         // 256 bytes -> 128
Output g2Add(std::span<const uint8_t> input);         // 512 bytes -> 256
Output g1Msm(std::span<const uint8_t> input);         // k * 160 bytes, k >= 1 -> 128
Output g2Msm(std::span<const uint8_t> input);         // k * 288 bytes, k >= 1 -> 256
Output pairingCheck(std::span<const uint8_t> input);  // k * 384 bytes, k >= 1 -> 32
Output mapFpToG1(std::span<const uint8_t> input);     // 64 bytes -> 128
Output mapFp2ToG2(std::span<const uint8_t> input);    // 128 bytes -> 256

}  // namespace curves::eip2537
