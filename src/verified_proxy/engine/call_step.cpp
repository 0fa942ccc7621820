#include "verified_proxy/engine/call_step.hpp"

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace verified_proxy {

namespace {

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// An error object of a rate limit: JSON-RPC's "limit exceeded" (-32005),
// an HTTP status put in the object (429), or words of providers that say
// so with another code.
bool rateLimited(const RpcErrorObject& o) {
  if (o.code == -32005 || o.code == 429) return true;
  const std::string m = utils::toLowerAscii(o.message);
  return has(m, "rate limit") || has(m, "rate-limit") || has(m, "ratelimit") || has(m, "too many requests") ||
         has(m, "capacity") || has(m, "quota");
}

// An error object of a method the server does not serve: it has no such
// method (-32601) or does not support it (-32004), or its words say the
// key's plan does not have it ("eth_getProof is not available on the Free
// tier"), or name the method as not served.
bool notServed(const RpcErrorObject& o, BackendCapability cap) {
  if (o.code == -32601 || o.code == -32004) return true;
  const std::string m = utils::toLowerAscii(o.message);
  if (has(m, " tier") || has(m, " plan") || has(m, "upgrade your")) return true;
  const std::string method = utils::toLowerAscii(callName(cap));
  return has(m, method) && (has(m, "not available") || has(m, "not supported") || has(m, "unsupported") ||
                            has(m, "not allowed") || has(m, "disabled") || has(m, "not enabled"));
}

}  // namespace

CallOutcome outcomeOf(const ErrorTuple& e, BackendCapability cap, std::string_view aside) {
  if (!aside.empty()) return CallOutcome::SetAside;
  switch (e.errType) {
    case EngineError::BackendFetchError: return e.rpcError ? CallOutcome::ClientError : CallOutcome::Unanswered;
    case EngineError::BackendDecodingError: {
      if (!e.rpcError) return CallOutcome::Undecodable;
      // An error object the server answered: the server's state, or the
      // client's.
      if (serverLacksBlock(e)) return CallOutcome::Lacking;
      const RpcErrorObject& o = e.rpcError.get();
      if (rateLimited(o)) return CallOutcome::RateLimited;
      if (notServed(o, cap)) return CallOutcome::NotServed;
      return CallOutcome::ClientError;
    }
    case EngineError::VerificationError: return CallOutcome::WrongAnswer;
    case EngineError::UnavailableDataError: return CallOutcome::Lacking;
    case EngineError::BackendEncodingError:
    case EngineError::BackendError:
    case EngineError::FrontendError:
    case EngineError::InvalidDataError: return CallOutcome::ClientError;
  }
  return CallOutcome::ClientError;
}

bool serverAnswered(const ErrorTuple& e) noexcept {
  return e.rpcError.isSome() || e.errType == EngineError::BackendDecodingError;
}

bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e) {
  if (unreached(e) && e.unsent) return true;
  if (!hedgedCapability(cap)) return false;
  return unreached(e) || outcomeOf(e, cap) == CallOutcome::RateLimited;
}

ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx, std::string_view option) {
  return ErrorTuple{EngineError::BackendFetchError, noAnswerWithin(deadline, option), idx};
}

namespace detail {

void logHedge(BackendCapability cap, int64_t idx, int64_t other, std::chrono::steady_clock::duration after) {
  SVP_DEBUG("Backend slow to answer, asked another too", topics = "vp_engine", ("cap", std::string(enumName(cap))),
            ("backendIdx", idx), ("otherIdx", other),
            ("afterMs", std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
}

std::string serverWords(const ErrorTuple& e) {
  if (e.rpcError && !e.rpcError.get().message.empty()) return e.rpcError.get().message;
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
