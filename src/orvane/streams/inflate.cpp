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
  }
  return *this;
}

InflateStep Inflater::step(std::span<const uint8_t> in, std::span<uint8_t> out) {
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
      break;
  }
  return s;
}

void Inflater::reset() {
  const int r = inflateReset(strm_.get());
  if (r != Z_OK) results::raiseAssertionDefect(std::string("inflateReset failed: ") + zlibCodeName(r));
  reason_.clear();
}

}  // namespace orvane
