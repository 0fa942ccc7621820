#pragma once
// The error family of the JSON-RPC library. Every failure the library reports
// to its callers is one of these classes; the execution backends tell
// failures apart by class, so the hierarchy is a contract.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_serialization/types.hpp"
#include "results/errors.hpp"

namespace json_rpc {

using json_serialization::JsonString;

// Base of all; also raised for an incoming message that does not parse.
SVP_DECLARE_ERROR(JsonRpcError, results::CatchableError);
// The transport is not connected, or reading the answer's body failed.
SVP_DECLARE_ERROR(RpcTransportError, JsonRpcError);
// Sending the request failed.
SVP_DECLARE_ERROR(RpcPostError, RpcTransportError);
// Sending failed before any byte of the request was written: no connection
// could be made (refused, a name that does not resolve, TLS that failed,
// a connect that timed out). The server never saw the request.
SVP_DECLARE_ERROR(RpcConnectionError, RpcPostError);
// The endpoint URL does not give an address.
SVP_DECLARE_ERROR(RpcAddressUnresolvableError, JsonRpcError);
// A handler's parameter is missing, superfluous or cannot be decoded.
SVP_DECLARE_ERROR(ParamsMismatchError, JsonRpcError);
// A call's result that its caller cannot decode; `result` is the raw text
// and the parent the decoding error. The library itself never raises it.
class ResultDecodeError : public JsonRpcError {
 public:
  ResultDecodeError(std::string message, JsonString result, std::exception_ptr parent)
      : JsonRpcError(std::move(message), std::move(parent)), result(std::move(result)) {}
  const char* name() const noexcept override { return "ResultDecodeError"; }
  JsonString result;
};
// A server's listener cannot be created or started.
SVP_DECLARE_ERROR(RpcBindError, JsonRpcError);

// An HTTP answer with a status outside 200 to 299; the message is the
// status line's reason text, `words` what its body said (a plan's limit,
// a key refused), shown safely (serverWords), empty when it said nothing;
// `retryAfter` its Retry-After (a 429's, a 503's), none when it has none.
class ErrorResponse : public RpcTransportError {
 public:
  ErrorResponse(std::string message, int status, std::string words = {})
      : RpcTransportError(std::move(message)), status(status), words(std::move(words)) {}
  const char* name() const noexcept override { return "ErrorResponse"; }
  int status;
  std::string words;
  std::optional<std::chrono::seconds> retryAfter;
  // A redirect's Location, shown safely; empty for any other status.
  std::string location;
};

// The server ended its connection with a Close frame while the request
// waited on it (a WebSocket connection): its close code (1005 when the
// frame gave none); the message names the code's meaning and the reason
// the server gave ("the server closed the connection: 1009 message too
// big"). `largestWaiting`: the bytes of the largest request still waiting
// on that connection when it ended, the one a close for a message too big
// most likely refused.
class ServerClosedError : public RpcTransportError {
 public:
  ServerClosedError(std::string message, uint16_t code, size_t largestWaiting)
      : RpcTransportError(std::move(message)), code(code), largestWaiting(largestWaiting) {}
  const char* name() const noexcept override { return "ServerClosedError"; }
  uint16_t code;
  size_t largestWaiting;
};

// Whether an HTTP status sends the client elsewhere (301, 302, 303, 307,
// 308).
inline bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An answer that does not decode (`payload` holds it) or does not fit the
// request.
class InvalidResponse : public JsonRpcError {
 public:
  using JsonRpcError::JsonRpcError;
  InvalidResponse(std::string message, std::vector<uint8_t> payload, std::exception_ptr parent)
      : JsonRpcError(std::move(message), std::move(parent)), payload(std::move(payload)) {}
  const char* name() const noexcept override { return "InvalidResponse"; }
  std::vector<uint8_t> payload;
};

// What an answer that is no JSON-RPC message is: nothing but blanks, a web
// page, a text, JSON of another protocol (without "jsonrpc"), JSON cut
// short, JSON that does not parse.
enum class AnswerShape : uint8_t { empty, html, text, foreignJson, cutJson, badJson };

// An answer whose body is no JSON-RPC message at all (`payload` holds it):
// the server did not answer the call, whatever its status said. `what`
// says what it answered in a user's words ("an HTML page \"502 Bad
// Gateway\"", "JSON cut short at byte 1184"); the message is "answered "
// and `what`.
class MalformedResponse : public InvalidResponse {
 public:
  MalformedResponse(AnswerShape shape, std::string what, std::vector<uint8_t> payload, std::exception_ptr parent)
      : InvalidResponse("answered " + what, std::move(payload), std::move(parent)),
        shape(shape),
        what(std::move(what)) {}
  const char* name() const noexcept override { return "MalformedResponse"; }
  AnswerShape shape;
  std::string what;
};

// The onProcessMessage hook rejected an incoming message.
class RequestDecodeError : public JsonRpcError {
 public:
  RequestDecodeError(std::string message, std::vector<uint8_t> payload)
      : JsonRpcError(std::move(message)), payload(std::move(payload)) {}
  const char* name() const noexcept override { return "RequestDecodeError"; }
  std::vector<uint8_t> payload;
};

// A method handler's own JSON-RPC error, answered with its code.
// A request or answer the host refused memory for (an address-space
// limit): refused as a call beyond the calls in flight is, to be asked
// again once others are done.
inline constexpr int64_t kNoMemoryCode = -32005;
inline constexpr std::string_view kNoMemoryMessage = "server busy: no memory for this request now";

class ApplicationError : public JsonRpcError {
 public:
  ApplicationError(std::string message, int64_t code, std::optional<JsonString> data = std::nullopt)
      : JsonRpcError(std::move(message)), code(code), data(std::move(data)) {}
  const char* name() const noexcept override { return "ApplicationError"; }
  int64_t code;
  std::optional<JsonString> data;
};

// Whether an RpcResponseError was made here or received from a peer.
enum class RpcOrigin : uint8_t { local = 0, remote = 1 };
const char* enumName(RpcOrigin o) noexcept;

// A JSON-RPC error object; the message is the object's message and `data`
// its raw "data" text (empty when the object had none).
class RpcResponseError : public JsonRpcError {
 public:
  RpcResponseError(std::string message, RpcOrigin origin, int64_t code, JsonString data = {})
      : JsonRpcError(std::move(message)), origin(origin), code(code), data(std::move(data)) {}
  const char* name() const noexcept override { return "RpcResponseError"; }
  RpcOrigin origin;
  int64_t code;
  JsonString data;
};

#define SVP_DECLARE_RPC_RESPONSE_ERROR(Name)                     \
  class Name : public RpcResponseError {                         \
   public:                                                       \
    using RpcResponseError::RpcResponseError;                    \
    const char* name() const noexcept override { return #Name; } \
  }
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcParseError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcInvalidRequestError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcMethodNotFoundError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcInvalidParamsError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcInternalError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcServerError);
SVP_DECLARE_RPC_RESPONSE_ERROR(RpcApplicationError);
#undef SVP_DECLARE_RPC_RESPONSE_ERROR

// The error of a received error answer, of the class its code selects, with
// origin `remote`.
std::exception_ptr responseErrorFor(int64_t code, std::string message, JsonString data);

}  // namespace json_rpc
