#pragma once
// The registry of untrusted backends of one kind, with their scores: the
// engine owns one for its execution servers and the light client one for
// its beacon servers. Registration indexes each backend under its
// capabilities; selection picks an eligible backend for a capability at
// random; a penalty lowers the scores of the backend an error names; lowered
// scores heal with selections and with time, so that a backend that failed
// is tried again after a back-off. An execution server that failed to
// answer is out of reach instead until it answers again: no selection picks
// it, and one call at a time tests it.
//
// The calls themselves go through the call step (call_step.hpp), which
// chooses, asks and pays here.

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

#include "results/try.hpp"
#include "verified_proxy/engine/chain_check.hpp"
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
// What a call of `c` asks, in an operator's words: the JSON-RPC method of
// an execution server ("eth_getProof"), the request of a beacon server
// ("light-client updates").
const char* callName(BackendCapability c) noexcept;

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
inline bool noEligibleBackend(const ErrorTuple& e) { return e.cause == FailureCause::NoneEligible; }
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

// A read is asked of a second server too once it has not answered within
// this many times the answer time of the fastest eligible server, when its
// own server is not known to answer about as fast, or within this many
// times its own server's usual time otherwise (a fast server that stalls
// on one read); never sooner than the floor, so that a server a little
// slower than the fastest, or its jitter, costs no second request. While
// no other server has been timed yet (at start), the second is asked after
// the untimed wait.
inline constexpr double kDefaultHedgeFactor = 3.0;
inline constexpr std::chrono::milliseconds kDefaultHedgeFloor{50};
inline constexpr std::chrono::seconds kDefaultUntimedHedgeAfter{1};

// When and of whom a call is asked a second time.
struct HedgePlan {
  int64_t backendIdx = -1;
  std::chrono::steady_clock::duration after{};
};

// Whether a call of `cap` may be asked of two servers at once: every read;
// a transaction is never sent twice.
bool hedgedCapability(BackendCapability cap) noexcept;

// Whether a call that failed with `e` found its server out of reach: it
// could not be reached, failed its transport, passed the deadline or
// answered an HTTP error status (not an error object it answered).
bool unreached(const ErrorTuple& e) noexcept;

// An out-of-reach server's test (a cheap call that shows whether it
// answers), by a read that found no server eligible: how long the read
// waits for it before it fails; beside eligible servers, how often it is
// tested.
inline constexpr std::chrono::milliseconds kDefaultTestWait{250};
inline constexpr std::chrono::seconds kDefaultSideTestInterval{1};
// A method a server said it does not serve (it has no such method, or not
// on the plan of its key) is not asked of that server for this long: a
// plan is changed by a person, not within seconds.
inline constexpr std::chrono::seconds kDefaultMethodAsideFor{60};
// A read whose answer failed its check is asked once more this much later:
// a server may answer a read of its head from the block it is adding for a
// few milliseconds.
inline constexpr std::chrono::milliseconds kDefaultReaskAfter{10};

// A server that served answers that passed their check and then lacks
// this many verified blocks in a row has its chain asked again (its URL
// may now lead to a node of another chain), at most once an interval.
inline constexpr int kLacksBeforeChainCheck = 2;
inline constexpr std::chrono::seconds kLackChainCheckInterval{10};

// Until when a server is not asked (a method, or any call), and why, in
// the words of the every-server text.
struct MethodAside {
  std::chrono::steady_clock::time_point until{};
  std::string why;
};

// What a registry knows of one server, by backend index: each fact that
// decides whether it is asked, and how it is named when it is not.
struct ServerRecord {
  // How it is named to the user (its URL as logged); empty for one
  // without a name.
  std::string name;
  // Its scores, and when they were lowered (or last healed with time).
  BackendScore score;
  std::optional<std::chrono::steady_clock::time_point> scoreHealedAt;
  // How long it took to answer, a decaying average of its calls in
  // seconds (a call cut at the deadline counts as the deadline); none
  // before its first call. The same of each kind of call apart, by
  // capability: a hedge judges a stall against the server's time for the
  // same kind of call, so that a heavy read (eth_getLogs) is not hedged
  // for taking longer than the light reads it is averaged with.
  std::optional<double> latency;
  std::array<std::optional<double>, kCapabilityCount> callLatency;
  // Reach: out of reach (an execution server that failed to answer and
  // answered nothing since), since when, a test call of it in flight and
  // when the last one started; when it last answered a call (a value, an
  // error object, what does not decode); whether its last call failed (it
  // paid for it) and none has been answered since; whether it has been
  // logged passing the deadline since it last answered.
  bool outOfReach = false;
  std::optional<std::chrono::steady_clock::time_point> outOfReachSince;
  bool underTest = false;
  std::optional<std::chrono::steady_clock::time_point> testedAt;
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  bool failing = false;
  bool deadlineLogged = false;
  // What its chain check found (ChainCheck), the one value of it: the
  // server's client writes it as it checks, and a state that sets the
  // server aside (another chain, or none said; not a JSON-RPC server; no
  // TLS; no WebSocket) has it not asked, in the check's words, until it is
  // checked again. None for a beacon server.
  ChainCheckRef chainCheck;
  // The methods it does not serve for now, by capability, and until when
  // it asked to be left alone (its Retry-After, at most kRetryAfterCap).
  std::array<std::optional<MethodAside>, kCapabilityCount> methodsAside;
  std::optional<MethodAside> waitAsked;
  // The failure it last paid for: why it is sidelined, as a selection that
  // finds none eligible says. None before its first.
  std::optional<ErrorTuple> lastFailure;
  // Whether an answer of it passed its check, and the lacks of verified
  // blocks met since its last one; when its lacks last had its chain
  // asked again.
  bool servedVerified = false;
  int lacksInRow = 0;
  std::optional<std::chrono::steady_clock::time_point> chainAskedAt;
  // Its calls still in flight past their hedge's time, and when the last
  // of them began: while one is and it has answered nothing since, a
  // beacon server is stalled (BackendScores::stalled).
  int stalledCalls = 0;
  std::optional<std::chrono::steady_clock::time_point> stalledSince;

  // Whether the failure it last paid for was one to answer (not data that
  // failed verification), and one that sent nothing of its request
  // (`unsent`: its connection could not be made).
  bool lastPenaltyFetch() const { return lastFailure && lastFailure->errType != EngineError::VerificationError; }
  bool lastUnsent() const { return lastPenaltyFetch() && lastFailure->unsent(); }
  // The text of that failure; empty before the first.
  std::string lastFailureText() const { return lastFailure ? lastFailure->errMsg : std::string(); }
};

// The scores and capability index of a registry, whatever its backends are.
struct BackendScores {
  explicit BackendScores(BackendKind kind);

  BackendKind kind;
  int64_t numBackends = 0;
  std::vector<ServerRecord> servers;  // by backend index
  std::array<std::vector<int64_t>, kCapabilityCount> capabilityIndex;
  ScoreFunc availabilityScoreFunc = defaultAvailabilityScoreFunc;
  ScoreFunc qualityScoreFunc = defaultQualityScoreFunc;
  // Healing with time: each whole interval since a backend's scores were
  // lowered (or last healed) raises each negative score by one, so that a
  // backend that failed is tried again after a back-off even when no
  // request comes meanwhile. A zero interval turns it off.
  ScoreClock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration scoreHealInterval = kDefaultScoreHealInterval;
  std::mt19937_64 rng;  // seeded from the operating system's random source
  // The most one call of the call step may take before it fails as a
  // transport failure (zero: no bound).
  std::chrono::steady_clock::duration callDeadline{};
  // The most of a call's time its server's pace may hold it beyond the
  // deadline (PaceHold).
  std::chrono::steady_clock::duration mostPaceHold = kMostPaceHold;
  // The option that sets the deadline, as its failure names it (empty:
  // none named).
  std::string deadlineOption;
  // When a read is asked of a second server (see HedgePlan); a factor of
  // zero turns it off, and `hedgeOnOwnTime` the hedge of a server that is
  // about as fast as the fastest.
  double hedgeFactor = kDefaultHedgeFactor;
  std::chrono::steady_clock::duration hedgeFloor = kDefaultHedgeFloor;
  std::chrono::steady_clock::duration untimedHedgeAfter = kDefaultUntimedHedgeAfter;
  bool hedgeOnOwnTime = true;
  // Whether a backend that failed to answer (`unreached`) is out of reach
  // until a call of it is answered, whatever its scores (execution
  // servers), rather than healing back with its scores (beacon servers,
  // whose light client has a back-off of its own). It is out of reach only
  // when it answered no call since the failed one began: one read past its
  // deadline while others are answered is that read's failure, and costs
  // score only. A server with a lowered score that is not out of reach is
  // still chosen when no other is eligible.
  bool outOfReachUntilAnswered;
  // The servers' states last logged as none eligible (empty: none logged
  // since a selection found one), and the selections refused since.
  std::string noneEligibleLogged;
  int64_t refusedSinceLogged = 0;
  // How long a method a server said it does not serve is not asked of it.
  std::chrono::steady_clock::duration methodAsideFor = kDefaultMethodAsideFor;
  // How long a read that found no backend eligible waits for the tests it
  // started before it fails; the tests run on to the deadline.
  std::chrono::steady_clock::duration testWait = kDefaultTestWait;
  // How often an out-of-reach backend is tested beside the eligible ones
  // that answer the reads.
  std::chrono::steady_clock::duration sideTestInterval = kDefaultSideTestInterval;
  // How long after an answer that failed its check the read is asked again.
  std::chrono::steady_clock::duration reaskAfter = kDefaultReaskAfter;

  // Indexes a new backend under `caps`, named `name` to the user; its index.
  // Its record holds `chainCheck`, the value its client writes what its
  // chain check finds in, or, for an execution server without one, a value
  // of its own.
  int64_t addScores(BackendCapabilities caps, std::string name = {}, ChainCheckRef chainCheck = nullptr);
  // Why backend `idx` is not to be asked by one selection (a read asked it
  // already), on top of what its record says; empty while it may be.
  using SetAsideQuery = std::function<std::string(int64_t idx)>;
  // Why backend `idx` is not to be asked a call of `cap` now, in the words
  // of the every-server text: the selection's `setAside` says so, its chain
  // check set it aside, it does not serve the method, or it asked to be
  // left alone; empty while it may be asked.
  std::string asideFor(int64_t idx, BackendCapability cap, const SetAsideQuery* setAside) const;
  // The same of any call (`cap` null): set aside, or asked to be left alone.
  std::string asideFor(int64_t idx, const BackendCapability* cap, const SetAsideQuery* setAside) const;
  // Backend `idx`'s record (it must be registered).
  ServerRecord& server(int64_t idx) { return servers[static_cast<size_t>(idx)]; }
  const ServerRecord& server(int64_t idx) const { return servers[static_cast<size_t>(idx)]; }
  // An eligible backend for `cap` other than `exclude` and not set aside
  // (asideFor), after every lowered score healed: one whose scores are not
  // negative, the faster by its latency of two picked at random (a backend
  // not yet timed counts as the fastest), or, one time in 16, any of them
  // at random, so that a slow backend's estimate is brought up to date.
  // The choice is rewarded. When none is eligible, one with a lowered score
  // is chosen anyway, unrewarded: for a read whose answer is verified, one
  // that is out only for data that failed verification (what it serves is
  // checked, and a lone server that lied once still serves what verifies);
  // then, of servers that are out of reach only once they stop answering,
  // one sidelined by failures that left it answering other calls.
  // Error: (BackendError, noEligibleText(kind) + ": " + each server's
  // state), the operator's line "No execution server can be asked now" (or
  // beacon server) naming the call and each server's state, once per change
  // of those states: the selections refused meanwhile are counted in the
  // next line, and in "Execution servers can be asked again" once one is
  // chosen.
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1, const SetAsideQuery* setAside = nullptr);
  // The same, saying whether the backend was picked to be explored.
  EngineResult<Selection> choose(BackendCapability cap, int64_t exclude = -1, const SetAsideQuery* setAside = nullptr);
  // `choose`, skipping the backends of `skipped` too (those a read has
  // found lacking what it asks for); false from `besides` when no backend
  // for `cap` is left to choose from, eligible or not.
  EngineResult<Selection> chooseBesides(BackendCapability cap, int64_t exclude, std::span<const int64_t> skipped) {
    if (skipped.empty()) return choose(cap, exclude);
    const SetAsideQuery aside = [&](int64_t idx) -> std::string {
      if (std::find(skipped.begin(), skipped.end(), idx) != skipped.end()) return "asked already";
      return {};
    };
    return choose(cap, exclude, &aside);
  }
  bool besides(BackendCapability cap, int64_t exclude, std::span<const int64_t> skipped) const {
    for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)])
      if (idx != exclude && std::find(skipped.begin(), skipped.end(), idx) == skipped.end()) return true;
    return false;
  }
  // `choose`, of another backend than `avoid` while one is eligible.
  EngineResult<Selection> chooseAvoiding(BackendCapability cap, int64_t avoid) {
    const SetAsideQuery aside = [&](int64_t idx) -> std::string {
      if (idx == avoid) return "asked already";
      return {};
    };
    if (avoid >= 0 && anyEligible(cap, &aside)) return choose(cap, -1, &aside);
    return choose(cap);
  }
  // The operator's lines of selections that found none eligible (choose).
  void logNoneEligible(BackendCapability cap, std::string_view states);
  void logEligibleAgain();
  // The eligible backend for `cap` with the shortest answer time, other
  // than `exclude` and `avoid` and not set aside; untimed backends are not
  // counted.
  results::Opt<int64_t> fastestEligible(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside = nullptr,
                                        int64_t avoid = -1) const;
  // Whether a call of `cap` to `chosen` is to be asked of another server too
  // (not `avoid`) should it not have answered in time, of which one and
  // after how long, when the read may be asked twice (see
  // kDefaultHedgeFactor): of the fastest other eligible server, after the
  // factor times its answer time when `chosen` is not known to answer about
  // as fast (it was explored, is untimed, or takes more than the factor
  // times as long), after the factor times `chosen`'s own time otherwise;
  // of an eligible server not yet timed when none other is, after the
  // untimed wait at most. At least the floor.
  results::Opt<HedgePlan> hedgeFor(BackendCapability cap, Selection chosen, const SetAsideQuery* setAside = nullptr,
                                   int64_t avoid = -1) const;
  // The server a hedge goes to once it is due (the fastest other eligible
  // one, or one not yet timed when none other is), rewarded as a selection
  // is; none while answers wait for room in the answer budget
  // (--max-answer-memory), where a second request would only wait behind
  // them.
  results::Opt<int64_t> chooseHedge(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside = nullptr,
                                    int64_t avoid = -1);
  // Adds one call's duration to the backend's latency, and to its latency
  // for `cap` when the kind of call is known.
  void recordLatency(int64_t idx, std::chrono::steady_clock::duration took,
                     std::optional<BackendCapability> cap = std::nullopt);
  // A call of the backend has gone `waited` without an answer: its latency
  // (and its latency for `cap`) is at least that, before the call ends, so
  // that the calls meanwhile are not sent to a server that only looked
  // fast (or was not timed).
  void recordWait(int64_t idx, std::chrono::steady_clock::duration waited,
                  std::optional<BackendCapability> cap = std::nullopt);
  // The backend's latency for calls of `cap`, or, before its first such
  // call, its latency over all calls.
  const std::optional<double>& latencyFor(int64_t idx, BackendCapability cap) const;
  // Lowers the scores of the backend an error names, by the error's kind:
  // a failed fetch or an answer that does not decode lowers availability,
  // data that failed verification lowers quality. An error object the
  // server answered with (`rpcError`), data that is not there yet and the
  // client's own faults are no fault of the server's: they change nothing.
  // A failure to answer puts an execution server out of reach, unless it
  // answered another call since the failed one began (`askedAt`). An error
  // that carries a Retry-After leaves its server unasked until then.
  // Once per error: `error` is marked penalized when its backend has paid,
  // and a marked error changes nothing.
  void penalize(ErrorTuple& error);
  // The penalty of a failure to answer for an error object that is the
  // server's state, not the client's (a rate limit): availability is
  // lowered, the server stays in reach. Marks `error` penalized.
  void penalizeAsUnanswered(ErrorTuple& error);
  // Why backend `idx`'s chain check sets it aside now, in its words
  // ("http://b:8545 serves chain id 5, not 1"); empty when it does not.
  std::string setAsideReason(int64_t idx) const;
  // Backend `idx` said it does not serve `cap`'s method (`why`, its
  // words): not asked it for methodAsideFor.
  void setMethodAside(int64_t idx, BackendCapability cap, const std::string& why);
  // A call of backend `idx` passed the deadline (`failure`): an execution
  // server is logged out of reach by its URL, once until it answers again.
  void deadlinePassed(int64_t idx, const ErrorTuple& failure);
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
  // Of a capability (`cap`), a server that does not serve its method says so.
  std::string serverStates(std::span<const int64_t> servers, const SetAsideQuery* setAside,
                           const BackendCapability* cap = nullptr) const;
  // Why backend `idx` is not asked a call of `cap` now (`cap` null: any
  // call), in the words the every-server text names it by: set aside (its
  // words: "http://b:8545 serves chain id 5, not 1"), the method set aside
  // or a Retry-After not yet over (the server's words), out of reach or its
  // scores below zero (its last failure: "http://a:8545: HTTP 502 Bad
  // Gateway", "... served data that failed verification: ..."). Empty
  // while its scores, healed as a selection now would heal them, let it be
  // chosen.
  std::string whyNotAsked(int64_t idx, const BackendCapability* cap, const SetAsideQuery* setAside = nullptr) const;
  std::string whyNotAsked(int64_t idx, BackendCapability cap, const SetAsideQuery* setAside = nullptr) const {
    return whyNotAsked(idx, &cap, setAside);
  }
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
  // A call of backend `idx` was answered (now, or at `at`): it is no longer
  // failing, and one out of reach is used again at once (answered).
  void reachedAgain(int64_t idx);
  void reachedAgain(int64_t idx, std::chrono::steady_clock::time_point at);
  // A test of out-of-reach backend `idx` was answered: it is in reach again,
  // its scores as its failures left them, so that beside other eligible
  // servers it is asked again once they have healed, and alone at once.
  void answeredTest(int64_t idx, std::chrono::steady_clock::time_point at);
  // Backend `idx` as the user is told of it: its name, or its kind and
  // index.
  std::string serverName(int64_t idx) const;
  // An answer of backend `idx` passed its check.
  void answerVerified(int64_t idx);
  // Backend `idx` lacked what a verified block holds: whether its chain is
  // to be asked again now (an execution server that served verified
  // answers, then lacked kLacksBeforeChainCheck in a row, not asked so
  // within kLackChainCheckInterval). If so, its chain check, serving until
  // then, is due again: its client asks before its next call.
  bool lackedVerified(int64_t idx);
  // Backend `idx` lacked what was asked (`lack`): a block it lacks counts
  // (lackedVerified); state a full node has pruned ("missing trie node") is
  // no sign of another chain behind its URL, and counts for nothing.
  void lacked(int64_t idx, const ErrorTuple& lack) {
    if (!serverLacksState(lack)) lackedVerified(idx);
  }

 private:
  // Backend `idx` answered a call now: it is not failing, and has answered
  // since any call that began before. Whether it was out of reach.
  bool heardFrom(int64_t idx, std::chrono::steady_clock::time_point at);
  // Whether backend `idx` answered a call after `at`.
  bool answeredSince(size_t idx, const results::Opt<std::chrono::steady_clock::time_point>& at) const;
  // Whether backend `idx` may be asked a hedge of `cap`: in reach, not set
  // aside, its scores not negative.
  bool mayHedgeTo(int64_t idx, BackendCapability cap, const SetAsideQuery* setAside) const;
  // The server a hedge of `cap` goes to: the fastest eligible one but
  // `exclude` and `avoid`, or, when none other is timed, the first eligible
  // one not yet timed.
  results::Opt<int64_t> hedgeTarget(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside,
                                    int64_t avoid) const;
  void recoverScores();
  // Where backend `idx` stands for a call of `cap` (null: any call), its
  // scores at `score`: the one rule of who may be asked, read by the
  // selection (choose, its scores healed already), by what it would find
  // now (anyEligible, whyNotAsked: healedAt) and by the hedge (mayHedgeTo,
  // which takes the eligible only).
  enum class Standing : uint8_t {
    // Its scores let it be chosen.
    Eligible,
    // Its scores below zero for data that failed verification: chosen when
    // none is eligible, by a read whose answer is verified.
    Distrusted,
    // Its scores below zero for failures that left it answering other
    // calls: chosen when none is eligible nor distrusted, of servers that
    // are out of reach only once they stop answering.
    Sidelined,
    // Its scores below zero, and chosen by no selection of `cap`.
    Lowered,
    // Out of reach until a call of it is answered: only tested.
    OutOfReach,
    // Set aside (asideFor).
    Aside,
  };
  inline Standing standing(int64_t idx, const BackendCapability* cap, const SetAsideQuery* setAside,
                           const BackendScore& score) const;
  // Backend `idx`'s scores as a selection at `at` would heal them
  // (recoverScores).
  inline BackendScore healedAt(size_t idx, std::chrono::steady_clock::time_point at) const;
  // Backend `idx` named by the failure it last paid for.
  std::string failureState(int64_t idx) const;
  // The whole heal intervals since backend `idx`'s scores were lowered or
  // last healed, as of `at` (0 when healing with time is off).
  int64_t wholeHealIntervals(size_t idx, std::chrono::steady_clock::time_point at) const;
  void reward(int64_t idx);

  // ---- the beacon servers' failing mark ----
  // A beacon server's mark begins, or its failure to answer changes
  // (`failure`, about to be its last): "Beacon server failing", with the
  // request it met and the failure.
  void noteBeaconFailing(int64_t idx, const ErrorTuple& failure) const;
  // A beacon server whose mark is set answered: "Beacon server answers
  // again".
  void noteBeaconAnswers(int64_t idx) const;

 public:
  // ---- beacon servers stalled on a call ----
  // A call of backend `idx`, begun at `began`, has gone past its hedge's
  // time unanswered, and has ended (either way).
  void beginStall(int64_t idx, std::chrono::steady_clock::time_point began);
  void endStall(int64_t idx);
  // Whether beacon server `idx` is stalled: a call of it is still in flight
  // past its hedge's time and it has answered nothing since that call
  // began. A beacon server holds its calls in turn behind one that hangs
  // (its network check), so that while another may be asked, the call step
  // chooses it for no other call, nor as a hedge.
  bool stalled(int64_t idx) const;
};

// A registry of backends implementing the interface `Backend`, each held
// by a shared reference: a call in flight keeps the one it was made on.
template <class Backend>
struct BackendRegistry : BackendScores {
  using BackendType = Backend;
  explicit BackendRegistry(BackendKind kind) : BackendScores(kind) {}

  std::vector<std::shared_ptr<Backend>> backends;  // by backend index

  // A backend with a chain check of its own (`chainCheck`) shares it with
  // its record: what the check finds is written there.
  int64_t add(std::shared_ptr<Backend> backend, BackendCapabilities caps) {
    std::string name;
    if constexpr (requires(const Backend& b) { b.logName(); }) name = backend->logName();
    ChainCheckRef check;
    if constexpr (requires(const Backend& b) { b.chainCheck(); }) check = backend->chainCheck();
    backends.push_back(std::move(backend));
    return addScores(caps, std::move(name), std::move(check));
  }

  // The selections of BackendScores, of the servers their records let be
  // asked.
  EngineResult<int64_t> select(BackendCapability cap, int64_t exclude = -1) {
    return BackendScores::select(cap, exclude, nullptr);
  }
  EngineResult<Selection> choose(BackendCapability cap, int64_t exclude = -1) {
    return BackendScores::choose(cap, exclude, nullptr);
  }
  results::Opt<HedgePlan> hedgeFor(BackendCapability cap, Selection chosen, int64_t avoid = -1) const {
    return BackendScores::hedgeFor(cap, chosen, nullptr, avoid);
  }
  results::Opt<int64_t> chooseHedge(BackendCapability cap, int64_t exclude, int64_t avoid = -1) {
    return BackendScores::chooseHedge(cap, exclude, nullptr, avoid);
  }
  // The error of a selection for `cap` that finds none eligible, of the
  // servers as they stand now: what a read that found every server out of
  // reach answers, once each has paid for its failure.
  ErrorTuple noneEligible(BackendCapability cap) const { return BackendScores::noneEligible(cap, nullptr); }
  bool anyEligible(BackendCapability cap) const { return BackendScores::anyEligible(cap, nullptr); }
  std::vector<int64_t> testable(BackendCapability cap, std::span<const int64_t> skipped) const {
    return BackendScores::testable(cap, skipped, nullptr);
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
// `step` is read here alone (its value is moved on).
template <class Registry, class T>
EngineFuture<T> paid(std::shared_ptr<Registry> registry, EngineFuture<T> step) {
  auto r = co_await orvane::take(step);
  co_return penalized(*registry, std::move(r));
}

}  // namespace verified_proxy
