/*
 * Converts relay messages between structs and protobuf bytes, renders them as log text, and signs
 * and opens reservation vouchers. Each message has one field table that both decoding and encoding
 * go through, so a change to a table alters both directions at once. Enum fields pass through the
 * range predicates at the top. Vouchers travel in two layers: the voucher is encoded first, then
 * sealed in a signed envelope, and opening undoes these layers in reverse order. The functions
 * keep no state between calls.
 */
#include "zeze2r/protocols/connectivity/relay/messages.hpp"

#include "protobuf_serialization/message.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r::relay {

namespace pb = protobuf_serialization;

// This range and the predicates after it repeat the enumerators of the header's enum classes. A
// new enumerator must be added here too, or decoding treats its value as unknown and drops it.
bool isRelayType(int32_t v) noexcept { return v >= 1 && v <= 4; }
// The test is made on the full 32-bit value, before it becomes the 16-bit enum. So 65636 is
// refused, although its low 16 bits equal 100, the value of Success.
bool isStatusV1(int32_t v) noexcept {
  switch (v) {
    case 100:
    case 220:
    case 221:
    case 250:
    case 251:
    case 260:
    case 261:
    case 262:
    case 270:
    case 280:
    case 320:
    case 321:
    case 350:
    case 351:
    case 390:
    case 400: return true;
    default: return false;
  }
}
// Zero is a real type here (Reserve), as it is for STOP messages (Connect). An absent type
// therefore can't be told by its number, and the structs hold it as an optional.
bool isHopMessageType(int32_t v) noexcept { return v >= 0 && v <= 2; }
bool isStopMessageType(int32_t v) noexcept { return v == 0 || v == 1; }
bool isStatusV2(int32_t v) noexcept {
  switch (v) {
    case 0:
    case 100:
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 400:
    case 401: return true;
    default: return false;
  }
}
bool isDcutrMsgType(int32_t v) noexcept { return v == 100 || v == 300; }

namespace {

// A singular number written only when non-zero; reads keep the low bits
// of the member's width.
template <class V>
struct PbNonZero {
  // A varint takes as many bytes as the value needs, so both the 32-bit and the 64-bit member can
  // share this codec.
  static constexpr uint8_t wireType = pb::Varint;
  static bool read(streams::InputStream& s, V& v) {
    // The cast discards high bits without an error: for a 32-bit member, 4294967301 (2^32 + 5) is
    // read as 5.
    v = static_cast<V>(pb::readVarint(s));
    return true;
  }
  static void write(streams::OutputStream& s, V v) { pb::writeVarint(s, v); }
  // Must agree with the bytes that write produces, since protobuf puts the length of a sub-message
  // before its body. For example, 120 takes one byte and 131072 takes three.
  static size_t size(V v) { return pb::varintLen(v); }
  // A zero left off the wire is read back as the member's default of 0, so nothing is lost. A
  // limit of 120 seconds and 0 bytes is encoded as just 08 78: the tag of field 1, then 120.
  static bool present(V v) { return v != 0; }
};

using PbRelayType = PbCheckedEnum<RelayType, isRelayType>;
using PbStatusV1 = PbCheckedEnum<StatusV1, isStatusV1>;
using PbHopType = PbCheckedEnum<HopMessageType, isHopMessageType>;
using PbStopType = PbCheckedEnum<StopMessageType, isStopMessageType>;
using PbStatusV2 = PbCheckedEnum<StatusV2, isStatusV2>;
using PbDcutrType = PbCheckedEnum<DcutrMsgType, isDcutrMsgType>;

}  // namespace

// The number in each entry is the protobuf field number and so part of the wire format;
// renumbering breaks exchange with other peers. The id is required here, while the v2 Peer below
// leaves it optional, so users of a Peer have to test for it.
SVP_PROTOBUF(RelayPeer, pbRequired<1, ::zeze2r::PbPeerId>("peerId", &RelayPeer::peerId),
             pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &RelayPeer::addrs));
SVP_PROTOBUF(RelayMessage, pbField<1, PbRelayType>("msgType", &RelayMessage::msgType),
             pbField<2, pembedded>("srcPeer", &RelayMessage::srcPeer),
             pbField<3, pembedded>("dstPeer", &RelayMessage::dstPeer),
             pbField<4, PbStatusV1>("status", &RelayMessage::status));
SVP_PROTOBUF(Peer, pbField<1, ::zeze2r::PbPeerId>("peerId", &Peer::peerId),
             pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &Peer::addrs));
// The voucher stays raw bytes at this level. Decoding a reservation says nothing about whether the
// envelope inside is valid; that is found out by openVoucher.
SVP_PROTOBUF(Reservation, pbField<1, puint64>("expire", &Reservation::expire),
             pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &Reservation::addrs),
             pbField<3, pbytes>("voucher", &Reservation::svoucher));
SVP_PROTOBUF(Limit, pbField<1, PbNonZero<uint32_t>>("duration", &Limit::duration),
             pbField<2, PbNonZero<uint64_t>>("data", &Limit::data));
SVP_PROTOBUF(HopMessage, pbField<1, PbHopType>("type", &HopMessage::msgType),
             pbField<2, pembedded>("peer", &HopMessage::peer),
             pbField<3, pembedded>("reservation", &HopMessage::reservation),
             pbField<4, pembedded>("limit", &HopMessage::limit), pbField<5, PbStatusV2>("status", &HopMessage::status));
// Limit and status are fields 3 and 4 here but 4 and 5 in HopMessage, which has a reservation in
// between, so the two tables can't be merged.
SVP_PROTOBUF(StopMessage, pbField<1, PbStopType>("type", &StopMessage::msgType),
             pbField<2, pembedded>("peer", &StopMessage::peer), pbField<3, pembedded>("limit", &StopMessage::limit),
             pbField<4, PbStatusV2>("status", &StopMessage::status));
// All three fields are optional to the decoder, which lets openVoucher report an absent one as
// MissingField instead of as a failed decode.
SVP_PROTOBUF(Voucher, pbField<1, ::zeze2r::PbPeerId>("relay", &Voucher::relayPeerId),
             pbField<2, ::zeze2r::PbPeerId>("peer", &Voucher::reservingPeerId),
             pbField<3, puint64>("expiration", &Voucher::expiration));
SVP_PROTOBUF(DcutrMsg, pbRequired<1, PbDcutrType>("type", &DcutrMsg::msgType),
             pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &DcutrMsg::addrs));

constexpr bool protobufRequiredByPosition(const RelayPeer*) { return true; }
constexpr bool protobufRequiredByPosition(const DcutrMsg*) { return true; }

namespace {

template <class T>
results::Result<T, RelayDecodeError> decodeAs(std::span<const uint8_t> bytes, const char* name) {
  // The decode runs inside the callable so that readProtobuf can turn what it raises into an error
  // of one of the two kinds given. The lambda copies only the span, so the caller's bytes must
  // stay alive during the call.
  return readProtobuf(name, RelayDecodeErrorKind::Malformed, RelayDecodeErrorKind::InvalidField,
                      [bytes] { return pb::decode<T>(bytes); });
}

// Gives "@[a, b]" for two addresses and "@[]" for none.
std::string addrsText(const std::vector<MultiAddress>& addrs) {
  std::string s = "@[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) s += ", ";
    s += zeze2r::toString(addrs[i]);
  }
  return s + "]";
}

std::string toString(const Limit& l) {
  return "(duration: " + std::to_string(l.duration) + ", data: " + std::to_string(l.data) + ")";
}
// An expire of 0 that was set prints as "ok(0)", distinct from "none()". Of the voucher only the
// byte count is shown.
std::string toString(const Reservation& r) {
  return "(expire: " + (r.expire ? "ok(" + std::to_string(*r.expire) + ")" : std::string("none()")) +
         ", addrs: " + addrsText(r.addrs) + ", svoucher: " +
         (r.svoucher ? "ok(" + std::to_string(r.svoucher->size()) + " bytes)" : std::string("none()")) + ")";
}

// The Limit and Reservation overloads above must stay declared before this template. They sit in
// the unnamed namespace, where argument-dependent lookup at instantiation doesn't search, while
// the Peer and RelayPeer overloads are found through it.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "none()";
  // The branch has to be chosen at compile time, because the enums have an enumName but no
  // toString, and the structs the reverse.
  if constexpr (std::is_enum_v<T>) return std::string("ok(") + enumName(*v) + ")";
  else return "ok(" + toString(*v) + ")";
}

}  // namespace

const char* enumName(RelayDecodeErrorKind k) noexcept {
  switch (k) {
    case RelayDecodeErrorKind::Malformed: return "Malformed";
    case RelayDecodeErrorKind::InvalidField: return "InvalidField";
  }
  return "Unknown";
}

results::Result<RelayMessage, RelayDecodeError> RelayMessage::decode(std::span<const uint8_t> b) {
  return decodeAs<RelayMessage>(b, "RelayMessage");
}
results::Result<HopMessage, RelayDecodeError> HopMessage::decode(std::span<const uint8_t> b) {
  return decodeAs<HopMessage>(b, "HopMessage");
}
results::Result<StopMessage, RelayDecodeError> StopMessage::decode(std::span<const uint8_t> b) {
  return decodeAs<StopMessage>(b, "StopMessage");
}
results::Result<Voucher, RelayDecodeError> Voucher::decode(std::span<const uint8_t> b) {
  return decodeAs<Voucher>(b, "Voucher");
}
results::Result<DcutrMsg, RelayDecodeError> DcutrMsg::decode(std::span<const uint8_t> b) {
  return decodeAs<DcutrMsg>(b, "DcutrMsg");
}

// Unknown fields were skipped on decoding, so decoding a message and encoding it again may give
// fewer bytes than arrived.
std::vector<uint8_t> encode(const RelayMessage& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const HopMessage& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const StopMessage& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const Voucher& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const DcutrMsg& msg) { return pb::encode(msg); }

// Without a default label, compilers can warn when an enumerator has no case. The return after the
// switch serves values cast from outside the enum; the other enumName overloads follow the same
// pattern.
const char* enumName(RelayType t) noexcept {
  switch (t) {
    case RelayType::Hop: return "Hop";
    case RelayType::Stop: return "Stop";
    case RelayType::Status: return "Status";
    case RelayType::CanHop: return "CanHop";
  }
  return "?";
}

const char* enumName(StatusV1 s) noexcept {
  switch (s) {
    case StatusV1::Success: return "Success";
    case StatusV1::HopSrcAddrTooLong: return "HopSrcAddrTooLong";
    case StatusV1::HopDstAddrTooLong: return "HopDstAddrTooLong";
    case StatusV1::HopSrcMultiaddrInvalid: return "HopSrcMultiaddrInvalid";
    case StatusV1::HopDstMultiaddrInvalid: return "HopDstMultiaddrInvalid";
    case StatusV1::HopNoConnToDst: return "HopNoConnToDst";
    case StatusV1::HopCantDialDst: return "HopCantDialDst";
    case StatusV1::HopCantOpenDstStream: return "HopCantOpenDstStream";
    case StatusV1::HopCantSpeakRelay: return "HopCantSpeakRelay";
    case StatusV1::HopCantRelayToSelf: return "HopCantRelayToSelf";
    case StatusV1::StopSrcAddrTooLong: return "StopSrcAddrTooLong";
    case StatusV1::StopDstAddrTooLong: return "StopDstAddrTooLong";
    case StatusV1::StopSrcMultiaddrInvalid: return "StopSrcMultiaddrInvalid";
    case StatusV1::StopDstMultiaddrInvalid: return "StopDstMultiaddrInvalid";
    case StatusV1::StopRelayRefused: return "StopRelayRefused";
    case StatusV1::MalformedMessage: return "MalformedMessage";
  }
  return "?";
}

const char* enumName(HopMessageType t) noexcept {
  switch (t) {
    case HopMessageType::Reserve: return "Reserve";
    case HopMessageType::Connect: return "Connect";
    case HopMessageType::Status: return "Status";
  }
  return "?";
}

const char* enumName(StopMessageType t) noexcept {
  switch (t) {
    case StopMessageType::Connect: return "Connect";
    case StopMessageType::Status: return "Status";
  }
  return "?";
}

const char* enumName(StatusV2 s) noexcept {
  switch (s) {
    case StatusV2::Unused: return "Unused";
    case StatusV2::Ok: return "Ok";
    case StatusV2::ReservationRefused: return "ReservationRefused";
    case StatusV2::ResourceLimitExceeded: return "ResourceLimitExceeded";
    case StatusV2::PermissionDenied: return "PermissionDenied";
    case StatusV2::ConnectionFailed: return "ConnectionFailed";
    case StatusV2::NoReservation: return "NoReservation";
    case StatusV2::MalformedMessage: return "MalformedMessage";
    case StatusV2::UnexpectedMessage: return "UnexpectedMessage";
  }
  return "?";
}

std::string toString(const RelayMessage& m) {
  return "(msgType: " + opt(m.msgType) + ", srcPeer: " + opt(m.srcPeer) + ", dstPeer: " + opt(m.dstPeer) +
         ", status: " + opt(m.status) + ")";
}

std::string toString(const RelayPeer& p) {
  return "(peerId: " + zeze2r::toString(p.peerId) + ", addrs: " + addrsText(p.addrs) + ")";
}
std::string toString(const Peer& p) {
  return "(peerId: " + (p.peerId ? "ok(" + zeze2r::toString(*p.peerId) + ")" : std::string("none()")) +
         ", addrs: " + addrsText(p.addrs) + ")";
}

std::string toString(const HopMessage& m) {
  return "(msgType: " + opt(m.msgType) + ", peer: " + opt(m.peer) + ", reservation: " + opt(m.reservation) +
         ", limit: " + opt(m.limit) + ", status: " + opt(m.status) + ")";
}

std::string toString(const StopMessage& m) {
  return "(msgType: " + opt(m.msgType) + ", peer: " + opt(m.peer) + ", limit: " + opt(m.limit) +
         ", status: " + opt(m.status) + ")";
}

// The number is printed beside the name, so a value outside the enum still shows what it was, as
// in "?(999)".
std::string statusText(StatusV1 s) {
  return std::string(enumName(s)) + "(" + std::to_string(static_cast<int>(s)) + ")";
}
std::string statusText(StatusV2 s) {
  return std::string(enumName(s)) + "(" + std::to_string(static_cast<int>(s)) + ")";
}

// The voucher's fields aren't checked here. For openVoucher to accept the result, all three must
// be set and relayPeerId must be the id derived from this key.
results::Result<Envelope, CryptoError> signVoucher(const PrivateKey& relayKey, const Voucher& voucher) {
  return Envelope::init(relayKey, RelayRsvpPayloadType, encode(voucher), RelayRsvpDomain);
}

results::Result<Envelope, CryptoError> signVoucher(const PrivateKey& relayKey, const PublicKey& relayPub,
                                                   const Voucher& voucher) {
  return Envelope::init(relayKey, relayPub, RelayRsvpPayloadType, encode(voucher), RelayRsvpDomain);
}

const char* voucherErrorText(VoucherError e) noexcept {
  return e == VoucherError::MissingField ? "Missing voucher field" : "Invalid voucher";
}

// The order of steps matters: the envelope is decoded against the domain first, and its payload is
// read as a voucher only after the payload type matches. A field missing from either layer gives
// MissingField, and every other failure gives Invalid.
results::Result<Voucher, VoucherError> openVoucher(std::span<const uint8_t> envelopeBytes) {
  auto env = Envelope::decode(envelopeBytes, RelayRsvpDomain);
  if (!env) {
    return results::err(env.error() == EnvelopeError::EnvelopeFieldMissing ? VoucherError::MissingField
                                                                           : VoucherError::Invalid);
  }
  const Envelope& e = env.value();
  // Passing both end iterators makes a payload type of another length compare unequal, without
  // reading past the shorter one.
  if (!std::equal(e.payloadType.begin(), e.payloadType.end(), std::begin(RelayRsvpPayloadType),
                  std::end(RelayRsvpPayloadType)))
    return results::err(VoucherError::Invalid);
  auto v = Voucher::decode(e.payload);
  if (!v) return results::err(VoucherError::Invalid);
  const Voucher& voucher = v.value();
  // These test presence, not value, so an expiration of 0 passes. They must also come before
  // relayPeerId is dereferenced below.
  if (!voucher.relayPeerId || !voucher.reservingPeerId || !voucher.expiration)
    return results::err(VoucherError::MissingField);
  // The signature alone shows only that the holder of the enclosed key signed. Deriving the peer
  // id from that key and comparing it with relayPeerId ties the voucher to the relay it names.
  auto signer = PeerId::init(e.publicKey);
  if (!signer || !(signer.value() == *voucher.relayPeerId)) return results::err(VoucherError::Invalid);
  return results::ok(voucher);
}

}  // namespace zeze2r::relay
