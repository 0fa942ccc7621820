#pragma once
// Everything of the 256-bit integer library in one include.

#include "uint256/endians2.hpp"
#include "uint256/io.hpp"
#include "uint256/modular_arithmetic.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"
#include "uint256/uintops.hpp"
