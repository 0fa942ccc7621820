#pragma once
// The hash write pass: the bytes of the two-pass writer, streamed into
// Keccak-256 through a one-block staging buffer, so a record's hash never
// needs its encoding in memory.

#include <cstring>

#include "eth/common/base_types.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/rlp/writer.hpp"

namespace eth {

class HashSink {
 public:
  KeccakXkcpCtx keccak{};
  // Eight bytes of slack let a big-endian value be stored with one 8-byte
  // store; only its k meaningful bytes count.
  alignas(8) uint8_t buf[keccakRate + 8] = {};
  size_t bufLen = 0;

  void put(uint8_t b) {
    if (bufLen == keccakRate) flush();
    buf[bufLen++] = b;
  }
  void putBytes(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    if (bufLen != 0 || n < keccakRate) {
      const size_t take = std::min(n, keccakRate - bufLen);
      if (take != 0) std::memcpy(buf + bufLen, p, take);
      bufLen += take;
      p += take;
      n -= take;
      if (n == 0) return;
      flush();
    }
    const size_t whole = n / keccakRate * keccakRate;
    if (whole != 0) keccak.update(std::span<const uint8_t>(p, whole));
    p += whole;
    n -= whole;
    if (n != 0) std::memcpy(buf, p, n);
    bufLen = n;
  }
  void putBE(uint64_t v, size_t k) {
    if (keccakRate - bufLen >= 8) {
      const uint64_t be = __builtin_bswap64(v << (8 * (8 - k)));
      std::memcpy(buf + bufLen, &be, 8);
      bufLen += k;
      return;
    }
    uint8_t tmp[8];
    writeBigEndian(tmp, v, k - 1, k);
    putBytes(std::span<const uint8_t>(tmp, k));
  }
  Hash32 finishHash() {
    keccak.update(std::span<const uint8_t>(buf, bufLen));
    bufLen = 0;
    Hash32 out;
    keccak.finish(std::span<uint8_t>(out.data));
    return out;
  }

 private:
  void flush() {
    keccak.update(std::span<const uint8_t>(buf, keccakRate));
    bufLen = 0;
  }
};

class RlpHashWriter : public RlpWritePass<HashSink> {
 public:
  RlpHashWriter() { keccak.init(); }
  template <size_t N>
  explicit RlpHashWriter(RlpLengthTracker<N>& tracker) : RlpHashWriter() {
    takeOver(tracker);
  }
  template <size_t N>
  void reInit(RlpLengthTracker<N>& tracker) {
    takeOver(tracker);
  }
  void clear() {
    clearPass();
    keccak.init();
    bufLen = 0;
  }
  Hash32 finish() { return finishHash(); }
};

template <size_t N>
RlpHashWriter initHashWriter(RlpLengthTracker<N>& tracker) {
  return RlpHashWriter(tracker);
}

// Keccak-256 of an encoding made by `f(writer)`, without materialising it.
template <size_t N = 0, class F>
Hash32 rlpHashWith(F&& f) {
  RlpLengthTracker<N> tracker;
  f(tracker);
  RlpHashWriter w(tracker);
  f(w);
  return w.finish();
}

}  // namespace eth
