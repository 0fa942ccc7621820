#pragma once
// The method router: the table of registered methods, and the turning of one
// received request text (a single request or a batch) into the text to send
// back. The router never fails: undecodable input and handler failures
// become error answers, and text that needs no answer becomes "".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json_rpc/errors.hpp"
#include "json_rpc/private/jrpc_sys.hpp"
#include "orvane/futures.hpp"
#include "orvane/rc.hpp"
#include "orvane/sync.hpp"

namespace json_rpc {

// The calls that run at once across every router that shares it (all the
// listeners of a process): beyond `running`, up to `queued` more wait
// their turn in arrival order; past those a call is refused at once with
// -32005 "too many calls in flight".
class CallGate final : public orvane::RcObject {
 public:
  CallGate(intptr_t running, size_t queued) : slots(orvane::newAsyncSemaphore(running)), maxQueued(queued) {}
  orvane::Ref<orvane::AsyncSemaphore> slots;
  size_t maxQueued;
  size_t queued = 0;
  intptr_t inFlight() const noexcept { return slots->size() - slots->availableSlots(); }
};
using CallGateRef = orvane::Ref<CallGate>;
inline constexpr int64_t kCallsInFlightCode = -32005;
inline constexpr std::string_view kCallsInFlightMessage = "too many calls in flight";

// A method handler: the request's parameters in, the raw JSON text of the
// result out. It may fail with any catchable error; ApplicationError,
// ParamsMismatchError and RpcResponseError choose their answer (see route).
using RpcProc = std::function<orvane::Future<JsonString>(RequestParamsRx)>;

// Bounds on one batch (0: none). A batch of more calls is refused whole
// before it runs (-32600 "batch too large"); one whose answers add up to
// more bytes gets one error instead of them (-32003 "response too large"):
// the answers are counted as they come in, those held are dropped once past
// the limit, and calls not yet started then are not run.
struct RouterLimits {
  size_t maxBatchCalls = 0;
  size_t maxBatchAnswerBytes = 0;
  CallGateRef callGate;  // none: calls are not bounded across routers
};

// A value: copies hold the table as it was when copied. The table itself is
// shared until one copy registers a method, so copying a router per server
// or per session costs a reference count.
class RpcRouter {
 public:
  RouterLimits limits;
  // The client whose requests this copy answers, set by the server on the
  // copy it routes them with; handed to each handler in its parameters.
  RpcCallerRef caller;

  // Looked up by string_view without building a string per request.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, RpcProc, NameHash, std::equal_to<>>;

  // The handler under `name` (exact, case-sensitive), or nullptr.
  const RpcProc* find(std::string_view name) const;
  const Table& procs() const;

 private:
  friend void register_(RpcRouter& router, std::string name, RpcProc handler);
  std::shared_ptr<const Table> procs_;
};

// Stores `handler` under `name`; a second registration replaces the first.
void register_(RpcRouter& router, std::string name, RpcProc handler);

// The answer text for the request text `data`, "" when nothing is to be
// sent. Fails only by cancellation. `data` is decoded before this returns,
// so it need not outlive the call.
orvane::Future<std::string> route(RpcRouter router, std::string_view data);
// The same, decoded in place: the parameters borrow from `data`, which
// `owner` keeps alive for as long as they are used.
orvane::Future<std::string> route(RpcRouter router, std::string_view data, std::shared_ptr<const void> owner);

// A request text decoded for routing, or the answer that refuses a text
// that does not decode (-32600 or -32700, id null).
struct DecodedRequest {
  RequestBatchRx request;
  std::optional<std::string> refusal;
};
// Decodes `data` as route does, borrowing from it when `owner` is given;
// a batch of more than `maxBatchCalls` (0: any number) is refused before
// the rest is decoded. Reads nothing but its arguments: safe on any thread.
DecodedRequest decodeRequest(std::string_view data, std::shared_ptr<const void> owner, size_t maxBatchCalls);
// The same into `out`.
void decodeRequest(std::string_view data, std::shared_ptr<const void> owner, size_t maxBatchCalls, DecodedRequest& out);
// The same in parts of about kDecodeSliceBytes, a batch a call at a time,
// one part per turn of the loop among all such work (orvane::nextTurn), the
// loop serving others between parts (a large text takes tens of
// milliseconds). `data` outlives the future (`owner` may keep it).
// Raises: CancelledError.
orvane::Future<DecodedRequest> decodeRequestInParts(std::string_view data, std::shared_ptr<const void> owner,
                                                    size_t maxBatchCalls);
inline constexpr size_t kDecodeSliceBytes = size_t{1} << 20;
// The answer to a decoded request text: its refusal, or the router's.
orvane::Future<std::string> route(RpcRouter router, DecodedRequest&& decoded);

// The calls of one batch start a slice at a time, one slice per turn of the
// loop among all such work, the loop serving others between slices: a slice ends after kBatchSlice calls, or sooner
// once the parameters of those it started add up to kBatchSliceBytes
// (decoding them is most of what starting a call costs).
inline constexpr size_t kBatchSlice = 100;
inline constexpr size_t kBatchSliceBytes = 256 * 1024;
// The answer to a decoded request or batch; "" when nothing is to be sent.
orvane::Future<std::string> route(RpcRouter router, RequestBatchRx request);
// Runs one request; a notification's answer is an empty ResponseTx.
orvane::Future<ResponseTx> route(RpcRouter router, RequestRx2 req);

// A future that already holds `text`.
orvane::Future<std::string> readyText(std::string text);

// The answer text of an error tied to no request: id null, no data.
std::string wrapError(int64_t code, std::string_view message);

}  // namespace json_rpc
