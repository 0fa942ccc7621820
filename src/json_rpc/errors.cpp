/*
 * Turns the code of a received error object into an exception of the matching class, so that
 * callers can catch by class instead of comparing numbers.
 */
#include "json_rpc/errors.hpp"

namespace json_rpc {

const char* enumName(RpcOrigin o) noexcept { return o == RpcOrigin::local ? "local" : "remote"; }

namespace {
// Wraps the error without throwing it, so that it can be stored and rethrown where the call is
// awaited.
template <class E>
std::exception_ptr make(int64_t code, std::string message, JsonString data) {
  return std::make_exception_ptr(E(std::move(message), RpcOrigin::remote, code, std::move(data)));
}
}  // namespace

std::exception_ptr responseErrorFor(int64_t code, std::string message, JsonString data) {
  switch (code) {
    case -32700: return make<RpcParseError>(code, std::move(message), std::move(data));
    case -32600: return make<RpcInvalidRequestError>(code, std::move(message), std::move(data));
    case -32601: return make<RpcMethodNotFoundError>(code, std::move(message), std::move(data));
    case -32602: return make<RpcInvalidParamsError>(code, std::move(message), std::move(data));
    case -32603: return make<RpcInternalError>(code, std::move(message), std::move(data));
    default: break;
  }
  // Tested before the wider range below, which contains it: -32005 gives RpcServerError, -32100
  // the base class RpcResponseError, and -31999 or 3 an RpcApplicationError.
  if (code >= -32099 && code <= -32000) return make<RpcServerError>(code, std::move(message), std::move(data));
  // The rest of the reserved range keeps the base class; codes outside it
  // belong to the application.
  if (code >= -32768 && code <= -32000) return make<RpcResponseError>(code, std::move(message), std::move(data));
  return make<RpcApplicationError>(code, std::move(message), std::move(data));
}

}  // namespace json_rpc
