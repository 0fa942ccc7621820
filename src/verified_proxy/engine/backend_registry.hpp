#pragma once
// The registry of untrusted backends of one kind, with their scores: the
// engine owns one for its execution servers and the light client one for
// its beacon servers. Registration indexes each backend under its
// capabilities; selection picks an eligible backend for a capability at
// random; a penalty lowers the scores of the backend an error names; lowered
// scores heal with selections and with time, so that a backend that failed
// is tried again after a back-off. An execution server that failed to
// answer is out of reach instead until it answers again: no selection picks
// it, and one call at a time tests it (see callVerified).
//
// `callBackend` is the one step of every backend call: it selects a backend,
// calls it, logs the answer and attributes the answer, or its failure, to
// the backend that gave it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "results/try.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

// ---- capabilities -------------------------------------------------------------

enum class BackendCapability : uint8_t {
  ChainId = 0,
  GetBlockByHash = 1,
  GetBlockByNumber = 2,
  GetProof = 3,
  CreateAccessList = 4,
  GetCode = 5,
  GetBlockReceipts = 6,
  GetTransactionReceipt = 7,
  GetTransactionByHash = 8,
  GetLogs = 9,
  FeeHistory = 10,
  SendRawTransaction = 11,
  BeaconBootstrap = 12,
  BeaconUpdates = 13,
  BeaconFinality = 14,
  BeaconOptimistic = 15,
};
inline constexpr size_t kCapabilityCount = 16;
const char* enumName(BackendCapability c) noexcept;

// A set of capabilities, bit n = the member of value n.
struct BackendCapabilities {
  uint16_t bits = 0;
  constexpr BackendCapabilities() = default;
  constexpr explicit BackendCapabilities(uint16_t b) : bits(b) {}
  constexpr BackendCapabilities(std::initializer_list<BackendCapability> caps) {
    for (auto c : caps) bits |= static_cast<uint16_t>(1u << static_cast<uint8_t>(c));
  }
  constexpr bool contains(BackendCapability c) const { return (bits >> static_cast<uint8_t>(c)) & 1u; }
  friend bool operator==(BackendCapabilities, BackendCapabilities) = default;
};
// "{GetProof, GetCode}"
std::string capabilitiesText(BackendCapabilities caps);

inline constexpr BackendCapabilities kAllExecutionCapabilities{4095};
inline constexpr BackendCapabilities kBeaconCapabilities{
    BackendCapability::BeaconBootstrap, BackendCapability::BeaconUpdates, BackendCapability::BeaconFinality,
    BackendCapability::BeaconOptimistic};

// ---- scores -------------------------------------------------------------------

struct BackendScore {
  int64_t availability = 0;
  int64_t quality = 0;
  friend bool operator==(const BackendScore&, const BackendScore&) = default;
};

enum class ScoreDirection : int32_t { Penalty2 = -2, Penalty1 = -1, Reward = 1 };
using ScoreFunc = std::function<int64_t(int64_t prev, ScoreDirection step)>;

using ScoreClock = std::function<std::chrono::steady_clock::time_point()>;
// A lowered score heals by one step per interval, selected or not.
inline constexpr std::chrono::seconds kDefaultScoreHealInterval{1};

int64_t defaultAvailabilityScoreFunc(int64_t prev, ScoreDirection step);
int64_t defaultQualityScoreFunc(int64_t prev, ScoreDirection step);

// Which servers a registry holds, for its log lines.
enum class BackendKind : uint8_t { Execution, Beacon };

// The error of a selection that found no backend eligible (each sidelined
// by its recent failures, or set aside) starts with this text of its
// registry's kind, followed by ": " and each server's state in its own
// words: "http://127.0.0.1:8545: Could not connect to remote host: (111)
// Connection refused", "http://b:8545 serves chain id 5, not 1". Nothing
// was asked. It is the text a client gets, and holds no capability name
// and no URL but as logged (strelko::redactedUrl).
inline constexpr std::string_view kNoEligibleExecution = "every execution server is out of reach or set aside for now";
inline constexpr std::string_view kNoEligibleBeacon = "every beacon server is out of reach or set aside for now";
inline constexpr std::string_view noEligibleText(BackendKind kind) noexcept {
  return kind == BackendKind::Beacon ? kNoEligibleBeacon : kNoEligibleExecution;
}
inline bool noEligibleBackend(const ErrorTuple& e) {
  return e.errType == EngineError::BackendError && e.backendIdx < 0 &&
         (e.errMsg.starts_with(kNoEligibleExecution) || e.errMsg.starts_with(kNoEligibleBeacon));
}
// What of each server the error says: at most this many servers ("; and 2
// more" after them), each in at most this many bytes.
inline constexpr size_t kNoEligibleServersShown = 3;
inline constexpr size_t kNoEligibleStateBytes = 200;

// A selection: the backend, and whether it was picked at random among the
// eligible ones to bring its answer time up to date (one time in 16)
// rather than for its speed.
struct Selection {
  int64_t backendIdx = -1;
  bool explored = false;
};

// A read whose server is not known to be the fastest is asked of the
// fastest eligible server too once it has not answered within this many
// times that server's answer time, and never sooner than the floor: a
// server a little slower than the fastest, or its jitter, costs no second
// request.
inline constexpr double kDefaultHedgeFactor = 3.0;
inline constexpr std::chrono::milliseconds kDefaultHedgeFloor{50};

// When and of whom a call is asked a second time.
struct HedgePlan {
  int64_t backendIdx = -1;
  std::chrono::steady_clock::duration after{};
};

// Whether a call of `cap` may be asked of two servers at once: every read;
// a transaction is never sent twice.
bool hedgedCapability(BackendCapability cap) noexcept;

// An out-of-reach server's test, by a read that found no server eligible:
// how long the read waits for it before it fails; beside eligible servers,
// how often it is tested with a copy of a read.
inline constexpr std::chrono::milliseconds kDefaultTestWait{250};
inline constexpr std::chrono::seconds kDefaultSideTestInterval{1};
// A read whose answer failed its check is asked once more this much later:
// a server may answer a read of its head from the block it is adding for a
// few milliseconds.
inline constexpr std::chrono::milliseconds kDefaultReaskAfter{10};

// The scores and capability index of a registry, whatever its backends are.
struct BackendScores {
  explicit BackendScores(BackendKind kind);

  BackendKind kind;
  int64_t numBackends = 0;
  std::vector<BackendScore> scores;  // by backend index
  std::array<std::vector<int64_t>, kCapabilityCount> capabilityIndex;
  ScoreFunc availabilityScoreFunc = defaultAvailabilityScoreFunc;
  ScoreFunc qualityScoreFunc = defaultQualityScoreFunc;
  // Healing with time: each whole interval since a backend's scores were
  // lowered (or last healed) raises each negative score by one, so that a
  // backend that failed is tried again after a back-off even when no
  // request comes meanwhile. A zero interval turns it off.
  ScoreClock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration scoreHealInterval = kDefaultScoreHealInterval;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> scoreHealedAt;  // by backend index
  std::mt19937_64 rng;  // seeded from the operating system's random source
  // How long each backend took to answer, a decaying average of its calls
  // in seconds (a call cut at the deadline counts as the deadline); none
  // before its first call.
  std::vector<std::optional<double>> latency;  // by backend index
  // Whether the last penalty of a backend was for a failure to answer (not
  // for data that failed verification), by backend index.
  std::vector<bool> lastPenaltyFetch;
  // The text of the failure a backend last paid for, by backend index: why
  // it is sidelined, as a selection that finds none eligible says.
  std::vector<std::string> lastFailure;
  // Whether a backend's last call failed (it paid for it) and none has been
  // answered since, by backend index: the servers failing now.
  std::vector<bool> failing;
  // How each backend is named to the user (its URL as logged), by backend
  // index; empty for one without a name.
  std::vector<std::string> names;
  // The most one call of the call step may take before it fails as a
  // transport failure (zero: no bound).
  std::chrono::steady_clock::duration callDeadline{};
  // When a read is asked of a second server (see HedgePlan); a factor of
  // zero turns it off.
  double hedgeFactor = kDefaultHedgeFactor;
  std::chrono::steady_clock::duration hedgeFloor = kDefaultHedgeFloor;
  // Whether a backend that failed to answer (`unreached`) is out of reach
  // until a call of it is answered, whatever its scores (execution
  // servers), rather than healing back with its scores (beacon servers,
  // whose light client has a back-off of its own).
  bool outOfReachUntilAnswered;
  std::vector<bool> outOfReach;  // by backend index
  // A test call of an out-of-reach backend in flight, and when the last
  // one started, by backend index.
  std::vector<bool> underTest;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> testedAt;
  // How long a read that found no backend eligible waits for the tests it
  // started before it fails; the tests run on to the deadline.
  std::chrono::steady_clock::duration testWait = kDefaultTestWait;
  // How often an out-of-reach backend is tested beside the eligible ones
  // that answer the reads.
  std::chrono::steady_clock::duration sideTestInterval = kDefaultSideTestInterval;
  // How long after an answer that failed its check the read is asked again.
  std::chrono::steady_clock::duration reaskAfter = kDefaultReaskAfter;

  // Indexes a new backend under `caps`, named `name` to the user; its index.
  int64_t addScores(BackendCapabilities caps, std::string name = {});
  // Why backend `idx` is set aside for now (it serves another chain);
  // empty while it may be chosen.
  using SetAsideQuery = std::function<std::string(int64_t idx)>;
  // An eligible backend for `cap` other than `exclude` and not set aside,
  // after every lowered score healed: one whose scores are not negative,
  // the faster by its latency of two picked at random (a backend not yet
  // timed counts as the fastest), or, one time in 16, any of them at
  // random, so that a slow backend's estimate is brought up to date. The
  // choice is rewarded. When none is eligible for a read whose answer is
  // verified, one that is out only for data that failed verification is
  // chosen anyway, unrewarded: what it serves is checked, and a lone
  // server that lied once still serves what verifies.
  // Error: (BackendError, noEligibleText(kind) + ": " + each server's
  // state), the operator's line "No eligible backend for capability"
  // naming `cap`.
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1, const SetAsideQuery* setAside = nullptr);
  // The same, saying whether the backend was picked to be explored.
  EngineResult<Selection> choose(BackendCapability cap, int64_t exclude = -1, const SetAsideQuery* setAside = nullptr);
  // The eligible backend for `cap` with the shortest answer time, other
  // than `exclude` and not set aside; untimed backends are not counted.
  results::Opt<int64_t> fastestEligible(BackendCapability cap, int64_t exclude,
                                        const SetAsideQuery* setAside = nullptr) const;
  // Whether a call of `cap` to `chosen` is to be asked of another server too
  // should it not have answered in time, of which one and after how long:
  // when the read may be asked twice, a faster eligible server is timed and
  // `chosen` is not known to answer about as fast (it was explored, is
  // untimed, or takes more than the factor times as long). The plan names
  // the fastest eligible server and the factor times its answer time, at
  // least the floor.
  results::Opt<HedgePlan> hedgeFor(BackendCapability cap, Selection chosen,
                                   const SetAsideQuery* setAside = nullptr) const;
  // The fastest eligible server (fastestEligible) once a hedge is due,
  // rewarded as a selection is; none while answers wait for room in the
  // answer budget (--max-answer-memory), where a second request would only
  // wait behind them.
  results::Opt<int64_t> chooseHedge(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside = nullptr);
  // Adds one call's duration to the backend's latency.
  void recordLatency(int64_t idx, std::chrono::steady_clock::duration took);
  // A call of the backend has gone `waited` without an answer: its latency
  // is at least that, before the call ends, so that the calls meanwhile
  // are not sent to a server that only looked fast (or was not timed).
  void recordWait(int64_t idx, std::chrono::steady_clock::duration waited);
  // Lowers the scores of the backend an error names, by the error's kind:
  // a failed fetch or an answer that does not decode lowers availability,
  // data that failed verification lowers quality. An error object the
  // server answered with (`rpcError`), data that is not there yet and the
  // client's own faults are no fault of the server's: they change nothing.
  // Once per error: `error` is marked penalized when its backend has paid,
  // and a marked error changes nothing.
  void penalize(ErrorTuple& error);
  // Backend `idx` answered a request made past the registry (a probe of a
  // server that was out of reach): its availability, lowered by failures
  // to answer, is back to neutral, so that the next call may ask it at
  // once. A quality last lowered by data that failed verification stays.
  void answered(int64_t idx);
  // The error of a selection for `cap` that found none eligible: each
  // server of `cap` by its state now (see kNoEligibleExecution).
  ErrorTuple noneEligible(BackendCapability cap, const SetAsideQuery* setAside) const;
  // Each of `servers` by its state now, as noneEligible names them:
  // "http://a:5052: <its last failure>; http://b:5052 served data that
  // failed verification: <it>; and 2 more".
  std::string serverStates(std::span<const int64_t> servers, const SetAsideQuery* setAside) const;
  // Whether a selection for `cap` now would find a backend to choose, its
  // scores healed as the selection would heal them; nothing is changed.
  bool anyEligible(BackendCapability cap, const SetAsideQuery* setAside) const;
  // The out-of-reach backends for `cap` that a test call may go to now:
  // none under test, in `skipped` or set aside.
  std::vector<int64_t> testable(BackendCapability cap, std::span<const int64_t> skipped,
                                const SetAsideQuery* setAside) const;
  // Whether out-of-reach backend `idx` is due a test beside the eligible
  // backends (sideTestInterval).
  bool sideTestDue(int64_t idx) const;
  // A test call of backend `idx` starts, and ends.
  void startTest(int64_t idx);
  void endTest(int64_t idx);
  // A call of backend `idx` was answered: it is no longer failing, and one
  // out of reach is used again at once (answered).
  void reachedAgain(int64_t idx);

 private:
  void recoverScores();
  // The whole heal intervals since backend `idx`'s scores were lowered or
  // last healed, as of `at` (0 when healing with time is off).
  int64_t wholeHealIntervals(size_t idx, std::chrono::steady_clock::time_point at) const;
  void reward(int64_t idx);
};

// A registry of backends implementing the interface `Backend`, each held
// by a shared reference: a call in flight keeps the one it was made on.
template <class Backend>
struct BackendRegistry : BackendScores {
  using BackendType = Backend;
  explicit BackendRegistry(BackendKind kind) : BackendScores(kind) {}

  std::vector<std::shared_ptr<Backend>> backends;  // by backend index

  int64_t add(std::shared_ptr<Backend> backend, BackendCapabilities caps) {
    std::string name;
    if constexpr (requires(const Backend& b) { b.logName(); }) name = backend->logName();
    backends.push_back(std::move(backend));
    return addScores(caps, std::move(name));
  }

  // The selections of BackendScores, skipping the backends that set
  // themselves aside (`setAsideReason`).
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1) {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::select(cap, exclude, aside); });
  }
  EngineResult<Selection> choose(BackendCapability cap, int64_t exclude = -1) {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::choose(cap, exclude, aside); });
  }
  results::Opt<HedgePlan> hedgeFor(BackendCapability cap, Selection chosen) const {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::hedgeFor(cap, chosen, aside); });
  }
  results::Opt<int64_t> chooseHedge(BackendCapability cap, int64_t exclude) {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::chooseHedge(cap, exclude, aside); });
  }
  // `choose`, skipping the backends of `skipped` too (those a read has
  // found lacking what it asks for); false from `besides` when no backend
  // for `cap` is left to choose from, eligible or not.
  EngineResult<Selection> chooseBesides(BackendCapability cap, int64_t exclude, std::span<const int64_t> skipped) {
    if (skipped.empty()) return choose(cap, exclude);
    const SetAsideQuery aside = [&](int64_t idx) -> std::string {
      if (std::find(skipped.begin(), skipped.end(), idx) != skipped.end()) return "asked already";
      return setAsideReason(idx);
    };
    return BackendScores::choose(cap, exclude, &aside);
  }
  bool besides(BackendCapability cap, int64_t exclude, std::span<const int64_t> skipped) const {
    for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)])
      if (idx != exclude && std::find(skipped.begin(), skipped.end(), idx) == skipped.end()) return true;
    return false;
  }
  // The error of a selection for `cap` that finds none eligible, of the
  // servers as they stand now: what a read that found every server out of
  // reach answers, once each has paid for its failure.
  ErrorTuple noneEligible(BackendCapability cap) const {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::noneEligible(cap, aside); });
  }
  bool anyEligible(BackendCapability cap) const {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::anyEligible(cap, aside); });
  }
  std::vector<int64_t> testable(BackendCapability cap, std::span<const int64_t> skipped) const {
    return withAside([&](const SetAsideQuery* aside) { return BackendScores::testable(cap, skipped, aside); });
  }
  // `choose`, of another backend than `avoid` while one is eligible.
  EngineResult<Selection> chooseAvoiding(BackendCapability cap, int64_t avoid) {
    const SetAsideQuery aside = [&](int64_t idx) -> std::string {
      if (idx == avoid) return "asked already";
      return setAsideReason(idx);
    };
    if (avoid >= 0 && BackendScores::anyEligible(cap, &aside)) return BackendScores::choose(cap, -1, &aside);
    return choose(cap);
  }
  // Why backend `idx` is set aside; empty when it is not.
  std::string setAsideReason(int64_t idx) const {
    if constexpr (requires(const Backend& b) { b.setAsideReason(); }) {
      if (idx >= 0 && idx < static_cast<int64_t>(backends.size()))
        return backends[static_cast<size_t>(idx)]->setAsideReason();
    }
    return {};
  }

  // The penalty of BackendScores, unless the backend takes the blame for
  // data that failed verification off itself, onto a source of its own
  // (`blameLastAnswer`, for backends that relay what others served).
  void penalize(ErrorTuple& error) {
    if constexpr (requires(Backend & b, const ErrorTuple& e) { b.blameLastAnswer(e); }) {
      const int64_t idx = error.backendIdx;
      if (!error.penalized && error.errType == EngineError::VerificationError && idx >= 0 &&
          idx < static_cast<int64_t>(backends.size()) && backends[static_cast<size_t>(idx)]->blameLastAnswer(error)) {
        error.penalized = true;
        return;
      }
    }
    BackendScores::penalize(error);
  }

 private:
  // `f` with the query of the backends set aside, when they can be.
  template <class F>
  decltype(auto) withAside(F f) const {
    if constexpr (requires(const Backend& b) { b.setAsideReason(); }) {
      const SetAsideQuery aside = [this](int64_t idx) { return setAsideReason(idx); };
      return f(&aside);
    } else {
      return f(nullptr);
    }
  }
};

// The error of `r`, if any, paid for by the backend it names in `registry`
// (once: see BackendScores::penalize), and `r` handed on.
template <class Registry, class T>
EngineResult<T> penalized(Registry& registry, EngineResult<T> r) {
  if (r) return r;
  ErrorTuple e = std::move(r).error();
  registry.penalize(e);
  return results::err(std::move(e));
}

// The result of `step`, an engine step or a whole query over `registry`'s
// backends, with its failure paid for (`penalized`) before it is handed
// on: whoever awaits it gets the penalty with it and cannot leave it out.
template <class Registry, class T>
EngineFuture<T> paid(std::shared_ptr<Registry> registry, EngineFuture<T> step) {
  auto r = co_await step;
  co_return penalized(*registry, std::move(r));
}

// ---- the call step ------------------------------------------------------------

// A backend's answer and the index of the backend that gave it.
template <class T>
struct Attributed {
  T value;
  int64_t backendIdx = -1;
};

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

// Whether a call that failed with `e` found its server out of reach: it
// could not be reached, failed its transport or passed the deadline (not
// an error object it answered).
bool unreached(const ErrorTuple& e) noexcept;
// Whether a call of `cap` that failed with `e` may be made again on another
// backend: a read whose server was unreached. A transaction is never sent
// twice.
bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e) noexcept;
// Whether a call that failed with `e` was answered by its server all the
// same: with an error object, or with what does not decode.
bool serverAnswered(const ErrorTuple& e) noexcept;
// The failure of a call cut at the registry's deadline.
ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx);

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

// The answer as it came: the call step without a check of its own.
struct AsAnswered {
  template <class T>
  EngineResult<T> operator()(Attributed<T>& answer) const {
    return results::ok(std::move(answer.value));
  }
};

void logHedge(BackendCapability cap, int64_t idx, int64_t other, std::chrono::steady_clock::duration after);
void logReask(BackendCapability cap, const ErrorTuple& wrong);

// The wait for a call of the call step: true when it ended within the
// registry's deadline, false when the deadline passed (the call is then
// cancelled). Raises: CancelledError.
template <class Registry, class T>
orvane::Future<bool> withinDeadline(const Registry& registry, const EngineFuture<T>& calling) {
  const auto deadline = registry.callDeadline;
  return orvane::withTimeout(
      calling, deadline.count() > 0
                   ? orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count())
                   : orvane::InfiniteDuration);
}

// The outcome of a call of the call step made on backend `idx` at
// `started`, once `withinDeadline` has said whether it ended in time: its
// duration is added to the backend's latency (a call cut at the deadline
// counts as the deadline), its answer logged and attributed.
template <class Registry, class T>
EngineResult<T> endedCall(Registry& registry, int64_t idx, const EngineFuture<T>& calling, bool inTime,
                          std::chrono::steady_clock::time_point started, std::string_view topic) {
  const auto deadline = registry.callDeadline;
  EngineResult<T> result = inTime ? std::move(calling.read()) : results::err(callDeadlinePassed(deadline, idx));
  registry.recordLatency(idx, inTime ? registry.now() - started : deadline);
  if (result || serverAnswered(result.error())) registry.reachedAgain(idx);
  return checkBackendResult<T>(std::move(result), idx, topic);
}

// A test of out-of-reach backend `idx` (marked under test by startTest
// before `calling` was made, at `started`): within the deadline, whoever
// waits for it, and paid for when it fails; one answered makes the backend
// used again (endedCall). Raises: CancelledError.
template <class Registry, class T>
EngineFuture<T> testCall(std::shared_ptr<Registry> registry, int64_t idx, EngineFuture<T> calling,
                         std::chrono::steady_clock::time_point started, std::string_view topic) {
  co_await orvane::raises<orvane::CancelledError>();
  struct Ended {
    Registry& registry;
    int64_t idx;
    ~Ended() { registry.endTest(idx); }
  } ended{*registry, idx};
  auto bounded = withinDeadline(*registry, calling);
  const bool inTime = co_await bounded;
  auto answer = endedCall(*registry, idx, calling, inTime, started, topic);
  if (answer) co_return answer;
  ErrorTuple e = std::move(answer).error();
  registry->penalize(e);
  co_return results::err(std::move(e));
}

// What the tests of a step gave: the first answer of a server (a value or
// an error object), or none when every test failed to answer.
template <class T>
struct Tested {
  int64_t backendIdx = -1;
  std::optional<EngineResult<T>> answer;
};

// The first of `tests` (made on `servers`, in their order) that a server
// answered. Raises: CancelledError.
template <class T>
orvane::Future<Tested<T>> firstAnswered(std::vector<EngineFuture<T>> tests, std::vector<int64_t> servers) {
  co_await orvane::raises<orvane::CancelledError>();
  while (!tests.empty()) {
    auto racing = orvane::race(tests);
    auto first = co_await racing;
    size_t k = 0;
    while (tests[k].get() != first.get()) ++k;
    const int64_t from = servers[k];
    tests.erase(tests.begin() + static_cast<ptrdiff_t>(k));
    servers.erase(servers.begin() + static_cast<ptrdiff_t>(k));
    auto got = co_await orvane::take(first);
    if (got || serverAnswered(got.error())) co_return Tested<T>{from, std::move(got)};
  }
  co_return Tested<T>{};
}

// A call of the call step that may be left running (endedCall): once the
// step has stopped waiting for it (another server's answer won:
// `orphaned`), it pays for its own failure. Raises: CancelledError.
template <class Registry, class T>
EngineFuture<T> timedCall(std::shared_ptr<Registry> registry, int64_t idx, EngineFuture<T> calling,
                          std::chrono::steady_clock::time_point started, std::string_view topic,
                          std::shared_ptr<bool> orphaned) {
  co_await orvane::raises<orvane::CancelledError>();
  auto bounded = withinDeadline(*registry, calling);
  const bool inTime = co_await bounded;
  auto answer = endedCall(*registry, idx, calling, inTime, started, topic);
  if (!answer && *orphaned) {
    ErrorTuple e = answer.error();
    registry->penalize(e);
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

// The first answer of `calls` (made on `servers`, in their order) that
// passes `verify`. A failed call is paid for as it comes; an answer that
// fails `verify` is paid for here once another has won or failed after it,
// and when all fail the first failure is the result (the first that a
// server answered, ahead of failures to answer), a failed check left to the
// owner to pay for as any check after the step. The calls still
// running once one has won are left to their end (`orphaned`).
// Raises: CancelledError.
template <class Registry, class T, class Verify>
EngineFuture<Attributed<VerifiedOf<Verify, T>>> firstVerified(std::shared_ptr<Registry> registry,
                                                              std::vector<EngineFuture<T>> calls,
                                                              std::vector<int64_t> servers, Verify verify,
                                                              std::shared_ptr<bool> orphaned) {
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
    if (!got) {
      ErrorTuple e = std::move(got).error();
      registry->penalize(e);
      got = results::err(std::move(e));
    }
    auto answer = verifiedAnswer(verify, std::move(got), from);
    if (answer) {
      *orphaned = true;
      if (lost) registry->penalize(*lost);
      // A call that ended meanwhile is read here, for nobody else will.
      for (const auto& rest : calls) {
        if (!rest.completed() || rest.read()) continue;
        ErrorTuple e = rest.read().error();
        registry->penalize(e);
      }
      co_return answer;
    }
    // What a server answered outranks a failure to answer, which has paid
    // already: it is the read's answer, as it is of a read asked of one
    // server.
    if (!lost || (unreached(*lost) && !unreached(answer.error()))) {
      lost = std::move(answer).error();
    } else {
      ErrorTuple e = std::move(answer).error();
      registry->penalize(e);
    }
  }
  co_return results::err(std::move(*lost));
}

}  // namespace detail

namespace detail {

// Whether a read that failed with `e` is asked once more (callVerified): an
// answer that failed its check, which nobody has paid for yet.
inline bool reasked(BackendCapability cap, const ErrorTuple& e) {
  return hedgedCapability(cap) && e.errType == EngineError::VerificationError && e.backendIdx >= 0 && !e.penalized;
}

// One pass of the call step (callVerified), whose first selection avoids
// backend `avoid` while another is eligible.
template <class Registry, class Call, class Verify>
EngineFuture<Attributed<VerifiedOf<Verify, CallValue<Registry, Call>>>> callStep(std::shared_ptr<Registry> registry,
                                                                                 BackendCapability cap, Call call,
                                                                                 Verify verify, std::string_view topic,
                                                                                 int64_t avoid) {
  using T = CallValue<Registry, Call>;
  CallsInFlight inFlight;
  // A call that may be left running.
  const auto start = [&](int64_t idx) {
    const auto started = registry->now();
    auto calling = call(*registry->backends[static_cast<size_t>(idx)]);
    auto timed = timedCall<Registry, T>(registry, idx, std::move(calling), started, topic, inFlight.orphaned);
    inFlight.calls.emplace_back(timed);
    return timed;
  };
  // A test of an out-of-reach server: it runs to its end whatever the step
  // does meanwhile.
  const auto startTest = [&](int64_t idx) {
    registry->startTest(idx);
    const auto started = registry->now();
    auto calling = call(*registry->backends[static_cast<size_t>(idx)]);
    return testCall<Registry, T>(registry, idx, std::move(calling), started, topic);
  };
  const bool read = hedgedCapability(cap);
  // The failures of the servers that did not answer or were set aside, in
  // the order met. Each is paid for after the next selection, which would
  // otherwise heal it a step at once.
  std::vector<ErrorTuple> unanswered;
  size_t paid = 0;
  const auto payUnanswered = [&] {
    for (; paid < unanswered.size(); ++paid) registry->penalize(unanswered[paid]);
  };
  // The first check that found a server lacking what was asked; once there
  // is one, every server is asked in turn. The check is only called while
  // the step waits for it.
  std::optional<ErrorTuple> lack;
  auto checked = [&verify, &lack](Attributed<T>& got) {
    auto proved = verify(got);
    if (!proved && proved.error().errType == EngineError::UnavailableDataError && !lack) {
      lack = proved.error();
      if (lack->backendIdx < 0) lack->backendIdx = got.backendIdx;
    }
    return proved;
  };
  // The servers asked that cannot give the answer.
  std::vector<int64_t> skipped;
  for (;;) {
    if (!skipped.empty() && !registry->besides(cap, -1, skipped)) break;
    const bool first = skipped.empty() && unanswered.empty();
    auto chosen = first ? registry->chooseAvoiding(cap, avoid) : registry->chooseBesides(cap, -1, skipped);
    payUnanswered();
    int64_t idx = -1;
    std::optional<EngineResult<T>> answer;
    if (!chosen) {
      // No server that may be chosen is eligible: those out of reach that
      // no call tests are tested, a read's side by side for a moment (the
      // tests run on after it), a transaction on one of them until it
      // ends. The first answer is the step's.
      auto candidates = registry->testable(cap, skipped);
      if (!read && candidates.size() > 1) candidates.resize(1);
      if (candidates.empty() && !skipped.empty()) break;
      if (candidates.empty()) co_return results::err(std::move(chosen).error());
      std::vector<EngineFuture<T>> tests;
      for (int64_t c : candidates) tests.push_back(startTest(c));
      auto answering = firstAnswered<T>(std::move(tests), candidates);
      if (read) {
        auto joined = orvane::join(answering);
        auto waited = orvane::withTimeout(
            joined,
            orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(registry->testWait).count()));
        co_await waited;
      } else {
        auto joined = orvane::join(answering);
        co_await joined;
      }
      Tested<T> tested;
      if (answering.completed()) tested = std::move(answering.read());
      if (!tested.answer) {
        // Each test has paid for its failure, or runs on.
        skipped.insert(skipped.end(), candidates.begin(), candidates.end());
        if (unanswered.empty() && !lack) co_return results::err(registry->noneEligible(cap));
        break;
      }
      idx = tested.backendIdx;
      answer.emplace(std::move(*tested.answer));
    } else {
      idx = chosen->backendIdx;
      // Beside an eligible server, each out-of-reach one is tested now and
      // then with a copy of a read, whose answer is not used.
      if (first && read)
        for (int64_t c : registry->testable(cap, {}))
          if (registry->sideTestDue(c)) (void)startTest(c);
    }
    // Only the first server's call may be asked of another at once: a retry
    // is already the other server's.
    const auto plan = chosen && skipped.empty() ? registry->hedgeFor(cap, *chosen) : results::Opt<HedgePlan>();
    if (answer) {
      // A test's answer.
    } else if (plan) {
      auto calling = start(idx);
      auto answered = orvane::join(calling);
      auto waited = orvane::withTimeout(
          answered, orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(plan->after).count()));
      co_await waited;
      if (!calling.finished()) registry->recordWait(idx, plan->after);
      const auto other = calling.finished() ? results::Opt<int64_t>() : registry->chooseHedge(cap, idx);
      if (other) {
        logHedge(cap, idx, *other, plan->after);
        auto racing =
            firstVerified<Registry, T>(registry, {calling, start(*other)}, {idx, *other}, checked, inFlight.orphaned);
        auto won = co_await racing;
        if (won) co_return won;
        // Each of the two has paid for a failure to answer; one whose answer
        // failed its check pays once the data is known to be lacking, or
        // as the step's error.
        ErrorTuple e = std::move(won).error();
        const bool outOfReach = retriedElsewhere(cap, e);
        if (!outOfReach && !lack) co_return results::err(std::move(e));
        skipped.push_back(idx);
        skipped.push_back(*other);
        if (outOfReach) unanswered.push_back(std::move(e));
        else registry->penalize(e);
        continue;
      }
      auto got = co_await orvane::take(calling);
      answer.emplace(std::move(got));
    } else {
      const auto started = registry->now();
      auto calling = call(*registry->backends[static_cast<size_t>(idx)]);
      auto bounded = withinDeadline(*registry, calling);
      const bool inTime = co_await bounded;
      answer.emplace(endedCall(*registry, idx, calling, inTime, started, topic));
    }
    if (*answer) {
      auto proved = verifiedAnswer(checked, std::move(*answer), idx);
      if (proved || !lack) co_return proved;
      // Once a server lacked it, an answer that fails its check is paid for
      // and is no sign that the data is there: the next server is asked.
      ErrorTuple e = std::move(proved).error();
      registry->penalize(e);
      skipped.push_back(idx);
      continue;
    }
    ErrorTuple failure = std::move(*answer).error();
    // A server whose error object says it lacks the block a read named (a
    // node behind its peers, or syncing; every block a read names is one
    // the proxy verified) lacks the data, as one that answers the block
    // null: the next server is asked, and when none has it the first such
    // answer is the read's.
    if (read && serverLacksBlock(failure)) {
      if (!lack) lack = failure;
      skipped.push_back(idx);
      continue;
    }
    // A server the call found on another chain is set aside: a read goes to
    // another, as it does past a server out of reach; a transaction only
    // when it was refused before it was sent, or none of it was written.
    const std::string aside = registry->setAsideReason(idx);
    const bool unsent =
        failure.unsent ||
        (!aside.empty() && (read || (failure.errType == EngineError::BackendError && failure.errMsg == aside)));
    if (!retriedElsewhere(cap, failure) && !unsent) {
      registry->penalize(failure);
      // A transaction is not sent again; when its server was the last one
      // that could be chosen, it is told as a read no server answers is.
      if (unreached(failure) && registry->kind == BackendKind::Execution && !registry->anyEligible(cap))
        co_return results::err(registry->noneEligible(cap));
      co_return results::err(std::move(failure));
    }
    skipped.push_back(idx);
    unanswered.push_back(std::move(failure));
  }
  payUnanswered();
  if (!unanswered.empty() && !lack && registry->kind == BackendKind::Execution)
    co_return results::err(registry->noneEligible(cap));
  if (!unanswered.empty()) co_return results::err(std::move(unanswered.front()));
  if (!lack) co_return results::err(registry->noneEligible(cap));
  co_return results::err(std::move(*lack));
}

}  // namespace detail

// The call step: a backend chosen for `cap` in `registry`, `call(backend)`
// within the registry's deadline, its answer logged and attributed to that
// backend and checked by `verify`; each call's duration goes into the
// backend's latency.
//
// `verify(Attributed<T>&)` gives what the answer proves (an
// EngineResult<U>, whose error names the backend if it names none). A read
// that failed by transport or deadline (retriedElsewhere), or whose server
// turned out to be set aside, is made again on another backend for `cap`
// that may be chosen, each asked once, until one answers. A read whose
// backend was not known to answer about as fast as the fastest one
// (hedgeFor) and has not answered in the plan's time is asked of the
// fastest eligible backend too (firstVerified): the first answer that
// passes `verify` is the step's, whichever server gave it; one that fails
// it is paid for and the other awaited. The other call is then left to end
// within the deadline, for its server's answer time, and pays for its own
// failure. What a server answered (an error object) outranks a failure to
// answer of the other. A transaction is never sent twice: it goes to
// another server only when it was refused before it was sent, its server
// set aside, or when no byte of it was written (`unsent`: its connection
// refused).
//
// An execution server that failed to answer is out of reach until a call
// of it is answered. While it is, one call at a time tests it: when no
// server is eligible, a read tests every one no call tests, side by side,
// and waits for them up to the registry's testWait (the first answer, as it
// verifies, is the read's; the tests run on to the deadline after the read
// has failed, and one answered puts its server back at once); a read that
// finds them all under test fails at once. A transaction is sent to one of
// them and waits for it. Beside an eligible server, each is tested with a
// copy of a read once a sideTestInterval, its answer unused, so that a
// server that never answers costs no read.
//
// When no server that may be chosen is left and none answered, the step's
// error for execution servers is the selection's (noneEligible): every
// server named with the failure it has just paid for, or why it is set
// aside, whichever of them the step found so; the client gets the same
// text whether the step asked the servers or found them all sidelined
// already, and so does a transaction whose server was out of reach when
// none other could be chosen. Of beacon servers it is the first server's
// failure, whose backend the light client names.
//
// A read whose check finds that the server lacks what was asked (the
// check's UnavailableDataError: a block, a header or receipts it does not
// have, which is no fault of its own) is asked of each other backend for
// `cap` in turn, until one's answer passes the check (one that fails it is
// paid for, and the next asked); when none has it, the first such failure
// is the step's, or the failure of a server that did not answer, which
// might have had it. A read whose answer failed its check otherwise is
// asked once more, reaskAfter later, of another server while one is
// eligible: a server may answer a read of its head from the block it is
// adding. The first wrong answer costs its server nothing when that server
// gave the second answer and it verifies; otherwise both are paid for as
// any (a second wrong answer is the step's error).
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
    std::string_view topic = "vp_engine") {
  auto asking = detail::callStep(registry, cap, call, verify, topic, -1);
  auto got = co_await asking;
  if (got || !detail::reasked(cap, got.error())) co_return got;
  ErrorTuple wrong = std::move(got).error();
  detail::logReask(cap, wrong);
  auto pause = orvane::sleepAsync(
      orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(registry->reaskAfter).count()));
  co_await pause;
  auto again = detail::callStep(registry, cap, std::move(call), std::move(verify), topic, wrong.backendIdx);
  auto second = co_await again;
  // The first wrong answer is forgiven when its own server's second one
  // verifies; otherwise it is paid for here, or, when the second ask failed
  // otherwise, it is the step's error as it would have been.
  if (!second && second.error().errType != EngineError::VerificationError) co_return results::err(std::move(wrong));
  const int64_t by = second ? second->backendIdx : second.error().backendIdx;
  if (by != wrong.backendIdx) registry->penalize(wrong);
  co_return second;
}

// The call step without a check of its own (callVerified).
template <class Registry, class Call>
EngineFuture<Attributed<CallValue<Registry, Call>>> callBackend(std::shared_ptr<Registry> registry,
                                                                BackendCapability cap, Call call,
                                                                std::string_view topic = "vp_engine") {
  return callVerified(std::move(registry), cap, std::move(call), detail::AsAnswered{}, topic);
}

// The call step on backend `idx` itself, for the parts of an answer it gave
// (what another server sent would prove nothing of that answer): within
// the registry's deadline, its duration in the backend's latency, its
// answer logged and attributed, a failure paid for by the backend as the
// call step's are. Neither hedged nor made again elsewhere.
template <class Registry, class Call>
EngineFuture<CallValue<Registry, Call>> callAt(std::shared_ptr<Registry> registry, int64_t idx, Call call,
                                               std::string_view topic = "vp_engine") {
  co_await orvane::raises<orvane::CancelledError>();
  if (idx < 0 || idx >= static_cast<int64_t>(registry->backends.size()))
    co_return results::err(engineError(EngineError::BackendError, "Chosen backend not found"));
  const auto started = registry->now();
  auto calling = call(*registry->backends[static_cast<size_t>(idx)]);
  auto bounded = detail::withinDeadline(*registry, calling);
  const bool inTime = co_await bounded;
  auto answer = detail::endedCall(*registry, idx, calling, inTime, started, topic);
  if (answer) co_return answer;
  ErrorTuple e = std::move(answer).error();
  registry->penalize(e);
  co_return results::err(std::move(e));
}

}  // namespace verified_proxy
