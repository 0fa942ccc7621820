#include "zeze2r/protocols/connectivity/dcutr/client.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r::dcutr {

using orvane::CancelledError;

std::vector<MultiAddress> ourAnnouncedAddrs(const HostView& sw) {
  const auto& observed = sw.peerStore()->identify->observedAddrManager;
  std::vector<MultiAddress> addrs = observed->getMostObservedProtosAndPorts();
  if (!addrs.empty()) return addrs;
  if (!sw.peerInfo()->addrs.empty()) return sw.peerInfo()->addrs;
  for (const MultiAddress& listen : sw.peerInfo()->listenAddrs) addrs.push_back(observed->guessDialableAddr(listen));
  return addrs;
}

orvane::Future<void> DcutrClient::startSync(HostViewRef sw, PeerId remotePeerId,
                                            std::vector<MultiAddress> addrs) const {
  co_await orvane::raises<DcutrError, CancelledError>();
  const std::string self = shortLog(sw->peerInfo()->peerId);
  const orvane::Duration timeout = connectTimeout;
  const int64_t maxDials = maxDialableAddrs;
  const bool allowNonPublic = allowNonPublicCandidates;
  if (getHolePunchableAddrs(addrs).empty()) {
    SVP_DEBUG("Dcutr initiator has no supported dialable addresses. Aborting Dcutr.", topics = "zeze2r dcutrclient",
              ("addrs", shortLog(addrs)), ("peerId", self));
    co_return;
  }
  ConnectionRef stream;
  std::vector<MultiAddress> peerDialableAddrs;
  std::exception_ptr outcome;
  try {
    try {
      stream = co_await sw->dial(remotePeerId, std::string(DcutrCodec));
      co_await send(stream, MsgType::Connect, addrs);
      SVP_DEBUG("Dcutr initiator has sent a Connect message.", topics = "zeze2r dcutrclient", ("peerId", self));
      const orvane::Moment rttStart = orvane::Moment::now();
      DcutrMsg answer = co_await readMsg(stream);
      peerDialableAddrs = remoteCandidates(answer.addrs, allowNonPublic);
      if (peerDialableAddrs.empty()) {
        SVP_DEBUG("Dcutr receiver has no supported dialable addresses to connect to. Aborting Dcutr.",
                  topics = "zeze2r dcutrclient", ("addrs", shortLog(answer.addrs)), ("peerId", self));
      } else {
        const orvane::Duration half = halfRtt(orvane::Moment::now() - rttStart);
        SVP_DEBUG("Dcutr initiator has received a Connect message back.", topics = "zeze2r dcutrclient",
                  ("connectAnswer", toString(answer)), ("peerId", self));
        SVP_DEBUG("Dcutr initiator registering expected incoming connection", topics = "zeze2r dcutrclient",
                  ("remotePeerId", shortLog(stream->peerId)), ("peerId", self));
        orvane::Future<MuxerRef> expected = expectDcutrConnection(*sw, stream->peerId, Direction::In);
        std::exception_ptr inner;
        DialRaceEnd end = DialRaceEnd::Connected;
        try {
          co_await send(stream, MsgType::Sync, {});
          SVP_DEBUG("Dcutr initiator has sent a Sync message.", topics = "zeze2r dcutrclient", ("peerId", self));
          co_await orvane::sleepAsync(half);
          if (static_cast<int64_t>(peerDialableAddrs.size()) > maxDials)
            peerDialableAddrs.resize(static_cast<size_t>(std::max<int64_t>(maxDials, 0)));
          SVP_DEBUG("Dcutr initiator starting direct dial attempts", topics = "zeze2r dcutrclient",
                    ("peerDialableAddrs", shortLog(peerDialableAddrs)),
                    ("connectTimeout", std::to_string(orvane::milliseconds(timeout)) + "ms"), ("peerId", self));
          end = co_await raceDirectDials(sw, stream->peerId, peerDialableAddrs, Direction::In, expected, timeout, true);
          if (end == DialRaceEnd::Connected)
            SVP_DEBUG("Dcutr initiator has directly connected to the remote peer.", topics = "zeze2r dcutrclient",
                      ("peerId", self));
        } catch (...) {
          inner = std::current_exception();
        }
        orvane::cancelSoon(expected);
        if (inner) std::rethrow_exception(inner);
        // A race without a direct connection is this call's usual failure;
        // its error is made without raising until the stream is closed.
        if (end != DialRaceEnd::Connected) {
          const bool allFailed = end == DialRaceEnd::AllFailed;
          const std::string text =
              allFailed ? "Dcutr initiator could not connect to the remote peer, all connect attempts failed"
                        : "Dcutr initiator could not connect to the remote peer, all connect attempts timed out";
          SVP_DEBUG(text, topics = "zeze2r dcutrclient", ("peerDialableAddrs", shortLog(peerDialableAddrs)),
                    ("peerId", self));
          std::exception_ptr cause =
              allFailed ? std::make_exception_ptr(AllFuturesFailedError("all direct dial attempts failed"))
                        : std::make_exception_ptr(orvane::AsyncTimeoutError("Timeout exceeded!"));
          outcome = std::make_exception_ptr(DcutrError(text, cause));
        }
      }
    } catch (const CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      SVP_DEBUG("Unexpected error when Dcutr initiator tried to connect to the remote peer",
                topics = "zeze2r dcutrclient", ("description", e.message()), ("peerId", self));
      throw DcutrError("Unexpected error when Dcutr initiator tried to connect to the remote peer: " + e.message(),
                       std::current_exception());
    }
  } catch (...) {
    outcome = std::current_exception();
  }
  if (stream) co_await orvane::noCancel(stream->close());
  if (outcome) std::rethrow_exception(outcome);
}

}  // namespace zeze2r::dcutr
