/*
 * Decodes RLP item headers and moves a cursor over them. Reads and item walks rest on
 * payloadWithin, which turns a header into inclusive payload bounds or raises. Cursor readers
 * measure against the end of their bytes, the list iterator against the end of its list. Methods
 * that consume an item assign position only after their checks have passed, so a raised error
 * leaves the cursor unmoved. The end of the file maps reader exceptions to the error kinds that
 * decoding callers branch on.
 */
#include "eth/rlp/rlp.hpp"

#include <ostream>

#include "eth/rlp/record_codec.hpp"

#include <cstring>

namespace eth {

namespace {

[[noreturn]] void outOfBounds() { throw MalformedRlpError("out-of-bounds payload access"); }
[[noreturn]] void nonCanonical() { throw MalformedRlpError("non-canonical encoding"); }

// Header decoding against an end bound (the input's end, or a list's end
// while its items are walked).
RlpPayload payloadWithin(std::span<const uint8_t> bytes, size_t start, size_t len) {
  if (start >= len) outOfBounds();
  const uint8_t h = bytes[start];
  // A byte below 0x80 is its own payload, so first and last are both start.
  if (h < 0x80) return {start, static_cast<ptrdiff_t>(start)};
  if (h <= 0xb7 || (h >= 0xc0 && h <= 0xf7)) {
    const size_t n = h <= 0xb7 ? h - 0x80u : h - 0xc0u;
    // The header takes one of the len - start bytes, so n must be strictly smaller. With 0x83 at 0
    // and len 4, n is 3 and last is 3.
    if (n >= len - start) outOfBounds();
    // A lone byte below 0x80 must stand without a header, so 0x81 0x05 is refused. The bounds
    // check above has already proved that bytes[start + 1] exists.
    if (h == 0x81 && bytes[start + 1] < 0x80) nonCanonical();
    return {start + 1, static_cast<ptrdiff_t>(start + n)};
  }
  const size_t l = h <= 0xbf ? h - 0xb7u : h - 0xf7u;
  if (start + l >= len) outOfBounds();
  if (bytes[start + 1] == 0) nonCanonical();
  // Lengths up to 55 belong in the short form. Longer length fields need no such test: with a
  // nonzero first byte they hold at least 256.
  if (l == 1 && bytes[start + 1] <= 55) nonCanonical();
  uint64_t length = 0;
  for (size_t i = 0; i < l; ++i) length = (length << 8) | bytes[start + 1 + i];
  // Compared by subtraction, because adding an 8-byte length to start could wrap. The earlier
  // check on start + l keeps the right side at 1 or more.
  if (length >= len - start - l) outOfBounds();
  return {start + 1 + l, static_cast<ptrdiff_t>(start + l + length)};
}

}  // namespace

RlpPayload rlpPayload(std::span<const uint8_t> bytes, size_t start) {
  return payloadWithin(bytes, start, bytes.size());
}

bool Rlp::isEmpty() const noexcept {
  if (!hasData()) return false;
  const uint8_t h = bytes_[static_cast<size_t>(position)];
  return h == 0x80 || h == 0xc0;
}

void RlpItems::Iterator::load() {
  // Bounding by end_ stops an item from claiming bytes beyond its list, even when the input
  // continues.
  if (at_ < end_) itemEnd_ = static_cast<size_t>(payloadWithin(bytes_, at_, end_).last + 1);
}

size_t Rlp::listLen() const {
  if (!isList()) return 0;
  size_t count = 0;
  for (auto it = items().begin(); it != RlpItems::End{}; ++it) ++count;
  return count;
}

bool Rlp::enterList() noexcept {
  if (!isList()) return false;
  try {
    // Only position changes: the reader still spans the whole input, so walking on past the last
    // item reaches whatever follows the list.
    position = static_cast<ptrdiff_t>(rlpPayload(bytes_, static_cast<size_t>(position)).first);
    return true;
  } catch (const RlpError&) {
    return false;
  }
}

size_t Rlp::currentElemEnd() const {
  if (position < 0) outOfBounds();
  return static_cast<size_t>(rlpPayload(bytes_, static_cast<size_t>(position)).last + 1);
}

void Rlp::skipElem() { position = static_cast<ptrdiff_t>(currentElemEnd()); }

std::span<const uint8_t> Rlp::rawItem() const {
  const size_t end = currentElemEnd();
  return bytes_.subspan(static_cast<size_t>(position), end - static_cast<size_t>(position));
}

Rlp Rlp::listElem(size_t i) const {
  size_t k = 0;
  // Returns before the iterator advances, so headers after item i are not decoded.
  for (Rlp item : items())
    if (k++ == i) return item;
  outOfBounds();
}

Rlp Rlp::readListPayload() {
  if (position < 0) outOfBounds();
  const RlpPayload p = rlpPayload(bytes_, static_cast<size_t>(position));
  if (bytes_[static_cast<size_t>(position)] < 0xc0) throw RlpTypeMismatch("expected list");
  // For an empty list 0xc0 at 0, first is 1 and last is 0: the cursor moves to 1 and the returned
  // reader is empty.
  position = p.last + 1;
  return Rlp(bytes_.subspan(p.first, p.size()));
}

std::span<const uint8_t> Rlp::peekBlob() const {
  if (position < 0) outOfBounds();
  const RlpPayload p = rlpPayload(bytes_, static_cast<size_t>(position));
  if (bytes_[static_cast<size_t>(position)] >= 0xc0) throw RlpTypeMismatch("expected blob");
  return bytes_.subspan(p.first, p.size());
}

std::span<const uint8_t> Rlp::readBlobView() {
  std::span<const uint8_t> v = peekBlob();
  // The end is derived from the view itself, which works with or without a header byte.
  position = static_cast<ptrdiff_t>(v.data() - bytes_.data() + v.size());
  return v;
}

uint64_t Rlp::readUintWidth(size_t width) {
  std::span<const uint8_t> v = peekBlob();
  if (v.size() > width) throw UnsupportedRlpError("integer out of bounds");
  // Zero is the empty blob, so a single 0x00 byte is refused too.
  if (!v.empty() && v[0] == 0) nonCanonical();
  uint64_t r = 0;
  for (uint8_t b : v) r = (r << 8) | b;
  position = static_cast<ptrdiff_t>(v.data() - bytes_.data() + v.size());
  return r;
}

uint64_t Rlp::readUint64() { return readUintWidth(8); }
uint16_t Rlp::readUint16() { return static_cast<uint16_t>(readUintWidth(2)); }
uint8_t Rlp::readUint8() { return static_cast<uint8_t>(readUintWidth(1)); }

std::string Rlp::readString() {
  std::span<const uint8_t> v = readBlobView();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::vector<uint8_t> Rlp::readBytes() {
  std::span<const uint8_t> v = readBlobView();
  return {v.begin(), v.end()};
}

std::vector<uint8_t> Rlp::toBytes() const {
  std::span<const uint8_t> v = peekBlob();
  return {v.begin(), v.end()};
}

UInt256 Rlp::readUInt256() {
  if (!isBlob()) throw RlpTypeMismatch("Unsigned integer expected, but the source RLP is a list");
  std::span<const uint8_t> v = peekBlob();
  // Tested before the length, so 33 bytes with a leading zero count as malformed, not as a type
  // mismatch.
  if (!v.empty() && v[0] == 0)
    throw MalformedRlpError("Unsigned integer expected, but the source RLP has leading zeros");
  if (v.size() > 32) throw RlpTypeMismatch("Unsigned integer expected, but the source RLP has the wrong length");
  position = static_cast<ptrdiff_t>(v.data() - bytes_.data() + v.size());
  return uint256::fromBytesBE<256>(v);
}

std::string_view enumName(RlpDecodeErrorKind k) noexcept {
  switch (k) {
    case RlpDecodeErrorKind::malformed: return "malformed";
    case RlpDecodeErrorKind::tooWide: return "tooWide";
    case RlpDecodeErrorKind::typeMismatch: return "typeMismatch";
    case RlpDecodeErrorKind::itemCount: return "itemCount";
    case RlpDecodeErrorKind::trailingBytes: return "trailingBytes";
    case RlpDecodeErrorKind::emptyInput: return "emptyInput";
    case RlpDecodeErrorKind::unsupportedType: return "unsupportedType";
  }
  return "?";
}

RlpDecodeError rlpDecodeError(const RlpError& e) {
  RlpDecodeErrorKind kind = RlpDecodeErrorKind::malformed;
  // RlpTrailingItems derives from MalformedRlpError, so without its own test it would keep the
  // default kind.
  if (dynamic_cast<const RlpTrailingItems*>(&e) != nullptr) kind = RlpDecodeErrorKind::itemCount;
  else if (dynamic_cast<const UnsupportedRlpError*>(&e) != nullptr) kind = RlpDecodeErrorKind::tooWide;
  else if (dynamic_cast<const RlpTypeMismatch*>(&e) != nullptr) kind = RlpDecodeErrorKind::typeMismatch;
  return {kind, e.what()};
}

std::ostream& operator<<(std::ostream& os, const RlpDecodeError& e) {
  return os << e.message << " [" << enumName(e.kind) << "]";
}

}  // namespace eth
