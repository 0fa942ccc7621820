/*
 * Frames request and response chunks for the wire and reads their snappy-framed payloads back.
 * Encoding writes the optional response code, the context bytes, the uncompressed length as LEB128
 * and then the compressed frames. Decoding is a state machine that does no input of its own: the
 * caller puts need() bytes at buffer(), calls step(), and repeats until done() or an error. The
 * reader moves from the stream identifier to alternating chunk headers and chunk data, and ends
 * once the expected number of bytes has been produced.
 */
#include "beacon_chain/networking/chunk_codec.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "utils/byteutils.hpp"

namespace beacon_chain {

std::string_view toString(ResponseCode c) {
  switch (c) {
    case ResponseCode::Success: return "Success";
    case ResponseCode::InvalidRequest: return "InvalidRequest";
    case ResponseCode::ServerError: return "ServerError";
    case ResponseCode::ResourceUnavailable: return "ResourceUnavailable";
    case ResponseCode::RateLimited: return "RateLimited";
  }
  return "";
}

std::string_view toString(Eth2NetworkingErrorKind k) {
  // Indexed by the enum's number, so the names must keep the enumerators' order; a number past the
  // end gives empty text.
  static constexpr std::string_view names[] = {
      "BrokenConnection",    "ReceivedErrorResponse", "UnexpectedEOF",         "PotentiallyExpectedEOF",
      "StreamOpenTimeout",   "ReadResponseTimeout",   "InvalidResponseCode",   "InvalidSnappyBytes",
      "InvalidSszBytes",     "InvalidSizePrefix",     "ZeroSizePrefix",        "SizePrefixOverflow",
      "InvalidContextBytes", "InvalidData",           "ResponseChunkOverflow", "ExtraBytes",
      "UnknownError"};
  auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : std::string_view();
}

std::string toString(const Eth2NetworkingError& e) {
  std::string s = "(kind: " + std::string(toString(e.kind));
  if (e.kind == Eth2NetworkingErrorKind::ReceivedErrorResponse)
    s += ", responseCode: " + std::string(toString(e.responseCode)) + ", errorMsg: \"" + e.errorMsg + "\"";
  return s + ")";
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 leaves 0x2C
// with 2 remaining, giving AC 02. The loop body runs before the test so that 0 still yields one
// byte, 00.
Leb128Bytes toLeb128(uint64_t v) {
  Leb128Bytes r;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    r.bytes[r.len++] = static_cast<uint8_t>(v != 0 ? (b | 0x80) : b);
  } while (v != 0);
  return r;
}

namespace {

// Chunks of responses up to this working room are framed in a buffer kept
// by the thread; larger ones get their own for the call.
constexpr size_t keptChunkRoom = size_t(1) << 20;

}  // namespace

std::vector<uint8_t> encodeChunk(std::optional<ResponseCode> code, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> contextBytes) {
  // Framed into working room that is never cleared, then copied out at its
  // final size: a vector of the whole room would be zero-filled (and its
  // pages faulted in) only to be overwritten in part.
  thread_local std::unique_ptr<uint8_t[]> kept;
  thread_local size_t keptSize = 0;
  const Leb128Bytes len = toLeb128(payload.size());
  // An upper bound, not the final size: the code's byte is counted even when there is no code, and
  // framedEncodeRoom allows for the worst compression.
  const size_t room = 1 + contextBytes.size() + len.len + snappy::framedEncodeRoom(payload.size());
  std::unique_ptr<uint8_t[]> own;
  uint8_t* out = nullptr;
  if (room <= keptSize) {
    out = kept.get();
  } else if (room <= keptChunkRoom) {
    // The old contents are not carried over, because each call writes its chunk from the start and
    // copies it out before returning. The size is updated only after the allocation succeeds, so
    // it still matches the old buffer if that throws.
    kept = std::make_unique_for_overwrite<uint8_t[]>(room);
    keptSize = room;
    out = kept.get();
  } else {
    own = std::make_unique_for_overwrite<uint8_t[]>(room);
    out = own.get();
  }
  size_t pos = 0;
  if (code) out[pos++] = static_cast<uint8_t>(*code);
  if (!contextBytes.empty()) std::memcpy(out + pos, contextBytes.data(), contextBytes.size());
  pos += contextBytes.size();
  std::memcpy(out + pos, len.bytes.data(), len.len);
  pos += len.len;
  pos += snappy::compressFramed(payload, out + pos);
  return std::vector<uint8_t>(out, out + pos);
}

// One byte outside the range, a newline for instance, turns the whole message into hex, so a
// peer's text cannot break up a log line.
std::string errorMsgLogText(std::span<const uint8_t> bytes) {
  bool plain = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7F; });
  return plain ? std::string(bytes.begin(), bytes.end()) : utils::toHex(bytes);
}

// ---- framed payload reader ----

namespace {

struct FramedErrorForm {
  std::string_view name, text;
};
// In the order of FramedError.
constexpr FramedErrorForm kFramedErrorForms[] = {
    {"EofBeforeHeader", "Unexpected EOF before snappy header"},
    {"EofBeforeFrameHeader", "Snappy frame header missing"},
    {"EofInFrame", "Incomplete snappy frame"},
    {"ReadFailedInHeader", "Unexpected error reading header"},
    {"ReadFailedInFrameHeader", "Unexpected error reading frame header"},
    {"ReadFailedInFrame", "Unexpected error reading frame data"},
    {"IncorrectHeader", "Incorrect snappy header"},
    {"FrameTooBig", "Snappy frame too big"},
    {"ExceedsMaxCompressed", "Snappy data exceeds max compressed length"},
    {"CompressedTooSmall", "Compressed snappy frame too small"},
    {"UncompressedTooSmall", "Uncompressed snappy frame too small"},
    {"DecompressFailed", "Failed to decompress content"},
    {"StoredTooLarge", "Snappy frame size too large"},
    {"TooMuchData", "Too much data"},
    {"CrcMismatch", "Snappy content CRC checksum failed"},
    {"InvalidChunkType", "Invalid snappy chunk type"},
};
// Catches an entry added or dropped on one side only; it cannot see two entries swapped, so the
// order has to be kept by hand.
static_assert(std::size(kFramedErrorForms) == static_cast<size_t>(FramedError::InvalidChunkType) + 1);

bool isReadFailure(FramedError e) {
  return e == FramedError::ReadFailedInHeader || e == FramedError::ReadFailedInFrameHeader ||
         e == FramedError::ReadFailedInFrame;
}

}  // namespace

std::string_view enumName(FramedError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kFramedErrorForms) ? kFramedErrorForms[i].name : std::string_view();
}

std::string_view errorText(FramedError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kFramedErrorForms) ? kFramedErrorForms[i].text : std::string_view();
}

std::string errorText(const FramedReadError& e) {
  std::string out(errorText(e.kind));
  if (isReadFailure(e.kind)) {
    out += ": ";
    out += e.streamMessage;
  }
  return out;
}

FramedPayloadReader::FramedPayloadReader(uint64_t expectedSize) {
  const uint64_t n = std::min<uint64_t>(expectedSize, 4294967295u);
  budget_ = snappy::maxCompressedLen(n);
  frame_.reset(new uint8_t[snappy::maxFrameDataLen]);
  expected_ = static_cast<size_t>(expectedSize);
}

void FramedPayloadReader::growOutput(size_t room) {
  const size_t need = written_ + room;
  // With 200000 bytes expected, the first chunk reserves 65536. The second needs 131072, and the
  // sixteenfold step is cut to 200000, so no further reallocation follows. Memory thus follows
  // what arrives, not the size the sender announced.
  if (need > output_.capacity()) {
    // Sixteenfold steps (64 KiB, 1 MiB, 16 MiB): two copies at most of what
    // was read, and never more than sixteen times the bytes that arrived.
    const size_t start = std::max<size_t>(snappy::maxBlockLen, output_.capacity() * 16);
    output_.reserve(std::min(expected_, std::max(need, start)));
  }
  output_.resize(need);
}

// Stream identifier, chunk headers and a stored chunk's checksum go to small_, other chunk data to
// frame_, and stored bytes straight into output_. Ask again after each step(), as the target
// changes and growOutput may move output_.
uint8_t* FramedPayloadReader::buffer() noexcept {
  if (stage_ != Stage::ChunkData) return small_.data();
  if (!direct_) return frame_.get();
  return part_ == 0 ? small_.data() : output_.data() + written_;
}

FramedError FramedPayloadReader::eofError(Stage s) {
  switch (s) {
    case Stage::StreamId: return FramedError::EofBeforeHeader;
    case Stage::ChunkHeader: return FramedError::EofBeforeFrameHeader;
    default: return FramedError::EofInFrame;
  }
}

FramedError FramedPayloadReader::readFailedError(Stage s) {
  switch (s) {
    case Stage::StreamId: return FramedError::ReadFailedInHeader;
    case Stage::ChunkHeader: return FramedError::ReadFailedInFrameHeader;
    default: return FramedError::ReadFailedInFrame;
  }
}

// Expects need() bytes already in buffer(). An empty result means progress, with need() set for
// the next read; after an error the reader is not in a state to continue.
std::optional<FramedError> FramedPayloadReader::step() {
  switch (stage_) {
    case Stage::StreamId:
      if (std::memcmp(small_.data(), snappy::framingHeader, sizeof snappy::framingHeader) != 0)
        return FramedError::IncorrectHeader;
      stage_ = Stage::ChunkHeader;
      need_ = 4;
      return std::nullopt;
    case Stage::ChunkHeader: {
      type_ = small_[0];
      const size_t dataLen = small_[1] | (size_t(small_[2]) << 8) | (size_t(small_[3]) << 16);
      if (dataLen > snappy::maxFrameDataLen) return FramedError::FrameTooBig;
      // The four header bytes count too, so even a run of chunks that yield no output reaches the
      // budget and ends.
      consumed_ += 4 + dataLen;
      if (consumed_ > budget_) return FramedError::ExceedsMaxCompressed;
      need_ = dataLen;
      // There is nothing to read for an empty chunk, so it is judged at once.
      if (dataLen == 0) return chunk();
      stage_ = Stage::ChunkData;
      const size_t room = std::min(snappy::maxBlockLen, expected_ - written_);
      growOutput(room);
      // A stored chunk is a 4-byte checksum plus raw bytes, so it can skip frame_ if those bytes
      // fit. The header 01 0A 00 00 means 10 data bytes: the checksum is read first, then 6 bytes
      // go directly to output_. A chunk that is too short or too long goes through chunk(), which
      // reports the error.
      direct_ = type_ == snappy::chunkUncompressed && dataLen >= 5 && dataLen - 4 <= room;
      if (direct_) {
        part_ = 0;
        storedLen_ = dataLen - 4;
        need_ = 4;
      }
      return std::nullopt;
    }
    case Stage::ChunkData: return direct_ ? storedStep() : chunk();
    case Stage::Done: break;
  }
  return std::nullopt;
}

std::optional<FramedError> FramedPayloadReader::chunk() {
  const std::span<const uint8_t> data(frame_.get(), need_);
  if (type_ == snappy::chunkCompressed && data.size() < 6) return FramedError::CompressedTooSmall;
  if (type_ == snappy::chunkUncompressed && data.size() < 5) return FramedError::UncompressedTooSmall;
  // The decoder may write only into the unfilled end of output_, which growOutput caps at the
  // expected size; more data than that comes back as an error instead of an overrun.
  auto res = snappy::decodeFramedChunk(type_, data, std::span<uint8_t>(output_).subspan(written_));
  if (!res) {
    switch (res.error()) {
      case snappy::ChunkFault::invalidBlock:
      case snappy::ChunkFault::blockTooLong:
      case snappy::ChunkFault::tooShort: return FramedError::DecompressFailed;
      case snappy::ChunkFault::storedTooLarge: return FramedError::StoredTooLarge;
      case snappy::ChunkFault::noRoom: return FramedError::TooMuchData;
      case snappy::ChunkFault::crcMismatch: return FramedError::CrcMismatch;
      case snappy::ChunkFault::reservedType: return FramedError::InvalidChunkType;
    }
  }
  written_ += res.value();
  nextChunk();
  return std::nullopt;
}

// Called twice per stored chunk: first with the checksum in small_, then with the data already in
// place in output_. written_ moves only after the checksum matches, so bytes that fail it are not
// counted as output.
std::optional<FramedError> FramedPayloadReader::storedStep() {
  if (part_ == 0) {
    part_ = 1;
    storedCrc_ = small_[0] | (uint32_t(small_[1]) << 8) | (uint32_t(small_[2]) << 16) | (uint32_t(small_[3]) << 24);
    need_ = storedLen_;
    return std::nullopt;
  }
  const uint32_t stored = storedCrc_;
  if (snappy::maskedCrc(std::span<const uint8_t>(output_).subspan(written_, need_)) != stored)
    return FramedError::CrcMismatch;
  written_ += need_;
  direct_ = false;
  nextChunk();
  return std::nullopt;
}

void FramedPayloadReader::nextChunk() {
  // Equality is enough, since the room given to a chunk never goes past expected_. Input after the
  // last needed chunk is left unread.
  if (written_ == expected_) {
    stage_ = Stage::Done;
    need_ = 0;
    frame_.reset();
  } else {
    stage_ = Stage::ChunkHeader;
    need_ = 4;
  }
}

results::Result<FramedRead, FramedError> readFramedPayload(std::span<const uint8_t> input, uint64_t expectedSize) {
  FramedPayloadReader r(expectedSize);
  size_t pos = 0;
  while (!r.done()) {
    const size_t n = r.need();
    // Subtracting is sound because pos never passes input.size(), and it avoids the overflow that
    // pos + n could have.
    if (input.size() - pos < n) return results::err(FramedPayloadReader::eofError(r.stage()));
    if (n > 0) std::memcpy(r.buffer(), input.data() + pos, n);
    pos += n;
    if (auto e = r.step()) return results::err(*e);
  }
  // pos tells the caller how much input the payload took, so it can find what follows.
  return results::ok(FramedRead{r.take(), pos});
}

}  // namespace beacon_chain

namespace ssz_serialization {

void SszCodec<beacon_chain::ErrorMsg>::read(std::span<const uint8_t> in, beacon_chain::ErrorMsg& v) {
  // The limit is checked before the copy, so an oversized message allocates nothing.
  if (in.size() > beacon_chain::maxErrorMsgLen) reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
  v.bytes.assign(in.begin(), in.end());
}

uint8_t* SszCodec<beacon_chain::ErrorMsg>::write(uint8_t* out, const beacon_chain::ErrorMsg& v) {
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.bytes.empty()) std::memcpy(out, v.bytes.data(), v.bytes.size());
  return out + v.bytes.size();
}

}  // namespace ssz_serialization
