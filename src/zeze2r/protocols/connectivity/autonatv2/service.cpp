/*
 * Picks the addresses to test, sends them to one peer through the v2 client and records the
 * verdict. askPeer gets its list from testAddresses, maps each expected request error to Unknown,
 * and hands the result to `record` from the base class. When there is nothing to ask, it returns
 * Unknown without recording anything.
 */
#include "zeze2r/protocols/connectivity/autonatv2/service.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r::autonatv2 {

using orvane::CancelledError;

AutonatV2ServiceRef AutonatV2Service::create(AutonatV2ServiceConfig config, AutonatV2ClientRef client, RngRef rng) {
  auto s = std::make_shared<AutonatV2Service>();
  s->config = config;
  s->client = std::move(client);
  s->rng = std::move(rng);
  // These values are passed by position, so their order must match the fields of
  // ReachabilityServiceOptions. They are copies: changing `config` later does not alter the
  // options or the verdict limits.
  s->options =
      ReachabilityServiceOptions{config.scheduleInterval, config.askNewConnectedPeers, config.numPeersToAsk,
                                 config.maxQueueSize,     config.minConfidence,        config.enableAddressMapper};
  s->verdict.maxQueueSize = config.maxQueueSize;
  s->verdict.minConfidence = config.minConfidence;
  return s;
}

// With candidates disabled, the advertised addresses are returned as they are. Otherwise
// candidates come first, because the answering server tests the first address it can dial.
std::vector<MultiAddress> AutonatV2Service::testAddresses(const HostViewRef& sw) const {
  if (!config.enableDialableCandidates) return sw->peerInfo()->addrs;
  std::vector<MultiAddress> candidates;
  ObservedAddrManagerRef observed =
      sw->peerStore() && sw->peerStore()->identify ? sw->peerStore()->identify->observedAddrManager : nullptr;
  if (observed) {
    for (const MultiAddress& listen : sw->peerInfo()->listenAddrs) {
      MultiAddress guess = observed->guessDialableAddr(listen);
      // A guess equal to the listen address brings nothing new and is left out.
      if (!(guess == listen)) candidates.push_back(std::move(guess));
    }
    if (auto v4 = observed->getProtocol(observed->observedIPsAndPorts, mc::ip4)) candidates.push_back(*v4);
    if (auto v6 = observed->getProtocol(observed->observedIPsAndPorts, mc::ip6)) candidates.push_back(*v6);
  }
  candidates.insert(candidates.end(), sw->peerInfo()->addrs.begin(), sw->peerInfo()->addrs.end());
  std::vector<MultiAddress> out;
  for (const MultiAddress& ma : candidates) {
    // Keeps the first occurrence and so the priority order: A, B, A becomes A, B. An unset address
    // policy accepts every address.
    if (std::find(out.begin(), out.end(), ma) != out.end()) continue;
    if (sw->peerInfo()->addressPolicy && !sw->peerInfo()->addressPolicy(ma)) continue;
    out.push_back(ma);
  }
  return out;
}

Future<NetworkReachability> AutonatV2Service::askPeer(HostViewRef sw, PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  // Keeps the service alive while the request is awaited.
  auto self = shared_from_this();
  if (skipAsk(sw, peerId)) co_return NetworkReachability::Unknown;
  const std::string peerText = toString(peerId);
  SVP_TRACE("Asking peer for reachability", topics = "zeze2r autonatv2 service", ("peerId", peerText));
  std::vector<MultiAddress> addrs = testAddresses(sw);
  if (addrs.empty()) {
    SVP_DEBUG("No candidate addresses to test, not asking peer", topics = "zeze2r autonatv2 service",
              ("peerId", peerText));
    co_return NetworkReachability::Unknown;
  }
  // Remains Unknown when any of the handlers below runs, and that Unknown is still recorded. A
  // cancellation is not caught here, so it leaves without recording an answer.
  NetworkReachability ans = NetworkReachability::Unknown;
  std::optional<MultiAddress> dialBackAddr;
  try {
    AutonatV2Response resp = co_await orvane::wait(client->sendDialRequest(peerId, addrs), requestTimeout);
    SVP_DEBUG("AutonatV2Response", topics = "zeze2r autonatv2 service",
              ("autonatV2Resp", std::string(enumName(resp.reachability)) + " " + shortLog(resp.dialResp)),
              ("peerId", peerText));
    ans = resp.reachability;
    dialBackAddr = resp.addrs;
  } catch (const LPStreamError& e) {
    SVP_DEBUG("DialRequest stream error", topics = "zeze2r autonatv2 service", ("description", e.message()),
              ("peerId", peerText));
  } catch (const DialFailedError& e) {
    SVP_DEBUG("DialRequest dial failed", topics = "zeze2r autonatv2 service", ("description", e.message()),
              ("peerId", peerText));
  } catch (const AutonatV2Error& e) {
    SVP_DEBUG("DialRequest error", topics = "zeze2r autonatv2 service", ("description", e.message()),
              ("peerId", peerText));
  } catch (const orvane::AsyncTimeoutError& e) {
    SVP_DEBUG("DialRequest timed out", topics = "zeze2r autonatv2 service", ("description", e.message()),
              ("peerId", peerText));
  }
  // A response can name an address and still be inconclusive, for example with status Ok but no
  // dial status. Such an address must not be recorded as one the peer dialled.
  if (ans == NetworkReachability::Unknown) dialBackAddr.reset();
  co_await record(sw, ans, dialBackAddr);
  co_return ans;
}

}  // namespace zeze2r::autonatv2
