/*
 * Builds and parses mplex frames in plain memory. encodeMsg packs id and type into one header
 * varint and repeats it before each chunk of a long message. decodeMsg takes one frame at a time
 * and reports how many bytes it used, so a caller can step through a buffer.
 */
#include "zeze2r/muxers/mplex/coder.hpp"

#include "utils/leb128.hpp"
#include "zeze2r/varint.hpp"

namespace zeze2r {

using results::err;
using results::ok;

const char* enumName(MessageType t) noexcept {
  switch (t) {
    case MessageType::New: return "New";
    case MessageType::MsgIn: return "MsgIn";
    case MessageType::MsgOut: return "MsgOut";
    case MessageType::CloseIn: return "CloseIn";
    case MessageType::CloseOut: return "CloseOut";
    case MessageType::ResetIn: return "ResetIn";
    case MessageType::ResetOut: return "ResetOut";
  }
  return "Unknown";
}

const char* enumName(MplexDecodeError e) noexcept {
  switch (e) {
    case MplexDecodeError::Truncated: return "Truncated";
    case MplexDecodeError::InvalidVarint: return "InvalidVarint";
    case MplexDecodeError::MaxSize: return "MaxSize";
    case MplexDecodeError::InvalidType: return "InvalidType";
  }
  return "Unknown";
}

namespace {

constexpr size_t kSealRoom = 18;

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  const auto enc = utils::Leb128::toBytes(v);
  out.insert(out.end(), enc.data.begin(), enc.data.begin() + enc.len);
}

// One varint at `pos`; Truncated only when the input ends inside it.
results::Result<uint64_t, MplexDecodeError> takeVarint(std::span<const uint8_t> input, size_t& pos) {
  int len = 0;
  uint64_t value = 0;
  auto r = PB::getUVarint(input.subspan(pos), len, value);
  if (r.isErr()) {
    // The decoder reports a short input as Truncated only when fewer than
    // ten bytes remain and every one has its continuation bit set.
    if (r.error() == VarintError::Truncated) return err(MplexDecodeError::Truncated);
    return err(MplexDecodeError::InvalidVarint);
  }
  pos += static_cast<size_t>(len);
  return ok(value);
}

}  // namespace

std::vector<uint8_t> encodeMsg(uint64_t id, MessageType msgType, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The type fills the low three bits, so an id must stay below 2^61 to fit. Id 5 with MsgOut
  // gives 42.
  const uint64_t header = (id << 3) | static_cast<uint64_t>(msgType);
  // Serves the reserve alone and may be one too high: 2097088 bytes count as 3 frames, but the
  // loop sends 1048512 and then 1048576. The header varint takes at most 10 bytes and the length
  // at most 3, so 14 per frame is enough.
  const size_t frames = data.size() <= size_t(MaxMessageSize) ? 1 : (data.size() + SplitChunkSize - 1) / SplitChunkSize;
  // Room past the frames for a secure channel's length prefix and tag, so
  // that it can seal them in this buffer.
  out.reserve(std::max<size_t>(128, data.size() + frames * 14 + kSealRoom));
  size_t left = data.size();
  size_t offset = 0;
  // Runs once for empty data, which still needs a frame with length 0.
  do {
    const size_t chunk = left > size_t(MaxMessageSize) ? size_t(SplitChunkSize) : left;
    appendVarint(out, header);
    appendVarint(out, chunk);
    out.insert(out.end(), data.begin() + offset, data.begin() + offset + chunk);
    left -= chunk;
    offset += chunk;
  } while (left > 0);
  return out;
}

std::optional<MessageType> messageTypeOf(uint64_t header) noexcept {
  // Of the eight possible values only 7 has no enumerator, so it must be caught before the cast.
  if ((header & 7) == 7) return std::nullopt;
  return static_cast<MessageType>(header & 7);
}

results::Result<Msg, MplexDecodeError> decodeMsg(std::span<const uint8_t> input, size_t& consumed) {
  size_t pos = 0;
  auto header = takeVarint(input, pos);
  if (header.isErr()) return err(header.error());
  auto length = takeVarint(input, pos);
  if (length.isErr()) return err(length.error());
  if (length.value() > uint64_t(MaxMessageSize)) return err(MplexDecodeError::MaxSize);
  // pos lies within input here, so the subtraction cannot wrap.
  if (input.size() - pos < length.value()) return err(MplexDecodeError::Truncated);
  const size_t end = pos + static_cast<size_t>(length.value());
  auto type = messageTypeOf(header.value());
  // Set before the type is judged, so that a caller can step over a whole frame of type 7. The
  // earlier errors leave consumed untouched.
  consumed = end;
  if (!type) return err(MplexDecodeError::InvalidType);
  Msg m;
  m.id = header.value() >> 3;
  m.msgType = *type;
  m.data.assign(input.begin() + pos, input.begin() + end);
  return ok(std::move(m));
}

}  // namespace zeze2r
