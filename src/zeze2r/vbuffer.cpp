/*
 * Writes and parses varints, length-prefixed sequences and raw bytes over one vector and one
 * shared offset. Writers resize the vector to end right after what they wrote; finish() then
 * rewinds the offset so that the same object can be read from its start. Each read is a peek
 * followed by advance, which ignores -1, so a failed read does not move the offset.
 */
#include "zeze2r/vbuffer.hpp"

#include <cstring>

#include "results/errors.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/varint.hpp"

namespace zeze2r {

namespace {
template <class Flavour>
void writeFlavour(VBuffer& vb, uint64_t value) {
  const size_t at = static_cast<size_t>(vb.offset);
  // The resize also cuts: with 10 bytes and offset 2, writing 300 (2 bytes) leaves a buffer of 4.
  // Writing in the middle therefore drops the old tail.
  vb.buffer.resize(at + static_cast<size_t>(vsizeof(value)));
  int outlen = 0;
  auto r = Flavour::putUVarint(std::span<uint8_t>(vb.buffer).subspan(at), outlen, value);
  SVP_ASSERT(r.isOk(), "VBuffer varint encoding failed");
  vb.offset += outlen;
}
}  // namespace

// LP refuses values over 2^63-1, so without the mask a set top bit would trip the assertion in
// writeFlavour. 2^63+5 is written as 5.
void VBuffer::writeVarint(uint64_t value) { writeFlavour<LP>(*this, value & LP::kMaxValue); }

void VBuffer::writePBVarint(uint64_t value) { writeFlavour<PB>(*this, value); }

void VBuffer::writeSeq(std::span<const uint8_t> bytes) {
  writeVarint(bytes.size());
  writeArray(bytes);
}

void VBuffer::writeSeq(std::string_view text) { writeSeq(utils::asBytes(text)); }

void VBuffer::writeArray(std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, which memcpy must not get. Returning here also skips
  // the resize, so bytes after the offset survive an empty write.
  if (bytes.empty()) return;
  const size_t at = static_cast<size_t>(offset);
  // The resize may move the storage, so `bytes` must not point into this buffer.
  buffer.resize(at + bytes.size());
  std::memcpy(buffer.data() + at, bytes.data(), bytes.size());
  offset += static_cast<int64_t>(bytes.size());
}

int VBuffer::peekVarint(uint64_t& value) const noexcept {
  // Cleared first: after -1 the caller finds 0 here, not the earlier value.
  value = 0;
  auto rest = unread();
  if (rest.empty()) return -1;
  int len = 0;
  uint64_t v = 0;
  if (!LP::getUVarint(rest, len, v)) return -1;
  value = v;
  return len;
}

int VBuffer::readVarint(uint64_t& value) noexcept {
  int n = peekVarint(value);
  advance(n);
  return n;
}

int VBuffer::peekSeqLength(uint64_t& len) const noexcept {
  auto rest = unread();
  if (rest.empty()) return -1;
  int n = 0;
  if (!LP::getUVarint(rest, n, len)) return -1;
  // Subtracting from the size avoids the overflow that n + len could have with a huge len. With 5
  // unread bytes and a one-byte prefix, a len of 4 passes and 5 gives -1.
  if (len > rest.size() - static_cast<size_t>(n)) return -1;
  return n;
}

int VBuffer::peekSeq(std::vector<uint8_t>& out) const {
  out.clear();
  uint64_t len = 0;
  int n = peekSeqLength(len);
  if (n < 0) return -1;
  auto rest = unread().subspan(static_cast<size_t>(n), static_cast<size_t>(len));
  out.assign(rest.begin(), rest.end());
  return n + static_cast<int>(len);
}

int VBuffer::peekSeq(std::string& out) const {
  out.clear();
  uint64_t len = 0;
  int n = peekSeqLength(len);
  if (n < 0) return -1;
  auto rest = unread().subspan(static_cast<size_t>(n), static_cast<size_t>(len));
  out.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  return n + static_cast<int>(len);
}

int VBuffer::readSeq(std::vector<uint8_t>& out) {
  int n = peekSeq(out);
  advance(n);
  return n;
}

int VBuffer::readSeq(std::string& out) {
  int n = peekSeq(out);
  advance(n);
  return n;
}

int VBuffer::peekArray(std::span<uint8_t> area) const noexcept {
  auto rest = unread();
  // All or nothing: a short buffer gives -1 and leaves `area` untouched, while an empty area
  // succeeds with 0.
  if (rest.size() < area.size()) return -1;
  if (!area.empty()) std::memcpy(area.data(), rest.data(), area.size());
  return static_cast<int>(area.size());
}

int VBuffer::readArray(std::span<uint8_t> area) noexcept {
  int n = peekArray(area);
  advance(n);
  return n;
}

int64_t VBuffer::high() const {
  SVP_ASSERT(offset < static_cast<int64_t>(buffer.size()), "VBuffer has no unread byte");
  // The distance from the offset to the last byte: 10 bytes at offset 4 give 5.
  return static_cast<int64_t>(buffer.size()) - 1 - offset;
}

VBuffer initVBuffer(size_t capacity) {
  VBuffer vb;
  // Reserves storage only; the length stays 0 and the first write starts at offset 0.
  vb.buffer.reserve(capacity);
  return vb;
}

VBuffer initVBuffer(std::span<const uint8_t> bytes, int64_t offset) {
  VBuffer vb;
  vb.buffer.assign(bytes.begin(), bytes.end());
  // Taken unchecked, so it must lie between 0 and the byte count: unread() starts its subspan
  // there.
  vb.offset = offset;
  return vb;
}

VBuffer initVBuffer(std::vector<uint8_t>&& bytes, int64_t offset) {
  VBuffer vb;
  vb.buffer = std::move(bytes);
  vb.offset = offset;
  return vb;
}

std::string toString(const VBuffer& vb) { return utils::toUpperHex(vb.buffer); }

}  // namespace zeze2r
