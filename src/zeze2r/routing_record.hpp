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

namespace zeze2r {

// The domain and payload type of signed peer records, as every peer of the
// protocol signs them (the multicodec name and code of 0x0301).
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint8_t kPeerRecordPayloadType[2] = {0x03, 0x01};

struct AddressInfo {
  MultiAddress address;
  bool operator==(const AddressInfo&) const = default;
};

struct PeerRecord {
  PeerId peerId;
  uint64_t seqNo = 0;
  std::vector<AddressInfo> addresses;

  // Without a sequence number it is the current Unix time in seconds.
  static PeerRecord init(const PeerId& peerId, std::span<const MultiAddress> addresses,
                         std::optional<uint64_t> seqNo = std::nullopt);
  static results::Result<PeerRecord, std::string> decode(std::span<const uint8_t> bytes);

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
