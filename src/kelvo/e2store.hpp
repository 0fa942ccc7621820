#pragma once
// e2store records: an 8-byte header (two type bytes, a 32-bit little-endian
// data length, two reserved bytes) followed by the data. The readers work on
// an open descriptor and its own file position; nothing here raises for an
// I/O problem or for bad file content, and nothing is logged.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "utils/io2.hpp"

namespace kelvo::e2store {

using Type = std::array<uint8_t, 2>;
inline constexpr Type E2Index = {0x69, 0x32};
inline constexpr Type SnappyBeaconBlock = {0x01, 0x00};

struct Header {
  Type typ{};
  int64_t len = 0;
};

// Why a record or an index was not read: the system refused (Io), or the
// file's bytes are no valid e2store or era content (the file's fault).
enum class E2ErrorKind : uint8_t {
  Io,             // a read, seek or size query failed: the system's text for `io`
  MissingData,    // a read came back short: "missing data"
  PastEndOfFile,  // a record's length reaches past the file: "Record extends past end of file"
  CountTooLarge,  // an index's count cannot fit the file: "count: too large"
  NotAnIndex,     // the record at an index position has another type: "not an index"
  IndexTooSmall,  // "index entry too small"
  IndexLength,    // an index length that is no multiple of 8: "index length invalid"
  FishySlot,      // a start slot above 2^31 - 1: "fishy slot"
  InvalidOffset,  // an offset before the file or past its end: "invalid offset"
  InvalidCount,   // the stored count differs from the offsets: "invalid count"
};
struct E2Error {
  E2ErrorKind kind = E2ErrorKind::Io;
  utils::IoErrorCode io = 0;  // Io: the system's error code
  bool operator==(const E2Error&) const = default;
};
E2Error ioError(utils::IoErrorCode code);
// The texts beside the kinds above.
std::string toString(const E2Error& e);
inline void appendText(std::string& out, const E2Error& e) { out += toString(e); }

template <class T>
using E2Result = results::Result<T, E2Error>;

// One read of the whole buffer; a short read is "missing data".
E2Result<void> readFileExact(utils::IoHandle f, std::span<uint8_t> buffer);
// At least n bytes between the position and the end of the file.
E2Result<void> checkBytesLeft(utils::IoHandle f, int64_t n);
// The record at the position; its data goes into `data` (reused when it
// already has the length; left untouched for a record of length 0).
E2Result<Header> readRecord(utils::IoHandle f, std::vector<uint8_t>& data);
// Called right after an index record: -(8 * count + 24), the position of
// that record's first byte relative to the current position.
E2Result<int64_t> findIndexStartOffset(utils::IoHandle f);

}  // namespace kelvo::e2store
