#pragma once
// The bytes of the consensus request/response protocols, without any stream:
// the result codes and error kinds of an exchange, the size bound of each
// payload type, the chunk writer and the step-by-step reader of one
// snappy-framed payload. The stream readers (eth2_network) drive the reader
// with the bytes they read; the fuzz targets drive it with a buffer.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/codec.hpp"

namespace beacon_chain {

// The size bound of variable-size request/response payloads.
inline constexpr uint64_t MAX_PAYLOAD_SIZE = 10485760;
// The longest error text of an error chunk.
inline constexpr uint64_t maxErrorMsgLen = 256;

// RateLimited is no code of the protocol's own: some clients answer a
// request over their quota with it, an error chunk like the others.
enum class ResponseCode : uint8_t {
  Success = 0,
  InvalidRequest = 1,
  ServerError = 2,
  ResourceUnavailable = 3,
  RateLimited = 139,
};
std::string_view toString(ResponseCode c);

// The order matters: the kinds from InvalidResponseCode on are protocol
// violations and cost a peer more than the earlier ones.
enum class Eth2NetworkingErrorKind : uint8_t {
  BrokenConnection,
  ReceivedErrorResponse,
  UnexpectedEOF,
  PotentiallyExpectedEOF,
  StreamOpenTimeout,
  ReadResponseTimeout,
  InvalidResponseCode,
  InvalidSnappyBytes,
  InvalidSszBytes,
  InvalidSizePrefix,
  ZeroSizePrefix,
  SizePrefixOverflow,
  InvalidContextBytes,
  InvalidData,
  ResponseChunkOverflow,
  ExtraBytes,
  UnknownError,
};
std::string_view toString(Eth2NetworkingErrorKind k);

struct Eth2NetworkingError {
  Eth2NetworkingErrorKind kind = Eth2NetworkingErrorKind::UnknownError;
  // Only with ReceivedErrorResponse: the peer's code and its rendered text.
  ResponseCode responseCode = ResponseCode::Success;
  std::string errorMsg;
  bool operator==(const Eth2NetworkingError&) const = default;
};
// "kind: ..." with the code and text for ReceivedErrorResponse.
std::string toString(const Eth2NetworkingError& e);

template <class T>
using NetRes = results::Result<T, Eth2NetworkingError>;

inline results::ErrValue<Eth2NetworkingError> netErr(Eth2NetworkingErrorKind k) {
  Eth2NetworkingError e;
  e.kind = k;
  return results::err(std::move(e));
}

// The error text of an error chunk: SSZ List[byte, 256].
struct ErrorMsg {
  std::vector<uint8_t> bytes;
  bool operator==(const ErrorMsg&) const = default;
};

// The largest size prefix accepted for a payload of type T: its fixed size,
// or MAX_PAYLOAD_SIZE for a variable-size type.
template <class T>
constexpr uint64_t chunkMaxSize() {
  if constexpr (std::is_same_v<T, ErrorMsg>) {
    return maxErrorMsgLen;
  } else {
    using C = ssz_serialization::SszCodec<T>;
    if constexpr (C::isFixed) return C::fixedSize;
    else return MAX_PAYLOAD_SIZE;
  }
}

// The shortest unsigned LEB128 form of v: the bytes and their count.
struct Leb128Bytes {
  std::array<uint8_t, 10> bytes{};
  uint8_t len = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};
Leb128Bytes toLeb128(uint64_t v);

// One chunk in one buffer: the result byte (none for a request), the context
// bytes, the size prefix of the payload and the framed payload.
std::vector<uint8_t> encodeChunk(std::optional<ResponseCode> code, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> contextBytes = {});

// The text of an error's bytes in a log line: the bytes themselves when all
// lie in 0x20..0x7f, else their hex digits.
std::string errorMsgLogText(std::span<const uint8_t> bytes);

// Why a snappy-framed payload did not read. All but the stream kinds are
// the sender's fault.
enum class FramedError : uint8_t {
  EofBeforeHeader,          // the stream ended before the stream identifier
  EofBeforeFrameHeader,     // ... before a whole chunk header
  EofInFrame,               // ... inside a chunk's data
  ReadFailedInHeader,       // the stream failed reading the identifier
  ReadFailedInFrameHeader,  // ... a chunk header
  ReadFailedInFrame,        // ... a chunk's data
  IncorrectHeader,          // not the stream identifier
  FrameTooBig,              // a chunk over 76494 bytes (snappy's bound for 64 KiB)
  ExceedsMaxCompressed,     // more framing than the announced size can need
  CompressedTooSmall,       // a compressed chunk under 6 bytes
  UncompressedTooSmall,     // a stored chunk under 5 bytes
  DecompressFailed,         // a block that does not decompress within the size
  StoredTooLarge,           // a stored chunk over 64 KiB
  TooMuchData,              // more payload than announced
  CrcMismatch,
  InvalidChunkType,  // a reserved unskippable chunk type
};
std::string_view enumName(FramedError e) noexcept;
// The text of the logs ("Incorrect snappy header", ...).
std::string_view errorText(FramedError e) noexcept;

// A framed read over a stream: the kind and, for the ReadFailed kinds, the
// stream's own error text.
struct FramedReadError {
  FramedError kind = FramedError::EofBeforeHeader;
  std::string streamMessage;
  bool operator==(const FramedReadError&) const = default;
};
// errorText of the kind, then ": " and the stream's text for a failed read.
std::string errorText(const FramedReadError& e);

// Reads one snappy-framed payload of a known size, a step at a time: the
// caller reads exactly need() bytes into buffer() and calls step(), until
// done() or an error. The framing bytes read for the payload are bounded by
// the compressed size of its announced length, so a peer cannot keep the
// reader busy with chunks that produce nothing.
class FramedPayloadReader {
 public:
  enum class Stage : uint8_t { StreamId, ChunkHeader, ChunkData, Done };

  // `expectedSize` (at least 1) is the size prefix, already checked against
  // the payload type's bound. The output grows with the chunks that arrive
  // (never past that size), so a peer that announces 10 MiB and sends a
  // header only costs no more than a frame buffer.
  explicit FramedPayloadReader(uint64_t expectedSize);

  Stage stage() const noexcept { return stage_; }
  bool done() const noexcept { return stage_ == Stage::Done; }
  // Bytes the next step needs, read into buffer().
  size_t need() const noexcept { return need_; }
  uint8_t* buffer() noexcept;
  // Takes the need() bytes now in buffer(); the error on failure.
  std::optional<FramedError> step();
  // The payload, once done().
  std::vector<uint8_t> take() { return std::move(output_); }
  // The bytes held for the output so far.
  size_t outputCapacity() const noexcept { return output_.capacity(); }

  // The kinds for a stream that ends, or fails, in a stage.
  static FramedError eofError(Stage s);
  static FramedError readFailedError(Stage s);

 private:
  std::optional<FramedError> chunk();
  std::optional<FramedError> storedStep();
  void nextChunk();
  // Makes room for `room` more output bytes after those written.
  void growOutput(size_t room);

  Stage stage_ = Stage::StreamId;
  size_t need_ = sizeof snappy::framingHeader;
  uint8_t type_ = 0;
  uint64_t budget_ = 0;
  uint64_t consumed_ = sizeof snappy::framingHeader;
  size_t written_ = 0;
  size_t expected_ = 0;
  // A stored chunk that fits is read straight into the output: its
  // checksum first (part 0), then its bytes (part 1).
  bool direct_ = false;
  uint8_t part_ = 0;
  size_t storedLen_ = 0;
  uint32_t storedCrc_ = 0;
  std::array<uint8_t, 10> small_{};
  // A frame's bytes as read; left unset until read (never zeroed: 64 KiB a chunk).
  std::unique_ptr<uint8_t[]> frame_;
  std::vector<uint8_t> output_;
};

// The whole payload from a buffer that holds it (and maybe more after it);
// the bytes read or the error. For fuzzing and benchmarks; the streams
// use the reader directly.
struct FramedRead {
  std::vector<uint8_t> payload;
  size_t consumed = 0;
};
results::Result<FramedRead, FramedError> readFramedPayload(std::span<const uint8_t> input, uint64_t expectedSize);

}  // namespace beacon_chain

namespace ssz_serialization {
template <>
struct SszCodec<beacon_chain::ErrorMsg> {
  static constexpr bool isFixed = false;
  static constexpr size_t fixedSize = 0;
  static std::string_view name() { return "List[byte, 256]"; }
  static void read(std::span<const uint8_t> in, beacon_chain::ErrorMsg& v);
  static size_t size(const beacon_chain::ErrorMsg& v) { return v.bytes.size(); }
  static uint8_t* write(uint8_t* out, const beacon_chain::ErrorMsg& v);
};
}  // namespace ssz_serialization
