#include "zeze2r/protocols/connectivity/relay/client.hpp"

#include "strelko/log.hpp"
#include "zeze2r/protocols/connectivity/relay/utils.hpp"

namespace zeze2r::relay {

namespace {

constexpr const char* kTopics = "zeze2r relay relay-client";
constexpr const char* kHandlerTopics = "zeze2r natservice";
constexpr const char* kAccessErr = "Trying to access value with err";

}  // namespace

RelayClientRef RelayClient::create(RelayClientConfig c) {
  RelayClientRef cl(new RelayClient());
  cl->canHop = c.canHop;
  cl->reservationTTL = c.reservationTTL;
  cl->limit = Limit{c.limitDuration, c.limitData};
  cl->heartbeatSleepTime = c.heartbeatSleepTime;
  cl->maxCircuit = c.maxCircuit;
  cl->maxCircuitPerPeer = c.maxCircuitPerPeer;
  cl->msgSize = c.msgSize;
  cl->isCircuitRelayV1 = c.circuitRelayV1;
  if (c.canHop) cl->codecs = {std::string(RelayV1Codec), std::string(RelayV2HopCodec), std::string(RelayV2StopCodec)};
  else cl->codecs = {std::string(RelayV1Codec), std::string(RelayV2StopCodec)};
  // A plain pointer: the protocol owns its handler.
  RelayClient* self = cl.get();
  cl->setHandler([self](ConnectionRef conn, std::string proto) {
    return RelayClientRef(self)->handleStream(std::move(conn), std::move(proto));
  });
  return cl;
}

Future<Rsvp> RelayClient::reserve(PeerId peerId, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<ReservationError, DialFailedError, orvane::CancelledError>();
  const RelayClientRef self(this);
  const HostViewRef s = switchRef();
  ConnectionRef stream = co_await s->dial(peerId, std::move(addrs), std::string(RelayV2HopCodec));
  std::exception_ptr failure;
  Rsvp result;
  try {
    HopMessage answer;
    std::optional<std::string> exchangeError;
    try {
      HopMessage req;
      req.msgType = HopMessageType::Reserve;
      co_await stream->write(lpFrame(encode(req)));
      std::vector<uint8_t> frame = co_await readLp(stream, RelayClientMsgSize);
      auto decoded = HopMessage::decode(frame);
      if (!decoded) exchangeError = decoded.error().message;
      else answer = std::move(decoded).value();
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      exchangeError = e.message();
    }
    if (exchangeError) {
      SVP_TRACE("error writing or reading reservation message", topics = kTopics, ("description", *exchangeError));
      throw ReservationError(*exchangeError);
    }
    if (answer.msgType != HopMessageType::Status) throw ReservationError("Unexpected relay response type");
    if (answer.status != StatusV2::Ok) throw ReservationError("Reservation failed");
    if (!answer.reservation) throw ReservationError("Missing reservation information");
    const Reservation& rsv = *answer.reservation;
    if (!rsv.expire) throw ReservationError("Missing expire");
    const uint64_t expire = *rsv.expire;
    if (expire >= (uint64_t{1} << 63) ||
        static_cast<__int128>(expire) * 1'000'000'000 < static_cast<__int128>(utcNow()))
      throw ReservationError("Bad expiration date");
    result.expire = expire;
    result.addrs = rsv.addrs;
    if (rsv.svoucher) {
      auto v = openVoucher(*rsv.svoucher);
      if (!v) throw ReservationError(voucherErrorText(v.error()));
      if (!(*v.value().relayPeerId == peerId)) throw ReservationError("Voucher relay PeerId mismatch");
      result.voucher = v.value();
    }
    if (answer.limit) {
      result.limitDuration = answer.limit->duration;
      result.limitData = answer.limit->data;
    }
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  co_await stream->close();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Future<ConnectionRef> RelayClient::dialPeerV1(ConnectionRef conn, PeerId dstPeerId,
                                              std::vector<MultiAddress> dstAddrs) {
  co_await orvane::raises<RelayV1DialError, orvane::CancelledError>();
  const RelayClientRef self(this);
  const HostViewRef s = switchRef();
  RelayMessage msg;
  msg.msgType = RelayType::Hop;
  msg.srcPeer = RelayPeer{s->peerInfo()->peerId, s->peerInfo()->addrs};
  msg.dstPeer = RelayPeer{std::move(dstPeerId), std::move(dstAddrs)};
  SVP_TRACE("Dial peer", topics = kTopics, ("msgSend", toString(msg)));
  std::optional<std::string> writeError;
  try {
    co_await conn->write(lpFrame(encode(msg)));
  } catch (const LPStreamError& e) {
    writeError = e.message();
  }
  if (writeError) {
    SVP_TRACE("error writing hop request", topics = kTopics, ("description", *writeError));
    throw RelayV1DialError("error writing hop request: " + *writeError);
  }
  std::optional<RelayMessage> answer;
  std::optional<std::string> readError;
  try {
    std::vector<uint8_t> frame = co_await readLp(conn, RelayClientMsgSize);
    auto decoded = RelayMessage::decode(frame);
    if (decoded) answer = std::move(decoded).value();
  } catch (const LPStreamError& e) {
    readError = e.message();
  }
  if (readError) {
    SVP_TRACE("error reading stop response", topics = kTopics, ("description", *readError));
    co_await sendStatus(conn, StatusV1::HopCantOpenDstStream);
    throw RelayV1DialError("error reading stop response: " + *readError);
  }
  std::optional<std::string> checkError;
  std::optional<std::string> accessError;
  if (!answer) checkError = "Hop can't open destination stream";
  else if (!answer->msgType) accessError = kAccessErr;
  else if (*answer->msgType != RelayType::Status) checkError = "Hop can't open destination stream: wrong message type";
  else if (!answer->status) accessError = kAccessErr;
  else if (*answer->status != StatusV1::Success) checkError = "Hop can't open destination stream: status failed";
  if (checkError || accessError) {
    co_await sendStatus(conn, StatusV1::HopCantOpenDstStream);
    if (checkError) throw RelayV1DialError("Hop can't open destination stream after sendStatus: " + *checkError);
    throw RelayV1DialError("Exception reading msg in dialPeerV1: " + *accessError);
  }
  co_return conn;
}

Future<ConnectionRef> RelayClient::dialPeerV2(RelayConnectionRef conn, PeerId dstPeerId,
                                              std::vector<MultiAddress> dstAddrs) {
  co_await orvane::raises<RelayV2DialError, orvane::CancelledError>();
  const RelayClientRef self(this);
  Peer p{std::move(dstPeerId), std::move(dstAddrs)};
  SVP_TRACE("Dial peer", topics = kTopics, ("p", toString(p)));
  HopMessage answer;
  std::optional<std::string> failure;
  try {
    HopMessage req;
    req.msgType = HopMessageType::Connect;
    req.peer = std::move(p);
    co_await conn->write(lpFrame(encode(req)));
    std::vector<uint8_t> frame = co_await readLp(ConnectionRef(conn.get()), RelayClientMsgSize);
    auto decoded = HopMessage::decode(frame);
    if (!decoded) failure = decoded.error().message;
    else answer = std::move(decoded).value();
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = e.message();
  }
  if (failure) {
    SVP_TRACE("error reading stop response", topics = kTopics, ("description", *failure));
    throw RelayV2DialError("Exception decoding HopMessage: " + *failure);
  }
  if (answer.msgType != HopMessageType::Status) throw RelayV2DialError("Unexpected stop response");
  if (answer.status != StatusV2::Ok) {
    SVP_TRACE("Relay stop failed", topics = kTopics,
              ("description", answer.status ? statusText(*answer.status) : std::string("none()")));
    throw RelayV2DialError("Relay stop failure");
  }
  conn->limitDuration = answer.limit ? answer.limit->duration : 0;
  conn->limitData = answer.limit ? answer.limit->data : 0;
  co_return ConnectionRef(conn.get());
}

Future<void> RelayClient::handleStream(ConnectionRef conn, std::string proto) {
  co_await orvane::raises<orvane::CancelledError>();
  const RelayClientRef self(this);
  std::exception_ptr cancelled;
  try {
    if (proto == RelayV1Codec) co_await self->handleStreamV1(conn);
    else if (proto == RelayV2StopCodec) co_await self->handleStopStreamV2(conn);
    else if (proto == RelayV2HopCodec && canHop) co_await self->handleHopStreamV2(conn);
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("cancelled client handler", topics = kHandlerTopics);
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("exception in client handler", topics = kHandlerTopics, ("description", e.message()),
              ("stream", conn->shortLog()));
  }
  SVP_TRACE("exiting client handler", topics = kHandlerTopics, ("stream", conn->shortLog()));
  co_await conn->close();
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<void> RelayClient::handleStreamV1(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const RelayClientRef self(this);
  std::vector<uint8_t> frame = co_await readLp(conn, RelayClientMsgSize);
  auto decoded = RelayMessage::decode(frame);
  if (!decoded) {
    co_await sendStatus(conn, StatusV1::MalformedMessage);
    co_return;
  }
  RelayMessage msg = std::move(decoded).value();
  SVP_TRACE("client circuit relay v1 handle stream", topics = kTopics, ("msg", toString(msg)));
  if (!msg.msgType) {
    SVP_TRACE("Message type not set", topics = kTopics);
    co_await sendStatus(conn, StatusV1::MalformedMessage);
    co_return;
  }
  switch (*msg.msgType) {
    case RelayType::Hop:
      if (canHop) co_await self->handleHop(conn, std::move(msg));
      else co_await sendStatus(conn, StatusV1::HopCantSpeakRelay);
      break;
    case RelayType::Stop: co_await self->handleStop(conn, std::move(msg)); break;
    case RelayType::CanHop: co_await sendStatus(conn, canHop ? StatusV1::Success : StatusV1::HopCantSpeakRelay); break;
    default:
      SVP_TRACE("Unexpected relay handshake", topics = kTopics, ("msgType", enumName(*msg.msgType)));
      co_await sendStatus(conn, StatusV1::MalformedMessage);
  }
}

Future<void> RelayClient::handleStopStreamV2(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const RelayClientRef self(this);
  std::vector<uint8_t> frame = co_await readLp(conn, RelayClientMsgSize);
  auto decoded = StopMessage::decode(frame);
  if (!decoded) {
    co_await sendStopError(conn, StatusV2::MalformedMessage);
    co_return;
  }
  StopMessage msg = std::move(decoded).value();
  SVP_TRACE("client circuit relay v2 handle stream", topics = kTopics, ("msg", toString(msg)));
  if (msg.msgType == StopMessageType::Connect) {
    co_await self->handleRelayedConnect(conn, std::move(msg));
    co_return;
  }
  SVP_TRACE("Unexpected client / relayv2 handshake", topics = kTopics,
            ("msgType", msg.msgType ? enumName(*msg.msgType) : "none()"));
  co_await sendStopError(conn, StatusV2::MalformedMessage);
}

Future<void> RelayClient::handleStop(ConnectionRef conn, RelayMessage msg) {
  co_await orvane::raises<orvane::CancelledError>();
  const RelayClientRef self(this);
  if (!msg.srcPeer) {
    co_await sendStatus(conn, StatusV1::StopSrcMultiaddrInvalid);
    co_return;
  }
  if (!msg.dstPeer || !(msg.dstPeer->peerId == switchRef()->peerInfo()->peerId)) {
    co_await sendStatus(conn, StatusV1::StopDstMultiaddrInvalid);
    co_return;
  }
  SVP_TRACE("get a relay connection", topics = kTopics, ("src", toString(*msg.srcPeer)), ("stream", conn->shortLog()));
  if (refusesCircuits()) {
    co_await sendStatus(conn, StatusV1::StopRelayRefused);
    co_await conn->close();
    co_return;
  }
  co_await sendStatus(conn, StatusV1::Success);
  if (onNewConnection) co_await onNewConnection(conn, 0, 0);
  else co_await conn->close();
}

Future<void> RelayClient::handleRelayedConnect(ConnectionRef conn, StopMessage msg) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const RelayClientRef self(this);
  if (!msg.peer || !msg.peer->peerId) {
    co_await sendStopError(conn, StatusV2::MalformedMessage);
    co_return;
  }
  const uint32_t duration = msg.limit ? msg.limit->duration : 0;
  const uint64_t data = msg.limit ? msg.limit->data : 0;
  SVP_TRACE("incoming relay connection", topics = kTopics, ("src", shortLog(*msg.peer->peerId)));
  if (refusesCircuits()) {
    co_await sendStopError(conn, StatusV2::ConnectionFailed);
    co_return;
  }
  StopMessage ok;
  ok.msgType = StopMessageType::Status;
  ok.status = StatusV2::Ok;
  co_await conn->write(lpFrame(encode(ok)));
  if (onNewConnection) co_await onNewConnection(conn, duration, data);
  else co_await conn->close();
}

Future<void> sendStopError(ConnectionRef conn, StatusV2 code) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_TRACE("send stop status", topics = kTopics,
            ("status", std::string(enumName(code)) + " (" + std::to_string(static_cast<int>(code)) + ")"));
  StopMessage msg;
  msg.msgType = StopMessageType::Status;
  msg.status = code;
  try {
    co_await conn->write(lpFrame(encode(msg)));
  } catch (const LPStreamError& e) {
    SVP_TRACE("failed to send stop status", topics = kTopics, ("description", e.message()));
  }
}

}  // namespace zeze2r::relay
