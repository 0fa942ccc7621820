/*
 * Converts identify messages to and from protobuf, and turns a received one into the record a host
 * keeps, attributed to the peer the caller names.
 */
#include "zeze2r/identify_message.hpp"

#include "zeze2r/routing_record.hpp"

namespace zeze2r {

namespace pb = protobuf_serialization;

std::vector<uint8_t> encode(const IdentifyMsg& msg) { return pb::encode(msg); }

results::Result<IdentifyMsg, PbDecodeError> IdentifyMsg::decode(std::span<const uint8_t> buf) {
  return readProtobuf("IdentifyMsg", [buf] {
    auto input = streams::unsafeMemoryInput(buf);
    pb::ProtobufReader reader{&input, true};
    return reader.readValue<IdentifyMsg>();
  });
}

IdentifyInfo makeIdentifyInfo(const PeerId& peer, const IdentifyMsg& msg) {
  IdentifyInfo info;
  info.peerId = peer;
  info.pubkey = msg.publicKey;
  info.addrs = msg.listenAddrs;
  info.observedAddr = msg.observedAddr;
  info.protoVersion = msg.protoVersion;
  info.agentVersion = msg.agentVersion;
  info.protos = msg.protocols;
  // A record that fails to decode or names another peer leaves only this field empty; the other
  // fields are kept as the sender stated them.
  if (msg.signedPeerRecord) {
    auto spr = decodeSignedPeerRecord(*msg.signedPeerRecord);
    if (spr && cmp(spr.value().data.peerId, peer) == 0) info.signedPeerRecord = std::move(spr.value().envelope);
  }
  return info;
}

}  // namespace zeze2r
