#pragma once
// VBuffer: the byte buffer through which multiaddresses, multihashes, CIDs
// and signed envelopes are written and parsed. Writers append at `offset`;
// readers consume from `offset` and return the byte count, or -1 when the
// bytes are missing or malformed (the buffer and the target stay as they
// were). Varints are of the LP flavour.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeze2r {

struct VBuffer {
  std::vector<uint8_t> buffer;
  int64_t offset = 0;

  // The bytes from `offset` to the end.
  std::span<const uint8_t> unread() const noexcept {
    return std::span<const uint8_t>(buffer).subspan(static_cast<size_t>(offset));
  }
  size_t length() const noexcept { return buffer.size(); }
  bool isEmpty() const noexcept { return buffer.empty(); }

  // Bit 63 is cleared first.
  void writeVarint(uint64_t value);
  void writeLPVarint(uint64_t value) { writeVarint(value); }
  void writePBVarint(uint64_t value);
  // The LP length, then the bytes (a single 0x00 for empty input).
  void writeSeq(std::span<const uint8_t> bytes);
  void writeSeq(std::string_view text);
  // The bytes without a length.
  void writeArray(std::span<const uint8_t> bytes);
  void finish() noexcept { offset = 0; }

  int peekVarint(uint64_t& value) const noexcept;
  int readVarint(uint64_t& value) noexcept;
  int peekSeq(std::vector<uint8_t>& out) const;
  int peekSeq(std::string& out) const;
  int readSeq(std::vector<uint8_t>& out);
  int readSeq(std::string& out);
  int peekArray(std::span<uint8_t> area) const noexcept;
  int readArray(std::span<uint8_t> area) noexcept;
  // length - 1 - offset; at least one unread byte must remain.
  int64_t high() const;

  bool operator==(const VBuffer&) const = default;

 private:
  void advance(int n) noexcept {
    if (n > 0) offset += n;
  }
  // The length of the LP length prefix and its value, or -1.
  int peekSeqLength(uint64_t& len) const noexcept;
};

VBuffer initVBuffer(size_t capacity);
VBuffer initVBuffer(std::span<const uint8_t> bytes, int64_t offset = 0);
VBuffer initVBuffer(std::vector<uint8_t>&& bytes, int64_t offset = 0);

// Upper-case hex of the whole buffer, whatever the offset.
std::string toString(const VBuffer& vb);

}  // namespace zeze2r
