/*
 * Maps the AutoNAT v1 records to and from protobuf and gives their enumerations printable names.
 * Each record is bound to its wire fields by a table of numbers and value types, which encode and
 * decode both work from. Enumerations pass through a validity check on the way in, while the name
 * functions also return a name for values outside their type.
 */
#include "zeze2r/protocols/connectivity/autonat/types.hpp"

#include "protobuf_serialization/message.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r {

const char* enumName(NetworkReachability r) noexcept {
  switch (r) {
    case NetworkReachability::Unknown: return "Unknown";
    case NetworkReachability::NotReachable: return "NotReachable";
    case NetworkReachability::Reachable: return "Reachable";
  }
  return "Unknown";
}

}  // namespace zeze2r

namespace zeze2r::autonat {

namespace pb = protobuf_serialization;

const char* enumName(MsgType t) noexcept { return t == MsgType::Dial ? "Dial" : "DialResponse"; }

const char* enumName(ResponseStatus s) noexcept {
  switch (s) {
    case ResponseStatus::Ok: return "Ok";
    case ResponseStatus::DialError: return "DialError";
    case ResponseStatus::DialRefused: return "DialRefused";
    case ResponseStatus::BadRequest: return "BadRequest";
    case ResponseStatus::InternalError: return "InternalError";
  }
  // Reached only by a value outside the enumeration, for instance one made by a cast.
  return "Ok";
}

namespace {

// The check takes the wide wire value, before any narrowing: 256 is refused here, though cast to
// the uint8_t of MsgType it would become 0, a Dial.
bool validMsgType(int32_t v) noexcept { return v == 0 || v == 1; }
// Lists the ResponseStatus values by hand, so a new enumerator must be added here too or decoding
// will not accept it. For example 101 passes and 102 does not.
bool validStatus(int32_t v) noexcept { return v == 0 || v == 100 || v == 101 || v == 200 || v == 300; }

using PbMsgType = PbCheckedEnum<MsgType, validMsgType>;
using PbStatus = PbCheckedEnum<ResponseStatus, validStatus>;

}  // namespace

// Peers identify fields by these numbers and not by the names, so a number must not be changed or
// reused.
SVP_PROTOBUF(AutonatPeerInfo, pbField<1, ::zeze2r::PbPeerId>("id", &AutonatPeerInfo::id),
             pbField<2, ::zeze2r::PbMultiAddresses>("addrs", &AutonatPeerInfo::addrs));
SVP_PROTOBUF(AutonatDial, pbField<1, pembedded>("peerInfo", &AutonatDial::peerInfo));
SVP_PROTOBUF(AutonatDialResponse, pbField<1, PbStatus>("status", &AutonatDialResponse::status),
             pbField<2, pstring>("text", &AutonatDialResponse::text),
             pbField<3, ::zeze2r::PbMultiAddress>("ma", &AutonatDialResponse::ma));
SVP_PROTOBUF(AutonatMsg, pbField<1, PbMsgType>("msgType", &AutonatMsg::msgType),
             pbField<2, pembedded>("dial", &AutonatMsg::dial),
             pbField<3, pembedded>("response", &AutonatMsg::response));

std::vector<uint8_t> encode(const AutonatMsg& msg) { return pb::encode(msg); }

results::Result<AutonatMsg, PbDecodeError> AutonatMsg::decode(std::span<const uint8_t> bytes) {
  return readProtobuf("AutonatMsg", [bytes] {
    auto input = streams::unsafeMemoryInput(bytes);
    return pb::readMessage<AutonatMsg>(input);
  });
}

}  // namespace zeze2r::autonat
