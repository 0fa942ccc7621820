#pragma once
// The registry of untrusted backends of one kind, with their scores: the
// engine owns one for its execution servers and the light client one for
// its beacon servers. Registration indexes each backend under its
// capabilities; selection picks an eligible backend for a capability at
// random; a penalty lowers the scores of the backend an error names; lowered
// scores heal with selections and with time, so that a backend that failed
// is tried again after a back-off.
//
// `callBackend` is the one step of every backend call: it selects a backend,
// calls it, logs the answer and attributes the answer, or its failure, to
// the backend that gave it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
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
  // The most one call of the call step may take before it fails as a
  // transport failure (zero: no bound).
  std::chrono::steady_clock::duration callDeadline{};

  // Indexes a new backend under `caps`; its index.
  int64_t addScores(BackendCapabilities caps);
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
  // Error: (BackendError, "No eligible backend for capability: <cap>"),
  // followed by why the servers set aside are.
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1, const SetAsideQuery* setAside = nullptr);
  // Adds one call's duration to the backend's latency.
  void recordLatency(int64_t idx, std::chrono::steady_clock::duration took);
  // Lowers the scores of the backend an error names, by the error's kind:
  // a failed fetch or an answer that does not decode lowers availability,
  // data that failed verification lowers quality. An error object the
  // server answered with (`rpcError`), data that is not there yet and the
  // client's own faults are no fault of the server's: they change nothing.
  // Once per error: `error` is marked penalized when its backend has paid,
  // and a marked error changes nothing.
  void penalize(ErrorTuple& error);

 private:
  void recoverScores();
};

// A registry of backends implementing the interface `Backend`, each held
// by a shared reference: a call in flight keeps the one it was made on.
template <class Backend>
struct BackendRegistry : BackendScores {
  using BackendType = Backend;
  explicit BackendRegistry(BackendKind kind) : BackendScores(kind) {}

  std::vector<std::shared_ptr<Backend>> backends;  // by backend index

  int64_t add(std::shared_ptr<Backend> backend, BackendCapabilities caps) {
    backends.push_back(std::move(backend));
    return addScores(caps);
  }

  // The selection of BackendScores, skipping the backends that set
  // themselves aside (`setAsideReason`).
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1) {
    if constexpr (requires(const Backend& b) { b.setAsideReason(); }) {
      const SetAsideQuery aside = [this](int64_t idx) { return setAsideReason(idx); };
      return BackendScores::select(cap, exclude, &aside);
    } else {
      return BackendScores::select(cap, exclude);
    }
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

// Whether a call of `cap` that failed with `e` may be made again on another
// backend: a read whose server could not be reached, failed its transport
// or passed the deadline. A transaction is never sent twice.
bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e) noexcept;
// The failure of a call cut at the registry's deadline.
ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx);

// The call step: a backend chosen for `cap` in `registry`, `call(backend)`
// within the registry's deadline, and its answer logged and attributed to
// that backend; each call's duration goes into the backend's latency. A
// read that failed by transport or deadline (retriedElsewhere) is made once
// more on another eligible backend, when there is one.
// Errors: the selection's, or the call's with the backend's index. A failed
// call is paid for here, by the backend that failed it, before the error
// leaves the step: its result comes back penalized (marked so), and a later
// `penalized` on the way out changes nothing. What the step cannot see, an
// answer that a later check finds false, the registry's owner hands to
// `penalized` with what it answers. The registry, and with it the backend,
// stays alive while the call runs.
template <class Registry, class Call>
EngineFuture<Attributed<CallValue<Registry, Call>>> callBackend(std::shared_ptr<Registry> registry,
                                                                BackendCapability cap, Call call,
                                                                std::string_view topic = "vp_engine") {
  using T = CallValue<Registry, Call>;
  int64_t failed = -1;
  std::optional<ErrorTuple> firstError;
  for (;;) {
    auto chosen = registry->select(cap, failed);
    if (firstError) registry->penalize(*firstError);
    if (!chosen && firstError) co_return results::err(std::move(*firstError));
    SVP_CO_TRY(chosen);
    const int64_t idx = chosen.value();
    const auto started = registry->now();
    auto calling = call(*registry->backends[static_cast<size_t>(idx)]);
    const auto deadline = registry->callDeadline;
    std::optional<EngineResult<T>> result;
    if (deadline.count() > 0) {
      auto bounded = orvane::withTimeout(
          calling, orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count()));
      const bool inTime = co_await bounded;
      if (inTime) result.emplace(calling.read());
      else result.emplace(results::err(callDeadlinePassed(deadline, idx)));
      registry->recordLatency(idx, inTime ? registry->now() - started : deadline);
    } else {
      result.emplace(co_await calling);
      registry->recordLatency(idx, registry->now() - started);
    }
    auto answer = checkBackendResult<T>(std::move(*result), idx, topic);
    if (answer) co_return results::ok(Attributed<T>{std::move(answer).value(), idx});
    ErrorTuple failure = std::move(answer).error();
    // A server the call found on another chain is set aside: the call goes
    // to another.
    const bool setAside = !registry->setAsideReason(idx).empty();
    if (firstError || !(retriedElsewhere(cap, failure) || setAside)) {
      registry->penalize(failure);
      co_return results::err(std::move(failure));
    }
    failed = idx;
    firstError = std::move(failure);
  }
}

}  // namespace verified_proxy
