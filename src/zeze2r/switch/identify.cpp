#include "zeze2r/switch/identify.hpp"

#include <tuple>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r {

namespace {

std::string optionalText(const std::optional<MultiAddress>& ma) {
  return ma ? "ok(" + toString(*ma) + ")" : std::string("none()");
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

auto infoLog(const PeerInfo& pi) {
  PeerInfoLog l = shortLog(pi);
  return std::make_tuple(l.peerId, l.listenAddrs, l.addrs, l.protocols, l.protoVersion, l.agentVersion);
}

// Never fails: every way out closes the stream; a cancellation ends the
// handler cancelled once the stream is closed.
Future<void> respond(IdentifyRef self, ConnectionRef stream) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_TRACE("handling identify request", topics = "zeze2r identify", ("stream", shortLog(stream)));
  std::exception_ptr cancelled;
  try {
    const IdentifyMsg msg = makeIdentifyMsg(*self->peerInfo, stream->observedAddr, self->sendSignedPeerRecord);
    const std::vector<uint8_t> bytes = encode(msg);
    Future<void> written = writeLp(LPStreamRef(stream.get()), bytes);
    co_await written;
    SVP_DEBUG("identify: info sent", topics = "zeze2r identify", ("stream", shortLog(stream)),
              ("info", infoLog(*self->peerInfo)));
  } catch (const LPError& e) {
    SVP_TRACE("identify handler failed to write message", topics = "zeze2r identify", ("description", e.what()),
              ("stream", shortLog(stream)));
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  SVP_TRACE("exiting identify handler", topics = "zeze2r identify", ("stream", shortLog(stream)));
  co_await orvane::noCancel(stream->closeWithEOF());
  if (cancelled) std::rethrow_exception(cancelled);
}

// The message a peer sent, under `what`.
void logInfoReceived(const char* what, const ConnectionRef& stream, const IdentifyMsg& msg) {
  SVP_DEBUG(what, topics = "zeze2r identify", ("stream", shortLog(stream)),
            ("pubkey", shortLog(msg.publicKey ? "ok(" + toString(*msg.publicKey) + ")" : std::string("none()"))),
            ("addresses", shortLog(std::span<const MultiAddress>(msg.listenAddrs))),
            ("protocols", joined(msg.protocols)), ("observable_address", optionalText(msg.observedAddr)),
            ("proto_version", msg.protoVersion.value_or("None")), ("agent_version", msg.agentVersion.value_or("None")),
            ("signedPeerRecord", msg.signedPeerRecord ? "Some" : "None"));
}

// One inbound push; every way out closes the stream with EOF.
Future<void> handlePush(IdentifyPushRef self, ConnectionRef stream) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_TRACE("handling identify push", topics = "zeze2r identify", ("stream", shortLog(stream)));
  std::exception_ptr cancelled;
  try {
    std::optional<IdentifyMsg> msg;
    std::string readFailure;
    try {
      const std::vector<uint8_t> frame = co_await readLp(LPStreamRef(stream.get()), IdentifyMaxMessageSize);
      auto decoded = IdentifyMsg::decode(frame);
      if (decoded) {
        msg = std::move(decoded).value();
      } else {
        SVP_INFO("failed to decode identify message", topics = "zeze2r identify", ("error", decoded.error().message),
                 ("stream", shortLog(stream)));
      }
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const LPError& e) {
      SVP_INFO("failed to read message from stream", topics = "zeze2r identify",
               ("description", std::string(e.message())), ("stream", shortLog(stream)));
    }
    std::optional<PeerId> peer;
    if (msg) {
      logInfoReceived("identify push: info received", stream, *msg);
      if (!msg->publicKey) {
        peer = stream->peerId;
      } else if (auto derived = PeerId::init(*msg->publicKey); !derived) {
        SVP_DEBUG("could not create PeerId from pubkey", topics = "zeze2r identify", ("stream", shortLog(stream)));
      } else if (cmp(derived.value(), stream->peerId) != 0) {
        SVP_INFO("Peer ids don't match", topics = "zeze2r identify", ("stream", shortLog(stream)));
      } else {
        peer = std::move(derived).value();
      }
    }
    if (peer && self->identifyHandler) {
      SVP_TRACE("triggering peer event", topics = "zeze2r identify", ("peerInfo", shortLog(stream->peerId)));
      std::string failure;
      try {
        co_await self->identifyHandler(makeIdentifyInfo(*peer, *msg));
      } catch (const orvane::CancelledError&) {
        throw;
      } catch (const results::CatchableError& e) {
        failure = std::string(e.message());
      }
      if (!failure.empty())
        SVP_WARN("got unexpected error", topics = "zeze2r identify", ("description", failure),
                 ("stream", shortLog(stream)));
    }
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  co_await orvane::noCancel(stream->closeWithEOF());
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

IdentifyRef Identify::create(PeerInfoRef peerInfo, bool sendSignedPeerRecord,
                             ObservedAddrManagerRef observedAddrManager) {
  IdentifyRef p(new Identify());
  p->peerInfo = std::move(peerInfo);
  p->sendSignedPeerRecord = sendSignedPeerRecord;
  p->observedAddrManager = observedAddrManager ? std::move(observedAddrManager) : ObservedAddrManager::create(10, 3);
  p->init();
  return p;
}

void Identify::init() {
  // The handler table holds the protocol while its handler runs.
  setHandler([this](ConnectionRef stream, std::string) { return respond(IdentifyRef(this), std::move(stream)); });
  setCodec(std::string(IdentifyCodec));
}

IdentifyMsg makeIdentifyMsg(const PeerInfo& pi, std::optional<MultiAddress> observedAddr, bool sign) {
  IdentifyMsg msg;
  msg.publicKey = pi.publicKey;
  msg.listenAddrs = pi.addrs;
  msg.protocols = pi.protocols;
  msg.observedAddr = std::move(observedAddr);
  msg.protoVersion = std::string(IdentifyProtoVersion);
  msg.agentVersion = pi.agentVersion.empty() ? std::string(IdentifyDefaultAgentVersion) : pi.agentVersion;
  if (sign && pi.signedPeerRecord) msg.signedPeerRecord = encode(pi.signedPeerRecord->envelope);
  return msg;
}

bool acceptsObservedAddr(const MultiAddress& observed) {
  auto relayed = contains(observed, mc::p2pCircuit);
  if (relayed && relayed.value()) return false;
  static constexpr MaPattern kP2p = patCodec(mc::p2p);
  return !matchPartial(kP2p, observed);
}

Future<IdentifyInfo> identify(IdentifyRef self, ConnectionRef stream, PeerId remotePeerId) {
  co_await orvane::raises<IdentityInvalidMsgError, IdentityNoMatchError, LPStreamError, orvane::CancelledError>();
  SVP_TRACE("initiating identify", topics = "zeze2r identify", ("stream", shortLog(stream)));
  Future<std::vector<uint8_t>> read = readLp(LPStreamRef(stream.get()), IdentifyMaxMessageSize);
  const std::vector<uint8_t> frame = co_await read;
  if (frame.empty()) {
    SVP_TRACE("identify: Empty message received!", topics = "zeze2r identify", ("stream", shortLog(stream)));
    throw IdentityInvalidMsgError("Empty message received");
  }
  auto decoded = IdentifyMsg::decode(frame);
  if (!decoded) throw IdentityInvalidMsgError(decoded.error().message);
  const IdentifyMsg& msg = decoded.value();
  logInfoReceived("identify: info received", stream, msg);
  PeerId peer = remotePeerId;
  if (msg.publicKey) {
    auto derived = PeerId::init(*msg.publicKey);
    if (!derived) throw IdentityInvalidMsgError(derived.error());
    if (cmp(derived.value(), remotePeerId) != 0) {
      SVP_TRACE("Peer ids don't match", topics = "zeze2r identify", ("remote", shortLog(derived.value())),
                ("local", shortLog(remotePeerId)));
      throw IdentityNoMatchError("Peer ids don't match");
    }
    peer = std::move(derived).value();
  }
  if (msg.observedAddr) {
    if (acceptsObservedAddr(*msg.observedAddr)) {
      self->observedAddrManager->addObservation(*msg.observedAddr);
    } else {
      SVP_TRACE("Not adding address to ObservedAddrManager.", topics = "zeze2r identify",
                ("observed", toString(*msg.observedAddr)));
    }
  }
  co_return makeIdentifyInfo(peer, msg);
}

IdentifyPushRef IdentifyPush::create(IdentifyPushHandler handler) {
  IdentifyPushRef p(new IdentifyPush());
  p->identifyHandler = std::move(handler);
  // The handler table holds the protocol while its handler runs.
  p->setHandler([raw = p.get()](ConnectionRef stream, std::string) {
    return handlePush(IdentifyPushRef(raw), std::move(stream));
  });
  p->setCodec(std::string(IdentifyPushCodec));
  return p;
}

Future<void> push(PeerInfoRef peerInfo, ConnectionRef stream) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const std::vector<uint8_t> bytes = encode(makeIdentifyMsg(*peerInfo, stream->observedAddr, true));
  co_await writeLp(LPStreamRef(stream.get()), bytes);
}

}  // namespace zeze2r
