#pragma once
// Several calls sent to a server in one message (a JSON-RPC batch) and
// their answers matched to them by id.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_rpc/client.hpp"

namespace json_rpc {

struct BatchCall {
  std::string name;
  RequestParamsTx params;
};

// One call's answer: its raw result, or the error object it was answered
// with (an RpcResponseError class of the code); none of either when no
// answer of the batch named the call (`answered` false).
struct BatchAnswer {
  JsonString result;
  std::exception_ptr failure;
  bool answered = false;
};

// What a server answered to a batch: one answer per call, in the order of
// the calls, whatever the order it answered in, and the answers that named
// no call of it (an id it rewrote, an error object with a null id, a call
// answered twice). A server that answered the batch with a single answer
// instead has it in `whole`: the error object it was (an RpcResponseError
// class), or InvalidResponse kBatchRefused for any other; no call is then
// answered.
struct BatchAnswers {
  std::vector<BatchAnswer> calls;
  size_t foreign = 0;
  std::exception_ptr whole;
};

// Sends `calls` as one batch; each has an id of its own, read back by the
// rule of a single call's answer (a number, or the text of one). `calls`
// are read before the body first waits (it runs eagerly up to there), so
// they need not outlive the call and are not copied into its frame. The
// answer as a whole is bounded by `maxAnswerBytes` as `call` bounds one
// (0: the client's own limit); `repeat` is `call`'s.
// Raises: CancelledError, JsonRpcError (the transport's errors,
// InvalidResponse).
orvane::Future<BatchAnswers> callBatch(RpcClientRef client, std::span<const BatchCall> calls,
                                       uint64_t maxAnswerBytes = 0, CallRepeat repeat = CallRepeat::once);

// Whether an error object's words name the batch it was answered in ("batch
// too large", "batch size limit exceeded").
bool namesTheBatch(std::string_view message);

inline constexpr std::string_view kBatchRefused = "the server answered a batch with a single answer";

}  // namespace json_rpc
