#pragma once
// Discovery message bodies: a type byte followed by one RLP list whose first
// item is the request id. The topic kinds (7 to 10) are recognised by their
// type byte only; nothing of them is decoded or sent.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eth/enr/enr.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "results/results.hpp"

namespace eth::discv5 {

enum class MessageKind : uint8_t {
  unused = 0,
  ping = 1,
  pong = 2,
  findNode = 3,
  nodes = 4,
  talkReq = 5,
  talkResp = 6,
  regTopic = 7,
  ticket = 8,
  regConfirmation = 9,
  topicQuery = 10
};
const char* enumName(MessageKind k) noexcept;

// The bytes of a request id, 0 to 8 (8 when made here), kept inline:
// every message carries one.
class RequestIdBytes {
 public:
  static constexpr size_t maxSize = 8;
  RequestIdBytes() = default;
  RequestIdBytes(std::initializer_list<uint8_t> b) : RequestIdBytes(std::span<const uint8_t>(b.begin(), b.size())) {}
  RequestIdBytes(const std::vector<uint8_t>& b) : RequestIdBytes(std::span<const uint8_t>(b)) {}
  // At most maxSize bytes (callers check what comes from outside).
  explicit RequestIdBytes(std::span<const uint8_t> b);

  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const uint8_t* begin() const noexcept { return bytes_.data(); }
  const uint8_t* end() const noexcept { return bytes_.data() + len_; }
  std::span<const uint8_t> view() const noexcept { return {bytes_.data(), len_}; }

  friend bool operator==(const RequestIdBytes& a, const RequestIdBytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const RequestIdBytes& a, const RequestIdBytes& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<uint8_t, maxSize> bytes_{};
  uint8_t len_ = 0;
};

struct RequestId {
  RequestIdBytes id;
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

struct PingMessage {
  uint64_t enrSeq = 0;
};
struct PongMessage {
  uint64_t enrSeq = 0;
  orvane::IpAddress ip;
  uint16_t port = 0;
};
struct FindNodeMessage {
  std::vector<uint16_t> distances;
};
struct NodesMessage {
  uint32_t total = 0;
  std::vector<enr::Record> enrs;
};
struct TalkReqMessage {
  std::vector<uint8_t> protocol;
  std::vector<uint8_t> request;
};
struct TalkRespMessage {
  std::vector<uint8_t> response;
};

// The decoded form of a body; only the member of `kind` is meaningful.
struct Message {
  RequestId reqId;
  MessageKind kind = MessageKind::unused;
  PingMessage ping;
  PongMessage pong;
  FindNodeMessage findNode;
  NodesMessage nodes;
  TalkReqMessage talkReq;
  TalkRespMessage talkResp;
};

std::vector<uint8_t> encodeMessage(const PingMessage& m, const RequestId& reqId);
std::vector<uint8_t> encodeMessage(const PongMessage& m, const RequestId& reqId);
std::vector<uint8_t> encodeMessage(const FindNodeMessage& m, const RequestId& reqId);
std::vector<uint8_t> encodeMessage(const NodesMessage& m, const RequestId& reqId);
std::vector<uint8_t> encodeMessage(const TalkRespMessage& m, const RequestId& reqId);
// Also used by tests and peers' roles that this node never takes.
std::vector<uint8_t> encodeMessage(const TalkReqMessage& m, const RequestId& reqId);

// Why a datagram, or the message body inside it, was refused, or why a
// packet was not built. Every kind but TooBigToSend is the sender's fault
// (or, for NoChallenge, a late or unsolicited handshake); none is raised.
enum class CodecError : uint8_t {
  // A message body.
  NoMessageData,           // an empty body
  InvalidMessageType,      // type 0 or above 10
  InvalidMessageEncoding,  // the RLP does not read, or a field does not fit its type
  DataAfterRlpList,        // bytes after the body's list
  NoRlpList,               // the body is a byte string
  InvalidRequestId,        // the first item is a list or over 8 bytes
  // A packet's static header.
  PacketTooSmall,     // under 63 bytes
  PacketTooBig,       // over 1280 bytes
  InvalidProtocolId,  // not "discv5" once unmasked: another node's packet, or noise
  InvalidProtocolVersion,
  InvalidPacketFlag,
  AuthdataTooShort,  // the datagram ends before authdata-size says
  // An ordinary or WHOAREYOU packet.
  InvalidOrdinaryHeader,    // authdata other than a 32-byte node id
  InvalidOrdinaryMessage,   // a message part shorter than a tag
  InvalidWhoareyouHeader,   // authdata other than 24 bytes
  InvalidWhoareyouMessage,  // bytes after the header
  // A handshake packet.
  NoAuthdataHead,           // authdata too short for the id and the two sizes
  InvalidHandshakeHeader,   // authdata shorter than its sizes say
  InvalidHandshakeMessage,  // a message part shorter than a tag
  NoChallenge,              // no WHOAREYOU of ours is pending for the sender
  EphemeralKeyTooShort,     // the ephemeral key, as secp256k1 reads it
  EphemeralKeyFormat,
  EphemeralKeyInvalid,
  InvalidEnr,         // the record does not decode or verify
  EnrNodeIdMismatch,  // the record is another node's
  MissingEnr,         // no record, and the challenge knew no key
  SignatureTooShort,  // the identity proof, as secp256k1 reads it
  SignatureInvalid,
  InvalidIdSignature,      // the proof does not verify under the sender's key
  HandshakeDecryptFailed,  // the message does not open under the derived keys
  // Building a packet.
  TooBigToSend,  // the datagram would exceed 1280 bytes
};
// The enumerator's name.
const char* enumName(CodecError e) noexcept;
// The text logs and callers show ("Invalid protocol id", ...).
const char* errorText(CodecError e) noexcept;

// Decodes one body; never raises.
results::Result<Message, CodecError> decodeMessage(std::span<const uint8_t> body);
// The same into a new `m`, without moving it: none, or the error.
std::optional<CodecError> decodeMessageInto(std::span<const uint8_t> body, Message& m);

// Fills `out` from the generator.
void fillRandom(const orvane::HmacDrbgContext& rng, std::span<uint8_t> out);
// A uniform draw from 0 to n - 1 (n >= 1) by rejection sampling of 64-bit values.
uint64_t randomBelow(const orvane::HmacDrbgContext& rng, uint64_t n);
RequestId newRequestId(const orvane::HmacDrbgContext& rng);

}  // namespace eth::discv5
