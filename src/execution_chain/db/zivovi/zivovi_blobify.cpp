/*
 * Turns trie vertices into compact byte records and back. A record is read from its end: the last
 * byte gives the vertex class and the length of the path segment before it, and what remains is
 * the payload, after a 32-byte key if one is stored. Numbers are written big-endian without
 * leading zeros, so their lengths come from a length word or from the size of the payload. blobify
 * and deblobify must agree on this layout byte for byte, and deblobifyKey relies on the key being
 * at the front.
 */
#include "execution_chain/db/zivovi/zivovi_blobify.hpp"

#include <array>
#include <cstring>

#include "results/try.hpp"

namespace execution_chain {

namespace {

// Trailer bits: 0x80 says that a 32-byte key leads the record, 0x40 marks a leaf, and the low six
// bits hold the segment length in bytes. A leaf with a 33-byte segment ends in 0x61.
constexpr uint8_t kTrailerKey = 0x80;
constexpr uint8_t kTrailerLeaf = 0x40;
constexpr uint8_t kSegmentMask = 0x3F;

// A bounded output buffer; writing past maxBlobLen is a defect.
struct BlobBuf {
  std::array<uint8_t, maxBlobLen> b{};
  size_t n = 0;
  void put(uint8_t v) {
    SVP_ASSERT(n < b.size(), "index out of bounds");
    b[n++] = v;
  }
  void put(std::span<const uint8_t> v) {
    for (uint8_t x : v) put(x);
  }
};

std::array<uint8_t, 8> be64(uint64_t v) noexcept {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

// The significant (trailing) part of a big-endian number.
std::span<const uint8_t> significant(std::span<const uint8_t> bytes) noexcept {
  // The result points into the argument, so callers keep the full array in a named variable while
  // they use it.
  return bytes.subspan(bytes.size() - significantBytesBE(bytes));
}

void putSegment(BlobBuf& out, const NibblesBuf& pfx, bool isLeaf) {
  const auto hp = pfx.toHexPrefix(isLeaf);
  out.put(hp.data());
}

}  // namespace

// Gives the byte count without leading zeros, but at least 1, so that zero still takes one byte.
// The eight bytes of 300 (0x012C) give 2. An empty span also gives 1, so significant must not be
// called with one.
uint8_t significantBytesBE(std::span<const uint8_t> bytes) noexcept {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  const size_t left = bytes.size() - i;
  return static_cast<uint8_t>(left == 0 ? 1 : left);
}

// Reads len bytes as a big-endian number. pos moves forward on success and stays put on an error.
Result<uint64_t, ZivoviError> load64(std::span<const uint8_t> data, size_t& pos, size_t len) {
  if (len < 1 || len > 8) return results::err(ZivoviError::Deblob64LenUnsupported);
  if (pos + len > data.size()) return results::err(ZivoviError::Deblob256LenUnsupported);
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | data[pos + i];
  pos += len;
  return results::ok(v);
}

// The key matters for branches alone; leaves ignore it.
std::vector<uint8_t> blobify(const Vertex& vtx, const HashKey& key) {
  BlobBuf out;
  switch (vtx.vType) {
    case VertexType::AccLeaf: {
      const auto& leaf = static_cast<const AccLeafVertex&>(vtx);
      uint8_t mask = 0;
      // Packs each length minus one: nonce in bits 0-2, balance in bits 3-7, storage ID in bits
      // 8-10. Nonce 300 and balance 5 with nothing else give the bytes 01 2C 05, then lens 00 01
      // and mask 03.
      uint16_t lens = 0;
      if (leaf.account.nonce != 0) {
        const auto b = be64(leaf.account.nonce);
        const auto s = significant(b);
        out.put(s);
        mask |= 0x01;
        lens |= static_cast<uint16_t>(s.size() - 1);
      }
      if (!uint256::isZero(leaf.account.balance)) {
        const auto b = uint256::toBytesBE(leaf.account.balance);
        const auto s = significant(b);
        out.put(s);
        mask |= 0x02;
        lens |= static_cast<uint16_t>((s.size() - 1) << 3);
      }
      if (leaf.stoID.isValid) {
        const auto b = be64(leaf.stoID.vid);
        const auto s = significant(b);
        out.put(s);
        mask |= 0x04;
        lens |= static_cast<uint16_t>((s.size() - 1) << 8);
      }
      // The hint is a single byte and needs no length, just its mask bit. It goes before the code
      // hash although its bit is higher, and deblobify reads in this same order.
      if (leaf.stoHint != 0) {
        out.put(leaf.stoHint);
        mask |= 0x10;
      }
      // The digest of empty code is left out to save 32 bytes; deblobify restores it when bit 0x08
      // is missing.
      if (leaf.account.codeHash != eth::EMPTY_KECCAK256_DIGEST) {
        out.put(leaf.account.codeHash.span());
        mask |= 0x08;
      }
      out.put(static_cast<uint8_t>(lens >> 8));
      out.put(static_cast<uint8_t>(lens));
      out.put(mask);
      const size_t at = out.n;
      putSegment(out, leaf.pfx, true);
      out.put(static_cast<uint8_t>(kTrailerLeaf | (out.n - at)));
      break;
    }
    case VertexType::StoLeaf: {
      const auto& leaf = static_cast<const StoLeafVertex&>(vtx);
      const auto b = uint256::toBytesBE(leaf.stoData);
      out.put(significant(b));
      // Takes the place of the account mask. Account leaves use bits 0x01 to 0x10, so 0x20 tells
      // the two kinds of leaf apart.
      out.put(0x20);
      const size_t at = out.n;
      putSegment(out, leaf.pfx, true);
      out.put(static_cast<uint8_t>(kTrailerLeaf | (out.n - at)));
      break;
    }
    case VertexType::Branch:
    case VertexType::ExtBranch: {
      const auto& br = static_cast<const BranchVertex&>(vtx);
      uint8_t trailer = 0;
      // A key of another length is left out, and deblobifyKey then finds none.
      if (key.isValid() && key.len == 32) {
        out.put(key.data());
        trailer = kTrailerKey;
      }
      const auto b = be64(br.startVid);
      out.put(significant(b));
      out.put(static_cast<uint8_t>(br.used >> 8));
      out.put(static_cast<uint8_t>(br.used));
      // Stays 0 for a plain branch. The hex prefix of an extension has at least one byte even for
      // an empty path, so deblobify can tell the two kinds by this length.
      size_t seg = 0;
      if (vtx.vType == VertexType::ExtBranch) {
        const size_t at = out.n;
        putSegment(out, static_cast<const ExtBranchVertex&>(vtx).pfx, false);
        seg = out.n - at;
      }
      out.put(static_cast<uint8_t>(trailer | seg));
      break;
    }
    case VertexType::BoundaryNode:
      results::raiseAssertionDefect("BoundaryNode is stateless-only and must never be persisted");
  }
  return std::vector<uint8_t>(out.b.begin(), out.b.begin() + static_cast<ptrdiff_t>(out.n));
}

// Works backwards from the trailer. The bytes 12 34 00 03 00 have trailer 0, so there is no key
// and no segment: the body is the first four bytes, giving startVid 0x1234 and used 0x0003.
Result<VertexRef, ZivoviError> deblobify(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n <= 2) return results::err(ZivoviError::DeblobVtxTooShort);
  const uint8_t t = data[n - 1];
  const size_t s = t & kSegmentMask;
  const size_t k = (t & kTrailerKey) != 0 ? 32 : 0;
  // n - 2 leaves out the trailer and at least one payload byte. Testing s first keeps the unsigned
  // subtraction from wrapping around.
  if (s > n - 2 || (n - 2 - s) < k) return results::err(ZivoviError::DeblobBranchTooShort);
  const size_t segStart = n - 1 - s;
  NibblesBuf pfx;
  if (s != 0) pfx = NibblesBuf::fromHexPrefix(data.subspan(segStart, s)).second;

  if ((t & kTrailerLeaf) != 0) {
    if (segStart <= k) return results::err(ZivoviError::DeblobVtxTooShort);
    const auto payload = data.subspan(k, segStart - k);
    const size_t p = payload.size();
    const uint8_t m = payload[p - 1];
    // The value has no stored length: it is everything before the mask byte, which must be 1 to 32
    // bytes.
    if ((m & 0x20) != 0) {
      if (p - 1 < 1 || p - 1 > 32) return results::err(ZivoviError::Deblob256LenUnsupported);
      auto leaf = std::make_shared<StoLeafVertex>();
      leaf->pfx = pfx;
      leaf->stoData = uint256::fromBytesBE(payload.subspan(0, p - 1));
      return results::ok(VertexRef(leaf));
    }
    if ((m & 0xC0) != 0) return results::err(ZivoviError::DeblobUnknown);
    if (p < 3) return results::err(ZivoviError::DeblobVtxTooShort);
    const uint16_t lens = static_cast<uint16_t>(payload[p - 3] << 8 | payload[p - 2]);
    // The fields are read from the start of the payload, bounded by it.
    const auto body = payload;
    auto leaf = std::make_shared<AccLeafVertex>();
    leaf->pfx = pfx;
    size_t pos = 0;
    if ((m & 0x01) != 0) {
      auto v = load64(body, pos, (lens & 0x07) + 1);
      SVP_TRY(v);
      leaf->account.nonce = v.value();
    }
    if ((m & 0x02) != 0) {
      // Five bits plus one give 1 to 32, so the length fits a 256-bit number and just the end of
      // the payload needs checking.
      const size_t len = ((lens >> 3) & 0x1F) + 1;
      if (pos + len > body.size()) return results::err(ZivoviError::Deblob256LenUnsupported);
      leaf->account.balance = uint256::fromBytesBE(body.subspan(pos, len));
      pos += len;
    }
    if ((m & 0x04) != 0) {
      auto v = load64(body, pos, ((lens >> 8) & 0x07) + 1);
      SVP_TRY(v);
      leaf->stoID = StorageID{true, v.value()};
    }
    if ((m & 0x10) != 0) {
      if (pos >= body.size()) return results::err(ZivoviError::DeblobVtxTooShort);
      const uint8_t hint = body[pos++];
      if (hint > 9) return results::err(ZivoviError::DeblobStoHintUnsupported);
      leaf->stoHint = hint;
    }
    if ((m & 0x08) != 0) {
      // pos can't exceed the body size after the checks above, so the subtraction doesn't wrap.
      if (body.size() - pos < 32) return results::err(ZivoviError::DeblobCodeLenUnsupported);
      std::memcpy(leaf->account.codeHash.data.data(), body.data() + pos, 32);
    } else {
      leaf->account.codeHash = eth::EMPTY_KECCAK256_DIGEST;
    }
    return results::ok(VertexRef(leaf));
  }

  const auto body = data.subspan(k, segStart - k);
  // Two bytes belong to the used bitmap, which leaves 1 to 8 for startVid. The lower bound is
  // tested first to keep the subtraction from wrapping.
  if (body.size() < 3 || body.size() - 2 > 8) return results::err(ZivoviError::Deblob64LenUnsupported);
  size_t pos = 0;
  auto start = load64(body, pos, body.size() - 2);
  SVP_TRY(start);
  const uint16_t used = static_cast<uint16_t>(body[pos] << 8 | body[pos + 1]);
  if (s == 0) {
    auto br = std::make_shared<BranchVertex>();
    br->startVid = start.value();
    br->used = used;
    return results::ok(VertexRef(br));
  }
  auto br = std::make_shared<ExtBranchVertex>();
  br->startVid = start.value();
  br->used = used;
  br->pfx = pfx;
  return results::ok(VertexRef(br));
}

// Fetches the stored key from the trailer bit and the first 32 bytes, without decoding the vertex.
// The size test ensures that there is more than a key and a trailer.
Opt<HashKey> deblobifyKey(std::span<const uint8_t> data) {
  if (data.size() <= 33 || (data.back() & kTrailerKey) == 0) return results::none();
  HashKey key;
  std::memcpy(key.buf.data(), data.data(), 32);
  key.len = 32;
  return results::ok(key);
}

}  // namespace execution_chain
