#pragma once
// zlib's inflate as a machine fed piece by piece. Each step takes what
// input it can and writes no more than the room it is given, so what a
// compressed stream grows to is held to its reader's buffer, never to
// what the sender packed into it. It reads no socket and keeps no clock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct z_stream_s;

namespace orvane {

enum class InflateFormat : uint8_t {
  // A gzip or a zlib stream, told apart by its first bytes (HTTP's gzip and
  // deflate codings); a first stream with neither header is read as raw
  // deflate, as some servers send their deflate coding.
  wrapped,
  raw,  // bare deflate blocks with no header or check value (permessage-deflate)
};

enum class InflateStatus : uint8_t {
  more,    // all it could: it wants more input, or more room for what it holds
  ended,   // the stream's end, its check value matched; the rest of the input is not its
  failed,  // no stream of the format (or zlib had no memory): `reason` says why
};

struct InflateStep {
  size_t consumed = 0;  // input bytes taken
  size_t produced = 0;  // output bytes written
  InflateStatus status = InflateStatus::more;
  int code = 0;  // zlib's own return code, for texts that name it
};

class Inflater {
 public:
  // `windowBits` (8 to 15) bounds a raw stream's window; a wrapped stream
  // names its own, up to 15. A failed set-up (no memory) is fatal.
  explicit Inflater(InflateFormat format, int windowBits = 15);
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates from `in` into `out`. Once a step has ended or failed, only
  // `reset` makes the machine take input again.
  InflateStep step(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Ready for a new stream of the same format.
  void reset();
  // zlib's words for the last failed step ("incorrect header check").
  const std::string& reason() const noexcept { return reason_; }

 private:
  InflateStep inflateSome(std::span<const uint8_t> in, std::span<uint8_t> out);

  std::unique_ptr<z_stream_s> strm_;
  std::string reason_;
  // A wrapped format's first stream, until its first two bytes are held
  // (`head_`): they say which of the three forms it is, and go to zlib
  // before the rest (`headPos_` of them so far).
  bool sniffing_ = false;
  bool rawFallback_ = false;
  uint8_t head_[2] = {0, 0};
  size_t headLen_ = 0;
  size_t headPos_ = 0;
};

// The name of a zlib return code ("Z_DATA_ERROR").
const char* zlibCodeName(int code) noexcept;

}  // namespace orvane
