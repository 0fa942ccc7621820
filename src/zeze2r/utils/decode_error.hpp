#pragma once
// The error of a decoder of peer bytes: a kind from the codec's own enum
// (what a caller branches on and a test asserts) and the text for people
// (what logs and replies carry), as the RLP records' errors are. A codec
// whose faults all have fixed texts answers its bare enum instead.

#include <cstdint>
#include <ostream>
#include <string>

namespace zeze2r {

template <class Kind>
struct DecodeError {
  Kind kind{};
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// The text form is the message.
template <class Kind>
void appendText(std::string& out, const DecodeError<Kind>& e) {
  out += e.message;
}
template <class Kind>
std::ostream& operator<<(std::ostream& os, const DecodeError<Kind>& e) {
  return os << e.message;
}

// Why bytes are no message of a protocol whose codec adds no checks to the
// reader's (identify, the noise handshake payload, AutoNAT v1 and v2,
// rendezvous); each kind is the sending peer's fault.
enum class PbDecodeErrorKind : uint8_t {
  Malformed,     // refused by the protobuf reader: a field cut short or overlong, a wire type, length or field
                 // number that is no protobuf, text that is not UTF-8, a required field missing
  InvalidField,  // a peer id, address, key or signature whose bytes are no value of its kind
};
constexpr const char* enumName(PbDecodeErrorKind k) noexcept {
  return k == PbDecodeErrorKind::Malformed ? "Malformed" : "InvalidField";
}
using PbDecodeError = DecodeError<PbDecodeErrorKind>;

}  // namespace zeze2r
