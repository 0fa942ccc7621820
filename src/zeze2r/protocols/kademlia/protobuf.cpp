/*
 * Wraps the generic protobuf codec for whole messages: encode strips connection statuses on
 * request, and decode turns the codec's exceptions into a Result. The header's field descriptions
 * plug in the value predicates for enumeration fields and PbSeconds for ticket times. readNanos
 * throws an error type private to this code, which is how decode tells a time out of range from
 * other bad input.
 */
#include "zeze2r/protocols/kademlia/protobuf.hpp"

namespace zeze2r::kademlia {

namespace pb = protobuf_serialization;

std::string_view enumName(MessageType t) noexcept {
  switch (t) {
    case MessageType::putValue: return "putValue";
    case MessageType::getValue: return "getValue";
    case MessageType::addProvider: return "addProvider";
    case MessageType::getProviders: return "getProviders";
    case MessageType::findNode: return "findNode";
    case MessageType::ping: return "ping";
    case MessageType::register_: return "register";
    case MessageType::getAds: return "getAds";
  }
  return "unknown";
}

// The values have a gap between 5 and 16. A new MessageType member must be admitted here as well,
// or decoding drops it as unknown.
bool isMessageType(int32_t v) noexcept { return (v >= 0 && v <= 5) || v == 16 || v == 17; }
bool isConnectionStatus(int32_t v) noexcept { return v >= 0 && v <= 3; }
bool isAddProviderStatus(int32_t v) noexcept { return v == 0 || v == 1; }
bool isRegistrationStatus(int32_t v) noexcept { return v >= 0 && v <= 2; }

namespace {
SVP_DECLARE_ERROR(TicketTimeError, pb::ProtobufValueError);
}  // namespace

const char* enumName(KadDecodeErrorKind k) noexcept {
  switch (k) {
    case KadDecodeErrorKind::Malformed: return "Malformed";
    case KadDecodeErrorKind::TimeOutOfRange: return "TimeOutOfRange";
  }
  return "Unknown";
}

int64_t PbSeconds::readNanos(streams::InputStream& s) {
  constexpr int64_t kNanos = 1'000'000'000;
  const auto secs = static_cast<int64_t>(pb::readVarint(s));
  // Tested before the multiplication, because signed overflow is undefined. The largest count of
  // seconds that passes is 9223372036.
  if (secs > INT64_MAX / kNanos || secs < INT64_MIN / kNanos) throw TicketTimeError("Ticket time out of range");
  return secs * kNanos;
}

namespace {
// The peers of a message with their connection status cleared, only where
// one is set: the common message without statuses is not copied.
bool anyStatus(const std::vector<Peer>& peers) noexcept {
  for (const auto& p : peers)
    if (p.connection) return true;
  return false;
}
}  // namespace

std::vector<uint8_t> encode(const Message& msg, bool hideConnectionStatus) {
  if (!hideConnectionStatus || (!anyStatus(msg.closerPeers) && !anyStatus(msg.providerPeers))) return pb::encode(msg);
  Message copy = msg;
  for (auto& p : copy.closerPeers) p.connection.reset();
  for (auto& p : copy.providerPeers) p.connection.reset();
  return pb::encode(copy);
}

// The ticket time handler stands ahead of the broader one, so that such a failure keeps its own
// kind instead of being reported as Malformed.
results::Result<Message, KadDecodeError> decode(std::span<const uint8_t> bytes) {
  try {
    return results::ok(pb::decode<Message>(bytes));
  } catch (const TicketTimeError& e) {
    return results::err(protobufFault("Message", KadDecodeErrorKind::TimeOutOfRange, e));
  } catch (const serialization::SerializationError& e) {
    return results::err(protobufFault("Message", KadDecodeErrorKind::Malformed, e));
  }
}

}  // namespace zeze2r::kademlia
