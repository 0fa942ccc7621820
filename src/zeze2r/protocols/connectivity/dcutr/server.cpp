#include "zeze2r/protocols/connectivity/dcutr/server.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/connectivity/dcutr/client.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r::dcutr {

using orvane::CancelledError;

namespace {

// One exchange on an incoming stream. Only cancellation leaves it.
orvane::Future<void> handleStream(DcutrRef self, ConnectionRef stream) {
  co_await orvane::raises<CancelledError>();
  HostViewRef sw = self->sw.lock();
  if (!sw) co_return;
  std::vector<MultiAddress> peerDialableAddrs;
  try {
    DcutrMsg connectMsg = co_await readMsg(stream);
    SVP_DEBUG("Dcutr receiver received a Connect message.", topics = "zeze2r hpservice",
              ("connectMsg", toString(connectMsg)));
    const std::vector<MultiAddress> ourAddrs = ourAnnouncedAddrs(*sw);
    if (getHolePunchableAddrs(ourAddrs).empty()) {
      SVP_DEBUG("Dcutr receiver has no supported dialable addresses. Aborting Dcutr.", topics = "zeze2r hpservice",
                ("ourAddrs", shortLog(ourAddrs)));
      co_return;
    }
    peerDialableAddrs = remoteCandidates(connectMsg.addrs, self->allowNonPublicCandidates);
    if (peerDialableAddrs.empty()) {
      co_await send(stream, MsgType::Connect, ourAddrs);
      SVP_DEBUG("Dcutr receiver has sent a Connect message back.", topics = "zeze2r hpservice");
      DcutrMsg syncMsg = co_await readMsg(stream);
      SVP_DEBUG("Dcutr receiver has received a Sync message.", topics = "zeze2r hpservice",
                ("syncMsg", toString(syncMsg)));
      SVP_DEBUG("Dcutr initiator has no supported dialable addresses to connect to. Aborting Dcutr.",
                topics = "zeze2r hpservice", ("addrs", shortLog(connectMsg.addrs)));
      co_return;
    }
    SVP_DEBUG("Dcutr receiver registering expected incoming connection", topics = "zeze2r hpservice",
              ("remotePeerId", shortLog(stream->peerId)));
    orvane::Future<MuxerRef> expectedIncoming = expectDcutrConnection(*sw, stream->peerId, Direction::In);
    std::exception_ptr failure;
    try {
      SVP_DEBUG("Dcutr receiver registering expected outgoing connection", topics = "zeze2r hpservice",
                ("remotePeerId", shortLog(stream->peerId)));
      // Not raced: it lets our own dials be kept past the per-peer limit.
      orvane::Future<MuxerRef> expectedOutgoing = expectDcutrConnection(*sw, stream->peerId, Direction::Out);
      try {
        co_await send(stream, MsgType::Connect, ourAddrs);
        SVP_DEBUG("Dcutr receiver has sent a Connect message back.", topics = "zeze2r hpservice");
        DcutrMsg syncMsg = co_await readMsg(stream);
        SVP_DEBUG("Dcutr receiver has received a Sync message.", topics = "zeze2r hpservice",
                  ("syncMsg", toString(syncMsg)));
        const int64_t maxDials = std::max<int64_t>(self->maxDialableAddrs, 0);
        if (static_cast<int64_t>(peerDialableAddrs.size()) > maxDials)
          peerDialableAddrs.resize(static_cast<size_t>(maxDials));
        SVP_DEBUG("Dcutr receiver starting direct dial attempts", topics = "zeze2r hpservice",
                  ("peerDialableAddrs", shortLog(peerDialableAddrs)),
                  ("connectTimeout", std::to_string(orvane::milliseconds(self->connectTimeout)) + "ms"));
        const DialRaceEnd end = co_await raceDirectDials(sw, stream->peerId, peerDialableAddrs, Direction::Out,
                                                         expectedIncoming, self->connectTimeout, false);
        switch (end) {
          case DialRaceEnd::Connected:
            SVP_DEBUG("Dcutr receiver has directly connected to the remote peer.", topics = "zeze2r hpservice");
            break;
          case DialRaceEnd::AllFailed:
            SVP_DEBUG("Dcutr receiver could not connect to the remote peer, all connect attempts failed",
                      topics = "zeze2r hpservice", ("peerDialableAddrs", shortLog(peerDialableAddrs)),
                      ("description", "all direct dial attempts failed"));
            break;
          case DialRaceEnd::TimedOut:
            SVP_DEBUG("Dcutr receiver could not connect to the remote peer, all connect attempts timed out",
                      topics = "zeze2r hpservice", ("peerDialableAddrs", shortLog(peerDialableAddrs)),
                      ("description", "Timeout exceeded!"));
            break;
        }
      } catch (...) {
        failure = std::current_exception();
      }
      orvane::cancelSoon(expectedOutgoing);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    orvane::cancelSoon(expectedIncoming);
    if (failure) std::rethrow_exception(failure);
  } catch (const CancelledError&) {
    SVP_TRACE("cancelled Dcutr receiver", topics = "zeze2r hpservice");
    throw;
  } catch (const results::CatchableError& e) {
    SVP_WARN("Unexpected error when Dcutr receiver tried to connect to the remote peer", topics = "zeze2r hpservice",
             ("description", e.message()));
  }
}

}  // namespace

DcutrRef Dcutr::create(const HostViewRef& sw, orvane::Duration connectTimeout, int64_t maxDialableAddrs,
                       bool allowNonPublicCandidates) {
  DcutrRef d(new Dcutr());
  d->sw = sw;
  d->connectTimeout = connectTimeout;
  d->maxDialableAddrs = maxDialableAddrs;
  d->allowNonPublicCandidates = allowNonPublicCandidates;
  // A plain pointer: the protocol owns its handler.
  Dcutr* self = d.get();
  d->setHandler([self](ConnectionRef conn, std::string) { return handleStream(DcutrRef(self), std::move(conn)); });
  d->setCodec(std::string(DcutrCodec));
  return d;
}

}  // namespace zeze2r::dcutr
