#include "json_rpc/router.hpp"

#include <new>
#include <optional>
#include <vector>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "results/memory.hpp"
#include "streams/outputs.hpp"
#include "strelko/log.hpp"

namespace json_rpc {

using orvane::Future;

const RpcProc* RpcRouter::find(std::string_view name) const {
  if (!procs_) return nullptr;
  auto it = procs_->find(name);
  if (it == procs_->end() || !it->second) return nullptr;
  return &it->second;
}

const RpcRouter::Table& RpcRouter::procs() const {
  static const Table empty;
  return procs_ ? *procs_ : empty;
}

void register_(RpcRouter& router, std::string name, RpcProc handler) {
  auto table =
      router.procs_ ? std::make_shared<RpcRouter::Table>(*router.procs_) : std::make_shared<RpcRouter::Table>();
  (*table)[std::move(name)] = std::move(handler);
  router.procs_ = std::move(table);
}

std::string wrapError(int64_t code, std::string_view message) {
  ResponseTx resp;
  resp.kind = ResponseKind::rkError;
  resp.error.code = code;
  resp.error.message.assign(message);
  return encodeResponse(resp);
}

namespace {

ResponseTx respResult(const RequestRx2& req, JsonString result) {
  ResponseTx resp;
  if (!req.id) return resp;
  resp.kind = ResponseKind::rkResult;
  resp.result = std::move(result);
  resp.id = *req.id;
  return resp;
}

ResponseTx respError(const RequestRx2& req, int64_t code, std::string message, std::optional<JsonString> data) {
  ResponseTx resp;
  if (!req.id) return resp;
  resp.kind = ResponseKind::rkError;
  resp.error.code = code;
  resp.error.message = std::move(message);
  resp.error.data = std::move(data);
  resp.id = *req.id;
  return resp;
}

// The data text is present only when not empty.
ResponseTx respError(const RequestRx2& req, int64_t code, std::string message, JsonString data) {
  std::optional<JsonString> d;
  if (!data.text.empty()) d = std::move(data);
  return respError(req, code, std::move(message), std::move(d));
}

ResponseTx methodNotFound(const RequestRx2& req) {
  return respError(req, -32601, "'" + req.method + "' is not a registered RPC method", std::nullopt);
}

ResponseTx raisedError(const RequestRx2& req, int64_t code, JsonString data) {
  return respError(req, code, "`" + req.method + "` raised an exception", std::move(data));
}

// The text of `resp`; where the host has no memory for it (an answer of
// many megabytes under an address-space limit), the refusal of the same call.
std::string answerText(const ResponseTx& resp) {
  std::string text;
  if (results::allocated([&] { text = encodeResponse(resp); })) return text;
  ResponseTx refused;
  refused.kind = ResponseKind::rkError;
  refused.id = resp.id;
  refused.error.code = kNoMemoryCode;
  refused.error.message.assign(kNoMemoryMessage);
  return encodeResponse(refused);
}

JsonString quoted(std::string_view text) {
  JsonString s;
  json_serialization::addEscapedJson(s.text, text);
  return s;
}

}  // namespace

namespace {

// A slot of a call gate, given back however the call ends.
struct GateSlot {
  orvane::Ref<orvane::AsyncSemaphore> slots;
  GateSlot() = default;
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
  ~GateSlot() {
    if (slots) slots->release();
  }
};

// Takes a slot of a full `gate` into `held`, waiting in the queue when
// there is room in it; false when the call is to be refused.
// Raises: CancelledError.
Future<bool> waitAtGate(CallGateRef gate, GateSlot* held) {
  if (gate->queued >= gate->maxQueued) co_return false;
  ++gate->queued;
  try {
    auto acquiring = gate->slots->acquire();
    co_await acquiring;
  } catch (...) {
    --gate->queued;
    throw;
  }
  --gate->queued;
  held->slots = gate->slots;
  co_return true;
}

// Ends as `running` ends, except that a cancellation this wait was not
// asked for (one inside the handler, of something it waited on) ends it
// with no value: such a call is still answered, by an error.
// Raises: CancelledError and `running`'s own kinds.
Future<std::optional<JsonString>> unlessCancelledInside(Future<JsonString> running) {
  auto ret = orvane::newFuture<std::optional<JsonString>>(std::source_location::current(), orvane::OwnCancelSchedule);
  if (running.finished() && !running.cancelled()) {
    if (running.failed()) orvane::fail(ret, running.error());
    else orvane::complete(ret, std::optional<JsonString>(std::move(running.get()->internalValue)));
    return ret;
  }
  struct State final : orvane::RcObject {
    Future<JsonString> running;
    Future<std::optional<JsonString>> ret;
    bool asked = false;
    static void settle(orvane::RcObject* env, void*) {
      auto* s = static_cast<State*>(env);
      if (s->ret.finished()) return;
      if (s->running.failed()) orvane::fail(s->ret, s->running.error());
      else if (!s->running.cancelled())
        orvane::complete(s->ret, std::optional<JsonString>(std::move(s->running.get()->internalValue)));
      else if (s->asked) orvane::cancelAndSchedule(s->ret);
      else orvane::complete(s->ret, std::optional<JsonString>());
    }
    static void cancel(orvane::RcObject* env, void*) {
      auto* s = static_cast<State*>(env);
      s->asked = true;
      if (!s->running.finished()) orvane::cancelSoon(s->running);
    }
  };
  if (running.cancelled()) {
    orvane::complete(ret, std::optional<JsonString>());
    return ret;
  }
  auto st = orvane::makeRef<State>();
  st->running = running;
  st->ret = ret;
  orvane::setCancelCallback(ret, orvane::InternalAsyncCallback{&State::cancel, st, nullptr});
  orvane::addCallback(running.get(), orvane::InternalAsyncCallback{&State::settle, st, nullptr});
  return ret;
}

}  // namespace

Future<ResponseTx> route(RpcRouter router, RequestRx2 req) {
  const RpcProc* proc = router.find(req.method);
  if (proc == nullptr) {
    SVP_DEBUG("Request for non-registered method", topics = "jsonrpc router", ("id", toText(req.id)),
              ("methodName", req.method));
    co_return methodNotFound(req);
  }
  GateSlot slot;
  if (const CallGateRef& gate = router.limits.callGate; gate && gate->slots->tryAcquire()) {
    slot.slots = gate->slots;
  } else if (gate) {
    auto entering = waitAtGate(gate, &slot);
    if (!co_await entering) {
      SVP_DEBUG("Too many calls in flight", topics = "jsonrpc router", ("methodName", req.method));
      co_return respError(req, kCallsInFlightCode, std::string(kCallsInFlightMessage), std::nullopt);
    }
  }
  SVP_DEBUG("Processing JSON-RPC request", topics = "jsonrpc router", ("id", toText(req.id)),
            ("methodName", req.method));
  std::exception_ptr failure;
  JsonString result;
  std::optional<JsonString> answered;
  try {
    if (router.caller) req.params.caller = router.caller;
    // The parameters go to the handler; the method and id stay for the answer.
    Future<JsonString> running = (*proc)(std::move(req.params));
    auto settled = unlessCancelledInside(std::move(running));
    answered = co_await orvane::take(settled);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && !answered) {
    // The handler ended cancelled without this call being cancelled: the
    // client still gets an answer.
    SVP_DEBUG("Handler cancelled inside", topics = "jsonrpc router", ("methodName", req.method));
    co_return raisedError(req, -32000, quoted("the request was cancelled inside the server"));
  }
  if (!failure) {
    result = std::move(*answered);
    SVP_DEBUG("Processed JSON-RPC request", topics = "jsonrpc router", ("id", toText(req.id)),
              ("methodName", req.method), ("len", result.text.size()));
    co_return respResult(req, std::move(result));
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ApplicationError& e) {
    SVP_DEBUG("Error occurred within RPC", topics = "jsonrpc router", ("methodName", req.method), ("err", e.message()),
              ("code", e.code));
    co_return respError(req, e.code, e.message(), e.data);
  } catch (const ParamsMismatchError& e) {
    SVP_DEBUG("Error occurred within RPC", topics = "jsonrpc router", ("methodName", req.method), ("err", e.message()));
    co_return raisedError(req, -32602, quoted(e.message()));
  } catch (const RpcResponseError& e) {
    SVP_DEBUG("Error occurred within RPC", topics = "jsonrpc router", ("methodName", req.method), ("err", e.message()),
              ("code", e.code), ("origin", enumName(e.origin)));
    // A remote error's code, message and data are the upstream server's
    // business; they are not passed on.
    if (e.origin == RpcOrigin::local) co_return respError(req, e.code, e.message(), e.data);
    co_return raisedError(req, -32000, JsonString{"\"server error\""});
  } catch (const std::exception& e) {
    SVP_DEBUG("Error occurred within RPC", topics = "jsonrpc router", ("methodName", req.method),
              ("err", std::string_view(e.what())));
    co_return raisedError(req, -32000, quoted(e.what()));
  }
}

namespace {

constexpr int64_t kResponseTooLarge = -32003;

// The answers of one batch as they come in, in batch order. Their bytes are
// counted as each call ends; once past the limit the batch is answered by
// one error, so the answers held are dropped and later ones are not kept.
struct BatchAnswers {
  std::vector<std::optional<ResponseTx>> answers;
  size_t bytes = 0;
  size_t limit = 0;
  bool tooLarge = false;
};

// The text of a call's parameters.
size_t paramsBytes(const RequestParamsRx& p) {
  size_t n = 0;
  for (const auto& d : p.positional) n += d.param.text().size();
  for (const auto& d : p.named) n += d.value.text.size();
  return n;
}

size_t answerBytes(const ResponseTx& r) {
  if (r.kind == ResponseKind::rkResult) return r.result.text.size();
  return r.error.message.size() + (r.error.data ? r.error.data->text.size() : 0);
}

// Runs call `slot` of a batch and files its answer; a call cancelled inside
// its handler files none.
Future<void> answerCall(RpcRouter router, RequestRx2 req, std::shared_ptr<BatchAnswers> batch, size_t slot) {
  const bool answered = req.id.has_value();
  Future<ResponseTx> running = route(std::move(router), std::move(req));
  ResponseTx resp = co_await orvane::take(running);
  if (!answered || batch->tooLarge) co_return;
  batch->bytes += answerBytes(resp);
  if (batch->limit > 0 && batch->bytes > batch->limit) {
    batch->tooLarge = true;
    batch->answers = {};
    co_return;
  }
  batch->answers[slot] = std::move(resp);
}

}  // namespace

Future<std::string> route(RpcRouter router, RequestBatchRx request) {
  if (request.kind == ReBatchKind::rbkSingle) {
    const bool answered = request.single.id.has_value();
    Future<ResponseTx> running = route(router, std::move(request.single));
    ResponseTx resp = co_await orvane::take(running);
    if (!answered) co_return std::string();
    co_return answerText(resp);
  }
  if (router.limits.maxBatchCalls > 0 && request.many.size() > router.limits.maxBatchCalls)
    co_return wrapError(-32600, "batch too large");
  const size_t answerLimit = router.limits.maxBatchAnswerBytes;
  auto batch = std::make_shared<BatchAnswers>();
  batch->answers.resize(request.many.size());
  batch->limit = answerLimit;
  // Every handler of the batch starts before any is awaited, so they run
  // side by side; the answers keep batch order. A large batch lets the
  // loop serve other clients between slices of calls. Once the answers in
  // pass the size limit, no further call starts.
  std::vector<Future<void>> running;
  running.reserve(request.many.size());
  bool any = false;
  size_t sliceCalls = 0, sliceBytes = 0;
  for (auto& req : request.many) {
    if (sliceCalls == kBatchSlice || sliceBytes >= kBatchSliceBytes) {
      co_await orvane::noCancel(orvane::nextTurn());
      sliceCalls = sliceBytes = 0;
    }
    if (batch->tooLarge) break;
    ++sliceCalls;
    sliceBytes += paramsBytes(req.params);
    any = any || req.id.has_value();
    // The parameters move into the handler; method and id stay for the answer.
    RequestRx2 moved;
    moved.method = req.method;
    moved.id = req.id;
    moved.params = std::move(req.params);
    const size_t slot = running.size();
    running.push_back(answerCall(router, std::move(moved), batch, slot));
  }
  co_await orvane::noCancel(orvane::allFutures(running));
  if (batch->tooLarge) co_return wrapError(kResponseTooLarge, "response too large");
  if (!any) co_return std::string();
  std::string text;
  bool tooLarge = false;
  const bool written = results::allocated([&] {
    auto s = streams::memoryOutput();
    JrpcWriter w(s);
    w.beginArray();
    for (size_t i = 0; i < running.size(); ++i) {
      const RequestRx2& req = request.many[i];
      if (!req.id) continue;
      if (batch->answers[i]) {
        writeResponse(w, *batch->answers[i]);
        batch->answers[i].reset();
      } else {
        // Cancelled inside its handler: answered as a server error, so the
        // other answers of the batch still go out.
        writeResponse(w, raisedError(req, -32000, {}));
      }
      if (answerLimit > 0 && static_cast<size_t>(s.pos()) > answerLimit) {
        tooLarge = true;
        return;
      }
    }
    w.endArray();
    text = s.getOutputString();
  });
  if (!written) co_return wrapError(kNoMemoryCode, kNoMemoryMessage);
  if (tooLarge) co_return wrapError(kResponseTooLarge, "response too large");
  co_return text;
}

Future<std::string> readyText(std::string text) { co_return text; }

Future<std::string> route(RpcRouter router, std::string_view data) { return route(std::move(router), data, nullptr); }

Future<std::string> route(RpcRouter router, std::string_view data, std::shared_ptr<const void> owner) {
  DecodedRequest decoded;
  decodeRequest(data, std::move(owner), router.limits.maxBatchCalls, decoded);
  return route(std::move(router), std::move(decoded));
}

namespace {

// Runs `decode`: the answer refusing the text it raised on, if it did.
template <class F>
std::optional<std::string> refusalOf(F&& decode) {
  try {
    decode();
  } catch (const BatchTooLargeError& e) {
    return wrapError(-32600, e.message());
  } catch (const InvalidRequestSysError& e) {
    return wrapError(-32600, e.message());
  } catch (const json_serialization::IncompleteObjectError&) {
    return wrapError(-32600, "Invalid Request");
  } catch (const serialization::SerializationError& e) {
    return wrapError(-32700, readerErrorText(e));
  } catch (const std::bad_alloc&) {
    return wrapError(kNoMemoryCode, kNoMemoryMessage);
  }
  return std::nullopt;
}

}  // namespace

DecodedRequest decodeRequest(std::string_view data, std::shared_ptr<const void> owner, size_t maxBatchCalls) {
  DecodedRequest out;
  decodeRequest(data, std::move(owner), maxBatchCalls, out);
  return out;
}

void decodeRequest(std::string_view data, std::shared_ptr<const void> owner, size_t maxBatchCalls,
                   DecodedRequest& out) {
  out.refusal = refusalOf([&] {
    out.request = decodeRequestBatch(data, RequestDecoding{std::move(owner), maxBatchCalls});
  });
}

Future<DecodedRequest> decodeRequestInParts(std::string_view data, std::shared_ptr<const void> owner,
                                            size_t maxBatchCalls) {
  DecodedRequest out;
  RequestBatchDecoder decoder(data, RequestDecoding{std::move(owner), maxBatchCalls});
  for (;;) {
    bool done = false;
    out.refusal = refusalOf([&] { done = decoder.decodeSome(kDecodeSliceBytes); });
    if (out.refusal) co_return out;
    if (done) break;
    co_await orvane::nextTurn();
  }
  out.request = decoder.take();
  co_return out;
}

Future<std::string> route(RpcRouter router, DecodedRequest&& decoded) {
  if (decoded.refusal) return readyText(std::move(*decoded.refusal));
  return route(std::move(router), std::move(decoded.request));
}

}  // namespace json_rpc
