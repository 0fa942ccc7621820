// Protobuf messages from arbitrary bytes: either a message or a protobuf
// error; what was read writes and reads back to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// A source that does not know its length (a socket): the reader must grow
// with the bytes that arrive and reach the same verdict as from memory.
struct Feed {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};
size_t feedRead(streams::InputStream& s, uint8_t* dst, size_t dstLen) {
  Feed& f = *static_cast<Feed*>(s.source());
  const size_t rest = f.bytes.size() - f.at;
  size_t n = 0;
  if (dst == nullptr) {
    streams::PageSpan span = s.buffers()->prepare(1);
    n = std::min({span.len(), rest, size_t{7}});  // short reads on purpose
    if (n != 0) std::memcpy(span.startAddr, f.bytes.data() + f.at, n);
    span.startAddr += n;
    s.buffers()->commit(span);
  } else {
    n = std::min(dstLen, rest);
    if (n != 0) std::memcpy(dst, f.bytes.data() + f.at, n);
  }
  f.at += n;
  if (f.at == f.bytes.size()) s.buffers()->eofReached = true;
  return n;
}
const streams::InputStreamVTable feedVTable{feedRead, nullptr, nullptr};

std::optional<Msg> fromStream(std::span<const uint8_t> bytes) {
  Feed f{bytes};
  streams::InputStream s(&feedVTable, std::make_unique<streams::PageBuffers>(), &f);
  try {
    return readMessage<Msg>(s);
  } catch (const ProtobufError&) {
    return std::nullopt;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Msg> fromMemory;
  try {
    Msg m = decode<Msg>(std::span<const uint8_t>(data, size));
    auto bytes = encode(m);
    if (bytes.size() != computeObjectSize(m)) std::abort();
    if (!(decode<Msg>(bytes) == m)) std::abort();
    fromMemory = std::move(m);
  } catch (const ProtobufError&) {
  }
  if (fromStream(std::span<const uint8_t>(data, size)) != fromMemory) std::abort();
  return 0;
}
