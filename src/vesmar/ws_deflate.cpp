// permessage-deflate (RFC 7692) over zlib in raw deflate mode.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "orvane/streams/inflate.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_frame.hpp"

namespace vesmar {

using namespace orvane;

namespace {

// The end of the empty stored block that Z_SYNC_FLUSH writes. A message's last frame is sent
// without it: encode() cuts it off, and decode() puts it back before inflating.
constexpr uint8_t kTrailingBytes[4] = {0x00, 0x00, 0xFF, 0xFF};

// The server* values rule what the server compresses and the client* values what the client
// compresses, whichever side this object is on. A window of 0 means that no size was given, and
// windowBits() turns it into 15.
struct DeflateOpts {
  bool isServer = false;
  int64_t decompressLimit = 10485760;
  int64_t threshold = 1024;
  int level = -1;
  int strategy = 0;
  int memLevel = 8;
  bool serverNoContextTakeOver = false;
  bool clientNoContextTakeOver = false;
  int serverMaxWindowBits = 0;
  int clientMaxWindowBits = 0;
};

// Only Invalid makes encode() call deflateInit2. Reset, like Initialized, still owns zlib's
// memory, so the destructor frees both.
enum class ContextState : uint8_t { Invalid = 0, Initialized = 1, Reset = 2 };

int windowBits(int bits) {
  if (bits == 0) return 15;
  return bits == 8 ? 9 : bits;  // zlib's raw deflate has no 8-bit window
}

// Compresses outgoing and inflates incoming messages frame by frame, changing each frame in place.
// Control frames pass through, and so do messages whose first frame was not marked as compressed.
// Within a message the zlib state carries over from frame to frame; between messages it does so
// too, unless a no-context-takeover parameter was agreed.
class DeflateExt final : public Ext {
 public:
  std::string paramStr;
  DeflateOpts opts;
  // The compressed flag of the message being sent and of the one being
  // received are kept apart: a message may arrive between two frames of a
  // fragmented message being sent.
  bool sendCompressed = false;
  bool recvCompressed = false;
  // Zeroed, which makes zlib use its own allocator. After deflateInit2 zlib's state points back to
  // this struct, so it must stay where it is.
  z_stream compCtx{};
  ContextState compCtxState = ContextState::Invalid;
  // Made with the first compressed message received.
  std::optional<Inflater> inflater;

  ~DeflateExt() override {
    if (compCtxState != ContextState::Invalid) {
      deflateEnd(&compCtx);
      compCtxState = ContextState::Invalid;
    }
  }

  // Each side resets its compressor by its own parameter and its inflater by the peer's, so that
  // both ends of one direction drop their window at the same message.
  bool compResets() const { return opts.isServer ? opts.serverNoContextTakeOver : opts.clientNoContextTakeOver; }
  bool decompResets() const { return opts.isServer ? opts.clientNoContextTakeOver : opts.serverNoContextTakeOver; }
  int compBits() const { return windowBits(opts.isServer ? opts.serverMaxWindowBits : opts.clientMaxWindowBits); }
  int decompBits() const { return windowBits(opts.isServer ? opts.clientMaxWindowBits : opts.serverMaxWindowBits); }

  std::string toHttpOptions() override { return "permessage-deflate" + paramStr; }

  std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
    compCtx.next_in = const_cast<Bytef*>(data.data());
    compCtx.avail_in = static_cast<uInt>(data.size());
    std::vector<uint8_t> out(deflateBound(&compCtx, static_cast<uLong>(data.size())) + 10);
    size_t pos = 0;
    for (;;) {
      compCtx.next_out = out.data() + pos;
      compCtx.avail_out = static_cast<uInt>(out.size() - pos);
      int r = deflate(&compCtx, Z_SYNC_FLUSH);
      pos = out.size() - compCtx.avail_out;
      if (r == Z_STREAM_END) break;
      if (r == Z_BUF_ERROR && compCtx.avail_in == 0) break;  // nothing left to flush
      if (r != Z_OK) throw WSExtError(std::string("compression error ") + zlibCodeName(r));
      // Room left over shows that the flush is complete. A buffer filled to the last byte shows
      // nothing, so it grows and deflate is asked again; Z_BUF_ERROR then means there was no more.
      if (compCtx.avail_in == 0 && compCtx.avail_out != 0) break;
      out.resize(out.size() + 128);
    }
    out.resize(pos);
    return out;
  }

  // `inflater` must exist already; decode() makes it before calling.
  std::vector<uint8_t> decompress(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out;
    if (input.empty()) return out;
    const auto limit = static_cast<size_t>(std::max<int64_t>(opts.decompressLimit, 1));
    // With the default limit, 100 input bytes start with a buffer of 65636 and 40000 with 80000;
    // data that inflates further makes it grow by half each time.
    out.resize(std::min(std::max<size_t>(input.size() * 2, 65636), limit));
    size_t taken = 0;
    size_t pos = 0;
    for (;;) {
      const InflateStep s =
          inflater->step(std::span<const uint8_t>(input).subspan(taken), std::span<uint8_t>(out).subspan(pos));
      taken += s.consumed;
      pos += s.produced;
      if (s.status == InflateStatus::ended) break;
      if (s.status == InflateStatus::failed)
        throw WSExtError(std::string("decompression error ") + zlibCodeName(s.code));
      // All input taken, and either room left or nothing more to give.
      if (taken == input.size() && (pos != out.size() || (s.consumed == 0 && s.produced == 0))) break;
      if (out.size() >= limit) throw WSExtError("decompression exceeds allowed limit");
      out.resize(std::min(out.size() + out.size() / 2, limit));
    }
    out.resize(pos);
    return out;
  }

  Future<FrameRef> encode(FrameRef frame) override {
    if (isControl(frame->opcode)) co_return frame;
    if (frame->opcode != Opcode::Cont) {
      // The first frame decides for the whole message by its own size: with the default threshold
      // 1024 bytes are compressed and 1023 are not. Continuations follow the stored flag, and
      // their rsv1 is not set here.
      sendCompressed = static_cast<int64_t>(frame->data.size()) >= opts.threshold;
      frame->rsv1 = sendCompressed;
    }
    if (!sendCompressed) co_return frame;
    if (compCtxState == ContextState::Invalid) {
      // Negative window bits ask zlib for raw deflate, without zlib's header and checksum. The
      // context is made on first need, so a connection that compresses nothing never allocates it.
      int r = deflateInit2(&compCtx, opts.level, Z_DEFLATED, -compBits(), opts.memLevel, opts.strategy);
      SVP_ASSERT(r == Z_OK, "deflateInit2 failed");
      compCtxState = ContextState::Initialized;
    }
    frame->length = frame->data.size();
    std::vector<uint8_t> out = compress(frame->data);
    SVP_TRACE("DeflateExt compress", topics = "tavrin deflate", ("input", frame->length), ("output", out.size()));
    // Earlier fragments keep the marker, because the receiving side adds it back only after the
    // final frame.
    if (frame->fin) {
      if (out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, kTrailingBytes, 4) == 0)
        out.resize(out.size() - 4);
      // This happens when a final frame brings no data after an earlier flush. The byte and the 00
      // 00 FF FF appended by the receiver form the whole block.
      if (out.empty()) out.push_back(0x00);  // an empty stored block ends the message
    }
    frame->data = std::move(out);
    frame->length = frame->data.size();
    frame->offset = 0;
    frame->consumed = 0;
    // Not before the message's end: later fragments may still refer back to data in earlier ones.
    if (frame->fin && compResets()) {
      SVP_ASSERT(deflateReset(&compCtx) == Z_OK, "deflateReset failed");
      compCtxState = ContextState::Reset;
    }
    co_return frame;
  }

  Future<FrameRef> decode(FrameRef frame) override {
    if (isControl(frame->opcode)) co_return frame;
    if (frame->opcode != Opcode::Cont) {
      recvCompressed = frame->rsv1;
      // Cleared once used, since the codec's decode() throws WSRsvMismatchError for a bit still
      // set after the extensions ran. On a continuation rsv1 is left alone and so ends in that
      // error.
      frame->rsv1 = false;
    }
    if (!recvCompressed) co_return frame;
    if (!inflater) inflater.emplace(InflateFormat::raw, decompBits());
    SVP_ASSERT(session != nullptr, "a deflate extension without a session");
    // Received frames are bounded by the codec's payload limit, as
    // uncompressed ones are; the session's frameSize only cuts what this
    // side sends, and peers send whole messages as one frame.
    if (frame->length > kMaxFramePayload) throw WSFrameTooBigError("payload exceeds allowed max frame size");
    AsyncStreamReaderRef reader = session->stream.reader;
    std::vector<uint8_t> payload(static_cast<size_t>(frame->length));
    size_t got = 0;
    // read() may return less than asked, hence the loop. It also unmasks the bytes, at the
    // position kept in `consumed`; 0 means the stream ended inside the frame.
    while (got < payload.size()) {
      int n = co_await read(frame, reader, payload.data() + got, static_cast<int>(payload.size() - got));
      if (n == 0) throw WSClosedError(kWsClosedMsg);
      got += static_cast<size_t>(n);
    }
    if (frame->fin) payload.insert(payload.end(), kTrailingBytes, kTrailingBytes + 4);
    const uint64_t received = frame->length;
    std::vector<uint8_t> out = decompress(payload);
    SVP_TRACE("DeflateExt decompress", topics = "tavrin deflate", ("input", received), ("output", out.size()));
    // From here on the frame looks like an unmasked one held in memory: as `length` equals
    // data.size(), read() serves it from `data` and never touches the stream. Leaving `mask` set
    // would make read() XOR the inflated bytes.
    frame->data = std::move(out);
    frame->length = frame->data.size();
    frame->offset = 0;
    frame->consumed = 0;
    frame->mask = false;
    // The window is kept otherwise, because the peer's next message may refer back to this one.
    if (frame->fin && decompResets()) inflater->reset();
    co_return frame;
  }
};

// "=" and the value as written, or "" for a parameter without one.
results::Result<std::string, ExtParamError> validateWindowBits(const ExtParam& p, int& bits) {
  using K = ExtParamErrorKind;
  const std::string& v = p.value;
  // `bits` stays untouched, so a bare client_max_window_bits leaves it at 0.
  if (v.empty()) return results::ok(std::string());
  if (v.size() > 2) return results::err(ExtParamError{K::WindowBitsLength, {}, v.size(), 0});
  for (char c : v)
    if (!utils::isDecimalDigit(c)) return results::err(ExtParamError{K::WindowBitsChar, {}, 0, c});
  int n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  if (n < 8 || n > 15) return results::err(ExtParamError{K::WindowBitsRange, {}, static_cast<size_t>(n), 0});
  bits = n;
  return results::ok("=" + v);
}

}  // namespace

// `number` holds the value's length for WindowBitsLength but the value itself for WindowBitsRange:
// "100" is reported as got 3, "16" as got 16.
std::string toString(const ExtParamError& e) {
  switch (e.kind) {
    case ExtParamErrorKind::UnexpectedValue: return "'" + e.param + "' should have no param";
    case ExtParamErrorKind::UnknownParam: return "unrecognized param: " + e.param;
    case ExtParamErrorKind::WindowBitsLength: return "window bits expect 2 bytes, got " + std::to_string(e.number);
    case ExtParamErrorKind::WindowBitsChar: return std::string("window bits value contains illegal char: ") + e.c;
    case ExtParamErrorKind::WindowBitsRange: return "window bits should between 8-15, got " + std::to_string(e.number);
  }
  return "invalid extension parameter";
}

// The closure keeps its own copy of `settings`, so it can run long after this call. `windowBits`
// shapes only the offer text.
ExtFactory deflateFactory(DeflateSettings settings) {
  ExtFactory f;
  f.name = "permessage-deflate";
  f.clientOffer = "permessage-deflate; client_max_window_bits=" + std::to_string(settings.windowBits);
  f.factory = [settings](bool isServer, const std::vector<ExtParam>& params) -> results::Result<ExtRef, ExtParamError> {
    DeflateOpts opts;
    opts.isServer = isServer;
    opts.decompressLimit = settings.decompressLimit;
    opts.threshold = settings.threshold;
    opts.level = settings.compressionLevel;
    opts.strategy = settings.strategy;
    opts.memLevel = settings.memLevel;
    std::string paramStr;
    for (const auto& p : params) {
      if (p.name == "server_no_context_takeover" || p.name == "client_no_context_takeover") {
        if (!p.value.empty()) return results::err(ExtParamError{ExtParamErrorKind::UnexpectedValue, p.name, 0, 0});
        (p.name[0] == 's' ? opts.serverNoContextTakeOver : opts.clientNoContextTakeOver) = true;
        if (isServer) paramStr += "; " + p.name;
      } else if (p.name == "server_max_window_bits" || p.name == "client_max_window_bits") {
        const bool server = p.name[0] == 's';
        int& bits = server ? opts.serverMaxWindowBits : opts.clientMaxWindowBits;
        auto text = validateWindowBits(p, bits);
        SVP_TRY(text);
        if (isServer == server) paramStr += "; " + p.name + (bits == 8 ? std::string("=9") : text.value());
      } else {
        // One unknown parameter refuses the whole offer; selectExt() then goes on to the next one.
        return results::err(ExtParamError{ExtParamErrorKind::UnknownParam, p.name, 0, 0});
      }
    }
    auto ext = makeRef<DeflateExt>();
    ext->name = "permessage-deflate";
    ext->paramStr = std::move(paramStr);
    ext->opts = opts;
    return results::ok(ExtRef(std::move(ext)));
  };
  return f;
}

}  // namespace vesmar
