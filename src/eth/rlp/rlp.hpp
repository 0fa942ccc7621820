#pragma once
// The RLP reader: a cursor over bytes from untrusted peers and servers that
// walks items one at a time, checks every header it touches for bounds and
// canonical form, and refuses anything a canonical writer would not produce.
//
// Errors are raised (all derive from RlpError); a raised error leaves the
// cursor where it was. The reader never checks that an item ends exactly at
// the end of the input: trailing data is the caller's concern.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "eth/common/base_types.hpp"
#include "results/errors.hpp"
#include "uint256/uint256.hpp"

namespace eth {

using UInt256 = uint256::UInt256;

SVP_DECLARE_ERROR(RlpError, results::CatchableError);
SVP_DECLARE_ERROR(MalformedRlpError, RlpError);
SVP_DECLARE_ERROR(UnsupportedRlpError, RlpError);
SVP_DECLARE_ERROR(RlpTypeMismatch, RlpError);

// Inclusive payload bounds; last == first - 1 for an empty payload.
struct RlpPayload {
  size_t first;
  ptrdiff_t last;
  size_t size() const noexcept { return static_cast<size_t>(last + 1 - static_cast<ptrdiff_t>(first)); }
};

// Decodes the item header at `start` of `bytes`, with every bounds and
// canonical check. Raises MalformedRlpError.
RlpPayload rlpPayload(std::span<const uint8_t> bytes, size_t start);

class RlpItems;

// The reader. It views the input: the bytes must outlive it.
class Rlp {
 public:
  Rlp() = default;
  explicit Rlp(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  ptrdiff_t position = 0;

  // Whether the cursor is on an item (not at or past the end).
  bool hasData() const noexcept { return position >= 0 && static_cast<size_t>(position) < bytes_.size(); }
  bool isList() const noexcept { return hasData() && bytes_[static_cast<size_t>(position)] >= 0xc0; }
  bool isBlob() const noexcept { return hasData() && bytes_[static_cast<size_t>(position)] < 0xc0; }
  // The current item is the empty blob 0x80 or the empty list 0xc0.
  bool isEmpty() const noexcept;
  // The current item is a single byte below 0x80.
  bool isSingleByte() const noexcept { return hasData() && bytes_[static_cast<size_t>(position)] < 0x80; }

  // Items in the list at the cursor (0 for a blob, an empty list or the end).
  size_t listLen() const;
  // Moves into the list at the cursor; false (cursor unchanged) otherwise.
  bool enterList() noexcept;
  // Moves just past the current item.
  void skipElem();
  // One past the last byte of the current item.
  size_t currentElemEnd() const;
  // Item number i of the list at the cursor, as a reader over that item alone.
  // Walks i items: to visit every item, use items().
  Rlp listElem(size_t i) const;
  // The items of the list at the cursor, visited in one pass (no move).
  // Raises "expected list" for a blob or at the end.
  RlpItems items() const;
  // The whole encoding of the current item, header included (no move).
  std::span<const uint8_t> rawItem() const;
  // The payload of the list at the cursor, as a reader bounded by the list's
  // end; consumes the list. Raises "expected list" for a blob.
  Rlp readListPayload();

  uint64_t readUint64();
  uint16_t readUint16();
  uint8_t readUint8();
  std::string readString();
  std::vector<uint8_t> readBytes();
  // As readBytes, but the cursor does not move.
  std::vector<uint8_t> toBytes() const;
  // The payload of the blob at the cursor without copying; consumes it.
  std::span<const uint8_t> readBlobView();
  UInt256 readUInt256();

  template <size_t N>
  FixedBytes<N> readFixed() {
    std::span<const uint8_t> v = peekBlob();
    if (v.size() != N)
      throw RlpTypeMismatch("Fixed-size array expected, but the source RLP contains a blob of different length");
    FixedBytes<N> r;
    std::memcpy(r.data.data(), v.data(), N);
    position = static_cast<ptrdiff_t>(v.data() - bytes_.data()) + static_cast<ptrdiff_t>(N);
    return r;
  }

 private:
  std::span<const uint8_t> peekBlob() const;  // raises "expected blob"
  uint64_t readUintWidth(size_t width);

  std::span<const uint8_t> bytes_;
};

// The items of one list, in order, each as a reader over that item alone:
//   for (Rlp item : r.items()) ...
// Each step decodes one item header with the same checks as the cursor
// (raising MalformedRlpError on a bad one), so a whole walk is one linear
// pass over the list. The range views the input bytes.
class RlpItems {
 public:
  struct End {};
  class Iterator {
   public:
    using value_type = Rlp;
    using difference_type = ptrdiff_t;
    Iterator() = default;
    Rlp operator*() const { return Rlp(bytes_.subspan(at_, itemEnd_ - at_)); }
    Iterator& operator++() {
      at_ = itemEnd_;
      load();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(End) const noexcept { return at_ >= end_; }

   private:
    friend class RlpItems;
    Iterator(std::span<const uint8_t> bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(end) { load(); }
    void load();  // decodes the header of the item at at_, when there is one
    std::span<const uint8_t> bytes_;
    size_t at_ = 0, end_ = 0, itemEnd_ = 0;
  };

  Iterator begin() const { return Iterator(bytes_, first_, end_); }
  End end() const noexcept { return {}; }

 private:
  friend class Rlp;
  RlpItems(std::span<const uint8_t> bytes, size_t first, size_t end) noexcept
      : bytes_(bytes), first_(first), end_(end) {}
  std::span<const uint8_t> bytes_;
  size_t first_, end_;
};

inline RlpItems Rlp::items() const {
  if (!isList()) throw RlpTypeMismatch("expected list");
  const RlpPayload p = rlpPayload(bytes_, static_cast<size_t>(position));
  return RlpItems(bytes_, p.first, static_cast<size_t>(p.last + 1));
}

}  // namespace eth
