#include "json_rpc/batch.hpp"

#include <algorithm>
#include <limits>

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace json_rpc {

using orvane::Future;

namespace {

// Whether an error object's words name the batch it was answered in.
bool namesTheBatch(std::string_view message) { return utils::toLowerAscii(message).find("batch") != std::string::npos; }

}  // namespace

Future<std::vector<BatchAnswer>> callBatch(RpcClientRef client, std::vector<BatchCall> calls, uint64_t maxAnswerBytes,
                                           CallRepeat repeat) {
  const size_t n = calls.size();
  std::vector<BatchAnswer> answers(n);
  if (n == 0) co_return answers;
  SVP_ASSERT(client->lastId < std::numeric_limits<int64_t>::max() - static_cast<int64_t>(n), "request id overflow");
  const int64_t first = client->lastId + 1;
  client->lastId += static_cast<int64_t>(n);
  std::string reqData = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) reqData += ',';
    reqData += encodeRequest(calls[i].name, calls[i].params, first + static_cast<int64_t>(i));
  }
  reqData += ']';
  SVP_DEBUG("Sending JSON-RPC batch", topics = "jsonrpc client", ("calls", n), ("len", reqData.size()),
            ("firstId", first), ("remote", client->remote));
  // A connection transport finds the waiting batch by its highest id.
  Future<ResponseBatchRx> requesting = client->request(client->lastId, std::move(reqData), maxAnswerBytes, repeat);
  ResponseBatchRx batch = co_await orvane::take(requesting);
  if (batch.kind != ReBatchKind::rbkMany) {
    std::string why(kBatchRefused);
    std::string words;
    if (batch.single.kind == ResponseKind::rkError) {
      why += ": " + encodeResponseError(batch.single.error);
      words = batch.single.error.message;
    }
    throw BatchRefusedError(why, words);
  }
  // Refused call by call: no result, and every error object says why in
  // the batch's words.
  const bool refusedEach = !batch.many.empty() && std::all_of(batch.many.begin(), batch.many.end(), [](const auto& r) {
    return r.kind == ResponseKind::rkError && namesTheBatch(r.error.message);
  });
  if (refusedEach)
    throw BatchRefusedError(std::string(kBatchRefusedEach) + ": " + encodeResponseError(batch.many[0].error),
                            batch.many[0].error.message);
  std::vector<bool> answered(n, false);
  for (ResponseRx2& resp : batch.many) {
    if (resp.id.kind != RequestIdKind::riNumber || resp.id.num < first ||
        resp.id.num >= first + static_cast<int64_t>(n))
      throw InvalidResponse("a batch answer names no call of the batch");
    const size_t at = static_cast<size_t>(resp.id.num - first);
    if (answered[at]) throw InvalidResponse("a batch answers one call twice");
    answered[at] = true;
    if (resp.kind == ResponseKind::rkError) {
      answers[at].failure = responseErrorFor(resp.error.code, std::move(resp.error.message),
                                             resp.error.data ? std::move(*resp.error.data) : JsonString{});
    } else {
      answers[at].result = std::move(resp.result);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!answered[i]) answers[i].failure = std::make_exception_ptr(InvalidResponse("the batch left a call unanswered"));
  co_return answers;
}

}  // namespace json_rpc
