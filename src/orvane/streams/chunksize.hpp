#pragma once
// The chunk-size line of the chunked transfer coding, on its own so that it
// can be checked without the stream machinery.

#include <cstdint>
#include <span>
#include <string>

#include "results/results.hpp"

namespace orvane {

// The size announced by a chunk-size line (the bytes before CR LF): one to
// eight hex digits, then nothing or an extension after ';'. Otherwise the
// fault's text.
results::Result<uint64_t, std::string> getChunkSize(std::span<const uint8_t> line);

}  // namespace orvane
