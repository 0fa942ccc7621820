#pragma once
// The chunk-size line of the chunked transfer coding, on its own so that it
// can be checked without the stream machinery.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"

namespace orvane {

// Why a chunk-size line was refused.
enum class ChunkSizeError : uint8_t {
  Encoding,  // no hex digit first, or something other than ';' after the digits
  TooLarge,  // more than eight digits
};
// "Incorrect chunk size encoding", "The chunk size exceeds the limit".
std::string_view errorText(ChunkSizeError e) noexcept;
inline void appendText(std::string& out, ChunkSizeError e) { out += errorText(e); }

// The size announced by a chunk-size line (the bytes before CR LF): one to
// eight hex digits, then nothing or an extension after ';'.
results::Result<uint64_t, ChunkSizeError> getChunkSize(std::span<const uint8_t> line);

}  // namespace orvane
