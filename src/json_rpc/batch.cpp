/*
 * Sends several calls as one JSON array and sorts the answers back into call order by id. The ids
 * are one consecutive block reserved on the client before the first wait, so an answer's slot is
 * its id minus the block's first. Error objects are stored in the result as exceptions, not
 * thrown.
 */
#include "json_rpc/batch.hpp"

#include <limits>

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace json_rpc {

using orvane::Future;

// Matches in any ASCII letter case and inside longer words, such as "Batches".
bool namesTheBatch(std::string_view message) { return utils::toLowerAscii(message).find("batch") != std::string::npos; }

Future<BatchAnswers> callBatch(RpcClientRef client, std::span<const BatchCall> calls, uint64_t maxAnswerBytes,
                               CallRepeat repeat) {
  const size_t n = calls.size();
  BatchAnswers out;
  out.calls.resize(n);
  // An empty batch takes no id and sends nothing.
  if (n == 0) co_return out;
  // Strict, so that first + n, the exclusive end tested against answer ids below, still fits in
  // int64_t.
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
    ResponseRx2& one = batch.single;
    out.whole = one.kind == ResponseKind::rkError
                    ? responseErrorFor(one.error.code, std::move(one.error.message),
                                       one.error.data ? std::move(*one.error.data) : JsonString{})
                    : std::make_exception_ptr(InvalidResponse(std::string(kBatchRefused)));
    co_return out;
  }
  for (ResponseRx2& resp : batch.many) {
    const std::optional<int64_t> id = responseIdNumber(resp.id);
    // With lastId 4 and three calls the ids are 5 to 7: answer 6 fills slot 1, while 8, a null id
    // or a second 6 is foreign. The range tests must precede the indexing.
    if (!id || *id < first || *id >= first + static_cast<int64_t>(n) ||
        out.calls[static_cast<size_t>(*id - first)].answered) {
      ++out.foreign;
      continue;
    }
    BatchAnswer& a = out.calls[static_cast<size_t>(*id - first)];
    // Set for errors too, so the first answer to an id stands.
    a.answered = true;
    if (resp.kind == ResponseKind::rkError) {
      a.failure = responseErrorFor(resp.error.code, std::move(resp.error.message),
                                   resp.error.data ? std::move(*resp.error.data) : JsonString{});
    } else {
      a.result = std::move(resp.result);
    }
  }
  co_return out;
}

}  // namespace json_rpc
