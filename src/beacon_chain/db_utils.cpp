/*
 * Expands snappy data, framed or as one raw block, into a caller's buffer under size limits fixed
 * before decoding. The framed path first totals the output from the chunk headers, then allocates
 * once and decodes; the raw path hands the decoder its limit. In both, a false result leaves the
 * buffer empty.
 */
#include "beacon_chain/db_utils.hpp"

#include "snappy/snappy.hpp"
#include "strelko/log.hpp"

namespace beacon_chain::db_utils {

namespace {

// The total a framed stream announces, each chunk's share bounded by what
// its own bytes can expand to; none when a chunk is malformed or the total
// passes maxSize.
std::optional<uint64_t> boundedFramedLen(std::span<const uint8_t> in, uint64_t maxSize) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 4) return std::nullopt;
    const uint8_t typ = in[pos];
    // The length is three bytes, little-endian: 0A 01 00 gives 10 + 256 = 266.
    const size_t len = size_t(in[pos + 1]) | size_t(in[pos + 2]) << 8 | size_t(in[pos + 3]) << 16;
    pos += 4;
    if (in.size() - pos < len) return std::nullopt;
    const auto payload = in.subspan(pos, len);
    pos += len;
    uint64_t n = 0;
    if (typ == 0x00) {
      if (len < 4) return std::nullopt;
      const auto block = payload.subspan(4);
      auto announced = snappy::uncompressedLen(block);
      if (!announced || *announced > snappy::maxBlockLen || *announced > block.size() * maxSnappyExpansion)
        return std::nullopt;
      n = *announced;
    } else if (typ == 0x01) {
      // The first four payload bytes are a checksum, so a stored chunk of length 104 yields 100
      // bytes.
      if (len < 4 || len - 4 > snappy::maxBlockLen) return std::nullopt;
      n = len - 4;
    } else if (typ >= 0x02 && typ <= 0x7F) {
      // Reserved chunk types that may not be skipped; those from 0x80 up, the stream identifier
      // included, add nothing to the total.
      return std::nullopt;
    }
    total += n;
    if (total > maxSize) return std::nullopt;
  }
  return total;
}

}  // namespace

bool unframe(std::span<const uint8_t> data, uint64_t maxSize, std::vector<uint8_t>& out) {
  out.clear();
  auto total = boundedFramedLen(data, maxSize);
  if (!total) return false;
  out.resize(size_t(*total));
  auto r = snappy::uncompressFramed(data, out, /*checkHeader=*/true, /*checkIntegrity=*/true);
  // Output shorter than announced is refused, since the rest of the buffer would be zero filler.
  if (!r || r.value().written != out.size()) {
    out.clear();
    return false;
  }
  return true;
}

bool unsnap(std::span<const uint8_t> data, uint64_t maxSize, std::vector<uint8_t>& out) {
  out.clear();
  const uint64_t bound = std::min({maxSize, maxSnappySize, uint64_t(data.size()) * maxSnappyExpansion});
  auto r = snappy::decode(data, size_t(bound));
  if (!r) return false;
  out = std::move(r.value());
  return true;
}

void warnUndecodable(std::string_view err, std::string_view typ, size_t dataLen) {
  SVP_WARN("Unable to deserialize data, old database?", topics = "bc_db", ("err", err), ("typ", typ),
           ("dataLen", dataLen));
}

}  // namespace beacon_chain::db_utils
