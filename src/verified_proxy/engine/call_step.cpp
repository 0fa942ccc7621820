#include "verified_proxy/engine/call_step.hpp"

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
  using Registry = BackendRegistry<ExecutionApiBackend>;
  auto stall = std::make_shared<detail::StallMark<Registry>>(detail::StallMark<Registry>{registry, idx, started});
  return detail::timedCall(std::move(registry), BackendCapability::ChainId, idx, std::move(checking), started, bound,
                           "vp_engine", std::make_shared<bool>(true), std::move(stall));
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
