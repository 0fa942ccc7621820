#pragma once
// The error of a decoder of peer bytes: a kind from the codec's own enum
// (what a caller branches on and a test asserts) and the text for people
// (what logs and replies carry), as the RLP records' errors are. A codec
// whose faults all have fixed texts answers its bare enum instead.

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

}  // namespace zeze2r
