#include "zeze2r/protocols/connectivity/dcutr/core.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "orvane/transports/ipnet.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/utils/future.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r::dcutr {

using orvane::CancelledError;

const char* enumName(MsgType t) noexcept {
  switch (t) {
    case MsgType::Connect: return "Connect";
    case MsgType::Sync: return "Sync";
  }
  return "Unknown";
}

std::string toString(const DcutrMsg& msg) {
  std::string s = "(msgType: ";
  s += enumName(msg.msgType);
  s += ", addrs: [";
  for (size_t i = 0; i < msg.addrs.size(); ++i) {
    if (i) s += ", ";
    s += zeze2r::toString(msg.addrs[i]);
  }
  s += "])";
  return s;
}

orvane::Future<void> send(ConnectionRef conn, MsgType msgType, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  DcutrMsg msg{msgType, std::move(addrs)};
  const std::vector<uint8_t> bytes = relay::encode(msg);
  co_await writeLp(conn, bytes);
}

orvane::Future<DcutrMsg> readMsg(ConnectionRef stream) {
  co_await orvane::raises<LPStreamError, DcutrError, CancelledError>();
  std::vector<uint8_t> frame = co_await readLp(stream, DcutrMaxMsgSize);
  auto decoded = DcutrMsg::decode(frame);
  if (!decoded) throw DcutrError(decoded.error().message);
  co_return std::move(decoded).value();
}

namespace {

bool isHostCodec(MultiCodec c) {
  return c == mc::ip4 || c == mc::ip6 || c == mc::dns || c == mc::dns4 || c == mc::dns6 || c == mc::dnsaddr;
}

// Group addresses name no single host to punch through to.
bool isMulticast(const MultiAddress& ma) {
  auto ip = getIp(ma);
  return ip && orvane::isMulticast(orvane::initTAddress(*ip, 0));
}

}  // namespace

std::vector<MultiAddress> getHolePunchableAddrs(const std::vector<MultiAddress>& addrs) {
  std::vector<MultiAddress> out;
  out.reserve(addrs.size());
  for (const MultiAddress& ma : addrs) {
    auto codes = protocols(ma);
    if (!codes) continue;
    const std::vector<MultiCodec>& c = codes.value();
    if (c.empty() || !isHostCodec(c[0])) continue;
    int64_t keep = 0;
    if ((c.size() == 2 || (c.size() == 3 && c[2] == mc::p2p)) && c[1] == mc::tcp) keep = 2;
    else if ((c.size() == 3 || (c.size() == 4 && c[3] == mc::p2p)) && c[1] == mc::udp && c[2] == mc::quicV1) keep = 3;
    if (keep == 0) continue;
    if (static_cast<int64_t>(c.size()) == keep) {
      out.push_back(ma);
      continue;
    }
    // The trailing /p2p cut off: parts 0 to len - b, bounds inclusive.
    auto head = slice(ma, 0, static_cast<int64_t>(c.size()) - keep + 1);
    if (head) out.push_back(std::move(head).value());
  }
  return out;
}

std::vector<MultiAddress> remoteCandidates(const std::vector<MultiAddress>& addrs, bool allowNonPublic) {
  std::vector<MultiAddress> out = getHolePunchableAddrs(addrs);
  if (!allowNonPublic) std::erase_if(out, [](const MultiAddress& ma) { return !isPublicMA(ma) || isMulticast(ma); });
  return out;
}

namespace {

// A refused expectation as the protocol's own error.
orvane::Future<MuxerRef> asDcutrExpectation(orvane::Future<MuxerRef> fut) {
  if (fut.failed()) {
    try {
      std::rethrow_exception(fut.error());
    } catch (const AlreadyExpectingConnectionError& e) {
      throw DcutrError(e.message(), std::current_exception());
    }
  }
  return fut;
}

}  // namespace

orvane::Future<MuxerRef> expectDcutrConnection(const ConnManagerRef& connManager, const PeerId& peerId, Direction dir) {
  return asDcutrExpectation(connManager->expectConnection(peerId, dir));
}

orvane::Future<MuxerRef> expectDcutrConnection(HostView& host, const PeerId& peerId, Direction dir) {
  return asDcutrExpectation(host.expectConnection(peerId, dir));
}

orvane::Future<void> waitExpectedConnection(orvane::Future<MuxerRef> fut) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  co_await orvane::join(fut);
  if (fut.completed()) co_return;
  if (fut.cancelled()) throw CancelledError("expected connection cancelled");
  try {
    std::rethrow_exception(fut.error());
  } catch (const results::CatchableError& e) {
    throw DialFailedError(e.message(), std::current_exception());
  }
}

orvane::Future<DialRaceEnd> raceDirectDials(HostViewRef sw, PeerId peerId, std::vector<MultiAddress> candidates,
                                            Direction dialDir, orvane::Future<MuxerRef> expected,
                                            orvane::Duration timeout, bool initiator) {
  co_await orvane::raises<CancelledError>();
  std::vector<orvane::Future<void>> dialFuts;
  for (const MultiAddress& ma : candidates) dialFuts.push_back(sw->connect(peerId, {ma}, true, false, dialDir));
  const int64_t attempts = static_cast<int64_t>(dialFuts.size()) + 1;
  if (initiator)
    SVP_DEBUG("Dcutr initiator waiting for direct dial or incoming connection", topics = "zeze2r dcutrclient",
              ("attempts", attempts), ("peerId", shortLog(sw->peerInfo()->peerId)));
  // The race is followed through the futures' states, never through their
  // errors: every race without a candidate ends in failure, and raising
  // and catching on each would cost more than the exchange before it.
  const auto connected = [&] {
    if (expected.completed()) return true;
    return std::any_of(dialFuts.begin(), dialFuts.end(), [](const auto& d) { return d.completed(); });
  };
  const auto dialsEnded = [&] {
    return std::all_of(dialFuts.begin(), dialFuts.end(), [](const auto& d) { return d.failed() || d.cancelled(); });
  };
  // No timer for a zero limit: the race is decided by what has already ended.
  orvane::Future<void> deadline;
  if (!timeout.isZero()) deadline = orvane::sleepAsync(timeout);
  DialRaceEnd end = DialRaceEnd::TimedOut;
  std::exception_ptr cancelled;
  try {
    for (;;) {
      if (connected()) {
        end = DialRaceEnd::Connected;
        break;
      }
      std::vector<orvane::AnyFuture> running;
      for (const auto& d : dialFuts)
        if (!d.finished()) running.emplace_back(d);
      if (!expected.finished()) running.emplace_back(expected);
      if (running.empty()) {
        end = DialRaceEnd::AllFailed;
        break;
      }
      if (!deadline || deadline.finished()) {
        end = dialsEnded() ? DialRaceEnd::AllFailed : DialRaceEnd::TimedOut;
        break;
      }
      running.emplace_back(deadline);
      (void)co_await orvane::one(running);
    }
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (initiator)
    SVP_DEBUG("Dcutr initiator cancelling remaining direct dial attempts", topics = "zeze2r dcutrclient",
              ("attempts", attempts), ("peerId", shortLog(sw->peerInfo()->peerId)));
  else
    SVP_DEBUG("Dcutr receiver cancelling remaining direct dial attempts", topics = "zeze2r hpservice",
              ("attempts", attempts));
  std::vector<orvane::AnyFuture> all(dialFuts.begin(), dialFuts.end());
  if (deadline) all.emplace_back(deadline);
  if (!all.empty()) co_await orvane::noCancel(orvane::cancelAndWait(all));
  if (initiator)
    SVP_DEBUG("Dcutr initiator finished direct dial cleanup", topics = "zeze2r dcutrclient",
              ("peerId", shortLog(sw->peerInfo()->peerId)));
  else SVP_DEBUG("Dcutr receiver finished direct dial cleanup", topics = "zeze2r hpservice");
  if (cancelled) std::rethrow_exception(cancelled);
  co_return end;
}

}  // namespace zeze2r::dcutr
