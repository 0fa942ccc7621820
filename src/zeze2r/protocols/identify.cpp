#include "zeze2r/protocols/identify.hpp"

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
  if (!decoded) throw IdentityInvalidMsgError(decoded.error());
  const IdentifyMsg& msg = decoded.value();
  SVP_DEBUG("identify: info received", topics = "zeze2r identify", ("stream", shortLog(stream)),
            ("pubkey", shortLog(msg.publicKey ? "ok(" + toString(*msg.publicKey) + ")" : std::string("none()"))),
            ("addresses", shortLog(std::span<const MultiAddress>(msg.listenAddrs))),
            ("protocols", joined(msg.protocols)), ("observable_address", optionalText(msg.observedAddr)),
            ("proto_version", msg.protoVersion.value_or("None")), ("agent_version", msg.agentVersion.value_or("None")),
            ("signedPeerRecord", msg.signedPeerRecord ? "Some" : "None"));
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

}  // namespace zeze2r
