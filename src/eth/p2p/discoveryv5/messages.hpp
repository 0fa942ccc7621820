#pragma once
// Discovery message bodies: a type byte followed by one RLP list whose first
// item is the request id. The topic kinds (7 to 10) are recognised by their
// type byte only; nothing of them is decoded or sent.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "eth/enr/enr.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "results/results.hpp"

namespace eth::discv5 {

enum class MessageKind : uint8_t {
  unused = 0, ping = 1, pong = 2, findNode = 3, nodes = 4, talkReq = 5, talkResp = 6,
  regTopic = 7, ticket = 8, regConfirmation = 9, topicQuery = 10
};
const char* enumName(MessageKind k) noexcept;

// 0 to 8 bytes received; 8 bytes when made here.
struct RequestId {
  std::vector<uint8_t> id;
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

// Errors: "No message data", "Invalid message type", "Invalid message
// encoding", "Invalid message encoding: data after rlp list", "Invalid
// message encoding: no rlp list", "Invalid request-id". Never raises.
results::Result<Message, std::string> decodeMessage(std::span<const uint8_t> body);

// Fills `out` from the generator.
void fillRandom(const orvane::HmacDrbgContext& rng, std::span<uint8_t> out);
// A uniform draw from 0 to n - 1 (n >= 1) by rejection sampling of 64-bit values.
uint64_t randomBelow(const orvane::HmacDrbgContext& rng, uint64_t n);
RequestId newRequestId(const orvane::HmacDrbgContext& rng);

}  // namespace eth::discv5
