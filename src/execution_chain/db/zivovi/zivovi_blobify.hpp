#pragma once
// The storage format of a vertex: one byte string per vertex, laid out as
// [key 32] body [path segment] trailer, multi-byte integers big-endian.
// Trailer bits: 0x80 key present, 0x40 leaf, 0x3F path segment length.

#include <cstdint>
#include <span>
#include <vector>

#include "execution_chain/db/zivovi/zivovi_desc.hpp"

namespace execution_chain {

// The longest blob: an account leaf with every field and a 64-nibble path.
inline constexpr size_t maxBlobLen = 118;

// The blob of a vertex; the key is stored for branch vertices only (and only
// a 32-byte one). A boundary node is never stored: asking is a defect.
std::vector<uint8_t> blobify(const Vertex& vtx, const HashKey& key);
// A new vertex from a blob; every malformed blob gives a Deblob... error.
Result<VertexRef, ZivoviError> deblobify(std::span<const uint8_t> data);
// The stored key of a branch blob (longer than 33 bytes, trailer bit 7).
Opt<HashKey> deblobifyKey(std::span<const uint8_t> data);

// `len` bytes at `pos` as a big-endian integer; advances `pos`. Past the end:
// Deblob256LenUnsupported; len outside 1..8: Deblob64LenUnsupported. `pos`
// stays where it was on error.
Result<uint64_t, ZivoviError> load64(std::span<const uint8_t> data, size_t& pos, size_t len);
// Bytes left after dropping leading zeros; 1 when all are zero.
uint8_t significantBytesBE(std::span<const uint8_t> bytes) noexcept;

}  // namespace execution_chain
