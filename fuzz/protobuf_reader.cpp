// Protobuf messages from arbitrary bytes: either a message or a protobuf
// error; what was read writes and reads back to the same message.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "protobuf_serialization/message.hpp"

namespace {
using namespace protobuf_serialization;

struct Addr {
  std::vector<uint8_t> address;
  bool operator==(const Addr&) const = default;
};
SVP_PROTOBUF(Addr, pbField<1, pbytes>("address", &Addr::address));

struct Msg {
  std::vector<uint8_t> peerId;
  uint64_t seqNo = 0;
  std::vector<Addr> addresses;
  std::optional<std::string> topic;
  std::optional<bool> flag;
  std::optional<uint32_t> f32;
  std::optional<uint64_t> f64;
  std::vector<std::string> names;
  std::optional<uint32_t> small;
  bool operator==(const Msg&) const = default;
};
SVP_PROTOBUF(Msg, pbRequired<1, pbytes>("peerId", &Msg::peerId), pbField<2, puint64>("seqNo", &Msg::seqNo),
             pbField<3, pmessage>("addresses", &Msg::addresses), pbField<4, pstring>("topic", &Msg::topic),
             pbField<5, pbool>("flag", &Msg::flag), pbField<6, fixed32>("f32", &Msg::f32),
             pbField<7, fixed64>("f64", &Msg::f64), pbField<8, pstring>("names", &Msg::names),
             pbField<9, puint32>("small", &Msg::small));
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Msg m = decode<Msg>(std::span<const uint8_t>(data, size));
    auto bytes = encode(m);
    if (bytes.size() != computeObjectSize(m)) std::abort();
    if (!(decode<Msg>(bytes) == m)) std::abort();
  } catch (const ProtobufError&) {
  }
  return 0;
}
