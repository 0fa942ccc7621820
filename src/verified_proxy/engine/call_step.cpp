#include "verified_proxy/engine/call_step.hpp"

#include <initializer_list>

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace verified_proxy {

namespace {

bool hasAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// What a provider's error object says of the server's state, or of the
// client's call.
enum class Said : uint8_t {
  Reverted,        // the call's execution reverted: the client's
  BlockLacked,     // the server does not have the block named
  StateLacked,     // nor the state of it (a full node keeps recent state only)
  RateLimited,     // in providers' words or codes
  RequestLimited,  // a limit of this one request: another server's may be larger
  Passing,         // the server's passing state
  NotServed,       // a method the server, or the key's plan, does not serve
  Other,           // none of these: the client's
};

struct ProvidersWords {
  Said meaning;
  std::initializer_list<int64_t> codes;
  std::initializer_list<std::string_view> words;  // lower case, found in the message
  // The words count only in a message that names the call's method.
  bool namingTheMethod = false;
};

// The one table of providers' words, judged in this order, the first row
// whose codes or words the object has: an execution's revert is the
// client's whatever its reason says ("capacity exceeded", "quota", "unknown
// block"); a rate limit's words may name a plan ("upgrade your account");
// a limit of one request may name the method and the tier ("Under the Free
// tier plan, you can make eth_getLogs requests with up to a 10 block
// range").
const ProvidersWords kProvidersWords[] = {
    {Said::Reverted, {3}, {"execution reverted", "revert"}},
    // Besu's code, "Unknown block"; geth says "header for hash not found"
    // of a block named by hash.
    {Said::BlockLacked,
     {-39001},
     {"header not found", "header for hash not found", "unknown block", "block not found"}},
    {Said::StateLacked, {}, {"missing trie node"}},
    // A rate limit, in providers' words.
    {Said::RateLimited,
     {},
     {"rate limit", "rate-limit", "ratelimit", "too many requests", "per second", "/second", "/sec",
      "request limit reached", "requests limit reached", "exceeded its compute units", "capacity", "quota"}},
    // Its block range, the size of its answer, the count of its results.
    {Said::RequestLimited,
     {},
     {"block range", "blocks range", "range limit", "range is too large", "range too large", "exceed maximum",
      "is limited to", "response size", "size exceeded", "too large", "returned more than", "too many results"}},
    // JSON-RPC's "limit exceeded", an HTTP status put in the object, a
    // provider's own codes of a rate limit.
    {Said::RateLimited, {-32005, 429, -32007, -32029}, {}},
    // An internal error, a request that timed out inside the server, one it
    // cannot take now.
    {Said::Passing,
     {-32603, -32011},
     {"timed out", "timeout", "internal error", "try again", "temporarily", "overloaded", "busy"}},
    // No such method (-32601), not supported (-32004), not on the key's plan
    // ("eth_getProof is not available on the Free tier").
    {Said::NotServed, {-32601, -32004}, {" tier", " plan", "upgrade your"}},
    // Words naming the call's method as not served.
    {Said::NotServed,
     {},
     {"not available", "not supported", "unsupported", "not allowed", "disabled", "not enabled"},
     true},
};

// What the object `o` of a call of `method` (lower case; empty where the
// call is not known) says, by the table.
Said saidBy(const RpcErrorObject& o, std::string_view method) {
  const std::string m = utils::toLowerAscii(o.message);
  for (const ProvidersWords& row : kProvidersWords) {
    if (row.namingTheMethod && (method.empty() || m.find(method) == std::string::npos)) continue;
    for (const int64_t code : row.codes)
      if (o.code == code) return row.meaning;
    if (hasAny(m, row.words)) return row.meaning;
  }
  return Said::Other;
}

CallOutcome judgedObject(const RpcErrorObject& o, BackendCapability cap) {
  switch (saidBy(o, utils::toLowerAscii(callName(cap)))) {
    case Said::BlockLacked:
    case Said::StateLacked: return CallOutcome::Lacking;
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
    case FailureCause::PastDeadline:
    case FailureCause::HttpStatus: return CallOutcome::Unanswered;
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

bool serverLacksBlock(const ErrorTuple& e) {
  return e.rpcError() && saidBy(e.rpcError().get(), {}) == Said::BlockLacked;
}

bool serverLacksState(const ErrorTuple& e) {
  return e.rpcError() && saidBy(e.rpcError().get(), {}) == Said::StateLacked;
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
  return e.rpcError().isSome() || e.errType == EngineError::BackendDecodingError;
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

namespace detail {

void logHedge(BackendCapability cap, int64_t idx, int64_t other, std::chrono::steady_clock::duration after) {
  SVP_DEBUG("Backend slow to answer, asked another too", topics = "vp_engine", ("cap", std::string(enumName(cap))),
            ("backendIdx", idx), ("otherIdx", other),
            ("afterMs", std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
}

std::string serverWords(const ErrorTuple& e) {
  if (e.rpcError() && !e.rpcError().get().message.empty()) return e.rpcError().get().message;
  return e.errMsg;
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
