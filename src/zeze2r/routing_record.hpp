#pragma once
// Peer records: a peer's id, a sequence number and its listen addresses,
// carried signed in an envelope so that others can pass them on unaltered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/signed_envelope.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r {

// The domain and payload type of signed peer records, as every peer of the
// protocol signs them (the multicodec name and code of 0x0301).
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint8_t kPeerRecordPayloadType[2] = {0x03, 0x01};

struct AddressInfo {
  MultiAddress address;
  bool operator==(const AddressInfo&) const = default;
};

// Why bytes are no peer record; each kind is the fault of whoever signed
// or sent them.
enum class PeerRecordDecodeErrorKind : uint8_t {
  Malformed,       // refused by the protobuf reader
  InvalidField,    // a peer id or address whose bytes are no value of its kind
  MissingPeerId,   // no peer id, or an empty one
  InvalidAddress,  // an address entry that is empty or no valid multiaddress
};
const char* enumName(PeerRecordDecodeErrorKind k) noexcept;
using PeerRecordDecodeError = DecodeError<PeerRecordDecodeErrorKind>;

struct PeerRecord {
  PeerId peerId;
  uint64_t seqNo = 0;
  std::vector<AddressInfo> addresses;

  // Without a sequence number it is the current Unix time in seconds.
  static PeerRecord init(const PeerId& peerId, std::span<const MultiAddress> addresses,
                         std::optional<uint64_t> seqNo = std::nullopt);
  static results::Result<PeerRecord, PeerRecordDecodeError> decode(std::span<const uint8_t> bytes);

  bool operator==(const PeerRecord&) const = default;
};

std::vector<uint8_t> encode(const PeerRecord& record);

using SignedPeerRecord = SignedPayload<PeerRecord>;

// Signs `record` in an envelope of the peer-record domain and type.
results::Result<SignedPeerRecord, CryptoError> initSignedPeerRecord(const PrivateKey& key, const PeerRecord& record);
// Decodes an envelope of the peer-record domain, then checks its payload.
results::Result<SignedPeerRecord, EnvelopeError> decodeSignedPeerRecord(std::span<const uint8_t> bytes);
// The payload checks alone, for an envelope decoded elsewhere.
results::Result<SignedPeerRecord, EnvelopeError> decodeSignedPeerRecord(const Envelope& envelope);
std::vector<uint8_t> encode(const SignedPeerRecord& spr);

}  // namespace zeze2r
