#pragma once
// The error kind of the automatic TLS service and its broker client.

#include "zeze2r/errors.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(AutoTLSError, LPError);

}  // namespace zeze2r
