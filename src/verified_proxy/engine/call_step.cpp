#include "verified_proxy/engine/call_step.hpp"

#include "strelko/log.hpp"

namespace verified_proxy {

CallOutcome outcomeOf(const ErrorTuple& e, std::string_view aside) noexcept {
  if (!aside.empty()) return CallOutcome::SetAside;
  switch (e.errType) {
    case EngineError::BackendFetchError: return e.rpcError ? CallOutcome::ClientError : CallOutcome::Unanswered;
    case EngineError::BackendDecodingError:
      if (!e.rpcError) return CallOutcome::Undecodable;
      return serverLacksBlock(e) ? CallOutcome::Lacking : CallOutcome::ClientError;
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

bool retriedElsewhere(BackendCapability cap, const ErrorTuple& e) noexcept {
  return hedgedCapability(cap) && unreached(e);
}

ErrorTuple callDeadlinePassed(std::chrono::steady_clock::duration deadline, int64_t idx) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  return ErrorTuple{
      EngineError::BackendFetchError,
      "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"), idx};
}

namespace detail {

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
