/*
 * Asks one peer whether it can reach this host and turns the outcome into a reachability answer
 * for the shared verdict. The peer is asked through the AutoNAT client under a time limit, and the
 * way that call ends picks the answer. The answer is recorded before the caller gets it, so the
 * verdict is up to date by then.
 */
#include "zeze2r/protocols/connectivity/autonat/service.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r::autonat {

using orvane::CancelledError;

AutonatServiceRef AutonatService::create(AutonatClientRef client, RngRef rng, ReachabilityServiceOptions options,
                                         orvane::Duration dialTimeout) {
  auto s = std::make_shared<AutonatService>();
  s->autonatClient = std::move(client);
  s->rng = std::move(rng);
  s->options = options;
  // handleAnswer reads its limits from the verdict itself, not from options. A maxQueueSize below
  // 1 trips its assertion at the first answer that is not Unknown.
  s->verdict.maxQueueSize = options.maxQueueSize;
  s->verdict.minConfidence = options.minConfidence;
  s->dialTimeout = dialTimeout;
  return s;
}

Future<NetworkReachability> AutonatService::askPeer(HostViewRef sw, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  // Keeps the service alive across the waits below; this needs an owning shared_ptr, which create
  // provides.
  auto self = shared_from_this();
  // A skipped peer returns before record, so it leaves no trace in the verdict.
  if (skipAsk(sw, peerId)) co_return NetworkReachability::Unknown;
  const std::string peerText = toString(peerId);
  SVP_TRACE("Asking peer for reachability", topics = "zeze2r autonatservice", ("peerId", peerText));
  NetworkReachability ans = NetworkReachability::Unknown;
  try {
    co_await orvane::wait(autonatClient->dialMe(sw, peerId), dialTimeout);
    SVP_DEBUG("dialMe answer is reachable", topics = "zeze2r autonatservice", ("peerId", peerText));
    ans = NetworkReachability::Reachable;
  } catch (const AutonatUnreachableError& e) {
    SVP_DEBUG("dialMe answer is not reachable", topics = "zeze2r autonatservice", ("description", e.message()),
              ("peerId", peerText));
    ans = NetworkReachability::NotReachable;
  } catch (const orvane::AsyncTimeoutError& e) {
    // ans keeps its initial Unknown here and in the general handler below.
    SVP_DEBUG("dialMe timed out", topics = "zeze2r autonatservice", ("description", e.message()), ("peerId", peerText));
  } catch (const CancelledError&) {
    // Cancellation leaves without reaching record.
    throw;
  } catch (const results::CatchableError& e) {
    SVP_DEBUG("dialMe unexpected error", topics = "zeze2r autonatservice", ("description", e.message()),
              ("peerId", peerText));
  }
  co_await record(sw, ans, std::nullopt);
  co_return ans;
}

}  // namespace zeze2r::autonat
