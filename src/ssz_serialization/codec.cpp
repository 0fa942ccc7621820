/*
 * Builds and throws the SSZ decoding errors, and holds the one bit-list decoder that bounded and
 * unbounded bit types share, which reports bad input through those helpers.
 */
#include "ssz_serialization/codec.hpp"

namespace ssz_serialization {

void reallyRaiseMalformedSszError(std::string_view typeName, std::string_view reason) {
  std::string msg;
  msg.reserve(typeName.size() + reason.size() + 6);
  msg += "SSZ ";
  msg += typeName;
  msg += ": ";
  msg += reason;
  throw MalformedSszError(std::move(msg));
}

void raiseInsufficientInput() { throw MalformedSszError("SSZ input of insufficient size"); }

void raiseSizeMismatch(const char* typeName, size_t actual, size_t element) {
  throw SszSizeMismatchError(typeName, static_cast<int64_t>(actual), static_cast<int64_t>(element));
}

std::string SszSizeMismatchError::formatMsg(std::string_view filename) const {
  try {
    std::string out = "SSZ size mismatch, element ";
    out += std::to_string(elementSize);
    out += ", actual ";
    out += std::to_string(actualSszSize);
    out += ", type ";
    out += deserializedType;
    out += ", file ";
    out += filename;
    return out;
  } catch (const std::exception&) {
    // A failure while building the text, such as bad_alloc, falls back to this shorter message.
    return "SSZ size mismatch";
  }
}

namespace codec {

void readBitList(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBits, std::string_view name) {
  const size_t len = in.size();
  if (len == 0) reallyRaiseMalformedSszError(name, reasons::invalidEmpty);
  // A maxBits of 0 means no limit; otherwise the termination bit needs room too, so 2048 bits
  // allow 257 bytes.
  if (maxBits != 0 && len > maxBits / 8 + 1) reallyRaiseMalformedSszError("MatchingListType", reasons::exceedsLimit);
  // The checks below run after this copy, so their errors leave the rejected bytes in out.
  out.assign(in.begin(), in.end());
  const uint8_t last = in[len - 1];
  if (last == 0) reallyRaiseMalformedSszError(name, reasons::missingTermination);
  if (maxBits != 0 && len == maxBits / 8 + 1) {
    // The termination bit may sit at position maxBits at the highest.
    const size_t lastBitPos = 8 * (len - 1) + static_cast<size_t>(std::bit_width(last)) - 1;
    // With maxBits 10 and two bytes, a last byte of 4 gives position 10 and passes, while 8 gives
    // 11 and fails.
    if (lastBitPos > maxBits) reallyRaiseMalformedSszError(name, reasons::incorrectSize);
  }
}

}  // namespace codec
}  // namespace ssz_serialization
