/*
 * Range-checks raw integers before they become indices, gives the range errors their names and
 * texts, and renders bytes for the log.
 */
#include "beacon_chain/spec/datatypes/base.hpp"

#include "utils/byteutils.hpp"

namespace beacon_chain {

const char* enumName(IndexRangeError e) noexcept {
  switch (e) {
    case IndexRangeError::ValidatorIndexOutOfRange: return "ValidatorIndexOutOfRange";
    case IndexRangeError::CommitteeIndexOutOfRange: return "CommitteeIndexOutOfRange";
  }
  return "";
}

const char* errorText(IndexRangeError e) noexcept {
  switch (e) {
    case IndexRangeError::ValidatorIndexOutOfRange: return "ValidatorIndex out of range";
    case IndexRangeError::CommitteeIndexOutOfRange: return "CommitteeIndex out of range";
  }
  return "";
}

results::Result<ValidatorIndex, IndexRangeError> initValidatorIndex(uint64_t v) {
  // Compared at 64 bits, before the cast narrows: otherwise 2^32 + 5 would pass as index 5.
  if (v > 2147483646) return results::err(IndexRangeError::ValidatorIndexOutOfRange);
  return results::ok(ValidatorIndex(v));
}

results::Result<CommitteeIndex, IndexRangeError> initCommitteeIndex(uint64_t v) {
  if (v >= 64) return results::err(IndexRangeError::CommitteeIndexOutOfRange);
  return results::ok(CommitteeIndex(v));
}

void addQuoted(std::string& s, const ssz_serialization::FixedBytes<4>& v) { s += utils::toHex(v.data); }

std::string toPrettyString(std::span<const uint8_t> bytes) {
  size_t n = bytes.size();
  // Only n shrinks, so the hex fallback still shows the stripped tail. "hi" followed by a newline
  // and a NUL gives n = 2; empty or all-blank input ends with n = 0 and gives "".
  while (n > 0) {
    uint8_t c = bytes[n - 1];
    if (c == 0 || (c >= 0x09 && c <= 0x0d) || c == 0x20) --n;
    else break;
  }
  for (size_t i = 0; i < n; ++i) {
    // An inner tab is not stripped and forces hex: 61 09 62 00 gives "0x61096200".
    if (bytes[i] < 0x20 || bytes[i] > 0x7e) return "0x" + utils::toHex(bytes);
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

}  // namespace beacon_chain
