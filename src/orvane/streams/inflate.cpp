#include "orvane/streams/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "results/errors.hpp"

namespace orvane {

namespace {

// 32 on top of the window size: zlib reads a gzip or a zlib header,
// whichever the stream starts with.
constexpr int kEitherHeader = 32;

// A gzip member's magic, or a zlib header: deflate, a window of at most
// 32 KiB, and the check bits that make the two bytes a multiple of 31.
bool wrappedHeader(uint8_t a, uint8_t b) {
  if (a == 0x1f && b == 0x8b) return true;
  return (a & 0x0f) == 8 && (a >> 4) <= 7 && ((a << 8) | b) % 31 == 0;
}

}  // namespace

const char* zlibCodeName(int code) noexcept {
  switch (code) {
    case Z_OK: return "Z_OK";
    case Z_STREAM_END: return "Z_STREAM_END";
    case Z_NEED_DICT: return "Z_NEED_DICT";
    case Z_ERRNO: return "Z_ERRNO";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
  }
  return "Z_UNKNOWN";
}

Inflater::Inflater(InflateFormat format, int windowBits) : strm_(std::make_unique<z_stream>()) {
  const int bits = format == InflateFormat::raw ? -windowBits : 15 + kEitherHeader;
  const int r = inflateInit2(strm_.get(), bits);
  if (r != Z_OK) results::raiseAssertionDefect(std::string("inflateInit2 failed: ") + zlibCodeName(r));
  sniffing_ = format == InflateFormat::wrapped;
}

Inflater::~Inflater() {
  if (strm_) inflateEnd(strm_.get());
}

Inflater::Inflater(Inflater&&) noexcept = default;

Inflater& Inflater::operator=(Inflater&& other) noexcept {
  if (this != &other) {
    if (strm_) inflateEnd(strm_.get());
    strm_ = std::move(other.strm_);
    reason_ = std::move(other.reason_);
    sniffing_ = other.sniffing_;
    rawFallback_ = other.rawFallback_;
    std::copy_n(other.head_, 2, head_);
    headLen_ = other.headLen_;
    headPos_ = other.headPos_;
  }
  return *this;
}

InflateStep Inflater::step(std::span<const uint8_t> in, std::span<uint8_t> out) {
  InflateStep s;
  if (sniffing_) {
    // The first two bytes are held until both are in, however the input
    // is split: they name the form, and go to zlib first.
    while (headLen_ < 2 && s.consumed < in.size()) head_[headLen_++] = in[s.consumed++];
    if (headLen_ < 2) return s;
    sniffing_ = false;
    if (!wrappedHeader(head_[0], head_[1])) {
      inflateEnd(strm_.get());
      *strm_ = z_stream{};
      const int r = inflateInit2(strm_.get(), -15);
      if (r != Z_OK) results::raiseAssertionDefect(std::string("inflateInit2 failed: ") + zlibCodeName(r));
      rawFallback_ = true;
    }
  }
  if (headPos_ < headLen_) {
    const InflateStep first = inflateSome(std::span<const uint8_t>(head_ + headPos_, headLen_ - headPos_), out);
    headPos_ += first.consumed;
    s.produced = first.produced;
    s.status = first.status;
    s.code = first.code;
    if (s.status != InflateStatus::more || headPos_ < headLen_) return s;
  }
  if (s.consumed == in.size() && s.produced > 0) return s;
  const InflateStep rest = inflateSome(in.subspan(s.consumed), out.subspan(s.produced));
  s.consumed += rest.consumed;
  s.produced += rest.produced;
  s.status = rest.status;
  s.code = rest.code;
  return s;
}

InflateStep Inflater::inflateSome(std::span<const uint8_t> in, std::span<uint8_t> out) {
  z_stream& z = *strm_;
  // zlib counts in uInt: longer spans go in over several steps.
  const auto inLen = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
  const auto outLen = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = inLen;
  z.next_out = out.data();
  z.avail_out = outLen;
  const int r = inflate(&z, Z_NO_FLUSH);
  InflateStep s;
  s.consumed = inLen - z.avail_in;
  s.produced = outLen - z.avail_out;
  s.code = r;
  switch (r) {
    case Z_OK:
    case Z_BUF_ERROR: s.status = InflateStatus::more; break;  // no progress possible without input or room
    case Z_STREAM_END: s.status = InflateStatus::ended; break;
    case Z_NEED_DICT:
      s.status = InflateStatus::failed;
      reason_ = "it needs a preset dictionary";
      break;
    default:
      s.status = InflateStatus::failed;
      reason_ = z.msg != nullptr ? std::string(z.msg) : std::string(zlibCodeName(r));
      // Neither header, and no raw stream either: what it lacks first.
      if (rawFallback_ && z.total_out == 0) reason_ = "incorrect header check, nor raw deflate: " + reason_;
      break;
  }
  return s;
}

void Inflater::reset() {
  const int r = inflateReset(strm_.get());
  if (r != Z_OK) results::raiseAssertionDefect(std::string("inflateReset failed: ") + zlibCodeName(r));
  reason_.clear();
  // A stream after the first (gzip members follow one another) has its
  // header: raw deflate is only ever a body's one stream.
  if (rawFallback_) {
    inflateEnd(strm_.get());
    *strm_ = z_stream{};
    const int w = inflateInit2(strm_.get(), 15 + kEitherHeader);
    if (w != Z_OK) results::raiseAssertionDefect(std::string("inflateInit2 failed: ") + zlibCodeName(w));
    rawFallback_ = false;
  }
}

}  // namespace orvane
