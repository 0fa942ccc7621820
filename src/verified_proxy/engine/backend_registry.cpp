/*
 * Keeps the standing of a set of execution or beacon servers and picks the one a call goes to. A
 * selection first heals lowered scores, then groups the servers of the capability by standing and
 * picks among the best group by chance and measured latency. A slow call can get a second server
 * through hedgeFor and chooseHedge. Outcomes come back through penalize, answered, heardFrom and
 * the latency recorders into one record per server, which the next selection reads. Scores, reach
 * and set-aside marks are separate: lifting one leaves the others as they are. Nothing here takes
 * a lock, so calls on one object must not overlap.
 */
#include "verified_proxy/engine/backend_registry.hpp"

#include <algorithm>

#include "json_rpc/client.hpp"
#include "ravelo/common.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "utils/utf8text.hpp"

namespace verified_proxy {

namespace {

// Each capability's name as declared, and what a call of it asks in an
// operator's words.
struct CapabilityNames {
  const char* declared;
  const char* call;
};
// Indexed by the numeric value of the capability, so the rows must stay in the order of the enum.
// A row too few still compiles and leaves null names at the end, which would break the std::string
// built from them.
constexpr CapabilityNames kCapabilityNames[kCapabilityCount] = {
    {"ChainId", "eth_chainId"},
    {"GetBlockByHash", "eth_getBlockByHash"},
    {"GetBlockByNumber", "eth_getBlockByNumber"},
    {"GetProof", "eth_getProof"},
    {"CreateAccessList", "eth_createAccessList"},
    {"GetCode", "eth_getCode"},
    {"GetBlockReceipts", "eth_getBlockReceipts"},
    {"GetTransactionReceipt", "eth_getTransactionReceipt"},
    {"GetTransactionByHash", "eth_getTransactionByHash"},
    {"GetLogs", "eth_getLogs"},
    {"FeeHistory", "eth_feeHistory"},
    {"SendRawTransaction", "eth_sendRawTransaction"},
    {"BeaconBootstrap", "the light-client bootstrap"},
    {"BeaconUpdates", "light-client updates"},
    {"BeaconFinality", "the light-client finality update"},
    {"BeaconOptimistic", "the light-client optimistic update"},
};
constexpr CapabilityNames kUnknownCapability{"?", "?"};

// A value outside the table gives the "?" names instead of reading past its end; a negative value
// turns into a huge size_t and takes the same way.
const CapabilityNames& namesOf(BackendCapability c) noexcept {
  const auto i = static_cast<size_t>(c);
  return i < kCapabilityCount ? kCapabilityNames[i] : kUnknownCapability;
}

}  // namespace

const char* enumName(BackendCapability c) noexcept { return namesOf(c).declared; }

const char* callName(BackendCapability c) noexcept { return namesOf(c).call; }

// Lists names in enum order, as in "{GetProof, GetCode}"; an empty set gives "{}".
std::string capabilitiesText(BackendCapabilities caps) {
  std::string out = "{";
  for (size_t i = 0; i < kCapabilityCount; ++i) {
    if (!caps.contains(static_cast<BackendCapability>(i))) continue;
    // Only the brace is in the text before the first name, so a length above 1 means a name is
    // there already and needs a separator.
    if (out.size() > 1) out += ", ";
    out += enumName(static_cast<BackendCapability>(i));
  }
  out += "}";
  return out;
}

// Any sum below zero falls straight to the floor of -5, however small the step that took it there,
// and good sums stop at 5. From the floor, selections healing one step each bring the server back
// to 0 at the fifth, sooner when heal intervals pass as well.
int64_t defaultAvailabilityScoreFunc(int64_t prev, ScoreDirection step) {
  const int64_t s = prev + static_cast<int64_t>(step);
  return s < 0 ? -5 : std::min<int64_t>(s, 5);
}

// Works as the availability score does, with a deeper floor and a lower ceiling: from -10 it takes
// ten single heal steps to reach 0, and past rewards can save up no more than 1 against a later
// penalty.
int64_t defaultQualityScoreFunc(int64_t prev, ScoreDirection step) {
  const int64_t s = prev + static_cast<int64_t>(step);
  return s < 0 ? -10 : std::min<int64_t>(s, 1);
}

namespace {
// random_device gives 32 bits on the usual platforms, so two draws fill the seed. The cast comes
// before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t osRandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

// The two kinds differ from the start: execution servers go out of reach on a request that does
// not get through and stay there until heard from, while for beacon servers a fetch failure lowers
// the scores alone.
BackendScores::BackendScores(BackendKind kind)
    : kind(kind),
      rng(osRandomSeed()),
      deadlineOption(kind == BackendKind::Execution ? "--backend-timeout" : ""),
      outOfReachUntilAnswered(kind == BackendKind::Execution) {}

// The index returned is the server's position in `servers` and is what the other methods take. The
// capability lists hold indices in order of registration, which decides ties in fastestEligible
// and the first untimed server in hedgeTarget. A passed chain check is shared with whoever else
// holds it; an execution server without one gets its own, a beacon server may stay without.
int64_t BackendScores::addScores(BackendCapabilities caps, std::string name, ChainCheckRef chainCheck) {
  const int64_t index = numBackends++;
  ServerRecord& record = servers.emplace_back();
  record.name = std::move(name);
  if (!chainCheck && kind == BackendKind::Execution) chainCheck = std::make_shared<ChainCheck>();
  record.chainCheck = std::move(chainCheck);
  for (size_t i = 0; i < kCapabilityCount; ++i)
    if (caps.contains(static_cast<BackendCapability>(i))) capabilityIndex[i].push_back(index);
  if (kind == BackendKind::Beacon)
    SVP_DEBUG("Registered beacon backend", topics = "vp_engine", ("backendIdx", index),
              ("capabilities", capabilitiesText(caps)));
  else
    SVP_DEBUG("Registered execution backend", topics = "vp_engine", ("backendIdx", index),
              ("capabilities", capabilitiesText(caps)));
  return index;
}

namespace {

// `score` healed by `steps`: each lowered score raised, never past zero.
BackendScore healedBy(BackendScore score, int64_t steps) {
  // Healing stops at 0 and leaves scores of 0 or more alone: -3 healed by 5 steps gives 0, not 2,
  // so time by itself does not earn what a reward earns.
  if (score.availability < 0) score.availability = std::min<int64_t>(score.availability + steps, 0);
  if (score.quality < 0) score.quality = std::min<int64_t>(score.quality + steps, 0);
  return score;
}

bool eligibleScore(const BackendScore& s) { return s.availability >= 0 && s.quality >= 0; }

}  // namespace

// Counts full intervals by integer division: with an interval of 10 s, 25 s since the last healing
// count as 2. Gives 0 when healing by time is off, when no start is recorded, or when `at` is not
// later than the start.
int64_t BackendScores::wholeHealIntervals(size_t idx, std::chrono::steady_clock::time_point at) const {
  const auto& since = servers[idx].scoreHealedAt;
  if (scoreHealInterval.count() <= 0 || !since || at <= *since) return 0;
  // A floor is at most a few steps deep: more steps than that heal fully.
  constexpr int64_t kFullHeal = int64_t{1} << 32;
  return std::min<int64_t>((at - *since) / scoreHealInterval, kFullHeal);
}

// Heals every lowered score by one step for this selection, and by one more
// for each whole heal interval since it was lowered or last healed.
void BackendScores::recoverScores() {
  const auto at = now();
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    BackendScore& score = servers[idx].score;
    if (eligibleScore(score)) continue;
    const int64_t elapsed = wholeHealIntervals(idx, at);
    if (scoreHealInterval.count() > 0) {
      auto& since = servers[idx].scoreHealedAt;
      // Without a start time the count above was 0, so time healing begins here. Otherwise the
      // start moves by the whole intervals used, not to `at`: after 25 s at an interval of 10 s it
      // moves 20 s, and the 5 s left count towards the next step.
      if (!since) since = at;
      *since += elapsed * scoreHealInterval;
    }
    score = healedBy(score, 1 + elapsed);
  }
}

namespace {

// The capabilities whose answers are verified before they are used (a
// proof, a block, receipts, logs, code, the access list the proofs are
// fetched by): asking a server that lied before costs time, never a wrong
// answer.
bool verifiedRead(BackendCapability cap) {
  // A capability that falls to the default gets no distrusted server as a last resort: standing
  // then reports Lowered, which a selection passes over.
  switch (cap) {
    case BackendCapability::GetBlockByHash:
    case BackendCapability::GetBlockByNumber:
    case BackendCapability::GetProof:
    case BackendCapability::CreateAccessList:
    case BackendCapability::GetCode:
    case BackendCapability::GetBlockReceipts:
    case BackendCapability::GetTransactionReceipt:
    case BackendCapability::GetTransactionByHash:
    case BackendCapability::GetLogs: return true;
    default: return false;
  }
}

}  // namespace

// Foretells the score recoverScores would leave at `at`, without changing anything, so that const
// queries can answer as the next selection would. The two must keep the same step count, 1 plus
// the whole intervals.
BackendScore BackendScores::healedAt(size_t idx, std::chrono::steady_clock::time_point at) const {
  return healedBy(servers[idx].score, 1 + wholeHealIntervals(idx, at));
}

// The order of the tests matters: a server set aside or out of reach is so however good its scores
// are. `score` comes from the caller, because a selection has healed the stored scores already
// while a const query passes the healed preview; healing here would count a step twice. With a
// null `cap` no method mark is looked at and Distrusted cannot result.
BackendScores::Standing BackendScores::standing(int64_t idx, const BackendCapability* cap,
                                                const SetAsideQuery* setAside, const BackendScore& score) const {
  if (!asideFor(idx, cap, setAside).empty()) return Standing::Aside;
  const ServerRecord& r = server(idx);
  if (r.outOfReach) return Standing::OutOfReach;
  if (eligibleScore(score)) return Standing::Eligible;
  // What it serves is checked, and a lone server that lied once still
  // serves what verifies.
  if (!r.lastPenaltyFetch()) return cap != nullptr && verifiedRead(*cap) ? Standing::Distrusted : Standing::Lowered;
  return outOfReachUntilAnswered ? Standing::Sidelined : Standing::Lowered;
}

// Drops the note of whether the pick was an exploring one, which hedgeFor needs; a caller that
// plans a hedge should use choose.
EngineResult<int64_t> BackendScores::select(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside) {
  auto chosen = choose(cap, exclude, setAside);
  SVP_TRY(chosen);
  return results::ok(chosen->backendIdx);
}

// Tries three groups in turn: eligible servers, then those that served wrong data where the answer
// is verified, then those that failed but still answer. Each call changes state even when it finds
// nobody, since it heals the lowered scores by a step; calling it just to look would bring failing
// servers back early, and anyEligible is there for that.
EngineResult<Selection> BackendScores::choose(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside) {
  recoverScores();
  std::vector<int64_t> eligible;
  std::vector<int64_t> distrusted;  // out for data that failed verification, last
  std::vector<int64_t> sidelined;   // out for failures that left it answering, last of all
  for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)]) {
    if (idx == exclude) continue;
    // Its scores healed already, by recoverScores.
    switch (standing(idx, &cap, setAside, servers[static_cast<size_t>(idx)].score)) {
      case Standing::Eligible: eligible.push_back(idx); break;
      case Standing::Distrusted: distrusted.push_back(idx); break;
      case Standing::Sidelined: sidelined.push_back(idx); break;
      case Standing::Lowered:
      case Standing::OutOfReach:
      case Standing::Aside: break;
    }
  }
  // Takes one at random from a list that must not be empty, as size() - 1 would wrap. The pick is
  // not rewarded: the default score functions send any sum still below zero to the floor, so a
  // reward could undo the healing so far.
  const auto lastResort = [&](const std::vector<int64_t>& from, const char* what) {
    const int64_t chosen = from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    SVP_DEBUG(what, topics = "vp_engine", ("cap", std::string(enumName(cap))), ("backendIdx", chosen),
              ("availability", servers[static_cast<size_t>(chosen)].score.availability),
              ("quality", servers[static_cast<size_t>(chosen)].score.quality));
    logEligibleAgain();
    return results::ok(Selection{chosen, false});
  };
  if (eligible.empty() && !distrusted.empty())
    return lastResort(distrusted, "Selected a distrusted backend, the only one left");
  if (eligible.empty() && !sidelined.empty())
    return lastResort(sidelined, "Selected a sidelined backend that still answers, the only one left");
  if (eligible.empty()) {
    ErrorTuple none = noneEligible(cap, setAside);
    // Strips the general text and the ": " that noneEligible puts after it, leaving the servers'
    // states for the log to compare. The view points into `none`, so the log call has to come
    // before the move.
    logNoneEligible(cap, std::string_view(none.errMsg).substr(noEligibleText(kind).size() + 2));
    return results::err(std::move(none));
  }
  logEligibleAgain();
  // Picks one server at random, then compares it with a second and keeps the faster. Load spreads
  // over the servers this way, where always taking the fastest would send everything to one.
  std::uniform_int_distribution<size_t> pick(0, eligible.size() - 1);
  int64_t chosen = eligible[pick(rng)];
  bool explored = false;
  // About one selection in sixteen keeps the random pick whatever its latency, so that a server
  // once measured slow is timed again and can show that it has recovered.
  if (eligible.size() > 1 && std::uniform_int_distribution<int>(0, 15)(rng) == 0) {
    explored = true;
  } else if (eligible.size() > 1) {
    // The second pick among the others: two distinct candidates.
    std::uniform_int_distribution<size_t> other(0, eligible.size() - 2);
    // Draws from all places but the last and swaps a hit on the first pick for the last place,
    // which makes the others equally likely. With servers 3, 5, 7 and 5 picked, place 0 gives 3,
    // and place 1, which is 5 itself, becomes place 2 and gives 7.
    size_t k = other(rng);
    if (eligible[k] == chosen) k = eligible.size() - 1;
    const int64_t second = eligible[k];
    const auto& a = servers[static_cast<size_t>(chosen)].latency;
    const auto& b = servers[static_cast<size_t>(second)].latency;
    // A second candidate without a latency wins, so that it gets timed; when the first has none
    // and the second has, the first stays for the same reason. Equal latencies keep the first.
    if (!b || (a && *b < *a)) chosen = second;
  }
  // The reward is given on selection, before any answer; a failure takes it back through penalize.
  // The scores therefore show how often a server was picked without failing, not how many answers
  // it gave.
  reward(chosen);
  const BackendScore& score = servers[static_cast<size_t>(chosen)].score;
  SVP_TRACE("Selected backend", topics = "vp_engine", ("cap", std::string(enumName(cap))), ("backendIdx", chosen),
            ("availability", score.availability), ("quality", score.quality));
  return results::ok(Selection{chosen, explored});
}

namespace {

// `text` in at most `max` bytes, cut before a whole UTF-8 character.
std::string cutText(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // Leaves 3 bytes for the dots, so `max` must be at least 3. With a limit of 10, an ASCII text of
  // 12 bytes keeps 7 and gets the dots.
  return std::string(utils::utf8Prefix(text, max - 3)) + "...";
}

}  // namespace

std::string BackendScores::serverStates(std::span<const int64_t> shown, const SetAsideQuery* setAside,
                                        const BackendCapability* cap) const {
  // A server named here may be one a selection takes as a last resort:
  // it is named by its last failure all the same.
  const auto state = [&](int64_t idx) -> std::string {
    // whyNotAsked looks one heal step ahead of the stored scores, so a server left out at -1 reads
    // as eligible there and gives no reason. failureState then names it, and no entry of the
    // message is left blank.
    if (std::string why = whyNotAsked(idx, cap, setAside); !why.empty()) return why;
    return failureState(idx);
  };
  std::string msg;
  for (size_t k = 0; k < shown.size(); ++k) {
    if (k == kNoEligibleServersShown) {
      // Counts the servers from this one on: with a limit of 3 and 5 servers, the text ends in ";
      // and 2 more".
      msg += "; and " + std::to_string(shown.size() - k) + " more";
      break;
    }
    if (k > 0) msg += "; ";
    msg += cutText(state(shown[k]), kNoEligibleStateBytes);
  }
  return msg;
}

std::string BackendScores::failureState(int64_t idx) const {
  const std::string name = serverName(idx);
  const ServerRecord& r = server(idx);
  if (!r.lastFailure) return name + ": sidelined by its recent failures";
  if (!r.lastPenaltyFetch()) return name + " served data that failed verification: " + r.lastFailure->errMsg;
  return name + ": " + r.lastFailure->errMsg;
}

// An empty text means the server can be asked, or that the index is unknown. A null `cap` asks
// about the server as a whole and leaves out marks against a single method.
std::string BackendScores::whyNotAsked(int64_t idx, const BackendCapability* cap, const SetAsideQuery* setAside) const {
  if (idx < 0 || idx >= numBackends) return {};
  switch (standing(idx, cap, setAside, healedAt(static_cast<size_t>(idx), now()))) {
    case Standing::Aside: return asideFor(idx, cap, setAside);
    case Standing::Eligible: return {};
    default: return failureState(idx);
  }
}

void BackendScores::logNoneEligible(BackendCapability cap, std::string_view states) {
  // Every client read meets it while the servers stay as they are: said
  // once per change of their states, with the count of those refused.
  if (!noneEligibleLogged.empty() && noneEligibleLogged == states) {
    ++refusedSinceLogged;
    return;
  }
  const int64_t meanwhile = refusedSinceLogged;
  noneEligibleLogged = std::string(states);
  refusedSinceLogged = 0;
  if (kind == BackendKind::Beacon)
    SVP_WARN("No beacon server can be asked now", topics = "vp_engine", ("call", std::string(callName(cap))),
             ("servers", noneEligibleLogged), ("refusedMeanwhile", meanwhile));
  else
    SVP_WARN("No execution server can be asked now", topics = "vp_engine", ("call", std::string(callName(cap))),
             ("servers", noneEligibleLogged), ("refusedMeanwhile", meanwhile));
}

// Does nothing unless a refusal was logged. A last-resort pick calls it too, since the servers can
// then be asked, and the cleared text lets the next refusal be logged even if the states read the
// same.
void BackendScores::logEligibleAgain() {
  if (noneEligibleLogged.empty()) return;
  const int64_t meanwhile = refusedSinceLogged;
  noneEligibleLogged.clear();
  refusedSinceLogged = 0;
  if (kind == BackendKind::Beacon)
    SVP_NOTICE("Beacon servers can be asked again", topics = "vp_engine", ("refusedMeanwhile", meanwhile));
  else SVP_NOTICE("Execution servers can be asked again", topics = "vp_engine", ("refusedMeanwhile", meanwhile));
}

ErrorTuple BackendScores::noneEligible(BackendCapability cap, const SetAsideQuery* setAside) const {
  std::string msg(noEligibleText(kind));
  const auto& serving = capabilityIndex[static_cast<size_t>(cap)];
  // Both branches begin with ": ", which choose counts on when it cuts the states out of the
  // message; a change of this separator has to be made there too.
  msg += serving.empty() ? std::string(": none serves this call") : ": " + serverStates(serving, setAside, &cap);
  ErrorTuple e = engineError(EngineError::BackendError, std::move(msg));
  e.cause = FailureCause::NoneEligible;
  return e;
}

// Heals and rewards nothing, so it may be called often. The clock is read once, so all servers are
// judged at the same moment. Last-resort servers count as well, as choose would take them.
bool BackendScores::anyEligible(BackendCapability cap, const SetAsideQuery* setAside) const {
  const auto at = now();
  for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)]) {
    // As a selection now would find it, once recoverScores has healed it.
    switch (standing(idx, &cap, setAside, healedAt(static_cast<size_t>(idx), at))) {
      case Standing::Eligible:
      case Standing::Distrusted:
      case Standing::Sidelined: return true;
      case Standing::Lowered:
      case Standing::OutOfReach:
      case Standing::Aside: break;
    }
  }
  return false;
}

void BackendScores::reward(int64_t idx) {
  BackendScore& score = servers[static_cast<size_t>(idx)].score;
  score.availability = availabilityScoreFunc(score.availability, ScoreDirection::Reward);
  score.quality = qualityScoreFunc(score.quality, ScoreDirection::Reward);
}

// Gives the servers that are out of reach and could be probed now: not under test already, not in
// `skipped` and not set aside, since one set aside would not be used even if it answered.
std::vector<int64_t> BackendScores::testable(BackendCapability cap, std::span<const int64_t> skipped,
                                             const SetAsideQuery* setAside) const {
  std::vector<int64_t> out;
  for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)]) {
    const auto i = static_cast<size_t>(idx);
    if (!servers[i].outOfReach || servers[i].underTest) continue;
    if (std::find(skipped.begin(), skipped.end(), idx) != skipped.end()) continue;
    if (!asideFor(idx, cap, setAside).empty()) continue;
    out.push_back(idx);
  }
  return out;
}

// The interval runs from the start of the last test, not its end, and a server not tested yet is
// due at once. The index must be valid; it is not checked here.
bool BackendScores::sideTestDue(int64_t idx) const {
  const auto& last = servers[static_cast<size_t>(idx)].testedAt;
  return !last || now() - *last >= sideTestInterval;
}

// Each start needs its endTest, whatever the outcome: while the mark stands, testable leaves the
// server out, and one out of reach would not be offered for a test again.
void BackendScores::startTest(int64_t idx) {
  if (idx < 0 || idx >= numBackends) return;
  servers[static_cast<size_t>(idx)].underTest = true;
  servers[static_cast<size_t>(idx)].testedAt = now();
  SVP_DEBUG("Testing a backend out of reach", topics = "vp_engine", ("backendIdx", idx));
}

void BackendScores::endTest(int64_t idx) {
  if (idx >= 0 && idx < numBackends) servers[static_cast<size_t>(idx)].underTest = false;
}

// Records a sign of life and returns whether the server is still marked out of reach; clearing
// that mark is left to the caller. It also lets the next missed deadline be logged again.
bool BackendScores::heardFrom(int64_t idx, std::chrono::steady_clock::time_point at) {
  if (idx < 0 || idx >= numBackends) return false;
  // Has to come before the failing mark is cleared, as it reads that mark to decide whether there
  // is a recovery to log.
  noteBeaconAnswers(idx);
  servers[static_cast<size_t>(idx)].failing = false;
  servers[static_cast<size_t>(idx)].answeredAt = at;
  servers[static_cast<size_t>(idx)].deadlineLogged = false;
  if (const auto& check = servers[static_cast<size_t>(idx)].chainCheck) check->unreachableSaid.clear();
  return servers[static_cast<size_t>(idx)].outOfReach;
}

void BackendScores::reachedAgain(int64_t idx) { reachedAgain(idx, now()); }

// For a server in reach the scores are left alone. One that was out of reach goes through
// answered, which also lifts its lowered availability, so it can be selected at once.
void BackendScores::reachedAgain(int64_t idx, std::chrono::steady_clock::time_point at) {
  if (!heardFrom(idx, at)) return;
  SVP_DEBUG("Backend answers again, used again", topics = "vp_engine", ("backendIdx", idx));
  answered(idx);
}

// Unlike reachedAgain, it ends the out-of-reach mark without lifting the scores: an answered test
// shows that the server can be reached, and its lowered scores still heal step by step.
void BackendScores::answeredTest(int64_t idx, std::chrono::steady_clock::time_point at) {
  if (!heardFrom(idx, at)) return;
  SVP_DEBUG("Backend answers its test, in reach again", topics = "vp_engine", ("backendIdx", idx));
  servers[static_cast<size_t>(idx)].outOfReach = false;
  servers[static_cast<size_t>(idx)].outOfReachSince.reset();
}

void BackendScores::answered(int64_t idx) {
  if (idx < 0 || idx >= numBackends) return;
  noteBeaconAnswers(idx);
  servers[static_cast<size_t>(idx)].outOfReach = false;
  servers[static_cast<size_t>(idx)].outOfReachSince.reset();
  servers[static_cast<size_t>(idx)].failing = false;
  BackendScore& score = servers[static_cast<size_t>(idx)].score;
  score.availability = std::max<int64_t>(score.availability, 0);
  // Quality is lifted only if the last failure was one of fetching. After data that failed
  // verification, a mere answer proves nothing about the data, so that score has to heal by
  // itself.
  if (servers[static_cast<size_t>(idx)].lastPenaltyFetch()) score.quality = std::max<int64_t>(score.quality, 0);
}

// Asking two servers at once is harmless for the other capabilities, which read; sending a
// transaction is the call that submits something.
bool hedgedCapability(BackendCapability cap) noexcept { return cap != BackendCapability::SendRawTransaction; }

// Judges the scores as they stand, without the healed preview: a hedge is optional, so a lowered
// server waits for a selection to heal it. Last-resort standings do not qualify either.
bool BackendScores::mayHedgeTo(int64_t idx, BackendCapability cap, const SetAsideQuery* setAside) const {
  return standing(idx, &cap, setAside, servers[static_cast<size_t>(idx)].score) == Standing::Eligible;
}

results::Opt<int64_t> BackendScores::fastestEligible(BackendCapability cap, int64_t exclude,
                                                     const SetAsideQuery* setAside, int64_t avoid) const {
  int64_t best = -1;
  for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)]) {
    const auto& l = servers[static_cast<size_t>(idx)].latency;
    if (idx == exclude || idx == avoid || !l) continue;
    // The latency is compared before the standing, so the costlier check runs for possible winners
    // alone. Equal latencies keep the server registered first.
    if (best >= 0 && *l >= *servers[static_cast<size_t>(best)].latency) continue;
    if (mayHedgeTo(idx, cap, setAside)) best = idx;
  }
  if (best < 0) return results::none();
  return results::some(best);
}

// Prefers a timed server and falls back to the first untimed one in order of registration. The
// fallback skips timed servers, as fastestEligible has turned them down already.
results::Opt<int64_t> BackendScores::hedgeTarget(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside,
                                                 int64_t avoid) const {
  if (auto fastest = fastestEligible(cap, exclude, setAside, avoid)) return fastest;
  for (int64_t idx : capabilityIndex[static_cast<size_t>(cap)])
    if (idx != exclude && idx != avoid && !servers[static_cast<size_t>(idx)].latency && mayHedgeTo(idx, cap, setAside))
      return results::some(idx);
  return results::none();
}

// Plans whom to ask second and after what wait, or gives none when a hedge would not pay. It
// changes nothing; chooseHedge picks and rewards the server when the time comes.
results::Opt<HedgePlan> BackendScores::hedgeFor(BackendCapability cap, Selection chosen, const SetAsideQuery* setAside,
                                                int64_t avoid) const {
  if (!hedgedCapability(cap) || hedgeFactor <= 0) return results::none();
  const auto target = hedgeTarget(cap, chosen.backendIdx, setAside, avoid);
  if (!target) return results::none();
  const auto& own = latencyFor(chosen.backendIdx, cap);
  const auto& theirs = latencyFor(*target, cap);
  double seconds = 0;
  if (theirs) {
    // About as fast as the fastest other: asked of it only once it takes a
    // few times its own usual time (it stalls).
    const double best = *theirs;
    // With a factor of 3, an own time of 0.5 s and a best of 0.2 s, a normal pick counts as fast,
    // since 0.5 is within 0.6; it waits 1.5 s, or goes without a hedge when hedgeOnOwnTime is off.
    // An exploring pick must match the best itself, so here the other server is asked after 0.6 s.
    const bool asFast = own && (*own <= best || (!chosen.explored && *own <= hedgeFactor * best));
    if (asFast && !hedgeOnOwnTime) return results::none();
    seconds = hedgeFactor * (asFast ? *own : best);
  } else {
    // No other server timed yet (at start): one that may be faster is
    // asked after a short wait.
    if (untimedHedgeAfter.count() <= 0 && !(own && hedgeOnOwnTime)) return results::none();
    seconds = untimedHedgeAfter.count() > 0 ? std::chrono::duration<double>(untimedHedgeAfter).count() : 3600.0;
    // The shorter wait wins: with a fixed wait of 1 s, a factor of 3 and an own time of 0.2 s, the
    // hedge goes out after 0.6 s.
    if (own && hedgeOnOwnTime) seconds = std::min(seconds, hedgeFactor * *own);
  }
  // An hour at most: a figure from calls without a deadline may be any.
  seconds = std::min(seconds, 3600.0);
  // The cap above also keeps this conversion in range, as a floating value too big for the clock's
  // integer ticks is undefined. The floor is applied last and so wins over a very short estimate.
  const auto after =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  return results::some(HedgePlan{*target, std::max(after, hedgeFloor)});
}

// Searches anew instead of using the planned target, as standings may have changed during the
// wait. The target is rewarded like a selected server, because it is about to be asked.
results::Opt<int64_t> BackendScores::chooseHedge(BackendCapability cap, int64_t exclude, const SetAsideQuery* setAside,
                                                 int64_t avoid) {
  // A second request would only queue behind the answers that wait for
  // room in the answer budget, and take room from them.
  if (const auto& budget = json_rpc::answerBudget(); budget && budget->waiting() > 0) {
    SVP_DEBUG("Backend slow to answer, none asked beside it: answers wait for memory", topics = "vp_engine",
              ("cap", std::string(enumName(cap))), ("backendIdx", exclude));
    return results::none();
  }
  auto target = hedgeTarget(cap, exclude, setAside, avoid);
  if (target) reward(*target);
  return target;
}

void BackendScores::recordLatency(int64_t idx, std::chrono::steady_clock::duration took,
                                  std::optional<BackendCapability> cap) {
  if (idx < 0 || idx >= numBackends) return;
  const double seconds = std::chrono::duration<double>(took).count();
  // A few calls move the estimate: a server that slows down or recovers is
  // seen within seconds of traffic.
  const auto add = [seconds](std::optional<double>& l) { l = l ? 0.7 * *l + 0.3 * seconds : seconds; };
  add(servers[static_cast<size_t>(idx)].latency);
  if (cap) add(servers[static_cast<size_t>(idx)].callLatency[static_cast<size_t>(*cap)]);
}

// A wait is a lower bound on the time an answer takes, so it can raise the estimate and not lower
// it: 0.5 s becomes 2 s after a wait of 2 s, and stays 0.5 s after one of 0.3 s.
void BackendScores::recordWait(int64_t idx, std::chrono::steady_clock::duration waited,
                               std::optional<BackendCapability> cap) {
  if (idx < 0 || idx >= numBackends) return;
  const double seconds = std::chrono::duration<double>(waited).count();
  const auto atLeast = [seconds](std::optional<double>& l) {
    if (!l || *l < seconds) l = seconds;
  };
  atLeast(servers[static_cast<size_t>(idx)].latency);
  if (cap) atLeast(servers[static_cast<size_t>(idx)].callLatency[static_cast<size_t>(*cap)]);
}

// Prefers the time measured for this call, since calls differ in weight, and falls back to the
// server's overall time. The result refers into the record and changes with later measurements.
const std::optional<double>& BackendScores::latencyFor(int64_t idx, BackendCapability cap) const {
  const auto& own = servers[static_cast<size_t>(idx)].callLatency[static_cast<size_t>(cap)];
  return own ? own : servers[static_cast<size_t>(idx)].latency;
}

bool unreached(const ErrorTuple& e) noexcept {
  switch (causeOf(e)) {
    case FailureCause::Unsent:
    case FailureCause::Unreached:
    case FailureCause::PastDeadline:
    case FailureCause::HttpStatus: return true;
    default: return false;
  }
}

// Charges the error to its server at most once: `penalized` is set on the caller's error, so
// passing the same error up through several layers does not lower the scores again.
void BackendScores::penalize(ErrorTuple& error) {
  const int64_t idx = error.backendIdx;
  if (error.penalized || idx < 0) return;
  // Comes before the returns below, so a wait the server asked for is kept even when the error
  // itself costs nothing, such as an error object. A wait of zero is ignored.
  if (error.retryAfter() && idx < numBackends) {
    const auto asked = std::min<std::chrono::seconds>(*error.retryAfter(), kRetryAfterCap);
    if (asked.count() > 0) {
      // Its state as it said it, with the wait it asked for and, past the
      // cap, the wait kept (which the beacon client's text of a failure
      // says already; the text of an HTTP status does not).
      std::string said = serverName(idx) + ": " + error.errMsg;
      if (error.cause == FailureCause::HttpStatus) said += ravelo::retryAfterText(*error.retryAfter(), kRetryAfterCap);
      servers[static_cast<size_t>(idx)].waitAsked = MethodAside{now() + asked, std::move(said)};
      SVP_DEBUG("Backend asked to be left alone, not asked until then", topics = "vp_engine", ("backendIdx", idx),
                ("seconds", asked.count()), ("err", error.errMsg));
    }
  }
  // An error object, or a request refused for its size, is the server's
  // answer to that request: no failure of its own.
  if (error.rpcError() || error.cause == FailureCause::TooLarge) return;
  const bool fetch =
      error.errType == EngineError::BackendFetchError || error.errType == EngineError::BackendDecodingError;
  const bool verification = error.errType == EngineError::VerificationError;
  if (!fetch && !verification) return;
  if (fetch) {
    SVP_DEBUG("Penalizing backend", topics = "vp_engine", ("backendIdx", idx),
              ("errType", std::string(enumName(error.errType))), ("err", error.errMsg));
  } else {
    SVP_WARN("Backend served data that failed verification", topics = "vp_engine", ("backendIdx", idx),
             ("err", error.errMsg));
  }
  if (idx >= numBackends) {
    SVP_DEBUG("Penalty skipped, unknown backend", topics = "vp_engine", ("backendIdx", idx));
    return;
  }
  // Marked only once paid: an error of a kind without a penalty may still
  // become one with a penalty further on (data the server lacks where it
  // should have had it).
  error.penalized = true;
  BackendScore& score = servers[static_cast<size_t>(idx)].score;
  // A fetch failure weighs most on availability and a little on quality; wrong data weighs on
  // quality alone, since the server did answer.
  if (fetch) {
    score.availability = availabilityScoreFunc(score.availability, ScoreDirection::Penalty2);
    score.quality = qualityScoreFunc(score.quality, ScoreDirection::Penalty1);
  } else {
    score.quality = qualityScoreFunc(score.quality, ScoreDirection::Penalty2);
  }
  ServerRecord& r = server(idx);
  // Healing by time counts from the newest penalty, so the time before it does not shorten the new
  // exclusion.
  r.scoreHealedAt = now();
  // An answer newer than the failed request keeps the server in reach: a request sent at 10 s that
  // fails at 15 s does not count if another was answered at 12 s. A server already out of reach
  // keeps its first time.
  if (outOfReachUntilAnswered && unreached(error) && !answeredSince(static_cast<size_t>(idx), error.askedAt()) &&
      !r.outOfReach) {
    r.outOfReach = true;
    r.outOfReachSince = *r.scoreHealedAt;
  }
  // Must run before the two lines below it, as it compares this failure with the one recorded
  // before to avoid repeating a warning.
  if (fetch) noteBeaconFailing(idx, error);
  r.lastFailure = error;
  r.failing = true;
}

// Charges an error of another type as a fetch failure by way of a copy. The caller's error keeps
// its type and words and takes back just the penalized mark.
void BackendScores::penalizeAsUnanswered(ErrorTuple& error) {
  if (error.penalized) return;
  ErrorTuple unanswered{EngineError::BackendFetchError, error.errMsg, error.backendIdx};
  // A status keeps its cause: its wait is told beside its words.
  if (error.cause == FailureCause::HttpStatus) unanswered.cause = FailureCause::HttpStatus;
  unanswered.setRetryAfter(error.retryAfter());
  unanswered.setRequest(error.request());
  // It answered, with its state: in reach.
  unanswered.setAskedAt(results::some(std::chrono::steady_clock::time_point::min()));
  penalize(unanswered);
  error.penalized = unanswered.penalized;
}

// Gives false when either time is missing, so an error without a request time cannot rely on an
// earlier answer.
bool BackendScores::answeredSince(size_t idx, const results::Opt<std::chrono::steady_clock::time_point>& at) const {
  return at && servers[idx].answeredAt && *servers[idx].answeredAt > *at;
}

// Reports the chain check's reason alone; waits and method marks are found through asideFor.
std::string BackendScores::setAsideReason(int64_t idx) const {
  if (idx < 0 || idx >= numBackends) return {};
  const ChainCheck* check = server(idx).chainCheck.get();
  if (check == nullptr || !check->asideAt(now())) return {};
  return check->reason;
}

void BackendScores::setMethodAside(int64_t idx, BackendCapability cap, const std::string& why) {
  if (idx < 0 || idx >= numBackends) return;
  auto& aside = servers[static_cast<size_t>(idx)].methodsAside[static_cast<size_t>(cap)];
  // Read before the mark is replaced. A repeat while the mark stands renews its end and its words
  // without a second warning; one after it ran out warns again.
  const bool known = aside && now() < aside->until;
  aside = MethodAside{now() + methodAsideFor, serverName(idx) + " does not serve " + callName(cap) + ": " + why};
  if (known) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(methodAsideFor).count();
  const std::string url = serverName(idx);
  if (kind == BackendKind::Execution)
    SVP_WARN("Execution server does not serve a method the proxy needs, not asked it for now", topics = "vp_main",
             ("url", strelko::logUrl(url)), ("method", std::string(callName(cap))), ("seconds", seconds), ("err", why));
  else
    SVP_WARN("Beacon server does not serve a request the proxy needs, not asked it for now", topics = "vp_main",
             ("url", strelko::logUrl(url)), ("request", std::string(callName(cap))), ("seconds", seconds),
             ("err", why));
}

void BackendScores::deadlinePassed(int64_t idx, const ErrorTuple& failure) {
  if (idx < 0 || idx >= numBackends || kind != BackendKind::Execution) return;
  if (servers[static_cast<size_t>(idx)].deadlineLogged) return;
  servers[static_cast<size_t>(idx)].deadlineLogged = true;
  // Its chain check, cut by the same bound, may have said it already.
  if (const auto& check = servers[static_cast<size_t>(idx)].chainCheck) {
    // The text is shared with the chain check, so whichever meets the failure first logs it and
    // the other keeps quiet. heardFrom clears both marks once the server answers.
    if (check->unreachableSaid == failure.errMsg) return;
    check->unreachableSaid = failure.errMsg;
  }
  const std::string url = serverName(idx);
  SVP_WARN("Execution server unreachable", topics = "vp_main", ("url", strelko::logUrl(url)), ("err", failure.errMsg));
}

std::string BackendScores::asideFor(int64_t idx, BackendCapability cap, const SetAsideQuery* setAside) const {
  return asideFor(idx, &cap, setAside);
}

// An empty text means not set aside. The caller's own query comes first, then the chain check, the
// method and the asked wait, and the first that applies gives the reason. The index must be valid.
std::string BackendScores::asideFor(int64_t idx, const BackendCapability* cap, const SetAsideQuery* setAside) const {
  if (setAside != nullptr)
    if (std::string why = (*setAside)(idx); !why.empty()) return why;
  const auto i = static_cast<size_t>(idx);
  const std::optional<MethodAside>* method =
      cap != nullptr ? &servers[i].methodsAside[static_cast<size_t>(*cap)] : nullptr;
  const auto& wait = servers[i].waitAsked;
  const ChainCheck* check = servers[i].chainCheck.get();
  const bool checkedAside = check != nullptr && check->setsAside();
  // Skips reading the clock in the common case of no mark at all. Marks that have run out are not
  // erased, so their end still has to be compared below.
  if ((method == nullptr || !*method) && !wait && !checkedAside) return {};
  const auto at = now();
  if (checkedAside && check->asideAt(at)) return check->reason;
  if (method != nullptr && *method && at < (*method)->until) return (*method)->why;
  if (wait && at < wait->until) return wait->why;
  return {};
}

std::string BackendScores::serverName(int64_t idx) const {
  // A negative index becomes a huge value and fails the bounds test, so it gets the generic name
  // instead of a read out of range.
  const auto i = static_cast<size_t>(idx);
  if (i < servers.size() && !servers[i].name.empty()) return servers[i].name;
  return (kind == BackendKind::Beacon ? "beacon server " : "execution server ") + std::to_string(idx);
}

void BackendScores::answerVerified(int64_t idx) {
  if (idx < 0 || idx >= numBackends) return;
  ServerRecord& r = servers[static_cast<size_t>(idx)];
  r.servedVerified = true;
  r.lacksInRow = 0;
}

// Returns true when the caller should have the server's chain checked again: after enough
// verified-to-exist data it lacked in a row, and not too soon after the last such request.
bool BackendScores::lackedVerified(int64_t idx) {
  if (idx < 0 || idx >= numBackends || kind != BackendKind::Execution) return false;
  ServerRecord& r = servers[static_cast<size_t>(idx)];
  // A server behind its peers lacks the newest blocks now and then, and
  // one that never served this chain was checked at its start.
  if (!r.servedVerified || ++r.lacksInRow < kLacksBeforeChainCheck) return false;
  const auto at = now();
  // The count is kept on this return, so once the interval has passed the next lack is enough to
  // ask again.
  if (r.chainAskedAt && at - *r.chainAskedAt < kLackChainCheckInterval) return false;
  r.chainAskedAt = at;
  r.lacksInRow = 0;
  // Only a serving state is put back to unchecked; a check that reached another result keeps it.
  if (r.chainCheck && r.chainCheck->state == ServerState::Serving) r.chainCheck->state = ServerState::Unchecked;
  SVP_NOTICE("Execution server lacks blocks it served, its chain asked again", topics = "vp_main",
             ("url", strelko::logUrl(serverName(idx))));
  return true;
}

// ---- the beacon servers' failing mark ----------------------------------------

// A beacon server's mark is its record's (failing, lastFailure): the lines
// an operator reads of it follow the mark, said where an outcome is
// recorded, whichever request met it. A server without a name (the
// peer-to-peer node) has lines of its own about its peers.

void BackendScores::noteBeaconFailing(int64_t idx, const ErrorTuple& failure) const {
  if (kind != BackendKind::Beacon || idx < 0 || idx >= numBackends) return;
  const ServerRecord& r = server(idx);
  if (r.name.empty()) return;
  // Said once as the mark begins, and again when the failure changes.
  if (r.failing && r.lastPenaltyFetch() && r.lastFailure->errMsg == failure.errMsg) return;
  SVP_WARN("Beacon server failing", topics = "vp_engine", ("url", strelko::logUrl(r.name)),
           ("request", failure.request()), ("err", failure.errMsg));
}

void BackendScores::noteBeaconAnswers(int64_t idx) const {
  if (kind != BackendKind::Beacon || idx < 0 || idx >= numBackends) return;
  const ServerRecord& r = server(idx);
  // A server whose last failure was wrong data gets no line here, as it had been answering all
  // along.
  if (r.name.empty() || !r.failing || !r.lastPenaltyFetch()) return;
  SVP_NOTICE("Beacon server answers again", topics = "vp_engine", ("url", strelko::logUrl(r.name)));
}

void BackendScores::beginStall(int64_t idx, std::chrono::steady_clock::time_point began) {
  if (idx < 0 || idx >= numBackends) return;
  ServerRecord& r = server(idx);
  ++r.stalledCalls;
  // Keeps the latest start among the stalled calls: with calls begun at 10 s and 14 s, an answer
  // at 12 s does not end the stall, and one at 15 s does.
  if (!r.stalledSince || *r.stalledSince < began) r.stalledSince = began;
}

// Pairs with beginStall. The start is forgotten when the last stalled call ends, and a surplus
// call cannot take the count below zero.
void BackendScores::endStall(int64_t idx) {
  if (idx < 0 || idx >= numBackends) return;
  ServerRecord& r = server(idx);
  if (r.stalledCalls > 0) --r.stalledCalls;
  if (r.stalledCalls == 0) r.stalledSince.reset();
}

bool BackendScores::stalled(int64_t idx) const {
  if (kind != BackendKind::Beacon || idx < 0 || idx >= numBackends) return false;
  const ServerRecord& r = server(idx);
  return r.stalledCalls > 0 && r.stalledSince && !(r.answeredAt && *r.answeredAt > *r.stalledSince);
}

}  // namespace verified_proxy
