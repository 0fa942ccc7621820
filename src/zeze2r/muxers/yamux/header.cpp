/*
 * Builds, serialises, parses and prints the fixed-size frame header. The factory functions fill in
 * the fields that a frame type leaves fixed, encode turns a header into wire bytes, and
 * decodeHeader reverses it. Validation happens on decoding alone: encode writes whatever the
 * struct holds.
 */
#include "zeze2r/muxers/yamux/header.hpp"

namespace zeze2r {

const char* enumName(MsgType t) noexcept {
  switch (t) {
    case MsgType::Data: return "Data";
    case MsgType::WindowUpdate: return "WindowUpdate";
    case MsgType::Ping: return "Ping";
    case MsgType::GoAway: return "GoAway";
  }
  // Reached by a value cast from a number that has no enumerator, so the result is never null.
  return "Unknown";
}

const char* enumName(GoAwayStatus s) noexcept {
  switch (s) {
    case GoAwayStatus::NormalTermination: return "NormalTermination";
    case GoAwayStatus::ProtocolError: return "ProtocolError";
    case GoAwayStatus::InternalError: return "InternalError";
  }
  return "Unknown";
}

YamuxHeader YamuxHeader::data(uint32_t streamId, uint32_t length, MsgFlags flags) {
  return YamuxHeader{0, MsgType::Data, flags, streamId, length};
}
YamuxHeader YamuxHeader::windowUpdate(uint32_t streamId, uint32_t delta, MsgFlags flags) {
  return YamuxHeader{0, MsgType::WindowUpdate, flags, streamId, delta};
}
YamuxHeader YamuxHeader::ping(MsgFlag flag, uint32_t value) { return YamuxHeader{0, MsgType::Ping, flag, 0, value}; }
YamuxHeader YamuxHeader::goAway(GoAwayStatus status) {
  // The status travels in the length field, and the stream id is 0.
  return YamuxHeader{0, MsgType::GoAway, {}, 0, static_cast<uint32_t>(status)};
}

namespace {

void putBe32(uint8_t* p, uint32_t v) {
  // The casts keep the low 8 bits of each shifted value: 262144 (0x00040000) becomes 00 04 00 00.
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t getBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& h) noexcept {
  std::array<uint8_t, YamuxHeaderSize> out{};
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.msgType);
  out[2] = static_cast<uint8_t>(h.flags.bits >> 8);
  out[3] = static_cast<uint8_t>(h.flags.bits);
  putBe32(out.data() + 4, h.streamId);
  putBe32(out.data() + 8, h.length);
  return out;
}

results::Result<YamuxHeader, YamuxHeaderError> decodeHeader(std::span<const uint8_t, YamuxHeaderSize> b) noexcept {
  const uint16_t flags = static_cast<uint16_t>((b[2] << 8) | b[3]);
  // The flags value 15 is Syn, Ack, Fin and Rst together (1+2+4+8), so anything larger has a bit
  // above Rst. The type check must come before the cast to MsgType below, which would accept any
  // byte.
  if (b[0] != 0 || b[1] > 3 || flags > 15) return results::err(YamuxHeaderError::WrongHeader);
  YamuxHeader h;
  h.version = 0;
  h.msgType = static_cast<MsgType>(b[1]);
  h.flags.bits = flags;
  h.streamId = getBe32(b.data() + 4);
  h.length = getBe32(b.data() + 8);
  return results::ok(h);
}

std::string toString(const YamuxHeader& h) {
  std::string s = "{";
  s += enumName(h.msgType);
  s += ", {";
  bool first = true;
  for (auto [f, name] :
       {std::pair{MsgFlag::Syn, "Syn"}, {MsgFlag::Ack, "Ack"}, {MsgFlag::Fin, "Fin"}, {MsgFlag::Rst, "Rst"}}) {
    if (!h.flags.has(f)) continue;
    if (!first) s += ", ";
    s += name;
    first = false;
  }
  s += "}, streamId: " + std::to_string(h.streamId) + ", length: " + std::to_string(h.length) + "}";
  return s;
}

}  // namespace zeze2r
