/*
 * Builds the error, naming no server, for an untaken early answer.
 */
#include "verified_proxy/engine/asked_ahead.hpp"

namespace verified_proxy {

ErrorTuple notTaken(std::string why) {
  return ErrorTuple{EngineError::UnavailableDataError, "not taken: " + std::move(why), -1};
}

}  // namespace verified_proxy
