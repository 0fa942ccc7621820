#include "verified_proxy/engine/call_step.hpp"

#include <algorithm>

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/providers_words.hpp"

namespace verified_proxy {

namespace {

CallOutcome judgedObject(const RpcErrorObject& o, BackendCapability cap) {
  switch (saidBy(o, utils::toLowerAscii(callName(cap)))) {
    case Said::BlockLacked:
    case Said::StateLacked: return CallOutcome::Lacking;
    case Said::QuotaSpent:
    case Said::RateLimited: return CallOutcome::RateLimited;
    case Said::RequestLimited: return CallOutcome::RequestLimit;
    case Said::Passing: return CallOutcome::Passing;
    case Said::NotServed: return CallOutcome::NotServed;
    case Said::Reverted:
    case Said::Other: return CallOutcome::ClientError;
  }
  return CallOutcome::ClientError;
}

}  // namespace

CallOutcome outcomeOf(const ErrorTuple& e, BackendCapability cap, std::string_view aside) {
  if (!aside.empty()) return CallOutcome::SetAside;
  switch (causeOf(e)) {
    case FailureCause::SetAside: return CallOutcome::SetAside;
    case FailureCause::Unsent:
    case FailureCause::Unreached:
    case FailureCause::PastDeadline: return CallOutcome::Unanswered;
    // A 429 is the server's answer that it is rate limited: in reach.
    case FailureCause::HttpStatus: return e.httpStatus() == 429 ? CallOutcome::RateLimited : CallOutcome::Unanswered;
    case FailureCause::ErrorObject:
      // An error object the server answered: the server's state, or the
      // client's.
      if (!e.rpcError()) return CallOutcome::Undecodable;
      return judgedObject(e.rpcError().get(), cap);
    case FailureCause::Undecodable: return CallOutcome::Undecodable;
    case FailureCause::TooLarge: return CallOutcome::RequestLimit;
    case FailureCause::WrongAnswer: return CallOutcome::WrongAnswer;
    case FailureCause::Lacking:
    case FailureCause::NoSuchBlock: return CallOutcome::Lacking;
    case FailureCause::Unclassified:
    case FailureCause::NoneEligible:
    case FailureCause::ClientOwn: return CallOutcome::ClientError;
  }
  return CallOutcome::ClientError;
}

void nameArchiveServers(ErrorTuple& lack, bool archiveGiven) {
  if (!serverLacksState(lack)) return;
  const std::string_view where =
      archiveGiven ? " (no server asked keeps this state, those of --archive-url included)"
                   : " (a full node keeps recent state only: older state needs an archive server, given as "
                     "--archive-url)";
  RpcErrorObject said = lack.rpcError().get();
  said.message += where;
  lack.setRpcError(results::some(std::move(said)));
  // The text a caller that does not pass the object on tells (a call's EVM).
  lack.errMsg += where;
}

bool serverAnswered(const ErrorTuple& e) noexcept {
  return e.rpcError().isSome() || e.errType == EngineError::BackendDecodingError ||
         (e.cause == FailureCause::HttpStatus && e.httpStatus() == 429);
}

bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e) {
  if (unreached(e) && e.unsent()) return true;
  if (!hedgedCapability(cap)) return false;
  if (unreached(e)) return true;
  const CallOutcome o = outcomeOf(e, cap);
  return o == CallOutcome::RateLimited || o == CallOutcome::Passing || o == CallOutcome::RequestLimit;
}

ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx, std::string_view option) {
  ErrorTuple e{EngineError::BackendFetchError, noAnswerWithin(deadline, option), idx};
  e.cause = FailureCause::PastDeadline;
  return e;
}

EngineFuture<void> timedChainCheck(std::shared_ptr<BackendRegistry<ExecutionApiBackend>> registry, int64_t idx,
                                   EngineFuture<void> checking, std::chrono::steady_clock::time_point started,
                                   std::chrono::steady_clock::duration bound) {
  auto stall = std::make_shared<detail::StallMark>(detail::StallMark{registry, idx, started});
  return detail::timedCall(std::move(registry), BackendCapability::ChainId, idx, std::move(checking),
                           detail::CallStart{started, nullptr}, bound, "vp_engine", std::make_shared<bool>(true),
                           std::move(stall));
}

void chainCheckCut(BackendRegistry<ExecutionApiBackend>& registry, int64_t idx) {
  ErrorTuple e = callDeadlinePassed(registry.callDeadline, idx, registry.deadlineOption);
  payFor(registry, BackendCapability::ChainId, e);
}

namespace detail {

namespace {

// The server's words in an error object it answered (its message), or the
// failure's text.
std::string serverWords(const ErrorTuple& e) {
  if (e.rpcError() && !e.rpcError().get().message.empty()) return e.rpcError().get().message;
  return e.errMsg;
}

// Whether a call of a beacon server that failed with `e` was answered all
// the same: the server has nothing for it yet (a REST 404, peers that all
// refused), which is an answer as any.
bool beaconAnswered(BackendKind kind, const ErrorTuple& e) noexcept {
  return kind == BackendKind::Beacon && e.errType == EngineError::UnavailableDataError;
}

}  // namespace

void payByTable(BackendScores& registry, Penalty penalty, BackendCapability cap, ErrorTuple& e) {
  if (e.penalized) return;
  switch (outcomeOf(e, cap)) {
    case CallOutcome::RateLimited:
    case CallOutcome::Passing: registry.penalizeAsUnanswered(e); return;
    case CallOutcome::NotServed:
      registry.setMethodAside(e.backendIdx, cap, serverWords(e));
      e.penalized = true;
      return;
    default: penalty(registry, e); return;
  }
}

void noteEnded(BackendScores& registry, int64_t idx, ErrorTuple* failure, bool inTime, const CallStart& started,
               bool test, std::optional<BackendCapability> cap) {
  const auto ended = registry.now();
  // A wait for the server's own pace is no slowness of its answers.
  const auto answering = std::max(ended - started.at - heldOf(started), std::chrono::steady_clock::duration{});
  registry.recordLatency(idx, inTime ? answering : registry.callDeadline, cap);
  if (failure == nullptr || serverAnswered(*failure) || beaconAnswered(registry.kind, *failure)) {
    if (test) registry.answeredTest(idx, ended);
    else registry.reachedAgain(idx, ended);
  }
  if (failure == nullptr) return;
  failure->setAskedAt(results::some(started.at));
  if (failure->backendIdx < 0) failure->backendIdx = idx;
  if (!inTime) registry.deadlinePassed(idx, *failure);
}

orvane::Future<bool> withinServerTime(const orvane::AnyFuture& calling, std::chrono::steady_clock::duration bound,
                                      PaceHoldRef hold, std::chrono::steady_clock::duration mostHeld) {
  using Clock = std::chrono::steady_clock;
  if (bound.count() <= 0) return orvane::withTimeout(calling, orvane::InfiniteDuration);
  if (!hold) return orvane::withTimeout(calling, runtimeDuration(bound));
  // Each time the bound passes: what of it is left, the time held since the
  // wait began not counted; under a millisecond is none.
  const Clock::time_point from = Clock::now();
  const Clock::duration heldBefore = hold->held(from);
  return orvane::withTimeout(calling, runtimeDuration(bound), [=] {
    const auto now = Clock::now();
    const auto held = std::min(hold->held(now) - heldBefore, mostHeld);
    const auto left = bound - (now - from - held);
    return left >= std::chrono::milliseconds(1) ? runtimeDuration(left) : orvane::ZeroDuration;
  });
}

void StallMark::begin() {
  if (on) return;
  on = true;
  registry->beginStall(idx, began);
}

void StallMark::end() {
  if (!on) return;
  on = false;
  registry->endStall(idx);
}

bool reasked(BackendCapability cap, const ErrorTuple& e) {
  return hedgedCapability(cap) && e.errType == EngineError::VerificationError && e.backendIdx >= 0 && !e.penalized;
}

// ---- one pass of the step ------------------------------------------------------

// On the path of every call: its helpers are inlined into it.
[[gnu::flatten]] StepPass::Choice StepPass::choose() {
  Choice c;
  if (!skipped_.empty() && !registry_->besides(cap_, -1, skipped_)) {
    c.stop = true;
    return c;
  }
  const bool first = skipped_.empty() && unanswered_.empty();
  auto chosen = chooseUnstalled(first);
  payUnanswered();
  if (!chosen) {
    c.none = std::move(chosen).error();
    return c;
  }
  // Beside an eligible server, each out-of-reach one is tested now and
  // then, whatever the read.
  if (first && read_) startSideTests();
  c.idx = chosen->backendIdx;
  // Only the first server's call may be asked of another at once: a retry
  // is already the other server's. A plan due only past the deadline is
  // none.
  if (skipped_.empty()) {
    const auto aside = unstalled();
    c.plan = registry_->hedgeFor(cap_, *chosen, aside ? &*aside : nullptr, avoid_);
  }
  const auto deadline = registry_->callDeadline;
  if (c.plan && deadline.count() > 0 && c.plan->after >= deadline) c.plan = results::none();
  return c;
}

StepPass::Move StepPass::failedCall(int64_t idx, ErrorTuple failure) {
  const std::string aside = registry_->setAsideReason(idx);
  switch (outcomeOf(failure, cap_, aside)) {
    case CallOutcome::SetAside:
      // A transaction goes elsewhere only when the set-aside server's own
      // check refused it before it was sent.
      if (read_ || failure.unsent()) return elsewhere(idx, std::move(failure));
      return failed(std::move(failure));
    case CallOutcome::Unanswered:
    case CallOutcome::RateLimited:
    case CallOutcome::Passing:
    case CallOutcome::RequestLimit:
      if (retriedElsewhere(cap_, failure) || failure.unsent()) return elsewhere(idx, std::move(failure));
      return failed(std::move(failure));
    case CallOutcome::NotServed:
      // Set aside at once, so that the next choice is another server.
      pay(failure);
      return elsewhere(idx, std::move(failure));
    case CallOutcome::Lacking:
      registry_->lacked(idx, failure);
      if (!read_) return failed(std::move(failure));
      noteLack(failure, idx);
      if (askLoneAgain(failure)) return {};
      skip(idx);
      return {};
    case CallOutcome::Answered:
    case CallOutcome::ClientError:
    case CallOutcome::Undecodable:
    case CallOutcome::WrongAnswer: break;
  }
  return failed(std::move(failure));
}

StepPass::Move StepPass::failedCheck(int64_t idx, ErrorTuple e) {
  const bool lacking = outcomeOf(e, cap_) == CallOutcome::Lacking;
  if (lacking) registry_->lacked(idx, e);
  if (!lacking && !lack_) return Move{std::move(e)};
  pay(e);
  if (lacking && askLoneAgain(e)) return {};
  skip(idx);
  return {};
}

std::vector<int64_t> StepPass::toTest() const {
  auto candidates = registry_->testable(cap_, skipped_, nullptr);
  if (!read_ && candidates.size() > 1) {
    // The one tested longest ago (or never), so that a transaction after
    // another tests the next server.
    const auto oldest = std::min_element(candidates.begin(), candidates.end(), [&](int64_t a, int64_t b) {
      return registry_->server(a).testedAt < registry_->server(b).testedAt;
    });
    candidates = {*oldest};
  }
  return candidates;
}

StepPass::Move StepPass::untested(ErrorTuple noneChosen) const {
  if (!skipped_.empty()) return Move{std::nullopt, true};
  return Move{std::move(noneChosen)};
}

StepPass::Move StepPass::tested(const std::vector<int64_t>& tested, bool answered) {
  if (answered) return {};
  skipped_.insert(skipped_.end(), tested.begin(), tested.end());
  if (unanswered_.empty() && !lack_) return Move{registry_->noneEligible(cap_, nullptr)};
  return Move{std::nullopt, true};
}

ErrorTuple StepPass::finished() {
  payUnanswered();
  for (ErrorTuple& e : unanswered_)
    if (e.rpcError()) return std::move(e);
  if (!unanswered_.empty() && !lack_ && registry_->kind == BackendKind::Execution &&
      !registry_->anyEligible(cap_, nullptr))
    return registry_->noneEligible(cap_, nullptr);
  if (!unanswered_.empty()) return std::move(unanswered_.front());
  if (!lack_) return registry_->noneEligible(cap_, nullptr);
  if (hooks_.archiveGiven != nullptr) nameArchiveServers(*lack_, hooks_.archiveGiven(*registry_));
  return std::move(*lack_);
}

results::Opt<int64_t> StepPass::hedgeTo(int64_t idx) {
  const auto aside = unstalled();
  return registry_->chooseHedge(cap_, idx, aside ? &*aside : nullptr, avoid_);
}

std::chrono::steady_clock::duration StepPass::leftOf(const CallStart& started) const {
  const auto deadline = registry_->callDeadline;
  const auto held = std::min<std::chrono::steady_clock::duration>(heldOf(started), registry_->mostPaceHold);
  return deadline.count() > 0
             ? std::max(deadline - (registry_->now() - started.at - held), std::chrono::steady_clock::duration(1))
             : std::chrono::steady_clock::duration{};
}

std::shared_ptr<StallMark> StepPass::markStall(int64_t idx, std::chrono::steady_clock::time_point started) {
  return std::make_shared<StallMark>(StallMark{registry_, idx, started});
}

void StepPass::keepRunning(const orvane::AnyFuture& timed, std::shared_ptr<StallMark> stall) {
  stalls_.emplace_back(timed.get(), std::move(stall));
  inFlight_.calls.emplace_back(timed);
}

std::shared_ptr<StallMark> StepPass::stallOf(const orvane::AnyFuture& timed) const {
  for (const auto& [f, mark] : stalls_)
    if (f == timed.get()) return mark;
  return nullptr;
}

void StepPass::pay(ErrorTuple& e) { payByTable(*registry_, hooks_.penalty, cap_, e); }

void StepPass::noteLack(const ErrorTuple& e, int64_t idx) {
  if (lack_) return;
  lack_ = e;
  if (lack_->backendIdx < 0) lack_->backendIdx = idx;
}

void StepPass::skip(int64_t idx) {
  if (std::find(skipped_.begin(), skipped_.end(), idx) == skipped_.end()) skipped_.push_back(idx);
}

// The selection of the next server (the first avoiding `avoid_`, a later
// one besides those skipped), of beacon servers one not stalled while
// one may be chosen.
EngineResult<Selection> StepPass::chooseUnstalled(bool first) {
  if (const auto aside = unstalled()) {
    const BackendScores::SetAsideQuery besides = [&](int64_t idx) -> std::string {
      if ((first && idx == avoid_) || std::find(skipped_.begin(), skipped_.end(), idx) != skipped_.end())
        return "asked already";
      return (*aside)(idx);
    };
    if (registry_->anyEligible(cap_, &besides)) return registry_->choose(cap_, -1, &besides);
  }
  return first ? registry_->chooseAvoiding(cap_, avoid_) : registry_->chooseBesides(cap_, -1, skipped_);
}

// While a beacon server is stalled on a call: the query that sets it
// aside beside those set aside already; none otherwise.
std::optional<BackendScores::SetAsideQuery> StepPass::unstalled() const {
  if (registry_->kind != BackendKind::Beacon) return std::nullopt;
  bool any = false;
  for (int64_t i = 0; i < registry_->numBackends && !any; ++i) any = registry_->stalled(i);
  if (!any) return std::nullopt;
  return BackendScores::SetAsideQuery([registry = registry_.get()](int64_t idx) -> std::string {
    if (registry->stalled(idx)) return "still asked a call it has not answered";
    return registry->setAsideReason(idx);
  });
}

void StepPass::startSideTests() {
  for (int64_t c : registry_->testable(cap_, {}, nullptr))
    if (registry_->sideTestDue(c)) startSideTest(c);
}

// A lone server's lack is asked of it once more while it has served a
// read at the current head, or at the block that stands in for it: the
// read is then most likely of a block the proxy picked from what it
// served moments ago (a balancer's next node may have it, where the one
// asked is behind the one that answered). State it lacks is not asked
// again: a full node that has pruned it has it no more a moment later.
bool StepPass::askLoneAgain(const ErrorTuple& lack) {
  if (!read_ || lackReasked_ || hooks_.loneServedHead == nullptr || serverLacksState(lack)) return false;
  if (!hooks_.loneServedHead(*registry_)) return false;
  lackReasked_ = true;
  return true;
}

// The call of `idx` is made again elsewhere; its failure is paid for
// after the next selection.
StepPass::Move StepPass::elsewhere(int64_t idx, ErrorTuple failure) {
  skip(idx);
  unanswered_.push_back(std::move(failure));
  return {};
}

// The step fails with `failure`, paid for. A transaction is not sent
// again; when its server was the last one that could be chosen, it is
// told as a read no server answers is.
StepPass::Move StepPass::failed(ErrorTuple failure) {
  pay(failure);
  if (unreached(failure) && registry_->kind == BackendKind::Execution && !registry_->anyEligible(cap_, nullptr))
    return Move{registry_->noneEligible(cap_, nullptr)};
  return Move{std::move(failure)};
}

// ---- log lines ---------------------------------------------------------------

void logHedge(BackendCapability cap, int64_t idx, int64_t other, std::chrono::steady_clock::duration after) {
  SVP_DEBUG("Backend slow to answer, asked another too", topics = "vp_engine", ("cap", std::string(enumName(cap))),
            ("backendIdx", idx), ("otherIdx", other),
            ("afterMs", std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
}

void logReask(BackendCapability cap, const ErrorTuple& wrong) {
  SVP_DEBUG("An answer failed its check, asked again", topics = "vp_engine", ("cap", std::string(enumName(cap))),
            ("backendIdx", wrong.backendIdx), ("err", wrong.errMsg));
}

bool backendSuccessLogged(std::string_view topic) {
  static constexpr strelko::TopicList kEngine = strelko::parseTopicList("vp_engine");
  static constexpr strelko::TopicList kFrontend = strelko::parseTopicList("vp_frontend");
  return strelko::topicsMatch(strelko::LogLevel::TRACE, topic == "vp_frontend" ? kFrontend : kEngine);
}

void logBackendSuccess(std::string_view topic, int64_t idx, const std::string* response) {
  if (topic == "vp_frontend") {
    if (response != nullptr)
      SVP_TRACE("Backend query completed", topics = "vp_frontend", ("backendIdx", idx), ("response", *response));
    else SVP_TRACE("Backend query completed", topics = "vp_frontend", ("backendIdx", idx));
  } else {
    if (response != nullptr)
      SVP_TRACE("Backend query completed", topics = "vp_engine", ("backendIdx", idx), ("response", *response));
    else SVP_TRACE("Backend query completed", topics = "vp_engine", ("backendIdx", idx));
  }
}

void logBackendFailure(std::string_view topic, int64_t idx, const ErrorTuple& e) {
  const std::string errType = enumName(e.errType);
  if (topic == "vp_frontend")
    SVP_DEBUG("Backend query failed", topics = "vp_frontend", ("backendIdx", idx), ("errType", errType),
              ("err", e.errMsg));
  else
    SVP_DEBUG("Backend query failed", topics = "vp_engine", ("backendIdx", idx), ("errType", errType),
              ("err", e.errMsg));
}

}  // namespace detail

}  // namespace verified_proxy
