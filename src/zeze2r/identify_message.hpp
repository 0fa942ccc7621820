#pragma once
// The identify message (fields 1 to 8 of the public identify schema), its
// protobuf encoding and decoding, and IdentifyInfo, what a host keeps of a
// received message once the signed peer record has been checked against
// the peer it expected. Runtime-free: no futures, sockets or clock.
//
// decode reads the caller's buffer in place; only a `delta` value is copied
// before it is parsed. It never raises: every fault is the error string.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protobuf_serialization/message.hpp"
#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protobuf.hpp"
#include "zeze2r/signed_envelope.hpp"

namespace zeze2r {

// Protocol changes; decoded and carried, never produced by this host.
struct Delta {
  std::vector<std::string> addedProtocols;
  std::vector<std::string> removedProtocols;
  bool operator==(const Delta&) const = default;
};
SVP_PROTOBUF(Delta, pbField<1, pstring>("addedProtocols", &Delta::addedProtocols),
             pbField<2, pstring>("removedProtocols", &Delta::removedProtocols));

struct IdentifyMsg {
  std::optional<PublicKey> publicKey;
  std::vector<MultiAddress> listenAddrs;
  std::vector<std::string> protocols;
  std::optional<MultiAddress> observedAddr;
  std::optional<std::string> protoVersion;
  std::optional<std::string> agentVersion;
  std::optional<Delta> delta;
  std::optional<std::vector<uint8_t>> signedPeerRecord;  // envelope bytes, checked by makeIdentifyInfo

  // One whole message. Errors read "failed to decode IdentifyMsg from
  // protobuf bytes. " and the decoder's message.
  static results::Result<IdentifyMsg, PbDecodeError> decode(std::span<const uint8_t> buf);

  bool operator==(const IdentifyMsg&) const = default;
};
SVP_PROTOBUF(IdentifyMsg, pbField<1, ::zeze2r::PbPublicKey>("publicKey", &IdentifyMsg::publicKey),
             pbField<2, ::zeze2r::PbMultiAddresses>("listenAddrs", &IdentifyMsg::listenAddrs),
             pbField<3, pstring>("protocols", &IdentifyMsg::protocols),
             pbField<4, ::zeze2r::PbMultiAddress>("observedAddr", &IdentifyMsg::observedAddr),
             pbField<5, pstring>("protoVersion", &IdentifyMsg::protoVersion),
             pbField<6, pstring>("agentVersion", &IdentifyMsg::agentVersion),
             pbField<7, protobuf_serialization::pembedded>("delta", &IdentifyMsg::delta),
             pbField<8, pbytes>("signedPeerRecord", &IdentifyMsg::signedPeerRecord));

// Fields in ascending number; a message with nothing set is zero bytes. A
// public key without a protobuf form is a defect ("failed to get key bytes").
std::vector<uint8_t> encode(const IdentifyMsg& msg);

struct IdentifyInfo {
  PeerId peerId;
  std::optional<PublicKey> pubkey;
  std::vector<MultiAddress> addrs;
  std::optional<MultiAddress> observedAddr;
  std::optional<std::string> protoVersion;
  std::optional<std::string> agentVersion;
  std::vector<std::string> protos;
  std::optional<Envelope> signedPeerRecord;  // only a verified record of `peerId`
  bool operator==(const IdentifyInfo&) const = default;
};

// The message attributed to `peer`. The signed peer record is kept only
// when it decodes, verifies and names `peer`; anything else drops it
// silently. The message's key is not checked against `peer` here.
IdentifyInfo makeIdentifyInfo(const PeerId& peer, const IdentifyMsg& msg);

}  // namespace zeze2r
