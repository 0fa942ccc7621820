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

template <class T>
using E2Result = results::Result<T, std::string>;

std::string toString(utils::IoErrorCode code);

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
