/*
 * Turns peer records into protobuf bytes and back, and wraps them in signed envelopes. Encoding
 * and decoding pass through private message structs whose optional fields tell an absent value
 * from a present one. Signing encodes the record and gives the bytes to Envelope::init. Reading
 * ends in checkPayload, shared by both decodeSignedPeerRecord overloads, which checks payload
 * type, signature, record and key-to-id match in that order.
 */
#include "zeze2r/routing_record.hpp"

#include <algorithm>
#include <chrono>

#include "results/try.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r {

namespace {
struct AddressInfoMsg {
  std::optional<MultiAddress> address;
};
SVP_PROTOBUF(AddressInfoMsg, pbField<1, PbMultiAddress>("address", &AddressInfoMsg::address));

struct PeerRecordMsg {
  std::optional<PeerId> peerId;
  std::optional<uint64_t> seqNo;
  std::vector<AddressInfoMsg> addresses;
};
// The field numbers are the wire format: changing one makes the bytes unreadable to peers that use
// the present numbers.
SVP_PROTOBUF(PeerRecordMsg, pbField<1, PbPeerId>("peerId", &PeerRecordMsg::peerId),
             pbField<2, puint64>("seqNo", &PeerRecordMsg::seqNo),
             pbField<3, pmessage>("addresses", &PeerRecordMsg::addresses));

constexpr const char* kDecodeFailed = "failed to decode PeerRecord from protobuf bytes. ";

std::span<const uint8_t> payloadType() { return kPeerRecordPayloadType; }
}  // namespace

PeerRecord PeerRecord::init(const PeerId& peerId, std::span<const MultiAddress> addresses,
                            std::optional<uint64_t> seqNo) {
  PeerRecord r;
  r.peerId = peerId;
  // The clock counts whole seconds, so two records made within one second get equal numbers unless
  // the caller passes its own. An explicit 0 is kept.
  r.seqNo = seqNo ? *seqNo
                  : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  for (const auto& a : addresses) r.addresses.push_back(AddressInfo{a});
  return r;
}

std::vector<uint8_t> encode(const PeerRecord& record) {
  PeerRecordMsg msg;
  if (!record.peerId.data.empty()) msg.peerId = record.peerId;
  // Leaving out 0 loses nothing, since decode reads a missing number as 0.
  if (record.seqNo != 0) msg.seqNo = record.seqNo;
  for (const auto& a : record.addresses) {
    AddressInfoMsg info;
    // An empty address still adds an entry, only without its field, and decode refuses such an
    // entry with InvalidAddress.
    if (!a.address.isEmpty()) info.address = a.address;
    msg.addresses.push_back(std::move(info));
  }
  return protobuf_serialization::encode(msg);
}

const char* enumName(PeerRecordDecodeErrorKind k) noexcept {
  switch (k) {
    case PeerRecordDecodeErrorKind::Malformed: return "Malformed";
    case PeerRecordDecodeErrorKind::InvalidField: return "InvalidField";
    case PeerRecordDecodeErrorKind::MissingPeerId: return "MissingPeerId";
    case PeerRecordDecodeErrorKind::InvalidAddress: return "InvalidAddress";
  }
  return "Unknown";
}

results::Result<PeerRecord, PeerRecordDecodeError> PeerRecord::decode(std::span<const uint8_t> bytes) {
  using Kind = PeerRecordDecodeErrorKind;
  auto read = readProtobuf("PeerRecord", Kind::Malformed, Kind::InvalidField,
                           [bytes] { return protobuf_serialization::decode<PeerRecordMsg>(bytes); });
  SVP_TRY(read);
  PeerRecordMsg& msg = read.value();
  if (!msg.peerId || msg.peerId->data.empty())
    return results::err(PeerRecordDecodeError{Kind::MissingPeerId, std::string(kDecodeFailed) + "missing peer id"});
  PeerRecord r;
  r.peerId = std::move(*msg.peerId);
  r.seqNo = msg.seqNo.value_or(0);
  r.addresses.reserve(msg.addresses.size());
  // One bad address fails the whole record rather than being dropped; an empty list passes.
  for (auto& a : msg.addresses) {
    if (!a.address || a.address->isEmpty() || !validate(*a.address))
      return results::err(PeerRecordDecodeError{Kind::InvalidAddress, std::string(kDecodeFailed) + "invalid address"});
    r.addresses.push_back(AddressInfo{std::move(*a.address)});
  }
  return results::ok(std::move(r));
}

results::Result<SignedPeerRecord, CryptoError> initSignedPeerRecord(const PrivateKey& key, const PeerRecord& record) {
  // The key must belong to record.peerId. That is not tested here, but checkPayload refuses a
  // record signed with another key.
  auto env = Envelope::init(key, payloadType(), encode(record), kPeerRecordDomain);
  SVP_TRY(env);
  return results::ok(SignedPeerRecord{std::move(env).value(), record});
}

namespace {
// `verified`: the envelope was just checked against the peer-record
// domain, so its signature is not verified a second time.
results::Result<SignedPeerRecord, EnvelopeError> checkPayload(Envelope envelope, bool verified) {
  const auto type = payloadType();
  // The four-iterator form also compares lengths, so neither 03 alone nor 03 01 00 matches 03 01.
  if (!std::equal(envelope.payloadType.begin(), envelope.payloadType.end(), type.begin(), type.end()))
    return results::err(EnvelopeError::EnvelopeWrongType);
  if (!verified && !verify(envelope, kPeerRecordDomain)) return results::err(EnvelopeError::EnvelopeInvalidSignature);
  auto record = PeerRecord::decode(envelope.payload);
  if (!record) return results::err(EnvelopeError::EnvelopeInvalidProtobuf);
  // A valid signature shows only that the holder of envelope.publicKey signed. This ties that key
  // to the id inside the record; without it a peer could sign a record naming another peer. The
  // error is the same as for a bad signature.
  if (!match(record.value().peerId, envelope.publicKey)) return results::err(EnvelopeError::EnvelopeInvalidSignature);
  return results::ok(SignedPeerRecord{std::move(envelope), std::move(record).value()});
}
}  // namespace

results::Result<SignedPeerRecord, EnvelopeError> decodeSignedPeerRecord(const Envelope& envelope) {
  return checkPayload(envelope, false);
}

results::Result<SignedPeerRecord, EnvelopeError> decodeSignedPeerRecord(std::span<const uint8_t> bytes) {
  auto env = Envelope::decode(bytes, kPeerRecordDomain);
  SVP_TRY(env);
  return checkPayload(std::move(env).value(), true);
}

std::vector<uint8_t> encode(const SignedPeerRecord& spr) { return encode(spr.envelope); }

}  // namespace zeze2r
