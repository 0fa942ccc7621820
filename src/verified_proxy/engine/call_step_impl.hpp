#pragma once
// The machinery of the call step (call_step.hpp): one pass of the step, its
// turns and the calls they make, and the definitions of the step's
// templates. Included only by the sources that call backends through the
// step, which instantiate them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/call_step.hpp"

namespace verified_proxy {

namespace detail {

void logHedge(BackendCapability cap, int64_t idx, int64_t other, std::chrono::steady_clock::duration after);
void logReask(BackendCapability cap, const ErrorTuple& wrong);

// `d` as the runtime's duration.
inline orvane::Duration runtimeDuration(std::chrono::steady_clock::duration d) {
  return orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// When a call of the call step was made, and what counts the time its
// server's own pace held its reads (null: a backend that paces nothing).
struct CallStart {
  std::chrono::steady_clock::time_point at;
  PaceHoldRef hold;
};

// The time `start`'s reads have been held by their server's pace by now.
inline std::chrono::steady_clock::duration heldOf(const CallStart& start) {
  return start.hold ? start.hold->held(std::chrono::steady_clock::now()) : std::chrono::steady_clock::duration{};
}

// The call `make(backend)` made now: the work it starts carries `start`'s
// hold, where it has one, so that every read of it counts its waits for its
// server's pace there, those it starts after its first wait too (heldPace).
template <class Backend, class Make>
auto madeHeld(Backend& backend, const CallStart& start, Make&& make) {
  if (!start.hold) return make(backend);
  const orvane::TaskLocalScope carried(start.hold.get());
  return make(backend);
}

// A call started now on backend `idx` of `registry`: with a hold when the
// backend paces its reads.
template <class Registry>
CallStart startedNow(const Registry& registry, int64_t idx) {
  CallStart start{registry.now(), nullptr};
  if constexpr (requires(const typename Registry::BackendType& b) { b.pacesReads(); }) {
    if (registry.backends[static_cast<size_t>(idx)]->pacesReads()) start.hold = orvane::makeRef<PaceHold>();
  }
  return start;
}

// The wait for `calling` within `bound` of its server's time (zero: no
// bound): true when it ended in time, false when the bound passed (the
// call is then cancelled, and waited for). The time its reads were held by
// their server's pace meanwhile (`hold`) is the proxy's own wait, not the
// server's: the bound is waited that much more, for at most `mostHeld`.
// Raises: CancelledError.
orvane::Future<bool> withinServerTime(const orvane::AnyFuture& calling, std::chrono::steady_clock::duration bound,
                                      PaceHoldRef hold, std::chrono::steady_clock::duration mostHeld);

// The wait for a call of the call step made as `start` says: within the
// registry's deadline of its server's time (withinServerTime), its pace
// held for the registry's mostPaceHold more at most. Raises: CancelledError.
inline orvane::Future<bool> withinDeadline(const BackendScores& registry, const orvane::AnyFuture& calling,
                                           const CallStart& start) {
  return withinServerTime(calling, registry.callDeadline, start.hold, registry.mostPaceHold);
}

// The failure of a call of backend `idx` cut at the registry's deadline
// (callDeadlinePassed), naming what the backend was asking then when it
// can tell (a beacon server's request).
template <class Registry>
ErrorTuple cutAtDeadline(const Registry& registry, int64_t idx) {
  ErrorTuple e = callDeadlinePassed(registry.callDeadline, idx, registry.deadlineOption);
  if constexpr (requires { registry.backends[0]->requestCut(); }) {
    if (idx >= 0 && static_cast<size_t>(idx) < registry.backends.size())
      e.setRequest(registry.backends[static_cast<size_t>(idx)]->requestCut());
  }
  return e;
}

// What a call of backend `idx` made as `started` says leaves in the
// registry once it has ended (`inTime`) or been cut at the deadline, with
// `failure` (null: it answered), as endedCall says.
void noteEnded(BackendScores& registry, int64_t idx, ErrorTuple* failure, bool inTime, const CallStart& started,
               bool test, std::optional<BackendCapability> cap);

// The outcome of a call of the call step made on backend `idx` as
// `started` says, once `withinDeadline` has said whether it ended in time:
// its duration, less the time its server's pace held it, is added to the
// backend's latency (and to its latency for `cap`, the kind of call, when
// known) (a call cut at the deadline counts as the deadline, and its
// server is logged), an answer marks the
// server as answering (a test's, `test`, only as in reach), as does a
// beacon server's "nothing yet", the answer is logged and attributed, and
// a failure says when its call began.
template <class Registry, class T>
EngineResult<T> endedCall(Registry& registry, int64_t idx, const EngineFuture<T>& calling, bool inTime,
                          const CallStart& started, std::string_view topic, bool test = false,
                          std::optional<BackendCapability> cap = std::nullopt) {
  EngineResult<T> result = inTime ? std::move(calling.read()) : results::err(cutAtDeadline(registry, idx));
  if (result) {
    noteEnded(registry, idx, nullptr, inTime, started, test, cap);
  } else {
    ErrorTuple e = std::move(result).error();
    noteEnded(registry, idx, &e, inTime, started, test, cap);
    result = results::err(std::move(e));
  }
  return checkBackendResult<T>(std::move(result), idx, topic);
}

// A call of backend `idx` made as `started` says, within the registry's
// deadline: its outcome (endedCall). Raises: CancelledError.
template <class Registry, class T>
EngineFuture<T> boundedCall(std::shared_ptr<Registry> registry, int64_t idx, EngineFuture<T> calling, CallStart started,
                            std::string_view topic) {
  co_await orvane::raises<orvane::CancelledError>();
  auto bounded = withinDeadline(*registry, calling, started);
  const bool inTime = co_await bounded;
  co_return endedCall(*registry, idx, calling, inTime, started, topic);
}

// A test of out-of-reach backend `idx` (marked under test by startTest
// before `probing` was made, as `started` says): within the deadline, whoever
// waits for it, and paid for when it fails; one answered makes the backend
// used again (endedCall). Raises: CancelledError.
template <class Registry, class P>
EngineFuture<P> testCall(std::shared_ptr<Registry> registry, int64_t idx, EngineFuture<P> probing, CallStart started,
                         std::string_view topic) {
  co_await orvane::raises<orvane::CancelledError>();
  struct Ended {
    Registry& registry;
    int64_t idx;
    ~Ended() { registry.endTest(idx); }
  } ended{*registry, idx};
  auto bounded = withinDeadline(*registry, probing, started);
  const bool inTime = co_await bounded;
  auto answer = endedCall(*registry, idx, probing, inTime, started, topic, true);
  if (answer) co_return answer;
  ErrorTuple e = std::move(answer).error();
  registry->penalize(e);
  co_return results::err(std::move(e));
}

// Whether any of `tests` was answered by its server (a value or an error
// object), once each has ended or the first that was has. Raises:
// CancelledError.
template <class P>
orvane::Future<bool> anyAnswered(std::vector<EngineFuture<P>> tests) {
  co_await orvane::raises<orvane::CancelledError>();
  while (!tests.empty()) {
    auto racing = orvane::race(tests);
    auto first = co_await racing;
    size_t k = 0;
    while (tests[k].get() != first.get()) ++k;
    tests.erase(tests.begin() + static_cast<ptrdiff_t>(k));
    auto got = co_await orvane::take(first);
    if (got || serverAnswered(got.error())) co_return true;
  }
  co_return false;
}

// A call left running past the time the step gave it (its hedge was due,
// or another server's answer won) marks its server stalled on it until it
// ends (BackendScores::beginStall): set once, ended once.
struct StallMark {
  std::shared_ptr<BackendScores> registry;
  int64_t idx = -1;
  std::chrono::steady_clock::time_point began;
  bool on = false;
  void begin();
  void end();
};

// A call of the call step that may be left running (endedCall), made as
// `started` says and waited for `bound` more of its server's time (zero:
// no bound; withinServerTime): once the step has
// stopped waiting for it (another server's answer won: `orphaned`), it
// pays for its own failure. Its server's stall on it (`stall`) ends with
// it. Raises: CancelledError.
template <class Registry, class T>
EngineFuture<T> timedCall(std::shared_ptr<Registry> registry, BackendCapability cap, int64_t idx,
                          EngineFuture<T> calling, CallStart started, std::chrono::steady_clock::duration bound,
                          std::string_view topic, std::shared_ptr<bool> orphaned, std::shared_ptr<StallMark> stall) {
  co_await orvane::raises<orvane::CancelledError>();
  struct Ends {
    StallMark& stall;
    ~Ends() { stall.end(); }
  } ends{*stall};
  auto bounded = withinServerTime(calling, bound, started.hold, registry->mostPaceHold);
  const bool inTime = co_await bounded;
  auto answer = endedCall(*registry, idx, calling, inTime, started, topic, false, cap);
  if (!answer && *orphaned) {
    ErrorTuple e = answer.error();
    payFor(*registry, cap, e);
  }
  co_return answer;
}

// The calls a step has made. Those still running when the step is
// cancelled are cancelled with it; once one call's answer has won
// (`orphaned`), the others run to their end, so that their servers' answer
// times are still measured.
struct CallsInFlight {
  std::vector<orvane::AnyFuture> calls;
  std::shared_ptr<bool> orphaned = std::make_shared<bool>(false);
  CallsInFlight() = default;
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;
  ~CallsInFlight() {
    if (*orphaned) return;
    for (const auto& f : calls)
      if (!f.finished()) orvane::cancelSoon(f);
  }
};

// The answer of backend `idx` as `verify` finds it: what it proves, or the
// check's failure, naming the backend if it names none.
template <class T, class Verify>
EngineResult<Attributed<VerifiedOf<Verify, T>>> verifiedAnswer(Verify& verify, EngineResult<T> answer, int64_t idx) {
  using U = VerifiedOf<Verify, T>;
  if (!answer) return results::err(std::move(answer).error());
  Attributed<T> got{std::move(answer).value(), idx};
  EngineResult<U> proved = verify(got);
  if (proved) return results::ok(Attributed<U>{std::move(proved).value(), idx});
  ErrorTuple e = std::move(proved).error();
  if (e.backendIdx < 0) e.backendIdx = idx;
  return results::err(std::move(e));
}

// Whether a read that failed with `e` is asked once more (callVerified): an
// answer that failed its check, which nobody has paid for yet.
bool reasked(BackendCapability cap, const ErrorTuple& e);

// What a turn of the step leaves: the step's result, or whether a server
// is left to ask (once none is, the step ends with CallStep::finish).
template <class A>
struct Turn {
  std::optional<EngineResult<A>> result;
  bool stop = false;
};

// One pass of the call step (callVerified), whose first selection, and
// its hedge, avoid backend `avoid` while another is eligible: what it has
// met so far (the calls in flight, the servers skipped, the failures met,
// the lack found), and what it makes of each outcome, whatever the calls
// answer: the next server chosen (choose), a failure taken by the table
// (failedCall), a failed check (failedCheck), the servers out of reach
// tested (toTest, tested) and the step's error once none is left
// (finished). The calls themselves, and their answers, are CallStep's.
class StepPass {
 public:
  StepPass(const StepPass&) = delete;
  StepPass& operator=(const StepPass&) = delete;

  // The next server to ask, and whether its call may be asked of another
  // too should it not answer in time (its plan); or, with no server
  // eligible, the selection's error (`none`), for the servers out of reach
  // to be tested; or that no server is left to ask (`stop`).
  struct Choice {
    int64_t idx = -1;
    results::Opt<HedgePlan> plan;
    std::optional<ErrorTuple> none;
    bool stop = false;
  };
  Choice choose();

  // The failures met that were not yet paid for, paid: a failure to
  // answer after the next selection, which would otherwise heal it a step
  // at once, and every one by the step's end.
  void payUnanswered() {
    for (; paid_ < unanswered_.size(); ++paid_) pay(unanswered_[paid_]);
  }

 protected:
  // What the pass asks of its registry beyond its scores, by the
  // registry's type: its own penalty (BackendRegistry::penalize), whether
  // its lone backend has served a read at the current head, or at the
  // block that stands in for it (null: a registry without a head), and
  // whether archive servers were given (null: a registry without them).
  struct Hooks {
    Penalty penalty;
    bool (*loneServedHead)(const BackendScores& registry);
    bool (*archiveGiven)(const BackendScores& registry);
  };
  StepPass(std::shared_ptr<BackendScores> registry, Hooks hooks, BackendCapability cap, std::string_view topic,
           int64_t avoid)
      : registry_(std::move(registry)),
        hooks_(hooks),
        cap_(cap),
        topic_(topic),
        avoid_(avoid),
        read_(hedgedCapability(cap)) {}
  ~StepPass() = default;

  // What a turn leaves, whatever the calls answered: the step's failure,
  // that no server is left to ask (`stop`), or neither: the next server is
  // asked.
  struct Move {
    std::optional<ErrorTuple> failure;
    bool stop = false;
  };

  // Out-of-reach backend `idx` is due a test beside the eligible servers:
  // it is tested now.
  virtual void startSideTest(int64_t idx) = 0;

  // The failure of the call of `idx`, by the table: the step's failure, or
  // the next server to ask.
  Move failedCall(int64_t idx, ErrorTuple failure);
  // An answer of `idx` that failed its check with `e`: a lack found sends
  // the read to the next server; another failed check is the step's
  // result, for the owner to pay for, unless a server lacked the data,
  // when it is paid for and the next server asked.
  Move failedCheck(int64_t idx, ErrorTuple e);
  // No server that may be chosen is eligible: those out of reach that no
  // call tests, to be tested (one for a transaction); with none, the step
  // stops, or fails with the selection's error (`noneChosen`).
  std::vector<int64_t> toTest() const;
  Move untested(ErrorTuple noneChosen) const;
  // The tests of `tested` ended, or a read stopped waiting for them: one
  // answered (`answered`), and it is asked next; otherwise they are
  // skipped.
  Move tested(const std::vector<int64_t>& tested, bool answered);
  // The step's error once no server is left to ask: what a server
  // answered (its state, in its own words) ahead of failures to answer;
  // when no server lacked the data, of execution servers none of which can
  // be asked now, the selection's (noneEligible), or the first failure;
  // the first failure to answer ahead of a lack, for its server might have
  // had the data; the first lack.
  ErrorTuple finished();

  // The server a hedge of the call of `idx` goes to, of beacon servers one
  // not stalled.
  results::Opt<int64_t> hedgeTo(int64_t idx);
  // A call that may be left running, made as `started` says on `idx`: what
  // is left of the deadline for it (of its server's time), and its stall
  // mark, kept for its future (stallOf).
  std::chrono::steady_clock::duration leftOf(const CallStart& started) const;
  std::shared_ptr<StallMark> markStall(int64_t idx, std::chrono::steady_clock::time_point started);
  void keepRunning(const orvane::AnyFuture& timed, std::shared_ptr<StallMark> stall);
  // The stall mark of a call left running (markStall, keepRunning).
  std::shared_ptr<StallMark> stallOf(const orvane::AnyFuture& timed) const;

  // Pays for `e` by the table (payFor).
  void pay(ErrorTuple& e);
  // `e`, of a check of an answer of `idx`, found it lacking: noted, once
  // there is one, every server is asked in turn.
  void noteLack(const ErrorTuple& e, int64_t idx);
  void skip(int64_t idx);

  std::shared_ptr<BackendScores> registry_;
  Hooks hooks_;
  BackendCapability cap_;
  std::string_view topic_;
  int64_t avoid_;
  bool read_;
  // The calls in flight; the servers asked that cannot give the answer;
  // the failures of those that did not answer, were set aside or said they
  // cannot answer, in the order met, and how many have been paid for; the
  // first check that found a server lacking what was asked.
  CallsInFlight inFlight_;
  std::vector<int64_t> skipped_;
  // The stall marks of the calls left running, by their future.
  std::vector<std::pair<const void*, std::shared_ptr<StallMark>>> stalls_;
  std::vector<ErrorTuple> unanswered_;
  size_t paid_ = 0;
  std::optional<ErrorTuple> lack_;
  bool lackReasked_ = false;

 private:
  EngineResult<Selection> chooseUnstalled(bool first);
  std::optional<BackendScores::SetAsideQuery> unstalled() const;
  void startSideTests();
  bool askLoneAgain(const ErrorTuple& lack);
  Move elsewhere(int64_t idx, ErrorTuple failure);
  Move failed(ErrorTuple failure);
};

// Whether the lone backend of `Registry` has served the current head or
// its stand-in (StepPass::Hooks), for a registry that keeps a head.
template <class Registry>
bool loneServedHead(const BackendScores& scores) {
  const auto& registry = static_cast<const Registry&>(scores);
  if (registry.backends.size() != 1) return false;
  const auto& latest = registry.headerStore->latestHash;
  return latest && ((registry.headServed && *registry.headServed == *latest) ||
                    (registry.headStandIn && registry.headStandIn->first == *latest));
}

// Whether archive servers were given to the engine of `Registry`
// (StepPass::Hooks), for a registry that knows.
template <class Registry>
bool archiveGiven(const BackendScores& scores) {
  return static_cast<const Registry&>(scores).state.archive;
}

// The whole pass of the call step (callVerified): StepPass with the calls
// of `Call` and the checks of `Verify`, its turns the next server asked
// alone (taken), beside another (hedged), or, with none eligible, those out
// of reach tested (testOutOfReach), each outcome taken by the table (take).
// It lives in the frame of callStep, which awaits each turn.
template <class Registry, class Call, class Verify>
class CallStep final : public StepPass {
 public:
  using T = CallValue<Registry, Call>;
  using U = VerifiedOf<Verify, T>;
  using Result = EngineResult<Attributed<U>>;
  using Next = Turn<Attributed<U>>;

  CallStep(std::shared_ptr<Registry> registry, BackendCapability cap, Call call, Verify verify, std::string_view topic,
           int64_t avoid)
      : StepPass(std::move(registry), hooks(), cap, topic, avoid), call_(std::move(call)), verify_(std::move(verify)) {}

  // A call started now on `idx`, and the call of `idx` made as it says.
  CallStart startedNow(int64_t idx) const { return detail::startedNow(registry(), idx); }
  EngineFuture<T> call(int64_t idx, const CallStart& started) { return madeHeld(backend(idx), started, call_); }
  // The wait for `calling` within the deadline (withinDeadline).
  orvane::Future<bool> withinDeadline(const EngineFuture<T>& calling, const CallStart& started) const {
    return detail::withinDeadline(*registry_, calling, started);
  }
  // The outcome of the call of `idx` made as `started` says, once its wait has
  // said whether it ended in time, taken by the table.
  // A call that can tell whether it wrote anything (`wrote`), cut at the
  // deadline before it did, was not sent, whichever timer ended it.
  Next taken(int64_t idx, const EngineFuture<T>& calling, bool inTime, const CallStart& started) {
    auto ended = endedCall(registry(), idx, calling, inTime, started, topic_, false, cap_);
    if constexpr (requires(const Call& c) { c.wrote(); }) {
      if (!inTime && !ended && !call_.wrote()) {
        ErrorTuple e = std::move(ended).error();
        e.cause = FailureCause::Unsent;
        ended = results::err(std::move(e));
      }
    }
    return take(idx, std::move(ended));
  }

  // The call of `idx` (`calling`, made as `started` says), unanswered in the
  // plan's time, asked of another server too: the first answer that
  // verifies is the step's, whichever server gave it.
  // Raises: CancelledError.
  orvane::Future<Next> hedged(int64_t idx, EngineFuture<T> calling, CallStart started, HedgePlan plan) {
    co_await orvane::raises<orvane::CancelledError>();
    registry_->recordWait(idx, plan.after, cap_);
    auto first = leftRunning(idx, std::move(calling), started);
    stallOf(first)->begin();
    const auto other = hedgeTo(idx);
    if (!other) {
      auto got = co_await orvane::take(first);
      co_return take(idx, std::move(got));
    }
    logHedge(cap_, idx, *other, plan.after);
    auto racing = race({first, start(*other)}, {idx, *other});
    co_return co_await racing;
  }

  // No server that may be chosen is eligible: those out of reach that no
  // call tests are tested, side by side for a read, which waits for them a
  // moment (the tests run on after it), one for a transaction, which waits
  // for it to end. One that answers is in reach again, and asked next.
  // Raises: CancelledError.
  orvane::Future<Next> testOutOfReach(ErrorTuple noneChosen) {
    co_await orvane::raises<orvane::CancelledError>();
    auto candidates = toTest();
    if (candidates.empty()) co_return of(untested(std::move(noneChosen)));
    std::vector<decltype(startTest(0))> tests;
    for (int64_t c : candidates) tests.push_back(startTest(c));
    auto answering = anyAnswered(std::move(tests));
    auto joined = orvane::join(answering);
    if (read_) {
      auto waited = orvane::withTimeout(joined, runtimeDuration(registry_->testWait));
      co_await waited;
    } else {
      co_await joined;
    }
    // Each test has paid for its failure, or runs on.
    co_return of(tested(candidates, answering.completed() && answering.read()));
  }

  // The step's error once no server is left to ask (finished).
  Result finish() { return results::err(finished()); }

 private:
  static Next done(Result r) { return Next{std::move(r), false}; }
  static Next next() { return Next{}; }
  static Next of(Move m) {
    if (m.failure) return done(results::err(std::move(*m.failure)));
    return Next{std::nullopt, m.stop};
  }

  static Hooks hooks() {
    Hooks h{&penaltyOf<Registry>, nullptr, nullptr};
    if constexpr (requires(const Registry& r) { r.headServed; }) h.loneServedHead = &loneServedHead<Registry>;
    if constexpr (requires(const Registry& r) { r.state.archive; }) h.archiveGiven = &archiveGiven<Registry>;
    return h;
  }
  Registry& registry() const { return static_cast<Registry&>(*registry_); }
  std::shared_ptr<Registry> registryRef() const { return std::static_pointer_cast<Registry>(registry_); }
  typename Registry::BackendType& backend(int64_t idx) { return *registry().backends[static_cast<size_t>(idx)]; }

  // A call that may be left running: `calling`, made as `started` says,
  // bounded by what is left of the deadline, with its stall mark (stallOf).
  EngineFuture<T> leftRunning(int64_t idx, EngineFuture<T> calling, const CallStart& started) {
    auto stall = markStall(idx, started.at);
    auto timed = timedCall<Registry, T>(registryRef(), cap_, idx, std::move(calling), started, leftOf(started), topic_,
                                        inFlight_.orphaned, stall);
    keepRunning(timed, std::move(stall));
    return timed;
  }
  EngineFuture<T> start(int64_t idx) {
    const CallStart started = startedNow(idx);
    return leftRunning(idx, call(idx, started), started);
  }

  // A test of an out-of-reach server: a cheap call that shows whether it
  // answers (its chain id), never a copy of a read that may be the very one
  // it cannot answer; it runs to its end whatever the step does meanwhile.
  auto startTest(int64_t idx) {
    registry_->startTest(idx);
    const CallStart started = startedNow(idx);
    auto& b = backend(idx);
    if constexpr (requires(typename Registry::BackendType & x) { x.eth_chainId(); }) {
      auto probing = madeHeld(b, started, [](auto& x) { return x.eth_chainId(); });
      return testCall(registryRef(), idx, std::move(probing), started, topic_);
    } else {
      auto calling = call(idx, started);
      return testCall(registryRef(), idx, std::move(calling), started, topic_);
    }
  }
  void startSideTest(int64_t idx) override { (void)startTest(idx); }

  // `verify`, noting the first check that found a server lacking what was
  // asked: once there is one, every server is asked in turn.
  EngineResult<U> check(Attributed<T>& got) {
    auto proved = verify_(got);
    if (!proved && outcomeOf(proved.error(), cap_) == CallOutcome::Lacking) noteLack(proved.error(), got.backendIdx);
    return proved;
  }
  // `check` as a callable of its own, for the step's frame only.
  auto checking() {
    return [this](Attributed<T>& got) { return check(got); };
  }

  // The first of `calls` (made on `servers`, in their order) whose answer
  // verifies is the step's; each outcome is taken as it comes. What a
  // server answered that ends the step (its error object, an answer that
  // failed its check) waits for the others, and is the step's only when
  // none verifies: the first such, which is paid for (as a failed check is
  // by the owner) should another win. The calls still running once one
  // has won are left to their end (`orphaned`). Raises: CancelledError.
  orvane::Future<Next> race(std::vector<EngineFuture<T>> calls, std::vector<int64_t> servers) {
    co_await orvane::raises<orvane::CancelledError>();
    std::optional<ErrorTuple> lost;
    while (!calls.empty()) {
      auto racing = orvane::race(calls);
      auto first = co_await racing;
      size_t k = 0;
      while (calls[k].get() != first.get()) ++k;
      const int64_t from = servers[k];
      calls.erase(calls.begin() + static_cast<ptrdiff_t>(k));
      servers.erase(servers.begin() + static_cast<ptrdiff_t>(k));
      auto got = co_await orvane::take(first);
      Next taken = take(from, std::move(got));
      skip(from);
      if (!taken.result) continue;
      if (*taken.result) {
        *inFlight_.orphaned = true;
        // Those still running are past the answer that won.
        for (const auto& rest : calls)
          if (!rest.finished())
            if (auto stall = stallOf(rest)) stall->begin();
        if (lost) pay(*lost);
        // A call that ended meanwhile is read here, for nobody else will.
        for (const auto& rest : calls) {
          if (!rest.completed() || rest.read()) continue;
          ErrorTuple e = rest.read().error();
          pay(e);
        }
        co_return taken;
      }
      ErrorTuple e = std::move(*taken.result).error();
      if (!lost) lost = std::move(e);
      else pay(e);
    }
    if (lost && !lack_) co_return done(results::err(std::move(*lost)));
    // Once a server lacked it, what another answered is no sign that the
    // data is there: paid for, and the next server asked.
    if (lost) pay(*lost);
    co_return next();
  }

  // The outcome of the call of `idx`, by the table: the step's result, or
  // the next server to ask.
  Next take(int64_t idx, EngineResult<T> answer) {
    if (answer) return checked(idx, std::move(answer));
    return of(failedCall(idx, std::move(answer).error()));
  }

  // An answer of `idx`, checked: what it proves is the step's result;
  // a failed check is taken by failedCheck.
  Next checked(int64_t idx, EngineResult<T> answer) {
    auto checks = checking();
    auto proved = verifiedAnswer(checks, std::move(answer), idx);
    if (proved) {
      registry_->answerVerified(idx);
      return done(std::move(proved));
    }
    return of(failedCheck(idx, std::move(proved).error()));
  }

  Call call_;
  Verify verify_;
};

// A call awaited in the step's frame: cancelled should the step leave it
// unfinished (it is cancelled itself), unless it was handed on (`taken`).
template <class T>
struct CancelledUnlessTaken {
  explicit CancelledUnlessTaken(const EngineFuture<T>& calling) : calling(calling) {}
  CancelledUnlessTaken(const CancelledUnlessTaken&) = delete;
  CancelledUnlessTaken& operator=(const CancelledUnlessTaken&) = delete;
  ~CancelledUnlessTaken() {
    if (!taken && !calling.finished()) orvane::cancelSoon(calling);
  }
  const EngineFuture<T>& calling;
  bool taken = false;
};

// One pass of the call step. Raises: CancelledError.
template <class Registry, class Call, class Verify>
EngineFuture<Attributed<VerifiedOf<Verify, CallValue<Registry, Call>>>> callStep(std::shared_ptr<Registry> registry,
                                                                                 BackendCapability cap, Call call,
                                                                                 Verify verify, std::string_view topic,
                                                                                 int64_t avoid) {
  co_await orvane::raises<orvane::CancelledError>();
  using Step = CallStep<Registry, Call, Verify>;
  Step step(std::move(registry), cap, std::move(call), std::move(verify), topic, avoid);
  for (;;) {
    auto choice = step.choose();
    if (choice.stop) co_return step.finish();
    typename Step::Next next;
    if (choice.none) {
      auto testing = step.testOutOfReach(std::move(*choice.none));
      next = co_await testing;
    } else if (choice.plan) {
      // The call awaited here for its plan's time (a read answered by then
      // costs no frame of the step's own), then hedged.
      const auto started = step.startedNow(choice.idx);
      auto calling = step.call(choice.idx, started);
      CancelledUnlessTaken held(calling);
      auto answered = orvane::join(calling);
      auto waited = orvane::withTimeout(answered, runtimeDuration(choice.plan->after));
      co_await waited;
      if (calling.finished()) {
        next = step.taken(choice.idx, calling, true, started);
      } else {
        held.taken = true;
        auto hedging = step.hedged(choice.idx, std::move(calling), started, *choice.plan);
        next = co_await hedging;
      }
    } else {
      // The plain call, awaited here: a read of one server costs no frame
      // of the step's own.
      const auto started = step.startedNow(choice.idx);
      auto calling = step.call(choice.idx, started);
      auto bounded = step.withinDeadline(calling, started);
      const bool inTime = co_await bounded;
      next = step.taken(choice.idx, calling, inTime, started);
    }
    if (next.result) {
      step.payUnanswered();
      co_return std::move(*next.result);
    }
    if (next.stop) co_return step.finish();
  }
}

}  // namespace detail

// ---- the step's templates ------------------------------------------------------

template <class Registry, class Call, class Verify>
EngineFuture<Attributed<detail::VerifiedOf<Verify, CallValue<Registry, Call>>>> callVerified(
    std::shared_ptr<Registry> registry, BackendCapability cap, Call call, Verify verify, std::string_view topic) {
  // The step's futures are held here alone: their values are moved on.
  auto asking = detail::callStep(registry, cap, call, verify, topic, -1);
  auto got = co_await orvane::take(asking);
  if (got || !detail::reasked(cap, got.error())) co_return got;
  ErrorTuple wrong = std::move(got).error();
  detail::logReask(cap, wrong);
  auto pause = orvane::sleepAsync(detail::runtimeDuration(registry->reaskAfter));
  co_await pause;
  auto again = detail::callStep(registry, cap, std::move(call), std::move(verify), topic, wrong.backendIdx);
  auto second = co_await orvane::take(again);
  // When the second ask failed otherwise, the first wrong answer is the
  // step's error as it would have been. It is forgiven only when its own
  // server's second answer verifies; otherwise it is paid for here.
  if (!second && second.error().errType != EngineError::VerificationError) co_return results::err(std::move(wrong));
  const bool forgiven = second && second->backendIdx == wrong.backendIdx;
  if (!forgiven) registry->penalize(wrong);
  co_return second;
}

template <class Registry, class Call>
EngineFuture<Attributed<CallValue<Registry, Call>>> callBackend(std::shared_ptr<Registry> registry,
                                                                BackendCapability cap, Call call,
                                                                std::string_view topic) {
  return callVerified(std::move(registry), cap, std::move(call), AsAnswered{}, topic);
}

template <class Registry, class Call>
EngineFuture<CallValue<Registry, Call>> callAt(std::shared_ptr<Registry> registry, int64_t idx, Call call,
                                               std::string_view topic) {
  co_await orvane::raises<orvane::CancelledError>();
  if (idx < 0 || idx >= static_cast<int64_t>(registry->backends.size()))
    co_return results::err(engineError(EngineError::BackendError, "Chosen backend not found"));
  const auto started = detail::startedNow(*registry, idx);
  auto calling = detail::madeHeld(*registry->backends[static_cast<size_t>(idx)], started, call);
  auto asking = detail::boundedCall(registry, idx, std::move(calling), started, topic);
  auto answer = co_await asking;
  if (answer) co_return answer;
  ErrorTuple e = std::move(answer).error();
  registry->penalize(e);
  co_return results::err(std::move(e));
}

}  // namespace verified_proxy
