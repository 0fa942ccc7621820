#pragma once
// Several calls sent to a server in one message (a JSON-RPC batch) and
// their answers matched to them by id.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "json_rpc/client.hpp"

namespace json_rpc {

struct BatchCall {
  std::string name;
  RequestParamsTx params;
};

// One call's answer: its raw result, or the error it was answered with (an
// RpcResponseError class of the code) or that stands for a missing answer
// (InvalidResponse).
struct BatchAnswer {
  JsonString result;
  std::exception_ptr failure;
};

// Sends `calls` as one batch and yields one answer per call, in the order
// of `calls`, whatever the order the server answered in. Each call has an
// id of its own; an answer whose id names no call of the batch, or names
// one twice, fails the whole batch; a call without an answer gets an
// InvalidResponse of its own. A server that answers the batch with a single
// answer (an error object for the whole, or any non-array) refuses batches:
// BatchRefusedError kBatchRefused, with the error's text when it sent one.
// One that answers no call but with error objects whose words name the
// batch ("batch too large", "batch size limit exceeded"), the calls it did
// not answer beside them, refuses the batch for its size:
// BatchRefusedError kBatchRefusedEach and the first error's text.
// The answer as a whole is bounded by `maxAnswerBytes` as `call` bounds
// one (0: the client's own limit); `repeat` is `call`'s.
// Raises: CancelledError, JsonRpcError (the transport's errors,
// InvalidResponse).
orvane::Future<std::vector<BatchAnswer>> callBatch(RpcClientRef client, std::vector<BatchCall> calls,
                                                   uint64_t maxAnswerBytes = 0, CallRepeat repeat = CallRepeat::once);

// A batch the server refused (kBatchRefused, kBatchRefusedEach), with the
// message of the error object it refused it with (empty: none), where a
// limit it names is read.
class BatchRefusedError : public InvalidResponse {
 public:
  BatchRefusedError(std::string message, std::string words)
      : InvalidResponse(std::move(message)), words(std::move(words)) {}
  const char* name() const noexcept override { return "BatchRefusedError"; }
  std::string words;
};

inline constexpr std::string_view kBatchRefused = "the server answered a batch with a single answer";
inline constexpr std::string_view kBatchRefusedEach = "the server refused each call of a batch for its size";

}  // namespace json_rpc
