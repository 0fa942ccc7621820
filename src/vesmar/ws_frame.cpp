/*
 * Converts WebSocket frames to and from wire bytes and hands out payloads piece by piece. Sending
 * runs the extensions, then writes head and payload into one buffer; receiving parses and checks
 * the head, then runs the extensions. decode() leaves the payload in the stream unless an
 * extension takes it, so it must be drained through read() before the next head is decoded. The
 * frame itself holds the progress: `offset` counts bytes served from `data`, `consumed` all
 * payload bytes handed out, which also fixes the position in the masking key.
 */
#include "vesmar/ws_frame.hpp"

#include <algorithm>
#include <cstring>

#include "strelko/log.hpp"

namespace vesmar {

using namespace orvane;

const char* enumName(Opcode op) noexcept {
  switch (op) {
    case Opcode::Cont: return "Cont";
    case Opcode::Text: return "Text";
    case Opcode::Binary: return "Binary";
    case Opcode::Close: return "Close";
    case Opcode::Ping: return "Ping";
    case Opcode::Pong: return "Pong";
  }
  return "?";
}

const char* enumName(ReadyState s) noexcept {
  switch (s) {
    case ReadyState::Connecting: return "Connecting";
    case ReadyState::Open: return "Open";
    case ReadyState::Closing: return "Closing";
    case ReadyState::Closed: return "Closed";
  }
  return "?";
}

Future<FrameRef> Ext::decode(FrameRef) { results::raiseAssertionDefect("Not implemented!"); }
Future<FrameRef> Ext::encode(FrameRef) { results::raiseAssertionDefect("Not implemented!"); }
std::string Ext::toHttpOptions() { results::raiseAssertionDefect("Not implemented!"); }

void mask(std::span<uint8_t> data, const MaskKey& key, uint64_t offset) noexcept {
  // Rotate the key so the word loop starts at key index 0.
  uint8_t k[4];
  // With offset 5 the key bytes are taken in the order 1, 2, 3, 0, so data[0] meets key[1].
  for (int i = 0; i < 4; ++i) k[i] = key[(offset + static_cast<uint64_t>(i)) & 3];
  uint64_t word;
  uint8_t kw[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  // Copying with memcpy keeps the key bytes in memory order on machines of either endianness, and
  // `data` needs no alignment.
  std::memcpy(&word, kw, 8);
  size_t n = data.size(), i = 0;
  uint8_t* p = data.data();
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  // `i` is a multiple of 8 here, so the key goes on in step: 10 bytes take one word and then k[0]
  // and k[1].
  for (; i < n; ++i) p[i] ^= k[i & 3];
}

namespace {

// The frame's first bytes (flags and opcode, length, masking key) at `p`,
// which has room for 14; returns how many were written.
size_t writeFrameHead(uint8_t* p, uint8_t flagsAndOpcode, size_t n, const MaskKey* maskKey) {
  p[0] = flagsAndOpcode;
  // 126 and 127 in the 7-bit field announce 2 or 8 length bytes. So 125 is written as itself, 126
  // as the bytes 126, 0, 126, and 65536 as 127 followed by eight bytes.
  uint8_t l7 = n <= 125 ? static_cast<uint8_t>(n) : (n <= 0xFFFF ? 126 : 127);
  p[1] = static_cast<uint8_t>(l7 | (maskKey ? 0x80 : 0));
  size_t pos = 2;
  if (l7 == 126) {
    p[pos++] = static_cast<uint8_t>(n >> 8);
    p[pos++] = static_cast<uint8_t>(n);
  } else if (l7 == 127) {
    for (int s = 56; s >= 0; s -= 8) p[pos++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> s);
  }
  if (maskKey) {
    std::memcpy(p + pos, maskKey->data(), 4);
    pos += 4;
  }
  return pos;
}

// Two bytes of flags and short length, up to eight of extended length and four of key.
constexpr size_t kMaxFrameHead = 14;

}  // namespace

std::vector<uint8_t> encodeFrame(const Frame& frame) {
  const size_t n = frame.data.size();
  uint8_t head[kMaxFrameHead];
  const uint8_t first =
      static_cast<uint8_t>(static_cast<uint8_t>(frame.opcode) | (frame.fin ? 0x80 : 0) | (frame.rsv1 ? 0x40 : 0) |
                           (frame.rsv2 ? 0x20 : 0) | (frame.rsv3 ? 0x10 : 0));
  const size_t pos = writeFrameHead(head, first, n, frame.mask ? &frame.maskKey : nullptr);
  std::vector<uint8_t> out(pos + n);
  uint8_t* p = out.data();
  std::memcpy(p, head, pos);
  if (n != 0) std::memcpy(p + pos, frame.data.data(), n);
  if (frame.mask) mask(std::span<uint8_t>(p + pos, n), frame.maskKey, 0);
  return out;
}

void appendUnmaskedFrame(std::vector<uint8_t>& out, Opcode opcode, std::span<const uint8_t> data) {
  uint8_t head[kMaxFrameHead];
  const size_t pos =
      writeFrameHead(head, static_cast<uint8_t>(static_cast<uint8_t>(opcode) | 0x80), data.size(), nullptr);
  out.insert(out.end(), head, head + pos);
  out.insert(out.end(), data.begin(), data.end());
}

Future<std::vector<uint8_t>> encode(FrameRef frame, std::vector<ExtRef> extensions) {
  for (auto& ext : extensions) frame = co_await ext->encode(frame);
  co_return encodeFrame(*frame);
}

Future<FrameRef> decode(AsyncStreamReaderRef reader, bool masked, std::vector<ExtRef> extensions, FrameHead head) {
  SVP_TRACE("Reading new frame", topics = "tavrin ws-session");
  uint8_t header[8];
  if (head) {
    header[0] = (*head)[0];
    header[1] = (*head)[1];
  } else {
    co_await readExactly(reader, header, 2);
  }
  auto frame = makeRef<Frame>();
  frame->fin = (header[0] & 0x80) != 0;
  frame->rsv1 = (header[0] & 0x40) != 0;
  frame->rsv2 = (header[0] & 0x20) != 0;
  frame->rsv3 = (header[0] & 0x10) != 0;
  const uint8_t op = header[0] & 0x0F;
  // The low three bits may be 0 to 2 with or without the control bit 0x08, so 0, 1, 2, 8, 9 and 10
  // pass, and 3 to 7 and 11 to 15 are refused.
  if ((op & 0x07) > 2) throw WSOpcodeMismatchError("Wrong opcode!");
  frame->opcode = static_cast<Opcode>(op);
  // Saved because reading an extended length overwrites `header`, and the mask bit is needed
  // afterwards.
  const uint8_t b1 = header[1];
  uint64_t length = b1 & 0x7F;
  if (length == 126) {
    co_await readExactly(reader, header, 2);
    length = (uint64_t(header[0]) << 8) | header[1];
  } else if (length == 127) {
    co_await readExactly(reader, header, 8);
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header[i];
  }
  frame->length = length;
  if (length > kMaxFramePayload) throw WSFrameTooBigError("Frame too big: " + std::to_string(length));
  frame->mask = (b1 & 0x80) != 0;
  // Equal means wrong: a client (`masked` true) refuses masked frames, a server refuses unmasked
  // ones.
  if (frame->mask == masked) throw WSMaskMismatchError("Socket mask mismatch");
  if (frame->mask) co_await readExactly(reader, frame->maskKey.data(), 4);
  for (auto it = extensions.rbegin(); it != extensions.rend(); ++it) frame = co_await (*it)->decode(frame);
  // Must follow the extensions, which clear the bits they use, as DeflateExt does with rsv1. A bit
  // still set here was claimed by none.
  if (frame->rsv1 || frame->rsv2 || frame->rsv3) throw WSRsvMismatchError("WebSocket rsv mismatch");
  co_return frame;
}

Future<int> read(FrameRef frame, AsyncStreamReaderRef reader, uint8_t* pbytes, int nbytes) {
  int readLen = 0;
  const auto have = static_cast<int64_t>(frame->data.size());
  if (frame->offset < have) {
    readLen = static_cast<int>(std::min<int64_t>(have - frame->offset, nbytes));
    std::memcpy(pbytes, frame->data.data() + frame->offset, static_cast<size_t>(readLen));
    frame->offset += readLen;
    if (frame->offset == have) {
      // `offset` keeps its value, so with `data` now empty the next call skips this branch.
      frame->data.clear();
      frame->data.shrink_to_fit();
    }
  }
  if (nbytes > readLen) {
    // What remains after the bytes just copied. It keeps the read inside this frame, so the next
    // head stays in the stream: with length 10, 8 consumed and 4 asked for, only 2 are read.
    const uint64_t left = frame->length - frame->consumed - static_cast<uint64_t>(readLen);
    const int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(nbytes - readLen), left));
    if (want > 0) readLen += co_await readOnce(reader, pbytes + readLen, want);
  }
  // Bytes from `data` and from the stream are unmasked together, before `consumed` moves on, as it
  // gives the key position of the first one.
  if (frame->mask && readLen > 0)
    mask(std::span<uint8_t>(pbytes, static_cast<size_t>(readLen)), frame->maskKey, frame->consumed);
  frame->consumed += static_cast<uint64_t>(readLen);
  co_return readLen;
}

WSRng bearSslRng(HmacDrbgContext rng) {
  SVP_ASSERT(rng, "rng cannot be null");
  return [rng](std::span<uint8_t> dst) {
    if (!dst.empty()) br_hmac_drbg_generate(&rng->context, dst.data(), dst.size());
    // br_hmac_drbg_generate returns nothing, so there is no failure to pass on.
    return true;
  };
}

bool generate(const WSRng& rng, std::span<uint8_t> dst) {
  if (!rng) return false;
  return rng(dst);
}

}  // namespace vesmar
