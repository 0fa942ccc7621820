#pragma once
// Why a precompile refused its curve-point input; shared by the BN254 and
// BLS12-381 operations, whose input checks are the same kinds.

namespace curves {

enum class PointError {
  invalidLength,        // input length not what the operation takes
  invalidFieldElement,  // non-zero padding, or a coordinate >= p
  notOnCurve,           // point not on the curve (or twist)
  notInSubgroup,        // point outside the prime-order subgroup
};

const char* errorText(PointError e);

}  // namespace curves
