/*
 * Builds an RLP encoding in one buffer, in a single pass. startList notes where a list's payload
 * begins and how many items it expects, and each item written is then counted against the
 * innermost open list. The item that completes a list triggers the insertion of its header, so
 * finish may run only when no list is left open.
 */
#include "eth/rlp/writer.hpp"

namespace eth {

RlpDefaultWriter initRlpList(size_t n) {
  RlpDefaultWriter w;
  w.startList(n);
  return w;
}

void RlpDefaultWriter::writeCount(uint64_t n, uint8_t base) {
  if (n < 56) {
    output_.push_back(static_cast<uint8_t>(base + n));
  } else {
    // For n = 1024 and base 0x80, k is 2 and the bytes are b9 04 00.
    const size_t k = rlpByteLen(n);
    output_.push_back(static_cast<uint8_t>(base + 55 + k));
    const size_t at = output_.size();
    output_.resize(at + k);
    writeBigEndian(output_, n, at + k - 1, k);
  }
}

void RlpDefaultWriter::startList(size_t n) {
  // An empty list is complete at once, so it counts as an item of its parent and is never pushed.
  if (n == 0) {
    output_.push_back(0xc0);
    maybeClosePendingLists();
    return;
  }
  pendingLists_.push_back({n, output_.size()});
}

void RlpDefaultWriter::writeBlob(std::span<const uint8_t> bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    output_.push_back(bytes[0]);
  } else {
    writeCount(bytes.size(), 0x80);
    output_.insert(output_.end(), bytes.begin(), bytes.end());
  }
  maybeClosePendingLists();
}

void RlpDefaultWriter::writeInt(uint64_t v) {
  if (v == 0) {
    output_.push_back(0x80);
  } else if (v < 0x80) {
    output_.push_back(static_cast<uint8_t>(v));
  } else {
    const size_t k = rlpByteLen(v);
    output_.push_back(static_cast<uint8_t>(0x80 + k));
    const size_t at = output_.size();
    output_.resize(at + k);
    writeBigEndian(output_, v, at + k - 1, k);
  }
  maybeClosePendingLists();
}

void RlpDefaultWriter::append(const UInt256& v) {
  if (fitsU64(v)) return writeInt(v.limbs[0]);
  UInt256Bytes b(v);
  writeBlob(b.bytes());
}

void RlpDefaultWriter::appendRawBytes(std::span<const uint8_t> bytes) {
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  maybeClosePendingLists();
}

void RlpDefaultWriter::maybeClosePendingLists() {
  while (!pendingLists_.empty()) {
    Pending& top = pendingLists_.back();
    SVP_ASSERT(top.remainingItems > 0, "`self.pendingLists[lastListIdx].remainingItems > 0`");
    if (--top.remainingItems > 0) return;
    // Copied out because pop_back ends the life of `top`.
    const size_t start = top.outLen;
    pendingLists_.pop_back();
    const size_t n = output_.size() - start;
    const size_t h = rlpHeaderSize(n);
    output_.resize(output_.size() + h);
    // The header goes in after the start of every outer list, so their saved outLen stays valid.
    // The closed list is itself an item of its parent, hence the loop.
    std::memmove(output_.data() + start + h, output_.data() + start, n);
    if (n <= 55) {
      output_[start] = static_cast<uint8_t>(0xc0 + n);
    } else {
      const size_t k = h - 1;
      output_[start] = static_cast<uint8_t>(0xf7 + k);
      writeBigEndian(output_, n, start + k, k);
    }
  }
}

std::vector<uint8_t> RlpDefaultWriter::finish() {
  SVP_ASSERT(pendingLists_.empty(), "Insufficient number of elements written to a started list");
  return std::move(output_);
}

}  // namespace eth
