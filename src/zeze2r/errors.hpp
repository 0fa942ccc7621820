#pragma once
// The root of the recoverable errors of the peer-to-peer stack.

#include "results/errors.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(LPError, results::CatchableError);

}  // namespace zeze2r
