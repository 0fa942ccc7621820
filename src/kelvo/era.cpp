/*
 * Reads the record whole into memory, then turns its offsets, stored relative to the record's
 * first byte, into absolute positions; a failed check returns no part of the index.
 */
#include "kelvo/era.hpp"
#include "results/try.hpp"

#include <cstring>

namespace kelvo::era {

using e2store::E2Result;
using K = e2store::E2ErrorKind;

namespace {
results::ErrValue<e2store::E2Error> fail(K kind) { return results::err(e2store::E2Error{kind, 0}); }
}  // namespace

e2store::E2Result<Index> readIndex(utils::IoHandle f) {
  // Taken before readRecord moves the position, as p is the base of the offsets: -600 stored in a
  // record at 1000 means 400.
  auto pos = utils::getFilePos(f);
  if (!pos) return results::err(e2store::ioError(pos.error()));
  auto size = utils::getFileSize(f);
  if (!size) return results::err(e2store::ioError(size.error()));
  const int64_t p = pos.value(), s = size.value();
  std::vector<uint8_t> data;
  auto h = e2store::readRecord(f, data);
  SVP_TRY(h);
  if (h.value().typ != e2store::E2Index) return fail(K::NotAnIndex);
  const int64_t len = h.value().len;
  if (len < 16) return fail(K::IndexTooSmall);
  if (len % 8 != 0) return fail(K::IndexLength);
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, data.data() + at, 8);
    return v;
  };
  Index idx;
  idx.startSlot = u64(0);
  if (idx.startSlot > 2147483647u) return fail(K::FishySlot);
  // Start slot and count take two of the 8-byte words, the offsets the rest: a length of 32 holds
  // 2, one of 16 none.
  const size_t n = size_t(len / 8 - 2);
  idx.offsets.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t stored = int64_t(u64(8 + 8 * i));
    // The entry stays 0 from resize; adding p would turn a slot without a record into a position.
    if (stored == 0) continue;
    // In 128-bit arithmetic: a stored offset near the int64 range must not
    // wrap into a plausible position.
    const __int128 abs = __int128(stored) + p;
    if (abs < 0 || abs > s) return fail(K::InvalidOffset);
    idx.offsets[i] = int64_t(abs);
  }
  if (u64(size_t(len) - 8) != n) return fail(K::InvalidCount);
  return results::ok(std::move(idx));
}

}  // namespace kelvo::era
