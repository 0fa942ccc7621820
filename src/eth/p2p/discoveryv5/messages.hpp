#pragma once
// Discovery message bodies: a type byte followed by one RLP list whose first
// item is the request id. The topic kinds (7 to 10) are recognised by their
// type byte only; nothing of them is decoded or sent.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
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

// Errors: "No message data", "Invalid message type", "Invalid message
// encoding", "Invalid message encoding: data after rlp list", "Invalid
// message encoding: no rlp list", "Invalid request-id". Never raises.
results::Result<Message, std::string> decodeMessage(std::span<const uint8_t> body);
// The same into a new `m`, without moving it: nullptr, or the error text.
const char* decodeMessageInto(std::span<const uint8_t> body, Message& m);

// Fills `out` from the generator.
void fillRandom(const orvane::HmacDrbgContext& rng, std::span<uint8_t> out);
// A uniform draw from 0 to n - 1 (n >= 1) by rejection sampling of 64-bit values.
uint64_t randomBelow(const orvane::HmacDrbgContext& rng, uint64_t n);
RequestId newRequestId(const orvane::HmacDrbgContext& rng);

}  // namespace eth::discv5
