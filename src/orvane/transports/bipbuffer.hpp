#pragma once
// BipBuffer: a two-region circular receive buffer over one fixed array.
// Bytes are appended by reserving a contiguous free area, letting the
// kernel (or a lower layer) write into it, and committing the count; they
// are removed from the front with consume.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "results/errors.hpp"

namespace orvane {

struct BipPos {
  int start = 0;
  int finish = 0;
  int len() const noexcept { return finish - start; }
};

class BipBuffer {
 public:
  BipBuffer() = default;
  explicit BipBuffer(int size) : data_(size_t(size), 0) {}

  BipPos a, b, r;

  int capacity() const noexcept { return int(data_.size()); }
  int len() const noexcept { return a.len() + b.len(); }
  uint8_t* data() noexcept { return data_.data(); }

  // The free contiguous area (start pointer, length); opens the reservation.
  std::pair<uint8_t*, int> reserve() {
    BipPos area;
    if (b.len() == 0) {
      int after = capacity() - a.finish, before = a.start;
      area = after < before ? BipPos{0, a.start} : BipPos{a.finish, capacity()};
    } else {
      area = BipPos{b.finish, a.start};
    }
    SVP_ASSERT(area.len() > 0, "Not enough space available");
    r = area;
    return {data_.data() + area.start, area.len()};
  }
  // Whether reserve would find room.
  bool hasSpace() const noexcept {
    if (b.len() == 0) return std::max(capacity() - a.finish, a.start) > 0;
    return a.start - b.finish > 0;
  }

  void commit(int n) {
    SVP_ASSERT(n <= r.len(), "Committed size could not be larger than the previously reserved one");
    if (n > 0) {
      if (a.len() == 0 && b.len() == 0) a = {r.start, r.start + n};
      else if (r.start == a.finish) a.finish += n;
      else b.finish += n;
    }
    r = {};
  }

  void consume(int n) {
    if (n < a.len()) {
      a.start += n;
      return;
    }
    int rest = n - a.len();
    a = b;
    b = {};
    if (rest < a.len()) a.start += rest;
    else a = {};
  }

  int copyInto(uint8_t* dst, int dstLen) const {
    int n1 = std::min(a.len(), dstLen);
    if (n1 > 0) std::memcpy(dst, data_.data() + a.start, size_t(n1));
    int n2 = std::min(b.len(), dstLen - n1);
    if (n2 > 0) std::memcpy(dst + n1, data_.data() + b.start, size_t(n2));
    return n1 + n2;
  }

  // Copies up to and including the separator; (examined, found).
  std::pair<int, bool> copyUntil(uint8_t* dst, int dstLen, int& k, std::span<const uint8_t> sep) const {
    int count = 0;
    for (const BipPos* p : {&a, &b}) {
      for (int i = p->start; i < p->finish; ++i) {
        uint8_t c = data_[size_t(i)];
        dst[count++] = c;
        if (sep.empty()) return {count, true};
        if (c == sep[size_t(k)]) {
          if (++k == int(sep.size())) return {count, true};
        } else {
          k = 0;
        }
        if (count == dstLen) return {count, false};
      }
    }
    return {count, false};
  }

  std::pair<int, bool> addLineInto(std::string& tgt, int& k, int limit, std::string_view sep) const {
    int count = 0;
    for (const BipPos* p : {&a, &b}) {
      for (int i = p->start; i < p->finish; ++i) {
        char c = char(data_[size_t(i)]);
        tgt.push_back(c);
        ++count;
        if (sep.empty()) return {count, true};
        if (c == sep[size_t(k)]) {
          if (++k == int(sep.size())) {
            tgt.resize(tgt.size() - sep.size());
            return {count, true};
          }
        } else {
          k = 0;
        }
        if (limit > 0 && int(tgt.size()) == limit) return {count, true};
      }
    }
    return {count, false};
  }

  // The first non-empty region.
  std::span<const uint8_t> firstRegion() const {
    if (a.len() > 0) return {data_.data() + a.start, size_t(a.len())};
    if (b.len() > 0) return {data_.data() + b.start, size_t(b.len())};
    return {};
  }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace orvane
