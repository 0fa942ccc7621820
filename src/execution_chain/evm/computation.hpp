#pragma once
// Recording how a frame failed, and reading it back.

#include <string>

#include "execution_chain/evm/types.hpp"

namespace execution_chain::computation {

// Each form replaces any error the frame already had.
void setError(Computation& c, std::string msg, bool burnsGas);  // status Failure
void setError(Computation& c, StatusCode status, std::string msg, bool burnsGas);
void setError(Computation& c, StatusCode status, bool burnsGas);  // message = the status's name

inline bool isSuccess(const Computation& c) noexcept { return c.error == nullptr; }
inline bool shouldBurnGas(const Computation& c) noexcept { return c.error && c.error->burnsGas; }

}  // namespace execution_chain::computation
