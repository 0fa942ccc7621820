/*
 * Turns protobuf bytes into rendezvous messages and back. The SVP_PROTOBUF tables tie field
 * numbers to struct members. `decodeAs` runs `readInto`, which looks up each header's number in
 * the table; `readField` then stores the value, and an embedded body goes through `readEmbedded`
 * back into `readInto`. A bit mask local to each `readInto` call tracks the required fields still
 * unread, so a non-empty body is checked by itself. Faults are thrown and become a result in
 * `readProtobuf`.
 */
#include "zeze2r/protocols/rendezvous/protobuf.hpp"

#include "protobuf_serialization/message.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r::rendezvous {

namespace pb = protobuf_serialization;

namespace {

// Must match the values of `MessageType`, which run from 0 to 4 without gaps; a type added there
// is dropped on reading until this range covers it.
bool validMessageType(int32_t v) noexcept { return v >= 0 && v <= 4; }
// `ResponseStatus` has gaps, so its values are listed one by one: 103 is accepted, 104 is not.
bool validStatus(int32_t v) noexcept {
  switch (v) {
    case 0:
    case 100:
    case 101:
    case 102:
    case 103:
    case 200:
    case 300:
    case 400: return true;
    default: return false;
  }
}

using PbMessageType = PbCheckedEnum<MessageType, validMessageType>;
using PbStatus = PbCheckedEnum<ResponseStatus, validStatus>;

}  // namespace

SVP_PROTOBUF(Cookie, pbRequired<1, puint64>("offset", &Cookie::offset), pbField<2, pstring>("ns", &Cookie::ns));
SVP_PROTOBUF(Register, pbRequired<1, pstring>("ns", &Register::ns),
             pbRequired<2, pbytes>("signedPeerRecord", &Register::signedPeerRecord),
             pbField<3, puint64>("ttl", &Register::ttl));
SVP_PROTOBUF(RegisterResponse, pbRequired<1, PbStatus>("status", &RegisterResponse::status),
             pbField<2, pstring>("text", &RegisterResponse::text), pbField<3, puint64>("ttl", &RegisterResponse::ttl));
SVP_PROTOBUF(Unregister, pbRequired<1, pstring>("ns", &Unregister::ns));
SVP_PROTOBUF(Discover, pbField<1, pstring>("ns", &Discover::ns), pbField<2, puint64>("limit", &Discover::limit),
             pbField<3, pbytes>("cookie", &Discover::cookie));
SVP_PROTOBUF(DiscoverResponse, pbField<1, pmessage>("registrations", &DiscoverResponse::registrations),
             pbField<2, pbytes>("cookie", &DiscoverResponse::cookie),
             pbRequired<3, PbStatus>("status", &DiscoverResponse::status),
             pbField<4, pstring>("text", &DiscoverResponse::text));
SVP_PROTOBUF(Message, pbRequired<1, PbMessageType>("msgType", &Message::msgType),
             pbField<2, pmessage>("register", &Message::registerMsg),
             pbField<3, pmessage>("registerResponse", &Message::registerResponse),
             pbField<4, pmessage>("unregister", &Message::unregister),
             pbField<5, pmessage>("discover", &Message::discover),
             pbField<6, pmessage>("discoverResponse", &Message::discoverResponse));

namespace {

// Declared ahead because the calls form a circle: `readInto` calls `readField`, that calls
// `readEmbedded`, and that calls `readInto` for the inner message.
template <class T>
void readInto(streams::InputStream& s, T& msg);

// The bytes of one embedded message, copied out of the input.
std::vector<uint8_t> embeddedBytes(streams::InputStream& s, size_t len) {
  auto left = s.len();
  // Checked before the copy, so a length that claims more than the input holds is refused early.
  // When the stream can't tell its remaining length, `readExactly` reports the shortage.
  if (left && *left < len) throw pb::ProtobufValueError("Missing bytes: " + std::to_string(len));
  std::vector<uint8_t> body;
  if (!pb::readExactly(s, len, body)) throw pb::ProtobufValueError("not enough bytes");
  return body;
}

// An embedded body: a zero-length one makes an absent body present with
// default contents, unchecked; any other merges into what is held.
template <class M>
void readEmbedded(streams::InputStream& s, std::optional<M>& member) {
  const size_t len = pb::readLength(s);
  if (len == 0) {
    if (!member) member.emplace();
    return;
  }
  auto body = embeddedBytes(s, len);
  auto inner = streams::unsafeMemoryInput(body);
  // Created only when absent: a second occurrence then changes just the fields it carries and
  // leaves the others as the first one set them.
  if (!member) member.emplace();
  readInto(inner, *member);
}

// A repeated body: each occurrence appends one element.
template <class M>
void readEmbedded(streams::InputStream& s, std::vector<M>& member) {
  const size_t len = pb::readLength(s);
  M element{};
  if (len > 0) {
    auto body = embeddedBytes(s, len);
    auto inner = streams::unsafeMemoryInput(body);
    readInto(inner, element);
  }
  member.push_back(std::move(element));
}

// One field of the header's number: false when the wire type does not fit
// (the caller skips the value). Clears the field's bit in `missing` once a
// value of a required field was accepted.
template <class Desc, class T>
bool readField(streams::InputStream& s, T& msg, pb::FieldHeader h, const Desc& d, size_t position, uint32_t& missing) {
  using Kind = typename Desc::KindType;
  using M = typename Desc::Member;
  if (h.wireType() != pb::fieldWireType<Kind>()) return false;
  M& member = msg.*(d.ptr);
  bool accepted = true;
  if constexpr (std::is_same_v<Kind, pb::pmessage>) {
    readEmbedded(s, member);
  } else if constexpr (pb::detail::IsOptional<M>::value) {
    typename M::value_type v{};
    accepted = pb::readKindInto<Kind>(s, v);
    if (accepted) member = std::move(v);
  } else {
    accepted = pb::readKindInto<Kind>(s, member);
  }
  // A refused value leaves the bit set: a `msgType` of 7 counts as not read, and the message fails
  // with "{0}" unless a valid one also occurs. The mask has 32 bits, so a table can hold at most
  // 32 fields.
  if (accepted && d.required) missing &= ~(1u << position);
  return true;
}

// The unread required fields by position, largest first: "{1, 0}".
std::string missingText(uint32_t missing) {
  std::string text = "{";
  for (int i = 31; i >= 0; --i) {
    if (!(missing & (1u << i))) continue;
    if (text.size() > 1) text += ", ";
    text += std::to_string(i);
  }
  return text + "}";
}

template <class T>
void readInto(streams::InputStream& s, T& msg) {
  static constexpr auto fields = pb::protobufFieldsOf<T>();
  uint32_t missing = 0;
  {
    size_t pos = 0;
    // The bit of a field is its position in the table, not its number: `Register` starts with bits
    // 0 and 1 set (mask 3), for `ns` and `signedPeerRecord`, while `ttl` sets none.
    std::apply([&](const auto&... d) { ((missing |= d.required ? (1u << pos) : 0u, ++pos), ...); }, fields);
  }
  while (s.readable()) {
    const pb::FieldHeader h = pb::readHeader(s);
    const uint32_t number = h.number();
    // Protobuf reserves 19000 to 19999, and 0 is no field number; these end the read, while
    // another unknown number such as 18999 is only skipped.
    if (number == 0 || (number >= 19000 && number <= 19999))
      throw pb::ProtobufReadError("Invalid field number: " + std::to_string(number));
    bool handled = false;
    size_t pos = 0;
    std::apply(
        [&](const auto&... d) {
          ((handled = handled || (d.number == number && readField(s, msg, h, d, pos, missing)), ++pos), ...);
        },
        fields);
    // Also reached when the number is known but the wire type differs; the value has to be
    // consumed, or the next header would be read from its middle.
    if (!handled) pb::skipValue(s, h);
  }
  // Checked after the whole input, since fields may come in any order.
  if (missing != 0) throw pb::ProtobufReadError("Message didn't encode a required field: " + missingText(missing));
}

template <class T>
results::Result<T, PbDecodeError> decodeAs(std::span<const uint8_t> bytes, const char* name) {
  return readProtobuf(name, [bytes] {
    auto s = streams::unsafeMemoryInput(bytes);
    T msg{};
    readInto(s, msg);
    return msg;
  });
}

}  // namespace

const char* enumName(MessageType t) noexcept {
  switch (t) {
    case MessageType::Register: return "Register";
    case MessageType::RegisterResponse: return "RegisterResponse";
    case MessageType::Unregister: return "Unregister";
    case MessageType::Discover: return "Discover";
    case MessageType::DiscoverResponse: return "DiscoverResponse";
  }
  return "?";
}

const char* enumName(ResponseStatus s) noexcept {
  switch (s) {
    case ResponseStatus::Ok: return "Ok";
    case ResponseStatus::InvalidNamespace: return "InvalidNamespace";
    case ResponseStatus::InvalidSignedPeerRecord: return "InvalidSignedPeerRecord";
    case ResponseStatus::InvalidTTL: return "InvalidTTL";
    case ResponseStatus::InvalidCookie: return "InvalidCookie";
    case ResponseStatus::NotAuthorized: return "NotAuthorized";
    case ResponseStatus::InternalError: return "InternalError";
    case ResponseStatus::Unavailable: return "Unavailable";
  }
  return "?";
}

results::Result<Cookie, PbDecodeError> Cookie::decode(std::span<const uint8_t> bytes) {
  return decodeAs<Cookie>(bytes, "Cookie");
}
// Only `msgType` is required at this level, so a message whose named body is absent still decodes;
// the caller has to look for the body itself.
results::Result<Message, PbDecodeError> Message::decode(std::span<const uint8_t> bytes) {
  return decodeAs<Message>(bytes, "Message");
}

std::vector<uint8_t> encode(const Message& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const Cookie& cookie) { return pb::encode(cookie); }

}  // namespace zeze2r::rendezvous
