/*
 * Turns discovery messages into bytes and back, and holds the name tables and random helpers that
 * go with them. A message body is one kind byte followed by a single RLP list whose first element
 * is the request id. The encodeMessage overloads build that list and pass it to finishBody, which
 * puts the kind in front. On the way in, decodeMessageInto checks the framing and the request id,
 * then hands the same list reader to readFields for the rest. RLP exceptions caught there become
 * CodecError values that tell which stage failed.
 */
#include "eth/p2p/discoveryv5/messages.hpp"

namespace eth::discv5 {

// The table is indexed by the numeric kind, so its order must follow MessageKind. A value past its
// end gives an empty string instead of reading outside the array.
const char* enumName(MessageKind k) noexcept {
  static constexpr const char* names[] = {"unused",   "ping",     "pong",   "findNode",        "nodes",     "talkReq",
                                          "talkResp", "regTopic", "ticket", "regConfirmation", "topicQuery"};
  const auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : "";
}

namespace {

struct CodecErrorForm {
  const char* name;
  const char* text;
};
// In the order of CodecError.
constexpr CodecErrorForm kCodecErrorForms[] = {
    {"NoMessageData", "No message data"},
    {"InvalidMessageType", "Invalid message type"},
    {"InvalidMessageEncoding", "Invalid message encoding"},
    {"DataAfterRlpList", "Invalid message encoding: data after rlp list"},
    {"NoRlpList", "Invalid message encoding: no rlp list"},
    {"InvalidRequestId", "Invalid request-id"},
    {"PacketTooSmall", "Packet size too small"},
    {"PacketTooBig", "Packet size too big"},
    {"InvalidProtocolId", "Invalid protocol id"},
    {"InvalidProtocolVersion", "Invalid protocol version"},
    {"InvalidPacketFlag", "Invalid packet flag"},
    {"AuthdataTooShort", "Authdata is smaller than authdata-size indicates"},
    {"InvalidOrdinaryHeader", "Invalid header length for ordinary message packet"},
    {"InvalidOrdinaryMessage", "Invalid message length for ordinary message packet"},
    {"InvalidWhoareyouHeader", "Invalid header length for whoareyou packet"},
    {"InvalidWhoareyouMessage", "Invalid message length for whoareyou packet"},
    {"NoAuthdataHead", "Invalid header for handshake message packet: no authdata-head"},
    {"InvalidHandshakeHeader", "Invalid header for handshake message packet"},
    {"InvalidHandshakeMessage", "Invalid message length for handshake message packet"},
    {"NoChallenge", "No challenge found: timed out or unsolicited packet"},
    {"EphemeralKeyTooShort", "secp: public key must be at least 33 bytes"},
    {"EphemeralKeyFormat", "secp: public key format not recognised"},
    {"EphemeralKeyInvalid", "secp: cannot parse public key"},
    {"InvalidEnr", "Invalid encoded ENR"},
    {"EnrNodeIdMismatch", "Invalid node id: does not match node id of ENR"},
    {"MissingEnr", "Missing ENR in handshake packet"},
    {"SignatureTooShort", "secp: signature must be 64 bytes"},
    {"SignatureInvalid", "secp: cannot parse signaure"},
    {"InvalidIdSignature", "Invalid id-signature"},
    {"HandshakeDecryptFailed", "Decryption of message failed in handshake packet"},
    {"TooBigToSend", "Packet exceeds maximum size"},
};
// Stops the build when the table and the enum differ in length up to TooBigToSend, but it cannot
// see two swapped rows. An enumerator added after TooBigToSend needs this line changed as well, or
// its lookups give empty strings.
static_assert(std::size(kCodecErrorForms) == static_cast<size_t>(CodecError::TooBigToSend) + 1);

}  // namespace

const char* enumName(CodecError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kCodecErrorForms) ? kCodecErrorForms[i].name : "";
}

const char* errorText(CodecError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kCodecErrorForms) ? kCodecErrorForms[i].text : "";
}

namespace {

using results::err;
using results::ok;

// Calls finish on the writer, so the caller must already have written as many elements as its
// startList announced. A ping with request id 01 and enrSeq 1 has the list c2 01 01 and becomes
// the body 01 c2 01 01.
std::vector<uint8_t> finishBody(MessageKind kind, RlpDefaultWriter& w) {
  std::vector<uint8_t> rlp = w.finish();
  std::vector<uint8_t> body;
  body.reserve(rlp.size() + 1);
  body.push_back(static_cast<uint8_t>(kind));
  body.insert(body.end(), rlp.begin(), rlp.end());
  return body;
}

// The blob's length is all that tells the reader the family: 4 bytes for IPv4, taken from the
// front of the array, and 16 otherwise.
void writeIp(RlpDefaultWriter& w, const orvane::IpAddress& ip) {
  w.writeBlob(std::span<const uint8_t>(ip.bytes.data(), ip.family == orvane::AddressFamily::IPv4 ? 4 : 16));
}

orvane::IpAddress readIp(Rlp& r) {
  const std::span<const uint8_t> b = r.readBlobView();
  orvane::IpAddress ip;
  if (b.size() == 4) {
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return ip;
  }
  if (b.size() != 16) throw RlpTypeMismatch("Amount of bytes for IP address is different from 4 or 16");
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, mapped)) {
    std::copy(b.begin() + 12, b.end(), ip.bytes.begin());
    return ip;
  }
  ip.family = orvane::AddressFamily::IPv6;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

// Copies the viewed bytes so that the message owns them and does not depend on the input buffer.
std::vector<uint8_t> copyBlob(Rlp& r) {
  const std::span<const uint8_t> b = r.readBlobView();
  return {b.begin(), b.end()};
}

// Expects the reader to stand just after the request id and reads the elements in the order the
// encoders write them. The lists are appended to, so the message must start with empty vectors.
void readFields(Message& m, Rlp& l) {
  switch (m.kind) {
    case MessageKind::ping: m.ping.enrSeq = l.readUint64(); break;
    case MessageKind::pong:
      m.pong.enrSeq = l.readUint64();
      m.pong.ip = readIp(l);
      m.pong.port = l.readUint16();
      break;
    case MessageKind::findNode: {
      Rlp d = l.readListPayload();
      while (d.hasData()) m.findNode.distances.push_back(d.readUint16());
      break;
    }
    case MessageKind::nodes: {
      const uint64_t total = l.readUint64();
      // Checked before the narrowing cast, which would otherwise turn 4294967296 into 0.
      if (total > UINT32_MAX) throw UnsupportedRlpError("integer out of bounds");
      m.nodes.total = static_cast<uint32_t>(total);
      Rlp e = l.readListPayload();
      while (e.hasData()) m.nodes.enrs.push_back(enr::read(e));
      break;
    }
    case MessageKind::talkReq:
      m.talkReq.protocol = copyBlob(l);
      m.talkReq.request = copyBlob(l);
      break;
    case MessageKind::talkResp: m.talkResp.response = copyBlob(l); break;
    default: break;
  }
  // Elements left after the known fields make the message invalid; they are not skipped.
  if (l.hasData()) throw MalformedRlpError("unexpected number of list elements");
}

}  // namespace

std::vector<uint8_t> encodeMessage(const PingMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(2);
  w.writeBlob(reqId.id.view());
  w.writeInt(m.enrSeq);
  return finishBody(MessageKind::ping, w);
}

std::vector<uint8_t> encodeMessage(const PongMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(4);
  w.writeBlob(reqId.id.view());
  w.writeInt(m.enrSeq);
  writeIp(w, m.ip);
  w.writeInt(m.port);
  return finishBody(MessageKind::pong, w);
}

std::vector<uint8_t> encodeMessage(const FindNodeMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(2);
  w.writeBlob(reqId.id.view());
  // The nested list counts as one element of the outer two, however many distances it holds. With
  // no distances it is still written, as an empty list.
  w.startList(m.distances.size());
  for (uint16_t d : m.distances) w.writeInt(d);
  return finishBody(MessageKind::findNode, w);
}

std::vector<uint8_t> encodeMessage(const NodesMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(3);
  w.writeBlob(reqId.id.view());
  w.writeInt(m.total);
  w.startList(m.enrs.size());
  for (const auto& r : m.enrs) enr::append(w, r);
  return finishBody(MessageKind::nodes, w);
}

std::vector<uint8_t> encodeMessage(const TalkRespMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(2);
  w.writeBlob(reqId.id.view());
  w.writeBlob(m.response);
  return finishBody(MessageKind::talkResp, w);
}

std::vector<uint8_t> encodeMessage(const TalkReqMessage& m, const RequestId& reqId) {
  RlpDefaultWriter w;
  w.startList(3);
  w.writeBlob(reqId.id.view());
  w.writeBlob(m.protocol);
  w.writeBlob(m.request);
  return finishBody(MessageKind::talkReq, w);
}

// Returns nullopt on success. On an error the message may already hold its kind, request id or
// some fields, so the caller must not use it then.
std::optional<CodecError> decodeMessageInto(std::span<const uint8_t> body, Message& m) {
  if (body.empty()) return CodecError::NoMessageData;
  const uint8_t type = body[0];
  if (type > 10) return CodecError::InvalidMessageType;
  const std::span<const uint8_t> rest = body.subspan(1);
  Rlp r(rest);
  size_t end = 0;
  try {
    if (!r.hasData()) throw MalformedRlpError("no header");
    end = r.currentElemEnd();
  } catch (const RlpError&) {
    return CodecError::InvalidMessageEncoding;
  }
  // The list must fill everything after the kind byte. For the body 01 c2 01 01 the rest is 3
  // bytes and the element ends at 3; one more byte behind it would give DataAfterRlpList.
  if (end != rest.size()) return CodecError::DataAfterRlpList;
  if (!r.isList()) return CodecError::NoRlpList;
  m.kind = static_cast<MessageKind>(type);
  Rlp l;
  try {
    l = r.readListPayload();
    const std::span<const uint8_t> id = l.readBlobView();
    // Tested here because the RequestIdBytes constructor asserts on the same limit, and a
    // malformed message must end in an error value, not in a failed assertion.
    if (id.size() > 8) throw RlpTypeMismatch("RequestId is > 8 bytes");
    m.reqId.id = RequestIdBytes(id);
  } catch (const RlpError&) {
    return CodecError::InvalidRequestId;
  }
  // Kind 0 is refused only now, so a kind 0 body with broken framing or a bad request id reports
  // that error first.
  if (type == 0) return CodecError::InvalidMessageType;
  // Kinds 7 to 10 are accepted with just the kind and request id set; their remaining elements are
  // neither read nor checked.
  if (type >= 7) return std::nullopt;
  try {
    readFields(m, l);
  } catch (const RlpError&) {
    return CodecError::InvalidMessageEncoding;
  }
  return std::nullopt;
}

results::Result<Message, CodecError> decodeMessage(std::span<const uint8_t> body) {
  Message m;
  if (auto e = decodeMessageInto(body, m)) return err(*e);
  return ok(std::move(m));
}

void fillRandom(const orvane::HmacDrbgContext& rng, std::span<uint8_t> out) {
  SVP_ASSERT(static_cast<bool>(rng), "RNG initialization failed");
  br_hmac_drbg_generate(&rng->context, out.data(), out.size());
}

uint64_t randomBelow(const orvane::HmacDrbgContext& rng, uint64_t n) {
  SVP_ASSERT(n >= 1, "empty range");
  // The largest multiple of n that fits; draws at or above it are thrown away so that each
  // remainder is equally likely. For n = 10 the limit is 18446744073709551610, and the six highest
  // values are drawn again. At most half of the draws are rejected for any n.
  const uint64_t limit = (UINT64_MAX / n) * n;
  for (;;) {
    std::array<uint8_t, 8> b;
    fillRandom(rng, b);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    if (v < limit) return v % n;
  }
}

// Uses the full permitted length, so ids made here are told apart by randomness alone, with no
// counter to keep.
RequestId newRequestId(const orvane::HmacDrbgContext& rng) {
  std::array<uint8_t, RequestIdBytes::maxSize> b;
  fillRandom(rng, b);
  return RequestId{RequestIdBytes(std::span<const uint8_t>(b))};
}

RequestIdBytes::RequestIdBytes(std::span<const uint8_t> b) : len_(static_cast<uint8_t>(b.size())) {
  SVP_ASSERT(b.size() <= maxSize, "a request id has at most 8 bytes");
  std::copy(b.begin(), b.end(), bytes_.begin());
}

}  // namespace eth::discv5
