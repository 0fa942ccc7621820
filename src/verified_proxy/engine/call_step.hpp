#pragma once
// The call step: how every call to an untrusted backend is made, of
// execution servers and beacon servers alike. A backend is chosen in its
// registry (backend_registry.hpp) for the call's capability and called
// within the registry's deadline; its answer is logged, attributed to it and
// checked; a read that a server could not give is asked of another, a slow
// one of a second server beside it; and each failure is paid for by the
// backend that made it. What an outcome is, and so what the step does next,
// is judged in one table (CallOutcome, outcomeOf) and acted on in one place
// (StepPass::failedCall).
//
// What the callers of the step use; the registry's header keeps the
// scores, the selection and the penalties. The step's templates are
// defined in call_step_impl.hpp, which the sources that call them include;
// what a pass of the step does whatever its calls answer is in
// call_step.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "results/try.hpp"
#include "verified_proxy/engine/backend_registry.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

namespace detail {
template <class T>
concept HasEthJson = (std::same_as<T, BlockObjectRef> || std::same_as<T, ProofResponse> || std::same_as<T, Bytes> ||
                      std::same_as<T, ReceiptList> || std::same_as<T, std::vector<LogObject>> ||
                      std::same_as<T, AccessListResult> || std::same_as<T, UInt256> || std::same_as<T, Hash32> ||
                      std::same_as<T, ReceiptObjectRef> || std::same_as<T, TransactionObjectRef>);
void logBackendFailure(std::string_view topic, int64_t idx, const ErrorTuple& e);
void logBackendSuccess(std::string_view topic, int64_t idx, const std::string* response);
bool backendSuccessLogged(std::string_view topic);

template <class F>
struct EngineFutureValue;
template <class T>
struct EngineFutureValue<EngineFuture<T>> {
  using type = T;
};
}  // namespace detail

// Logs the answer of backend `idx` and makes an error that names no backend
// name it: for an answer, and for each check of an answer against what is
// verified.
template <class T>
EngineResult<T> checkBackendResult(EngineResult<T> result, int64_t idx, std::string_view topic = "vp_engine") {
  if (result.isOk()) {
    if constexpr (!std::is_void_v<T> && detail::HasEthJson<T>) {
      if (detail::backendSuccessLogged(topic)) {
        const std::string text = safeEncode(result.value());
        detail::logBackendSuccess(topic, idx, &text);
      }
    } else {
      detail::logBackendSuccess(topic, idx, nullptr);
    }
    return result;
  }
  ErrorTuple e = std::move(result).error();
  detail::logBackendFailure(topic, idx, e);
  if (e.backendIdx < 0) e.backendIdx = idx;
  return results::err(std::move(e));
}

// The value type of what `call` returns for a backend of `Registry`.
template <class Registry, class Call>
using CallValue =
    typename detail::EngineFutureValue<std::invoke_result_t<Call&, typename Registry::BackendType&>>::type;

// ---- what an outcome is -------------------------------------------------------

// The outcome of one call of the step, by whose it is: the step's one table
// (outcomeOf judges, StepPass::failedCall acts, payFor pays).
enum class CallOutcome : uint8_t {
  // A value, for the check to judge.
  Answered,
  // The client's own error, as the server or the proxy gave it (a revert,
  // invalid params, a nonce too low, a request that cannot be sent): the
  // step's result as it stands, paid for by no one.
  ClientError,
  // The server's state, in an error object: a rate limit (-32005, 429, "too
  // many requests"). Paid for as a failure to answer, the server still in
  // reach; a read is asked of another server; with none, the client gets
  // the server's own words.
  RateLimited,
  // The server's passing state, in an error object: an internal error
  // (-32603), a request that timed out inside it, one it cannot take now.
  // As a rate limit: paid for as a failure to answer, the server still in
  // reach; a read is asked of another server; with none, the client gets
  // the server's own words.
  Passing,
  // A limit of this one request, in an error object: its block range, the
  // size of its answer, the count of its results ("exceed maximum block
  // range: 20", "Log response size exceeded"), or a WebSocket server's Close
  // for a message too big (1009). No fault of the server's and
  // no sign that it does not serve the method: a read is asked of another
  // server, whose limit may be larger; with none, the client gets the
  // server's own words.
  RequestLimit,
  // The server's state, in an error object: it does not serve the method
  // (-32601, -32004), or not on the plan of its key ("not available on the
  // Free tier"). The method is set aside on that server for a while, and
  // the call asked of another (a transaction too: it was refused unread);
  // with none, the client gets the server's own words.
  NotServed,
  // The server is set aside (it serves another chain, the call found): a
  // read goes to another server, a transaction only when it was not sent.
  SetAside,
  // A failure to answer: the server could not be reached, its transport
  // failed, it answered an HTTP error status, or the deadline passed. Paid
  // for; a read goes to another server, a transaction only when it was not
  // sent (`unsent`).
  Unanswered,
  // An answer that does not decode, or that the proxy cannot hold: paid for
  // as a failure to answer, and the step's result.
  Undecodable,
  // An answer that failed its check (or a server's own): paid for, and a
  // read's asked once more (callVerified).
  WrongAnswer,
  // The server lacks what was asked, no fault of its own (the check's
  // UnavailableDataError; an error object saying it has no such block, of
  // a block the proxy has verified, as every block the step asks for is):
  // a read is asked of each other server in turn.
  Lacking,
};

// The outcome of a call of `cap` that failed with `e`, or whose answer
// failed its check with `e`, on a server set aside for `aside` (empty: not
// set aside).
CallOutcome outcomeOf(const ErrorTuple& e, BackendCapability cap, std::string_view aside = {});

// Whether a call that failed with `e` was answered by its server all the
// same: with an error object, or with what does not decode.
bool serverAnswered(const ErrorTuple& e) noexcept;
// Whether a call of `cap` that failed with `e` may be made again on another
// backend: a read whose server did not answer (or said it cannot for now),
// a transaction that was not sent.
bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e);
// A lack of state that no server had (serverLacksState) names where such
// state is found: an archive server given as --archive-url, or, when some
// were given (`archiveGiven`), that they lack it too.
void nameArchiveServers(ErrorTuple& lack, bool archiveGiven);
// The failure of a call cut at the registry's deadline, naming the option
// that sets it: "no answer within 2 s (--backend-timeout)".
ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx, std::string_view option = {});

namespace detail {
// A registry's own penalty (BackendRegistry::penalize: a backend may take
// the blame off itself for what it relayed), by the registry's type.
using Penalty = void (*)(BackendScores& registry, ErrorTuple& e);
template <class Registry>
void penaltyOf(BackendScores& registry, ErrorTuple& e) {
  static_cast<Registry&>(registry).penalize(e);
}
// payFor, with the registry's own penalty.
void payByTable(BackendScores& registry, Penalty penalty, BackendCapability cap, ErrorTuple& e);
}  // namespace detail

// Pays for a failure of a call of `cap`, by the table: a failure to answer,
// an undecodable or wrong answer lower the server's scores (penalize); a
// rate limit as a failure to answer, the server still in reach; a method
// not served is set aside on that server. Once: a paid error is marked.
template <class Registry>
void payFor(Registry& registry, BackendCapability cap, ErrorTuple& e) {
  detail::payByTable(registry, &detail::penaltyOf<Registry>, cap, e);
}

// A server's chain check (`checking`, begun on execution server `idx` at
// `started`) taken as the call step takes a call of ChainId that no one
// else waits for, within `bound` (zero: no bound): its duration goes into
// the server's latency, an answer (a value or an error object) marks the
// server in reach, the answer is logged, and a failure (the bound passed
// too) is paid for by the table (payFor), which puts a server that did not
// answer out of reach until it answers. No step waits past it, so it marks
// no stall. Raises: CancelledError.
EngineFuture<void> timedChainCheck(std::shared_ptr<BackendRegistry<ExecutionApiBackend>> registry, int64_t idx,
                                   EngineFuture<void> checking, std::chrono::steady_clock::time_point started,
                                   std::chrono::steady_clock::duration bound);
// The chain check of execution server `idx` left unasked, for what came
// before it took the whole deadline (a WebSocket upgrade): paid for as a
// call of ChainId cut at the deadline ("no answer within 2 s
// (--backend-timeout)"), which puts the server out of reach until it
// answers.
void chainCheckCut(BackendRegistry<ExecutionApiBackend>& registry, int64_t idx);

namespace detail {

template <class R>
struct EngineResultValue;
template <class T>
struct EngineResultValue<EngineResult<T>> {
  using type = T;
};
// What `verify` makes of an answer of type T.
template <class Verify, class T>
using VerifiedOf = typename EngineResultValue<std::invoke_result_t<Verify&, Attributed<T>&>>::type;

}  // namespace detail

// The call step: a backend chosen for `cap` in `registry`, `call(backend)`
// within the registry's deadline, its answer logged and attributed to that
// backend and checked by `verify`; each call's duration goes into the
// backend's latency.
//
// `verify(Attributed<T>&)` gives what the answer proves (an
// EngineResult<U>, whose error names the backend if it names none). What
// a call's outcome is decides what comes next (CallOutcome): a read whose
// server did not answer (its transport, an HTTP error, the deadline), was
// rate limited, does not serve the method, or turned out to be set aside
// is made again on another backend for `cap` that may be chosen, each
// asked once, until one answers; the client's own errors are the step's
// result as the server gave them. With no other server, what a server
// answered (its own words) is the step's result, ahead of failures to
// answer.
//
// A read is asked of a second server too once it has not answered in the
// plan's time (hedgeFor: a server slower than the fastest, one that takes
// a few times its own usual time, or any while no other is timed): the
// first answer that passes `verify` is the step's, whichever server gave
// it; one that fails it is paid for and the other awaited. The other call
// is then left to end within the deadline, for its server's answer time,
// and pays for its own failure. A transaction is never sent twice: it goes
// to another server only when it was not sent (its connection refused, its
// server set aside before sending, the method refused unread).
//
// An execution server is out of reach once a call of it failed to answer
// and it answered no call since that call began: one slow read while it
// answers others is that read's failure (paid for, asked elsewhere), and
// takes it from no one. While it is out of reach, one test at a time shows
// whether it answers: a cheap call (its chain id), never a copy of a read.
// When no server is eligible, a read tests every one no call tests, side by
// side, and waits for them up to the registry's testWait; one that answers
// is back in reach and asked the read (the tests run on to the deadline
// after the read has failed). A read that finds them all under test fails
// at once. A transaction tests one of them and waits for its test. Beside
// an eligible server, each is tested once a sideTestInterval, so that a
// server that never answers costs no read.
//
// When no server that may be chosen is left and none answered, the step's
// error for execution servers is the selection's (noneEligible) while no
// server can be asked now: every server named with the failure it has
// just paid for, or why it is set aside, whichever of them the step found
// so; the client gets the same text whether the step asked the servers or
// found them all sidelined already, and so does a transaction whose server
// was out of reach when none other could be chosen. A server still in
// reach gives its own failure (a read past its deadline: "no answer within
// 2 s (--backend-timeout)"). Of beacon servers it is the first server's
// failure, whose backend the light client names.
//
// A read whose server lacks what was asked (the check's
// UnavailableDataError, or the server's error object saying it has no such
// block: a block, a header or receipts it does not have, which is no fault
// of its own) is asked of each other backend for `cap` in turn, until
// one's answer passes the check (one that fails it is paid for, and the
// next asked); when none has it, the first such failure is the step's, or
// the failure of a server that did not answer, which might have had it. A
// read whose answer failed its check otherwise is asked once more,
// reaskAfter later, of another server while one is eligible (its hedge too
// avoids the server that answered wrong): a server may answer a read of
// its head from the block it is adding. The first wrong answer costs its
// server nothing only when that server gave the second answer and it
// verifies; otherwise it is paid for, and a second wrong answer is the
// step's error, paid for as any.
//
// Errors: the selection's, or the call's (or its check's) with the
// backend's index. A failed call is paid for here, by the backend that
// failed it, before the error leaves the step: its result comes back
// penalized (marked so), and a later `penalized` on the way out changes
// nothing. A failed check that is the step's result, like an answer that a
// later check finds false, is the registry's owner's to hand to
// `penalized` with what it answers. The registry, and with it the backend,
// stays alive while the call runs.
template <class Registry, class Call, class Verify>
EngineFuture<Attributed<detail::VerifiedOf<Verify, CallValue<Registry, Call>>>> callVerified(
    std::shared_ptr<Registry> registry, BackendCapability cap, Call call, Verify verify,
    std::string_view topic = "vp_engine");

// The check of a call taken as its server answered it: the call step
// without a check of its own (callBackend), or a room that asks ahead with
// none (asked_ahead.hpp).
struct AsAnswered {
  template <class T>
  EngineResult<T> operator()(Attributed<T>& answer) const {
    return results::ok(std::move(answer.value));
  }
};

// The call step without a check of its own (callVerified).
template <class Registry, class Call>
EngineFuture<Attributed<CallValue<Registry, Call>>> callBackend(std::shared_ptr<Registry> registry,
                                                                BackendCapability cap, Call call,
                                                                std::string_view topic = "vp_engine");

// The call step on backend `idx` itself, for the parts of an answer it gave
// (what another server sent would prove nothing of that answer): within
// the registry's deadline, its duration in the backend's latency, its
// answer logged and attributed, a failure paid for by the backend as the
// call step's are. Neither hedged nor made again elsewhere.
template <class Registry, class Call>
EngineFuture<CallValue<Registry, Call>> callAt(std::shared_ptr<Registry> registry, int64_t idx, Call call,
                                               std::string_view topic = "vp_engine");

}  // namespace verified_proxy
