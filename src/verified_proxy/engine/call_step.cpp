#include "verified_proxy/engine/call_step.hpp"

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace verified_proxy {

namespace {

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }
bool hasAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (has(text, w)) return true;
  return false;
}

// What providers' error objects say of the server's state, the one table
// of their words: judged in this order, for a rate limit's words may name
// a plan ("upgrade your account") and a limit of one request may name the
// method and the tier ("Under the Free tier plan, you can make eth_getLogs
// requests with up to a 10 block range").
CallOutcome judgedObject(const RpcErrorObject& o, BackendCapability cap) {
  const std::string m = utils::toLowerAscii(o.message);
  // An execution's revert is the client's, whatever its reason says
  // ("capacity exceeded", "quota").
  if (o.code == 3 || has(m, "execution reverted") || has(m, "revert")) return CallOutcome::ClientError;
  // The server lacks the state of the block named (a full node keeps the
  // state of recent blocks only).
  if (has(m, "missing trie node")) return CallOutcome::Lacking;
  // A rate limit, in providers' words.
  if (hasAny(m, {"rate limit", "rate-limit", "ratelimit", "too many requests", "per second", "/second", "/sec",
                 "request limit reached", "requests limit reached", "exceeded its compute units", "capacity", "quota"}))
    return CallOutcome::RateLimited;
  // A limit of this one request: its block range, the size of its answer,
  // the count of its results. Another server's may be larger.
  if (hasAny(m, {"block range", "blocks range", "range limit", "range is too large", "range too large",
                 "exceed maximum", "is limited to", "response size", "size exceeded", "too large", "returned more than",
                 "too many results"}))
    return CallOutcome::RequestLimit;
  // JSON-RPC's "limit exceeded", an HTTP status put in the object, a
  // provider's own codes of a rate limit.
  if (o.code == -32005 || o.code == 429 || o.code == -32007 || o.code == -32029) return CallOutcome::RateLimited;
  // The server's passing state: an internal error, a request that timed
  // out inside it, one it cannot take now.
  if (o.code == -32603 || o.code == -32011 ||
      hasAny(m, {"timed out", "timeout", "internal error", "try again", "temporarily", "overloaded", "busy"}))
    return CallOutcome::Passing;
  // A method the server does not serve: it has no such method (-32601) or
  // does not support it (-32004), or its words say the key's plan does not
  // have it ("eth_getProof is not available on the Free tier"), or name the
  // method as not served.
  if (o.code == -32601 || o.code == -32004) return CallOutcome::NotServed;
  if (hasAny(m, {" tier", " plan", "upgrade your"})) return CallOutcome::NotServed;
  const std::string method = utils::toLowerAscii(callName(cap));
  if (has(m, method) &&
      hasAny(m, {"not available", "not supported", "unsupported", "not allowed", "disabled", "not enabled"}))
    return CallOutcome::NotServed;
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
      if (serverLacksBlock(e)) return CallOutcome::Lacking;
      return judgedObject(e.rpcError().get(), cap);
    case FailureCause::Undecodable: return CallOutcome::Undecodable;
    case FailureCause::WrongAnswer: return CallOutcome::WrongAnswer;
    case FailureCause::Lacking:
    case FailureCause::NoSuchBlock: return CallOutcome::Lacking;
    case FailureCause::Unclassified:
    case FailureCause::NoneEligible:
    case FailureCause::ClientOwn: return CallOutcome::ClientError;
  }
  return CallOutcome::ClientError;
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
