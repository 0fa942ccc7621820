#include "json_rpc/client.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "json_rpc/answer_text.hpp"
#include "json_rpc/heap_return.hpp"
#include "orvane/limits.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace json_rpc {

using orvane::Future;

Future<ResponseBatchRx> RpcClient::request(int64_t, std::string, uint64_t, CallRepeat) {
  results::raiseAssertionDefect("`RpcClient.request` not implemented");
}

Future<void> RpcClient::close() { results::raiseAssertionDefect("`RpcClient.close` not implemented"); }

namespace {

// "Expected `id` 5, got 6", "… got "6", a string": the id's type is named
// when it is not a number, as the two read alike.
std::string idMismatch(int64_t expected, const RequestId& got) {
  const std::string shown = got.kind == RequestIdKind::riString ? "\"" + got.str + "\", a string" : toText(got);
  return "Expected `id` " + std::to_string(expected) + ", got " + shown;
}

// Whether `got` is our request's id `id`.
bool isOurId(const RequestId& got, int64_t id) { return responseIdNumber(got) == id; }

}  // namespace

Future<ResponseBatchRx> RpcConnection::sendAndWait(orvane::Ref<RpcConnection> self, int64_t id,
                                                   std::function<Future<void>()> send) {
  SVP_ASSERT(!self->pendingRequests.contains(id),
             ("`id notin client.pendingRequests` a request with this id is pending; retries must use a new id; id=" +
              std::to_string(id))
                 .c_str());
  auto pending = orvane::newFuture<ResponseBatchRx>();
  self->pendingRequests.emplace(id, pending);
  std::exception_ptr failure;
  ResponseBatchRx answer;
  try {
    Future<void> sending = send();
    co_await sending;
    answer = co_await orvane::take(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only our own entry: a later request cannot reuse the id, but the table
  // may already have been emptied by the end of the connection.
  auto it = self->pendingRequests.find(id);
  if (it != self->pendingRequests.end() && it->second == pending) self->pendingRequests.erase(it);
  if (!pending.finished()) orvane::cancelAndSchedule(pending);
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

void RpcConnection::useRouter(std::optional<RpcRouter> r) {
  if (!r) return;
  maxBatchCalls = r->limits.maxBatchCalls;
  router = [copy = std::move(*r)](RequestBatchRx batch) { return route(copy, std::move(batch)); };
}

void RpcConnection::failPending(const std::exception_ptr& error) {
  unmatched.clear();
  auto pending = std::move(pendingRequests);
  pendingRequests.clear();
  for (auto& [id, fut] : pending) {
    if (!fut.finished()) orvane::fail(fut, error);
  }
}

namespace {
thread_local orvane::ByteBudgetRef answerBudgetOfLoop;
}  // namespace

void setAnswerBudget(orvane::ByteBudgetRef budget) { answerBudgetOfLoop = std::move(budget); }
const orvane::ByteBudgetRef& answerBudget() { return answerBudgetOfLoop; }

std::string answerBudgetSpent(uint64_t read, uint64_t limit) {
  return answerTooLarge(read) + ", answers in flight hold the budget of " + std::to_string(limit) + " bytes";
}

Future<JsonString> call(RpcClientRef client, std::string name, RequestParamsTx params, uint64_t maxAnswerBytes,
                        CallRepeat repeat) {
  SVP_ASSERT(client->lastId < std::numeric_limits<int64_t>::max(), "request id overflow");
  const int64_t id = ++client->lastId;
  std::string reqData = encodeRequest(name, params, id);
  SVP_DEBUG("Sending JSON-RPC request", topics = "jsonrpc client", ("name", name), ("len", reqData.size()), ("id", id),
            ("remote", client->remote));
  SVP_TRACE("Parameters", topics = "jsonrpc client", ("params", encodeParams(params)));
  std::exception_ptr failure;
  JsonString result;
  try {
    Future<ResponseBatchRx> requesting = client->request(id, std::move(reqData), maxAnswerBytes, repeat);
    ResponseBatchRx batch = co_await orvane::take(requesting);
    SVP_DEBUG("Processing JSON-RPC response", topics = "jsonrpc client", ("id", id), ("remote", client->remote));
    if (batch.kind == ReBatchKind::rbkMany) throw InvalidResponse(std::string(kBatchForSingle));
    ResponseRx2& resp = batch.single;
    // An error object with a null id, as servers answer what they refuse
    // before reading the request's id (a rate limit at the gateway), is
    // this call's answer: the only one on its exchange.
    const bool nullIdError = resp.id.kind == RequestIdKind::riNull && resp.kind == ResponseKind::rkError;
    if (!nullIdError && !isOurId(resp.id, id)) throw InvalidResponse(idMismatch(id, resp.id));
    if (resp.kind == ResponseKind::rkError) {
      std::rethrow_exception(responseErrorFor(resp.error.code, std::move(resp.error.message),
                                              resp.error.data ? std::move(*resp.error.data) : JsonString{}));
    }
    // A transport that reads a stream of answers has the whole of this one
    // by now: its own limit still holds.
    if (maxAnswerBytes > 0 && resp.result.text.size() > maxAnswerBytes)
      throw InvalidResponse(answerTooLarge(maxAnswerBytes));
    result = std::move(resp.result);
  } catch (const RpcResponseError& e) {
    SVP_DEBUG("JSON-RPC request failed", topics = "jsonrpc client", ("code", e.code), ("msg", e.message()),
              ("data", e.data.text), ("id", id), ("remote", client->remote));
    failure = std::current_exception();
  } catch (const JsonRpcError& e) {
    SVP_DEBUG("JSON-RPC request failed", topics = "jsonrpc client", ("err", e.message()), ("id", id),
              ("remote", client->remote));
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

std::optional<int64_t> responseIdNumber(const RequestId& id) {
  if (id.kind == RequestIdKind::riNumber) return id.num;
  if (id.kind != RequestIdKind::riString) return std::nullopt;
  const std::string& s = id.str;
  const bool decimal = !s.empty() && s.size() <= 18 && (s == "0" || s.front() != '0') &&
                       std::all_of(s.begin(), s.end(), [](char c) { return utils::isDecimalDigit(c); });
  if (!decimal) return std::nullopt;
  return std::stoll(s);
}

int64_t singleResponseId(const ResponseRx2& response) {
  if (const std::optional<int64_t> id = responseIdNumber(response.id)) return *id;
  if (response.id.kind == RequestIdKind::riString)
    throw InvalidResponse("Expected response with int `id`, but got `id` = \"" + response.id.str + "\", a string");
  if (response.kind == ResponseKind::rkError) throw InvalidResponse(encodeResponseError(response.error));
  throw InvalidResponse("Expected response with int `id`, but got `id` = null");
}

namespace {

// The pending batch that the answers `many` are for: each answer's id
// names the pending request of the smallest key at or above it (a batch
// waits under its highest id), and the key most of them name wins. An
// answer whose id is null or no number of ours names none.
std::optional<int64_t> batchKey(const RpcConnection& conn, const std::vector<ResponseRx2>& many) {
  std::optional<int64_t> best;
  size_t bestVotes = 0;
  std::vector<std::pair<int64_t, size_t>> votes;
  for (const ResponseRx2& r : many) {
    const std::optional<int64_t> id = responseIdNumber(r.id);
    if (!id) continue;
    std::optional<int64_t> key;
    for (const auto& entry : conn.pendingRequests)
      if (entry.first >= *id && (!key || entry.first < *key)) key = entry.first;
    if (!key) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *key; });
    if (it == votes.end()) it = votes.insert(votes.end(), {*key, 0});
    ++it->second;
    if (it->second > bestVotes || (it->second == bestVotes && *key < *best)) {
      best = key;
      bestVotes = it->second;
    }
  }
  return best;
}

}  // namespace

namespace {

// The most error answers with a null id a connection keeps unmatched: a
// server that sends them unasked holds no more than this.
constexpr size_t kMostUnmatched = 16;

// Completes the pending request `key` with `batch`; whether it waited.
bool completeWaiting(RpcConnection& conn, int64_t key, ResponseBatchRx&& batch) {
  auto it = conn.pendingRequests.find(key);
  if (it == conn.pendingRequests.end()) return false;
  auto fut = std::move(it->second);
  conn.pendingRequests.erase(it);
  if (fut.finished()) {
    SVP_DEBUG("Future already finished, dropping", topics = "jsonrpc client", ("state", orvane::enumName(fut.state())));
    return true;
  }
  orvane::complete(fut, std::move(batch));
  return true;
}

// The request `answered` has its answer: it is none of the unmatched
// errors' own. An error left with one request that waited for it is that
// one's answer (every other was answered under its id); one left with a
// request that has gone (its caller left) is nobody's that waits.
void settleUnmatched(RpcConnection& conn, int64_t answered) {
  std::vector<int64_t> settled{answered};
  while (!settled.empty()) {
    const int64_t id = settled.back();
    settled.pop_back();
    for (auto& u : conn.unmatched) std::erase(u.waiting, id);
    for (auto it = conn.unmatched.begin(); it != conn.unmatched.end();) {
      if (it->waiting.size() > 1) {
        ++it;
        continue;
      }
      RpcConnection::Unmatched u = std::move(*it);
      it = conn.unmatched.erase(it);
      if (u.waiting.empty() || !conn.pendingRequests.contains(u.waiting.front())) continue;
      SVP_DEBUG("An error answer with a null id is the answer of the one request left", topics = "jsonrpc client",
                ("id", u.waiting.front()), ("remote", conn.remote));
      completeWaiting(conn, u.waiting.front(), std::move(u.answer));
      settled.push_back(u.waiting.front());
      // The list has changed under the walk: walk it again.
      break;
    }
  }
}

// An error answer with a null id while other than one request waits: kept
// until the requests it can be the answer of are down to one.
void keepUnmatched(RpcConnection& conn, ResponseBatchRx&& batch) {
  const std::string said = encodeResponseError(batch.single.error);
  if (conn.pendingRequests.empty()) {
    SVP_DEBUG("An error answer with a null id while nothing waits, dropped", topics = "jsonrpc client", ("err", said),
              ("remote", conn.remote));
    return;
  }
  SVP_NOTICE("Server answered an error naming no request, several wait", topics = "jsonrpc client", ("err", said),
             ("waiting", conn.pendingRequests.size()), ("remote", conn.remote));
  if (conn.unmatched.size() >= kMostUnmatched) conn.unmatched.erase(conn.unmatched.begin());
  RpcConnection::Unmatched u{std::move(batch), {}};
  u.waiting.reserve(conn.pendingRequests.size());
  for (const auto& entry : conn.pendingRequests) u.waiting.push_back(entry.first);
  conn.unmatched.push_back(std::move(u));
}

}  // namespace

void processMessageResponse(RpcConnection& conn, ResponseBatchRx&& batch) {
  int64_t key = std::numeric_limits<int64_t>::min();
  const ResponseRx2& one = batch.single;
  const bool nullIdError =
      batch.kind == ReBatchKind::rbkSingle && one.id.kind == RequestIdKind::riNull && one.kind == ResponseKind::rkError;
  if (nullIdError && conn.pendingRequests.size() == 1) {
    // An error object with a null id, as servers answer what they refuse
    // unread (a request they cannot parse, a rate limit, a batch they take
    // none of): the answer of the one request waiting.
    key = conn.pendingRequests.begin()->first;
  } else if (nullIdError) {
    // Several wait: any of them may be the one the server could not read.
    return keepUnmatched(conn, std::move(batch));
  } else if (batch.kind == ReBatchKind::rbkSingle) {
    key = singleResponseId(batch.single);
  } else if (const std::optional<int64_t> found = batchKey(conn, batch.many)) {
    key = *found;
  }
  if (!completeWaiting(conn, key, std::move(batch))) {
    SVP_DEBUG("Pending request id not found", topics = "jsonrpc client", ("id", key));
    return;
  }
  if (!conn.unmatched.empty()) settleUnmatched(conn, key);
}

Future<std::string> processMessage(RpcConnection& conn, std::string_view line) {
  return processMessage(conn, line, nullptr);
}

Future<std::string> processMessage(RpcConnection& conn, std::string_view line, std::shared_ptr<const void> owner) {
  BidiMessage msg;
  try {
    RequestDecoding how{std::move(owner), conn.maxBatchCalls};
    msg = decodeBidiMessage(utils::withoutByteOrderMark(line), how);
  } catch (const BatchTooLargeError& e) {
    SVP_DEBUG("Batch too large", topics = "jsonrpc client", ("remote", conn.remote));
    return readyText(wrapError(-32600, e.message()));
  } catch (const BidiMessageResponseError& e) {
    SVP_DEBUG("Failed to parse response", topics = "jsonrpc client", ("err", e.message()), ("remote", conn.remote));
    return readyText({});
  } catch (const BidiMessageRequestError& e) {
    SVP_DEBUG("Failed to parse request", topics = "jsonrpc client", ("err", e.message()), ("remote", conn.remote));
    return readyText(wrapError(-32600, e.message()));
  } catch (const serialization::SerializationError& e) {
    std::string text = readerErrorText(e);
    SVP_DEBUG("Failed to parse message", topics = "jsonrpc client", ("err", text), ("remote", conn.remote));
    throw JsonRpcError(text, std::current_exception());
  }
  if (msg.kind == BidiMessageKind::bmRequest) {
    if (conn.router) return conn.router(std::move(msg.request));
    return route(RpcRouter{}, std::move(msg.request));
  }
  processMessageResponse(conn, std::move(msg.response));
  return readyText({});
}

Future<void> serveIncoming(RpcConnectionRef conn, std::vector<uint8_t> data, SendMessage send) {
  // A large message stays where it arrived: requests borrow their
  // parameters from it. A small one's are copied, which costs less.
  std::shared_ptr<const std::vector<uint8_t>> message;
  std::optional<LargeRequest> large;
  if (data.size() > static_cast<size_t>(orvane::kUncountedRequestBytes)) {
    message = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    large.emplace();
  }
  const std::vector<uint8_t>& bytes = message ? *message : data;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (conn->onProcessMessage) {
    auto verdict = conn->onProcessMessage(*conn, text);
    if (verdict.isErr()) throw RequestDecodeError(verdict.error(), std::vector<uint8_t>(bytes));
    if (!verdict.value()) co_return;
  }
  Future<std::string> processing;
  std::exception_ptr unusable;
  std::string why;
  try {
    processing = processMessage(*conn, text, std::move(message));
  } catch (const InvalidResponse&) {
    throw;
  } catch (const JsonRpcError& e) {
    unusable = std::current_exception();
    why = e.message();
  }
  if (unusable) {
    // Tell the peer why before the connection ends; a failure to do so
    // changes nothing but a cancellation.
    try {
      std::string answer = wrapError(-32600, why);
      auto answering = send(std::vector<uint8_t>(answer.begin(), answer.end()));
      co_await answering;
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (...) {
    }
    std::rethrow_exception(unusable);
  }
  std::string reply = co_await processing;
  if (!reply.empty()) {
    auto sending = send(std::vector<uint8_t>(reply.begin(), reply.end()));
    co_await sending;
  }
}

void endConnection(RpcConnection& conn, std::exception_ptr failure) {
  if (!failure) {
    failure = std::make_exception_ptr(RpcTransportError("Connection closed"));
  } else {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    }
    conn.lastError = std::make_exception_ptr(RpcTransportError(text));
  }
  conn.failPending(failure);
}

ResponseBatchRx parseResponse(std::string_view payload, std::string_view url) {
  payload = utils::withoutByteOrderMark(payload);
  std::exception_ptr failure;
  std::string message;
  try {
    return decodeResponseBatch(payload);
  } catch (const serialization::SerializationError& e) {
    failure = std::current_exception();
    message = e.formatMsg("msg");
  }
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  if (auto what = malformedAnswer(payload, url))
    throw MalformedResponse(what->shape, std::move(what->what), std::move(bytes), failure);
  throw InvalidResponse(std::move(message), std::move(bytes), failure);
}

std::string answerTooLarge(uint64_t limit) { return "answer too large (over " + std::to_string(limit) + " bytes)"; }

std::string toJsonError(const RpcResponseError& error) {
  ResponseError obj{error.code, error.message(), std::nullopt};
  if (!error.data.text.empty()) obj.data = error.data;
  return encodeResponseError(obj);
}

}  // namespace json_rpc
