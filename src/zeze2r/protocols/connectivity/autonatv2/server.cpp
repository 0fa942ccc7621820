/*
 * Answers dial requests with a chain of coroutines. handleStream reads one frame and passes a
 * DialRequest to handleDialRequest, which looks up the observed IP, chooses an address, collects
 * dial data if the IPs differ, dials, and runs the dial-back exchange, in that order. A step that
 * yields no result ends the request early with its own response status. Time limits are set by the
 * callers through orvane::wait, not inside the exchanges they bound. Member coroutines that
 * suspend hold a Ref to their object, because `this` alone would not keep it alive.
 */
#include "zeze2r/protocols/connectivity/autonatv2/server.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/ipaddr.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dialer.hpp"

namespace zeze2r::autonatv2 {

using orvane::CancelledError;

namespace {

Future<void> handleStream(AutonatV2Ref self, ConnectionRef stream) {
  co_await orvane::raises<CancelledError>();
  // Holds a cancellation until the stream is closed: co_await is not allowed inside a catch
  // handler, so the close has to come after the try block.
  std::exception_ptr cancelled;
  try {
    std::optional<AutonatV2Msg> msg;
    try {
      std::vector<uint8_t> frame = co_await readLp(stream, AutonatV2ServerMaxFrame);
      auto m = AutonatV2Msg::decode(frame);
      if (!m) SVP_TRACE("Unable to decode AutonatV2Msg", ("error", m.error().message));
      else msg = std::move(m).value();
    } catch (const LPStreamError& e) {
      SVP_DEBUG("Could not receive AutonatV2Msg", ("description", e.message()));
    }
    // Stays empty when reading or decoding failed; the stream is then closed without a response.
    if (msg) {
      SVP_DEBUG("Received message", ("kind", enumName(msg->kind)));
      if (msg->kind != MsgKind::DialRequest) {
        SVP_DEBUG("Expecting DialRequest", ("receivedMsgType", enumName(msg->kind)));
      } else {
        try {
          co_await self->handleDialRequest(stream, msg->dialRequest);
        } catch (const LPStreamRemoteClosedError& e) {
          SVP_DEBUG("Stream closed by peer", ("description", e.message()), ("peer", shortLog(stream->peerId)));
        } catch (const LPStreamError& e) {
          SVP_DEBUG("Stream Error", ("description", e.message()));
        }
      }
    }
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  co_await stream->close();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

Future<void> sendDialResponse(ConnectionRef conn, ResponseStatus status, std::optional<uint32_t> addrIdx,
                              std::optional<DialStatus> dialStatus) {
  // Encodes at the call, not at the await, since this is a plain function that hands back
  // writeLp's future. Leaving out addrIdx and dialStatus keeps both fields off the wire.
  auto bytes = encode(AutonatV2Msg::of(DialResponse{status, addrIdx, dialStatus}));
  return writeLp(conn, bytes);
}

// An empty result means the asker has already been answered, so a caller must return without
// sending anything more. A missing observed address gives EInternalError, a relayed one
// EDialRefused.
Future<std::optional<MultiAddress>> findObservedIPAddr(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  if (!conn->observedAddr) {
    co_await sendDialResponse(conn, ResponseStatus::EInternalError);
    co_return std::nullopt;
  }
  // Carries two answers: whether the address could be examined at all, tested first, and then
  // whether it contains a circuit part.
  auto relayed = contains(*conn->observedAddr, mc::p2pCircuit);
  if (!relayed) {
    SVP_ERROR("Invalid observed address", topics = "zeze2r autonat v2 server");
    co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
    co_return std::nullopt;
  }
  if (relayed.value()) {
    SVP_ERROR("Invalid observed address: relayed address", topics = "zeze2r autonat v2 server");
    co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
    co_return std::nullopt;
  }
  // Part 0 is the IP alone: "/ip4/a.b.c.d/tcp/4001" gives "/ip4/a.b.c.d", so the port plays no
  // role in the later comparison.
  auto first = getPart(*conn->observedAddr, int64_t{0});
  if (!first) {
    SVP_ERROR("Invalid observed address", topics = "zeze2r autonat v2 server");
    co_await sendDialResponse(conn, ResponseStatus::EInternalError);
    co_return std::nullopt;
  }
  co_return std::move(first).value();
}

// Success means the nonce was written and a decodable DialBackResponse came back. An undecodable
// reply or a remote close becomes EDialBackError here, while other stream errors pass to the
// caller. No time limit applies inside; the caller wraps the exchange in one.
Future<DialStatus> dialBack(ConnectionRef conn, Nonce nonce) {
  co_await orvane::raises<DialFailedError, LPStreamError, CancelledError>();
  try {
    auto bytes = encode(DialBack{nonce});
    co_await writeLp(conn, bytes);
    std::vector<uint8_t> frame = co_await readLp(conn, AutonatV2ServerMaxFrame);
    auto resp = DialBackResponse::decode(frame);
    if (!resp) {
      SVP_TRACE("DialBack failed, could not decode DialBackResponse", topics = "zeze2r autonat v2 server",
                ("error", resp.error().message));
      co_return DialStatus::EDialBackError;
    }
  } catch (const LPStreamRemoteClosedError& e) {
    SVP_DEBUG("DialBack failed, remote closed the connection", topics = "zeze2r autonat v2 server",
              ("description", e.message()));
    co_return DialStatus::EDialBackError;
  }
  SVP_TRACE("DialBack successful", topics = "zeze2r autonat v2 server");
  co_return DialStatus::Ok;
}

AutonatV2Ref AutonatV2::create(const HostViewRef& sw, AutonatV2Config config) {
  AutonatV2Ref a(new AutonatV2());
  a->sw = sw;
  a->config = config;
  AutonatV2* self = a.get();  // the protocol owns its handler
  // Captures a raw pointer because a Ref stored in the object's own handler would form a cycle and
  // keep it alive forever. The Ref made for each stream keeps the object alive while that stream
  // is handled.
  a->setHandler([self](ConnectionRef conn, std::string) { return handleStream(AutonatV2Ref(self), std::move(conn)); });
  a->setCodec(DialRequestCodec);
  return a;
}

bool AutonatV2::canDial(const MultiAddress& addr) const {
  auto s = sw.lock();
  // The switch is held weakly, so it may be gone by now; nothing can be dialled then.
  if (!s) return false;
  // Tells which IP families the host's own listen addresses cover. With only ip4 covered, a
  // "/ip6/…" address is refused before any transport is asked.
  const auto [v4, v6] = ipSupport(s->peerInfo()->listenAddrs);
  if (auto first = getPart(addr, int64_t{0})) {
    const MultiAddress& part = first.value();
    auto code = protoCode(part);
    if (code && (code.value() == mc::ip4 || code.value() == mc::ip6)) {
      const bool isV4 = code.value() == mc::ip4;
      if (isV4 && !v4) return false;
      if (!isV4 && !v6) return false;
      if (!config.allowPrivateAddresses) {
        // The plain text of the address part ("/ip4/a.b.c.d", "/ip6/…"):
        // IPv6 and 0/8 count too, or a peer could aim our dials at the
        // host's own or its network's services.
        const std::string text = toString(part);
        // The prefix "/ip4/" or "/ip6/" is five characters long, so substr(5) leaves the bare IP:
        // "/ip4/a.b.c.d" becomes "a.b.c.d". The size test keeps an empty IP text from being
        // checked.
        if (text.size() > 5 && isPrivateDialTarget(std::string_view(text).substr(5), !isV4)) return false;
      }
    }
  }
  for (const auto& t : s->transports())
    if (t->handles(addr)) return true;
  return false;
}

// Dials, opens a stream and negotiates the dial-back protocol on it. Ordinary failures become an
// empty result and only cancellation is raised. On success the caller takes over both the muxer
// and the stream and has to close them.
Future<std::optional<DialBackConn>> AutonatV2::forceNewConnection(PeerId pid, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<CancelledError>();
  const AutonatV2Ref self(this);
  auto s = sw.lock();
  if (!s) co_return std::nullopt;
  try {
    MuxerRef mux = co_await s->dialAndUpgrade(pid, addrs, Direction::Out);
    if (!mux) co_return std::nullopt;
    ConnectionRef stream = co_await mux->newStream("", false);
    std::exception_ptr failure;
    ConnectionRef negotiated;
    try {
      std::vector<std::string> protos;
      protos.emplace_back(DialBackCodec);
      negotiated = co_await s->negotiateStream(stream, protos);
    } catch (const CancelledError&) {
      failure = std::current_exception();
    } catch (const results::CatchableError&) {
    }
    if (!negotiated) {
      // Nothing of this connection is used again: close it rather than leave it open.
      co_await stream->close();
      co_await mux->close();
      if (failure) std::rethrow_exception(failure);
      co_return std::nullopt;
    }
    co_return DialBackConn{mux, negotiated};
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError&) {
    co_return std::nullopt;
  }
}

// Returns the position in the asker's own list, because DialDataRequest and DialResponse refer to
// the address by that index. If entry 0 cannot be dialled and entry 1 can, the result is 1 and
// later entries are not looked at.
std::optional<uint32_t> AutonatV2::chooseDialAddr(const std::vector<MultiAddress>& addrs) const {
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!canDial(addrs[i])) continue;
    SVP_DEBUG("Trying to dial", topics = "zeze2r autonat v2 server", ("chosenAddrs", toString(addrs[i])),
              ("addrIdx", static_cast<uint32_t>(i)));
    return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

Future<std::optional<DialBackConn>> AutonatV2::dialChosen(PeerId pid, MultiAddress addr) {
  co_await orvane::raises<CancelledError>();
  const AutonatV2Ref self(this);
  std::vector<MultiAddress> one;
  one.push_back(std::move(addr));
  auto attempt = forceNewConnection(pid, std::move(one));
  try {
    // One dialTimeout covers the dial, the new stream and the negotiation together, as all three
    // run inside forceNewConnection.
    co_return co_await orvane::wait(attempt, config.dialTimeout);
  } catch (const orvane::AsyncTimeoutError&) {
    SVP_TRACE("Dial timed out", topics = "zeze2r autonat v2 server");
  }
  co_return std::nullopt;
}

// Counts payload bytes only, not framing, and may end above the target. With dialDataSize 10000
// and payloads of 4096, the total goes 4096, 8192, 12288 and the loop stops after three frames. A
// size of 0 reads nothing.
Future<void> AutonatV2::handleDialDataResponses(ConnectionRef conn) {
  co_await orvane::raises<AutonatV2Error, LPStreamError, CancelledError>();
  const AutonatV2Ref self(this);
  uint64_t total = 0;
  while (total < config.dialDataSize) {
    std::vector<uint8_t> frame = co_await readLp(conn, DialDataMaxFrame);
    const AutonatV2Msg m = decodeMsgOrRaise(frame);
    SVP_DEBUG("Received message", topics = "zeze2r autonat v2 server");
    if (m.kind != MsgKind::DialDataResponse)
      throw AutonatV2Error(std::string("Expecting DialDataResponse, got ") + enumName(m.kind));
    const uint64_t got = m.dialDataResponse.data.size();
    // An empty payload adds nothing to the total, so a run of them is ended by the time limit in
    // handleDialRequest, not by this loop.
    total += got;
    SVP_DEBUG("received data", topics = "zeze2r autonat v2 server", ("dataReceived", got),
              ("totalDataReceived", total));
  }
}

// Returns false when the asker sends an undecodable frame or another message kind. Stream errors
// are not turned into false; they propagate, as the stream is then no use for a response either.
Future<bool> AutonatV2::amplificationAttackPrevention(ConnectionRef conn, uint32_t addrIdx) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  const AutonatV2Ref self(this);
  // The request has to go out before any reading: it tells the asker which address was chosen and
  // how many bytes to send.
  auto bytes = encode(AutonatV2Msg::of(DialDataRequest{addrIdx, config.dialDataSize}));
  co_await writeLp(conn, bytes);
  try {
    co_await handleDialDataResponses(conn);
  } catch (const AutonatV2Error& e) {
    SVP_ERROR("Amplification attack prevention failed", topics = "zeze2r autonat v2 server",
              ("description", e.message()));
    co_return false;
  }
  co_return true;
}

Future<void> AutonatV2::handleDialRequest(ConnectionRef conn, DialRequest req) {
  co_await orvane::raises<LPStreamError, CancelledError>();
  const AutonatV2Ref self(this);
  // Exactly one DialResponse per request: findObservedIPAddr has answered
  // already when it gives none.
  std::optional<MultiAddress> observedIp = co_await findObservedIPAddr(conn);
  if (!observedIp) {
    SVP_TRACE("Could not find observed IP address", topics = "zeze2r autonat v2 server");
    co_return;
  }
  // The address is chosen first, but another IP than the asker's is dialled
  // only once the asker has paid for it with dial data: dialling first would
  // let anyone aim this host's connection attempts at a third party.
  const std::optional<uint32_t> addrIdx = chooseDialAddr(req.addrs);
  if (!addrIdx) {
    SVP_TRACE("No dialable addresses found", topics = "zeze2r autonat v2 server");
    co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
    co_return;
  }
  const uint32_t idx = *addrIdx;
  const MultiAddress testAddr = req.addrs[idx];
  auto testIp = getPart(testAddr, int64_t{0});
  // Compares the bytes of the leading address part, so the same IP with another port counts as
  // equal. If the part cannot be extracted, the addresses count as different and dial data is
  // demanded.
  const bool sameIp = testIp && testIp.value().data.buffer == observedIp->data.buffer;
  if (!sameIp) {
    SVP_TRACE("Starting amplification attack prevention", topics = "zeze2r autonat v2 server",
              ("observedIPAddr", toString(*observedIp)), ("testAddr", toString(testAddr)));
    bool delivered = false;
    auto exchange = amplificationAttackPrevention(conn, idx);
    try {
      delivered = co_await orvane::wait(exchange, config.amplificationAttackTimeout);
    } catch (const orvane::AsyncTimeoutError&) {
      SVP_DEBUG("Amplification attack prevention timeout", topics = "zeze2r autonat v2 server",
                ("timeout", orvane::toString(config.amplificationAttackTimeout)), ("peer", shortLog(conn->peerId)));
    }
    // Covers both a timeout and a failed exchange, so each gets the same EDialRefused and no dial
    // takes place.
    if (!delivered) {
      co_await sendDialResponse(conn, ResponseStatus::EDialRefused);
      co_return;
    }
  }
  std::optional<DialBackConn> dialBackConn = co_await dialChosen(conn->peerId, testAddr);
  if (!dialBackConn) {
    SVP_TRACE("Dial failed", topics = "zeze2r autonat v2 server");
    // ResponseStatus::Ok says that the request was carried out; the failed dial itself is reported
    // in the dial status. The client side reads this pair as NotReachable.
    co_await sendDialResponse(conn, ResponseStatus::Ok, idx, DialStatus::EDialError);
    co_return;
  }
  const DialBackConn held = *dialBackConn;
  // From here on the new connection is open, so any exception is held until stream and muxer are
  // closed, then rethrown.
  std::exception_ptr failure;
  try {
    SVP_DEBUG("Sending DialBack", topics = "zeze2r autonat v2 server", ("nonce", req.nonce), ("addrIdx", idx),
              ("addr", toString(testAddr)));
    // Starts as a failure so that the two handlers below need only log; a completed exchange
    // overwrites it.
    DialStatus status = DialStatus::EDialBackError;
    auto exchange = dialBack(held.stream, req.nonce);
    try {
      status = co_await orvane::wait(exchange, config.dialTimeout);
    } catch (const DialFailedError& e) {
      SVP_DEBUG("DialBack failed", topics = "zeze2r autonat v2 server", ("description", e.message()));
    } catch (const orvane::AsyncTimeoutError&) {
      SVP_DEBUG("DialBack timeout", topics = "zeze2r autonat v2 server",
                ("timeout", orvane::toString(config.dialTimeout)));
    }
    // Sent inside the try block so that a failing write still reaches the two closes below.
    co_await sendDialResponse(conn, ResponseStatus::Ok, idx, status);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await held.stream->close();
  co_await held.muxer->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zeze2r::autonatv2
