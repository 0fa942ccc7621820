#pragma once
// The RLP writers. One set of byte rules, three ways of producing them:
//
//  - RlpDefaultWriter: single pass; a list's header is inserted when its last
//    item has been written (the payload moves to make room). For small,
//    ad-hoc encodings.
//  - RlpLengthTracker + RlpTwoPassWriter: a length pass records every list's
//    payload length and every wrapped encoding's length in opening order;
//    the write pass then emits headers before payloads into an output of
//    exactly the measured size. Nothing is moved.
//  - RlpLengthTracker + RlpHashWriter (hash_writer.hpp): the same write pass,
//    streamed into Keccak-256.
//
// The record encoders are templates over the writer, so the length pass and
// the write passes run exactly the same calls. A write pass that differs from
// its length pass is a broken caller (a defect), never bad input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "results/errors.hpp"
#include "uint256/uint256.hpp"

namespace eth {

using UInt256 = uint256::UInt256;

// Bytes needed to write v big-endian without leading zeros (0 for v = 0).
constexpr size_t rlpByteLen(uint64_t v) noexcept {
  return v == 0 ? 0 : 8 - static_cast<size_t>(__builtin_clzll(v)) / 8;
}

// Size of a blob or list header for a payload of n bytes.
constexpr size_t rlpHeaderSize(uint64_t n) noexcept { return n < 56 ? 1 : 1 + rlpByteLen(n); }

// Stores the low `numberOfBytes` bytes of `number` so that the least
// significant lands at `lastByteIdx`.
inline void writeBigEndian(std::span<uint8_t> out, uint64_t number, size_t lastByteIdx, size_t numberOfBytes) {
  for (size_t i = 0; i < numberOfBytes; ++i) out[lastByteIdx - i] = static_cast<uint8_t>(number >> (8 * i));
}

// The big-endian bytes of a 256-bit value without leading zeros.
struct UInt256Bytes {
  std::array<uint8_t, 32> be;
  size_t skip;
  explicit UInt256Bytes(const UInt256& v) noexcept : be(uint256::toBytesBE(v)), skip(0) {
    while (skip < 32 && be[skip] == 0) ++skip;
  }
  std::span<const uint8_t> bytes() const noexcept { return {be.data() + skip, 32 - skip}; }
};

inline bool fitsU64(const UInt256& v) noexcept { return (v.limbs[1] | v.limbs[2] | v.limbs[3]) == 0; }

// A fixed-capacity byte buffer.
template <size_t N>
struct ArrayBuf {
  std::array<uint8_t, N> buf{};
  uint8_t n = 0;
  std::span<const uint8_t> data() const noexcept { return {buf.data(), n}; }
  friend bool operator==(const ArrayBuf& a, const ArrayBuf& b) noexcept {
    return a.n == b.n && std::memcmp(a.buf.data(), b.buf.data(), a.n) == 0;
  }
};

// The complete encoding of a 64-bit integer (a trie key of the ordered trie).
constexpr ArrayBuf<9> encodeInt(uint64_t v) noexcept {
  ArrayBuf<9> r;
  if (v == 0) {
    r.buf[0] = 0x80;
    r.n = 1;
  } else if (v < 0x80) {
    r.buf[0] = static_cast<uint8_t>(v);
    r.n = 1;
  } else {
    const size_t k = rlpByteLen(v);
    r.buf[0] = static_cast<uint8_t>(0x80 + k);
    for (size_t i = 0; i < k; ++i) r.buf[k - i] = static_cast<uint8_t>(v >> (8 * i));
    r.n = static_cast<uint8_t>(k + 1);
  }
  return r;
}

// ---- single pass ------------------------------------------------------------

class RlpDefaultWriter {
 public:
  RlpDefaultWriter() { output_.reserve(256); }

  void startList(size_t n);
  void writeBlob(std::span<const uint8_t> bytes);
  void writeInt(uint64_t v);
  void append(const UInt256& v);
  void appendRawBytes(std::span<const uint8_t> bytes);
  // Appends a header for a payload of n bytes (no item is completed).
  void writeCount(uint64_t n, uint8_t base);
  // Takes the output; every started list must be complete.
  std::vector<uint8_t> finish();

 private:
  struct Pending {
    size_t remainingItems;
    size_t outLen;
  };
  void maybeClosePendingLists();

  std::vector<Pending> pendingLists_;
  std::vector<uint8_t> output_;
};

RlpDefaultWriter initRlpList(size_t n);

// ---- two-pass writing ---------------------------------------------------------

// List (or wrapper) lengths in opening order; eight inline, the rest spilled.
class ListLengths {
 public:
  size_t count = 0;

  void add(uint64_t v) {
    if (count < inline0_.size()) {
      inline0_[count] = v;
    } else {
      if (spilled_.capacity() == 0) spilled_.reserve(32);
      spilled_.push_back(v);
    }
    ++count;
  }
  uint64_t operator[](size_t i) const {
    SVP_ASSERT(i < count, "`i < s.count` list length index out of bounds");
    return i < inline0_.size() ? inline0_[i] : spilled_[i - inline0_.size()];
  }
  void set(size_t i, uint64_t v) {
    SVP_ASSERT(i < count, "`i < s.count` list length index out of bounds");
    if (i < inline0_.size()) inline0_[i] = v;
    else spilled_[i - inline0_.size()] = v;
  }
  size_t len() const noexcept { return count; }
  size_t spilledLen() const noexcept { return spilled_.size(); }
  void clear() noexcept {
    count = 0;
    spilled_.clear();
  }

 private:
  std::array<uint64_t, 8> inline0_{};
  std::vector<uint64_t> spilled_;
};

// A stack of (item, items still expected); fixed capacity N, or growable
// when N is 0.
template <class T, size_t N>
class StackedCounters {
 public:
  struct Entry {
    T item;
    size_t count;
  };
  void push(const T& item, size_t count) {
    if constexpr (N == 0) {
      stack_.push_back({item, count});
    } else {
      SVP_ASSERT(top_ < N, "index out of bounds: too many open RLP lists");
      stack_[top_++] = {item, count};
    }
  }
  bool isEmpty() const noexcept { return size() == 0; }
  size_t size() const noexcept {
    if constexpr (N == 0) return stack_.size();
    else return top_;
  }
  Entry& top() noexcept { return stack_[size() - 1]; }
  const Entry& top() const noexcept { return stack_[size() - 1]; }
  void decrementTop() noexcept { --top().count; }
  // Counts one item into the top entry; true (and the entry's item) when
  // that completed it.
  bool pop(T& item) {
    if (isEmpty()) return false;
    Entry& e = top();
    if (--e.count != 0) return false;
    item = e.item;
    if constexpr (N == 0) stack_.pop_back();
    else --top_;
    return true;
  }
  void clear() noexcept {
    if constexpr (N == 0) stack_.clear();
    else top_ = 0;
  }

 private:
  std::conditional_t<N == 0, std::vector<Entry>, std::array<Entry, (N == 0 ? 1 : N)>> stack_{};
  size_t top_ = 0;
};

// The length pass. N bounds the lists open at once (0: unbounded, growable).
template <size_t N>
class RlpLengthTracker {
 public:
  struct PendingListItem {
    size_t idx;
    uint64_t start;
  };
  struct PendingWrapItem {
    size_t idx;
    size_t listCount;
    uint64_t start;
  };

  ListLengths lengths;
  std::vector<uint64_t> wrapLengths;
  uint64_t totalLength = 0;

  void clear() {
    pendingLists_.clear();
    wrappedEncodings_.clear();
    lengths.clear();
    wrapLengths.clear();
    totalLength = 0;
  }

  void startList(size_t n) {
    if (n == 0) {
      totalLength += 1;
      decrementCounters(false);
      return;
    }
    pendingLists_.push({lengths.count, totalLength}, n);
    lengths.add(0);
  }
  void writeBlob(std::span<const uint8_t> bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80) {
      totalLength += 1;
      decrementCounters(true);
      return;
    }
    totalLength += bytes.size() + rlpHeaderSize(bytes.size());
    decrementCounters(false);
  }
  void writeInt(uint64_t v) {
    totalLength += v < 0x80 ? 1 : 1 + rlpByteLen(v);
    decrementCounters(v != 0 && v < 0x80);
  }
  void append(const UInt256& v) {
    if (fitsU64(v)) return writeInt(v.limbs[0]);
    UInt256Bytes b(v);
    writeBlob(b.bytes());
  }
  // Bytes that are already one complete item (an embedded trie node).
  void appendRawBytes(std::span<const uint8_t> bytes) {
    totalLength += bytes.size();
    decrementCounters(false);
  }
  void wrapEncoding(size_t count) {
    wrappedEncodings_.push({wrapLengths.size(), lengths.count, totalLength}, count);
    wrapLengths.push_back(0);
  }
  // A byte of the surrounding wrapped encoding that is not an item (the type
  // byte of a typed transaction).
  void appendDetached(uint8_t) { totalLength += 1; }

 private:
  void decrementCounters(bool isSelfEncoding) {
    for (;;) {
      if (wrappedEncodings_.isEmpty()) {
        if (pendingLists_.isEmpty()) return;
        if (pendingLists_.top().count > 1) {
          pendingLists_.decrementTop();
          return;
        }
        if (!processList()) return;
      } else if (pendingLists_.isEmpty() || pendingLists_.top().item.idx < wrappedEncodings_.top().item.listCount) {
        if (!processWrap(isSelfEncoding)) return;
      } else {
        if (!processList()) return;
      }
      isSelfEncoding = false;
    }
  }
  bool processList() {
    PendingListItem li;
    if (!pendingLists_.pop(li)) return false;
    const uint64_t n = totalLength - li.start;
    lengths.set(li.idx, n);
    totalLength += rlpHeaderSize(n);
    return true;
  }
  bool processWrap(bool isSelfEncoding) {
    PendingWrapItem wi;
    if (!wrappedEncodings_.pop(wi)) return false;
    const uint64_t n = totalLength - wi.start;
    if (n <= 55 && isSelfEncoding && n == 1) {
      wrapLengths[wi.idx] = 0;
    } else {
      wrapLengths[wi.idx] = n;
      totalLength += rlpHeaderSize(n);
    }
    return true;
  }

  StackedCounters<PendingListItem, N> pendingLists_;
  StackedCounters<PendingWrapItem, 0> wrappedEncodings_;
};

using DynamicRlpLengthTracker = RlpLengthTracker<0>;
template <size_t N>
using StaticRlpLengthTracker = RlpLengthTracker<N>;

// The write-pass logic shared by the two-pass writer and the hash writer;
// `Sink` provides put(byte), putBytes(span) and putBE(value, k).
template <class Sink>
class RlpWritePass : public Sink {
 public:
  ListLengths lengths;
  std::vector<uint64_t> wrapLengths;
  size_t listCount = 0;
  size_t wrapCount = 0;

  template <size_t N>
  void takeOver(RlpLengthTracker<N>& tracker) {
    std::swap(lengths, tracker.lengths);
    std::swap(wrapLengths, tracker.wrapLengths);
    tracker.lengths.clear();
    tracker.wrapLengths.clear();
  }
  void clearPass() {
    lengths.clear();
    wrapLengths.clear();
    listCount = 0;
    wrapCount = 0;
  }

  void writeLength(uint64_t n, uint8_t base) {
    if (n < 56) {
      this->put(static_cast<uint8_t>(base + n));
    } else {
      const size_t k = rlpByteLen(n);
      this->put(static_cast<uint8_t>(base + 55 + k));
      this->putBE(n, k);
    }
  }
  void startList(size_t n) {
    if (n == 0) {
      this->put(0xc0);
      return;
    }
    writeLength(lengths[listCount++], 0xc0);
  }
  void writeBlob(std::span<const uint8_t> bytes) {
    if (bytes.size() == 1 && bytes[0] < 0x80) {
      this->put(bytes[0]);
      return;
    }
    writeLength(bytes.size(), 0x80);
    this->putBytes(bytes);
  }
  void writeInt(uint64_t v) {
    if (v == 0) {
      this->put(0x80);
    } else if (v < 0x80) {
      this->put(static_cast<uint8_t>(v));
    } else {
      const size_t k = rlpByteLen(v);
      this->put(static_cast<uint8_t>(0x80 + k));
      this->putBE(v, k);
    }
  }
  void append(const UInt256& v) {
    if (fitsU64(v)) return writeInt(v.limbs[0]);
    UInt256Bytes b(v);
    writeBlob(b.bytes());
  }
  void appendRawBytes(std::span<const uint8_t> bytes) { this->putBytes(bytes); }
  void wrapEncoding(size_t) {
    SVP_ASSERT(wrapCount < wrapLengths.size(), "`i < s.count` list length index out of bounds");
    const uint64_t n = wrapLengths[wrapCount++];
    if (n != 0) writeLength(n, 0x80);
  }
  void appendDetached(uint8_t b) { this->put(b); }
};

// Output of exactly the measured size.
class TwoPassSink {
 public:
  std::vector<uint8_t> output;
  size_t fillLevel = 0;

  void put(uint8_t b) {
    SVP_ASSERT(fillLevel < output.size(), "RLP output overflow: the length and the write pass disagree");
    output[fillLevel++] = b;
  }
  void putBytes(std::span<const uint8_t> bytes) {
    SVP_ASSERT(bytes.size() <= output.size() - fillLevel,
               "RLP output overflow: the length and the write pass disagree");
    if (!bytes.empty()) std::memcpy(output.data() + fillLevel, bytes.data(), bytes.size());
    fillLevel += bytes.size();
  }
  void putBE(uint64_t v, size_t k) {
    SVP_ASSERT(k <= output.size() - fillLevel, "RLP output overflow: the length and the write pass disagree");
    writeBigEndian(output, v, fillLevel + k - 1, k);
    fillLevel += k;
  }
};

class RlpTwoPassWriter : public RlpWritePass<TwoPassSink> {
 public:
  RlpTwoPassWriter() = default;
  template <size_t N>
  explicit RlpTwoPassWriter(RlpLengthTracker<N>& tracker) {
    reInit(tracker);
  }
  // Points the writer at a new measurement (counters untouched).
  template <size_t N>
  void reInit(RlpLengthTracker<N>& tracker) {
    output.resize(tracker.totalLength);
    takeOver(tracker);
  }
  void clear() {
    clearPass();
    output.clear();
    fillLevel = 0;
  }
  // The finished encoding (the two passes must have agreed).
  std::vector<uint8_t> finish() {
    SVP_ASSERT(fillLevel == output.size(), "RLP output overflow: the length and the write pass disagree");
    return std::move(output);
  }
};

template <size_t N>
RlpTwoPassWriter initTwoPassWriter(RlpLengthTracker<N>& tracker) {
  return RlpTwoPassWriter(tracker);
}

// Encodes with one length pass and one write pass: `f(writer)` makes the
// calls, for any writer.
template <class F>
std::vector<uint8_t> rlpEncodeWith(F&& f) {
  DynamicRlpLengthTracker tracker;
  f(tracker);
  RlpTwoPassWriter w(tracker);
  f(w);
  return w.finish();
}

}  // namespace eth
