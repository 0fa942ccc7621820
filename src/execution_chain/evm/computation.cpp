#include "execution_chain/evm/computation.hpp"

#include <memory>
#include <utility>

namespace execution_chain::computation {

void setError(Computation& c, StatusCode status, std::string msg, bool burnsGas) {
  c.error = std::make_shared<Error>(Error{status, std::move(msg), burnsGas});
}

void setError(Computation& c, std::string msg, bool burnsGas) {
  setError(c, StatusCode::Failure, std::move(msg), burnsGas);
}

void setError(Computation& c, StatusCode status, bool burnsGas) {
  setError(c, status, std::string(statusCodeName(status)), burnsGas);
}

}  // namespace execution_chain::computation
