#pragma once
// What is asked ahead: an answer asked of a server before the link that
// proves it is in (a block by the number a walk is proving, receipts before
// the root of their block is known, code before the proof that names its
// hash, a proof before the header of its state root, a walk before the
// anchor it starts from is known to be the one the read resolves to),
// asked in the same moment as that link so that both go in one trip.
//
// An answer asked ahead is held out of reach (Ahead) until `take` judges
// it by the link, with the reader's rule (the number, hash or root the
// link proved); no other code reads it. What the rule proves is the
// answer; what it finds wrong is paid for by its server; what it is not
// taken for (wrong, of another block than the one proved, or not
// answered) is asked the plain way, once the link is known, with the check
// in the plain call's step. An answer never taken is let go: its call, if
// still on its way, is cancelled.
//
// Cost: one coroutine per take (and per part of a batch); the answer is
// moved, never copied, into the rule.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/combinators.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/engine/in_flight.hpp"

namespace verified_proxy {

template <class V>
class Ahead;

namespace detail {

template <class T>
struct IsEngineFuture : std::false_type {};
template <class T>
struct IsEngineFuture<EngineFuture<T>> : std::true_type {};

// What a rule makes of an answer `V`: EngineResult<U>, or EngineFuture<U>
// for a rule that asks more (an async rule takes the answer by value).
template <class Rule, class V>
using Judged = std::invoke_result_t<Rule&, V&>;
template <class R>
struct TakenValue;
template <class U>
struct TakenValue<EngineResult<U>> {
  using type = U;
};
template <class U>
struct TakenValue<EngineFuture<U>> {
  using type = U;
};
template <class Rule, class V>
using TakenOf = typename TakenValue<Judged<Rule, V>>::type;

// Whether the rule's link is the one the answer was asked for, before the
// answer is waited for: a rule of a walk from a held anchor says so (the
// read resolved to that anchor), a rule of a block's hash cannot.
template <class Rule>
bool linked(const Rule& rule) {
  if constexpr (requires {
                  { rule.linked() } -> std::convertible_to<bool>;
                }) {
    return rule.linked();
  } else {
    return true;
  }
}

template <class T>
EngineFuture<Attributed<T>> partOf(EngineFuture<Attributed<std::vector<T>>> batch, size_t k);

}  // namespace detail

// Why an answer asked ahead is not taken where it is not wrong: the link
// proved is of another block than the one asked (a number a server named
// wrong), a walk started from another anchor, an answer the link cannot
// judge. Never paid for.
ErrorTuple notTaken(std::string why);

// Asks now what `asking` answers (a call step's answer, a walk's), to be
// taken once its link is in.
template <class V>
Ahead<V> askAhead(EngineFuture<V> asking);

// Asks `call` of a backend for `cap` now, through the call step, whose
// check is `check` (what the answer alone shows; by default nothing), to
// be taken once its link is in.
template <class Call, class Check = AsAnswered>
auto askAhead(const EngineRef& engine, BackendCapability cap, Call call, Check check = {}) {
  return askAhead(callVerified(engine, cap, std::move(call), std::move(check)));
}

// An answer asked ahead, out of reach until taken (`take`). Empty when
// nothing was asked: taking it asks the plain way at once.
template <class V>
class Ahead {
 public:
  Ahead() = default;
  Ahead(Ahead&& o) noexcept : asking_(std::move(o.asking_)) {}
  Ahead& operator=(Ahead&& o) noexcept {
    if (this != &o) {
      letGo();
      asking_ = std::move(o.asking_);
    }
    return *this;
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { letGo(); }

  // Whether anything was asked.
  bool asked() const noexcept { return static_cast<bool>(asking_); }
  // Whether what was asked has ended (answered or not).
  bool finished() const noexcept { return asking_ && asking_.finished(); }
  // Nothing of it will be taken: its call, if still on its way, is
  // cancelled.
  void letGo() noexcept {
    if (asking_ && !asking_.finished()) orvane::cancelSoon(asking_);
    asking_ = EngineFuture<V>();
  }

 private:
  explicit Ahead(EngineFuture<V> asking) : asking_(std::move(asking)) {}

  EngineFuture<V> asking_;

  template <class W>
  friend Ahead<W> askAhead(EngineFuture<W> asking);
  template <class T>
  friend std::vector<Ahead<Attributed<T>>> partsOf(Ahead<Attributed<std::vector<T>>> batch, size_t count);
  template <class W, class Rule, class Plain>
  friend EngineFuture<detail::TakenOf<Rule, W>> take(EngineRef engine, Ahead<W> ahead, Rule rule, Plain plain);
};

template <class V>
Ahead<V> askAhead(EngineFuture<V> asking) {
  return Ahead<V>(std::move(asking));
}

// The entries of a batch asked ahead in one call (blocks, or their
// receipts, by number), each to be taken on its own: entry k of the
// answer, attributed to the batch's server. A batch that failed, or
// answered no entry k, leaves that one not taken, to be asked on its own.
template <class T>
std::vector<Ahead<Attributed<T>>> partsOf(Ahead<Attributed<std::vector<T>>> batch, size_t count) {
  std::vector<Ahead<Attributed<T>>> parts;
  parts.reserve(count);
  EngineFuture<Attributed<std::vector<T>>> asking = std::move(batch.asking_);
  for (size_t k = 0; k < count; ++k) parts.push_back(askAhead(detail::partOf(asking, k)));
  return parts;
}

// What `ahead` asked, judged by the link proved since. `rule(answer)` gives
// what the answer proves (EngineResult<U>, or EngineFuture<U> where the
// judgement asks more) or why not; a rule with `linked()` says first
// whether its link is the one the answer was asked for, and one that is not
// is not waited for. A wrong answer (a VerificationError, named after the
// answer's server when it names none) is paid for by its server; then, as
// for an answer not taken (another link, notTaken, an ask that found no
// answer), `plain()` asks the plain way, and what it answers is the read's.
// An ask whose own call step found only wrong answers (and paid for them)
// is the read's failure; so is a wrong answer the plain way could not
// replace (a wrong answer of its own is paid for too). Raises:
// CancelledError.
template <class V, class Rule, class Plain>
EngineFuture<detail::TakenOf<Rule, V>> take(EngineRef engine, Ahead<V> ahead, Rule rule, Plain plain) {
  co_await orvane::raises<orvane::CancelledError>();
  using U = detail::TakenOf<Rule, V>;
  std::optional<ErrorTuple> wrong;
  if (ahead.asked() && !detail::linked(rule)) ahead.letGo();
  if (ahead.asked()) {
    EngineFuture<V> asking = std::move(ahead.asking_);
    auto waiting = orvane::join(asking);
    co_await waiting;
    if (!asking.completed()) {
      // Cancelled: asked the plain way.
    } else if (!asking.value()) {
      // A wrong answer its own call step found (and paid for, and asked
      // again) is the read's failure; one it could not have (no server
      // answered, or had it) leaves the plain way to try.
      if (detail::wrongAnswer(asking.value().error())) co_return results::err(asking.value().error());
    } else {
      V& answer = *asking.value();
      int64_t idx = -1;
      if constexpr (requires { answer.backendIdx; }) idx = answer.backendIdx;
      EngineResult<U> judged = results::err(ErrorTuple{});
      if constexpr (detail::IsEngineFuture<detail::Judged<Rule, V>>::value) {
        auto judging = rule(std::move(answer));
        judged = co_await orvane::take(judging);
      } else {
        judged = rule(answer);
      }
      if (judged) co_return judged;
      ErrorTuple e = std::move(judged).error();
      if (e.backendIdx < 0) e.backendIdx = idx;
      if (detail::wrongAnswer(e)) {
        engine->penalize(e);
        wrong = std::move(e);
      }
    }
  }
  auto asking = plain();
  auto answered = co_await orvane::take(asking);
  if (answered || !wrong) co_return answered;
  // The plain way failed too: the wrong answer is what the read failed of,
  // and a wrong answer of the plain way is paid for as well.
  ErrorTuple again = std::move(answered).error();
  if (detail::wrongAnswer(again)) engine->penalize(again);
  co_return results::err(std::move(*wrong));
}

// The plain way of an answer asked ahead, where nothing is asked here: the
// read itself asks it (a state read after the header it was asked beside).
template <class U>
auto leftToTheRead() {
  return [] { return settledFuture(EngineResult<U>(results::err(notTaken("left to the read")))); };
}

namespace detail {

template <class U, class Call, class Check>
EngineFuture<U> askPlain(EngineRef engine, BackendCapability cap, Call call, Check check) {
  co_await orvane::raises<orvane::CancelledError>();
  auto asking = callVerified(std::move(engine), cap, std::move(call), std::move(check));
  auto got = co_await orvane::take(asking);
  if (!got) co_return results::err(std::move(got).error());
  co_return results::ok(std::move(got->value));
}

}  // namespace detail

// The plain way of an answer asked ahead by `call`: asked again through the
// call step, `check` (the take's rule) judging it there, so that a wrong
// answer is asked once more of another server.
template <class Call, class Check>
auto askedPlain(const EngineRef& engine, BackendCapability cap, Call call, Check check) {
  using U = detail::TakenOf<Check, Attributed<CallValue<RpcVerificationEngine, Call>>>;
  return [engine, cap, call = std::move(call), check = std::move(check)] {
    return detail::askPlain<U>(engine, cap, call, check);
  };
}

namespace detail {

template <class T>
EngineFuture<Attributed<T>> partOf(EngineFuture<Attributed<std::vector<T>>> batch, size_t k) {
  co_await orvane::raises<orvane::CancelledError>();
  // Waited for, never cancelled from here: the other entries share it.
  auto waiting = orvane::join(batch);
  co_await waiting;
  // A batch that failed (paid for in its call step) leaves each entry to
  // be asked on its own.
  if (!batch.completed() || !batch.value()) co_return results::err(notTaken("the batch was not answered"));
  const EngineResult<Attributed<std::vector<T>>>& got = batch.value();
  if (k >= got->value.size()) co_return results::err(notTaken("the batch answered fewer entries than asked"));
  co_return results::ok(Attributed<T>{got->value[k], got->backendIdx});
}

}  // namespace detail

}  // namespace verified_proxy
