/*
 * Maps the AutoNAT v2 messages to and from protobuf bytes. The envelope AutonatV2Msg is written
 * and read by hand, since its four bodies share one `kind`, while the bodies themselves use the
 * field tables declared with SVP_PROTOBUF. Decoders go through decodeWith and return a Result;
 * decodeMsgOrRaise turns a failed one into an exception for stream code. The last functions
 * interpret a DialResponse and format it for logs.
 */
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"

#include "protobuf_serialization/message.hpp"
#include "zeze2r/protobuf.hpp"

namespace zeze2r::autonatv2 {

namespace pb = protobuf_serialization;

const char* enumName(MsgKind k) noexcept {
  switch (k) {
    case MsgKind::notSet: return "notSet";
    case MsgKind::DialRequest: return "DialRequest";
    case MsgKind::DialResponse: return "DialResponse";
    case MsgKind::DialDataRequest: return "DialDataRequest";
    case MsgKind::DialDataResponse: return "DialDataResponse";
  }
  return "notSet";
}

const char* enumName(ResponseStatus s) noexcept {
  switch (s) {
    case ResponseStatus::EInternalError: return "EInternalError";
    case ResponseStatus::ERequestRejected: return "ERequestRejected";
    case ResponseStatus::EDialRefused: return "EDialRefused";
    case ResponseStatus::Ok: return "Ok";
  }
  return "EInternalError";
}

const char* enumName(DialStatus s) noexcept {
  switch (s) {
    case DialStatus::Unused: return "Unused";
    case DialStatus::EDialError: return "EDialError";
    case DialStatus::EDialBackError: return "EDialBackError";
    case DialStatus::Ok: return "Ok";
  }
  return "Unused";
}

namespace {

// Serves both ResponseStatus and DialStatus, whose enumerators use the same four numbers. A new
// enumerator in either has to be added here or decoding will not accept it.
bool validStatus(int32_t v) noexcept { return v == 0 || v == 100 || v == 101 || v == 200; }
bool validDialBackStatus(int32_t v) noexcept { return v == 0; }

using PbStatus = PbCheckedEnum<ResponseStatus, validStatus>;
using PbDialStatus = PbCheckedEnum<DialStatus, validStatus>;
using PbDialBackStatus = PbCheckedEnum<DialBackStatus, validDialBackStatus>;

}  // namespace

SVP_PROTOBUF(DialRequest, pbField<1, ::zeze2r::PbMultiAddresses>("addrs", &DialRequest::addrs),
             pbField<2, ::zeze2r::PbNonZero<fixed64>>("nonce", &DialRequest::nonce));
// addrIdx and dialStatus are not wrapped in PbNonZero because zero means something here: index 0
// is the first address and must differ from an absent index.
SVP_PROTOBUF(DialResponse, pbField<1, ::zeze2r::PbNonZero<PbStatus>>("status", &DialResponse::status),
             pbField<2, puint32>("addrIdx", &DialResponse::addrIdx),
             pbField<3, PbDialStatus>("dialStatus", &DialResponse::dialStatus));
// An addrIdx of 0 is not written, yet the reader still ends up with 0, the member's default.
SVP_PROTOBUF(DialDataRequest, pbField<1, ::zeze2r::PbNonZero<puint32>>("addrIdx", &DialDataRequest::addrIdx),
             pbField<2, ::zeze2r::PbNonZero<puint64>>("numBytes", &DialDataRequest::numBytes));
SVP_PROTOBUF(DialDataResponse, pbField<1, ::zeze2r::PbNonZero<pbytes>>("data", &DialDataResponse::data));
SVP_PROTOBUF(DialBack, pbField<1, ::zeze2r::PbNonZero<fixed64>>("nonce", &DialBack::nonce));
// Ok is zero and so is not written: a successful response encodes to no bytes, and an empty frame
// decodes to Ok.
SVP_PROTOBUF(DialBackResponse, pbField<1, ::zeze2r::PbNonZero<PbDialBackStatus>>("status", &DialBackResponse::status));

// The overloads set `kind` together with its body, so encode, which looks only at `kind`, picks
// the body that was filled.
AutonatV2Msg AutonatV2Msg::of(DialRequest body) {
  AutonatV2Msg m;
  m.kind = MsgKind::DialRequest;
  m.dialRequest = std::move(body);
  return m;
}
AutonatV2Msg AutonatV2Msg::of(DialResponse body) {
  AutonatV2Msg m;
  m.kind = MsgKind::DialResponse;
  m.dialResponse = body;
  return m;
}
AutonatV2Msg AutonatV2Msg::of(DialDataRequest body) {
  AutonatV2Msg m;
  m.kind = MsgKind::DialDataRequest;
  m.dialDataRequest = body;
  return m;
}
AutonatV2Msg AutonatV2Msg::of(DialDataResponse body) {
  AutonatV2Msg m;
  m.kind = MsgKind::DialDataResponse;
  m.dialDataResponse = std::move(body);
  return m;
}

namespace {

// Writes tag, length, then body. DialDataRequest{1, 300} has the five-byte body 08 01 10 AC 02, so
// field 3 comes out as 1A 05 08 01 10 AC 02. A body with only default values still gets its tag
// and a zero length, which preserves the kind.
template <class Body>
void writeBody(streams::OutputStream& s, uint32_t field, const Body& body) {
  pb::writeHeader(s, field, pb::LengthDelim);
  pb::writeVarint(s, pb::computeObjectSize(body));
  pb::writeMessage(s, body);
}

// One body field: merged into the held body when it is of the current
// kind, else replacing kind and body.
template <class Body>
void readBody(streams::InputStream& s, AutonatV2Msg& msg, MsgKind kind, Body& body) {
  if (msg.kind != kind) {
    // `body` refers to a member of `msg`. Assigning a fresh value resets that member in place, so
    // the reference stays valid for the read below.
    msg = AutonatV2Msg{};
    msg.kind = kind;
  }
  pb::readEmbeddedInto(s, body);
}

// Empty input is not an error: the loop does not run and the kind stays notSet, which callers then
// reject as an unexpected kind.
void readMsg(streams::InputStream& s, AutonatV2Msg& msg) {
  while (s.readable()) {
    pb::FieldHeader h = pb::readHeader(s);
    const uint32_t number = h.number();
    // Protobuf does not allow field number 0 and reserves 19000 to 19999, so these fail the decode
    // instead of being skipped as unknown.
    if (number == 0 || (number >= 19000 && number <= 19999))
      throw pb::ProtobufReadError("Invalid field number: " + std::to_string(number));
    // A known number with the wrong wire type is skipped like an unknown field. After this test
    // only 1 to 4 remain, so the default case below means field 4.
    if (h.wireType() != pb::LengthDelim || number > 4) {
      pb::skipValue(s, h);
      continue;
    }
    switch (number) {
      case 1: readBody(s, msg, MsgKind::DialRequest, msg.dialRequest); break;
      case 2: readBody(s, msg, MsgKind::DialResponse, msg.dialResponse); break;
      case 3: readBody(s, msg, MsgKind::DialDataRequest, msg.dialDataRequest); break;
      default: readBody(s, msg, MsgKind::DialDataResponse, msg.dialDataResponse); break;
    }
  }
}

// The value is built inside the callback and returned only after `read` finishes, so a fault
// partway through exposes no half-filled message.
template <class T, class F>
results::Result<T, PbDecodeError> decodeWith(std::span<const uint8_t> bytes, const char* name, F read) {
  return readProtobuf(name, [bytes, read] {
    auto input = streams::unsafeMemoryInput(bytes);
    T v{};
    read(input, v);
    return v;
  });
}

}  // namespace

std::vector<uint8_t> encode(const AutonatV2Msg& msg) {
  auto s = streams::memoryOutput();
  switch (msg.kind) {
    // Nothing is written for notSet, so the result is empty and decodes back to notSet.
    case MsgKind::notSet: break;
    case MsgKind::DialRequest: writeBody(s, 1, msg.dialRequest); break;
    case MsgKind::DialResponse: writeBody(s, 2, msg.dialResponse); break;
    case MsgKind::DialDataRequest: writeBody(s, 3, msg.dialDataRequest); break;
    case MsgKind::DialDataResponse: writeBody(s, 4, msg.dialDataResponse); break;
  }
  return s.getOutputBytes();
}

std::vector<uint8_t> encode(const DialBack& msg) { return pb::encode(msg); }
std::vector<uint8_t> encode(const DialBackResponse& msg) { return pb::encode(msg); }

results::Result<AutonatV2Msg, PbDecodeError> AutonatV2Msg::decode(std::span<const uint8_t> bytes) {
  return decodeWith<AutonatV2Msg>(bytes, "AutonatV2Msg", readMsg);
}

// Raising AutonatV2Error keeps a malformed frame distinct from a stream failure:
// amplificationAttackPrevention catches the former and lets the latter through.
AutonatV2Msg decodeMsgOrRaise(std::span<const uint8_t> frame) {
  auto m = AutonatV2Msg::decode(frame);
  if (!m) throw AutonatV2Error(m.error().message);
  return std::move(m).value();
}

results::Result<DialBack, PbDecodeError> DialBack::decode(std::span<const uint8_t> bytes) {
  return decodeWith<DialBack>(bytes, "DialBack",
                              [](streams::InputStream& s, DialBack& v) { pb::readMessageInto(s, v); });
}

results::Result<DialBackResponse, PbDecodeError> DialBackResponse::decode(std::span<const uint8_t> bytes) {
  return decodeWith<DialBackResponse>(bytes, "DialBackResponse",
                                      [](streams::InputStream& s, DialBackResponse& v) { pb::readMessageInto(s, v); });
}

NetworkReachability asNetworkReachability(const DialResponse& resp) noexcept {
  // A refused or failed request says nothing about the host, so {EDialRefused, none, none} gives
  // Unknown, while {Ok, 0, EDialError} gives NotReachable.
  if (resp.status != ResponseStatus::Ok || !resp.dialStatus) return NetworkReachability::Unknown;
  switch (*resp.dialStatus) {
    case DialStatus::Unused: return NetworkReachability::Unknown;
    case DialStatus::EDialError:
    // A failed dial-back counts as NotReachable even though the connection itself was made,
    // because the nonce exchange was not completed.
    case DialStatus::EDialBackError: return NetworkReachability::NotReachable;
    case DialStatus::Ok: return NetworkReachability::Reachable;
  }
  return NetworkReachability::Unknown;
}

// Absent fields print as none(), which tells them apart from zero: "(status: Ok, addrIdx: some(0),
// dialStatus: some(Ok))".
std::string shortLog(const DialResponse& resp) {
  std::string s = std::string("(status: ") + enumName(resp.status) + ", addrIdx: ";
  s += resp.addrIdx ? "some(" + std::to_string(*resp.addrIdx) + ")" : std::string("none()");
  s += ", dialStatus: ";
  s += resp.dialStatus ? std::string("some(") + enumName(*resp.dialStatus) + ")" : std::string("none()");
  return s + ")";
}

}  // namespace zeze2r::autonatv2
