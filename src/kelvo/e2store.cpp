/*
 * Reads records through the descriptor's own position, so each read starts where the last one
 * stopped. readRecord takes the header, has checkBytesLeft test its length against the file, and
 * only then allocates and reads the data. Failures come back as an E2Error, and a position moved
 * before a failure is not restored.
 */
#include "kelvo/e2store.hpp"

#include <cstring>

namespace kelvo::e2store {

using utils::SeekPosition;

namespace {
using K = E2ErrorKind;
results::ErrValue<E2Error> fail(K kind) { return results::err(E2Error{kind, 0}); }
}  // namespace

E2Error ioError(utils::IoErrorCode code) { return E2Error{K::Io, code}; }

std::string toString(const E2Error& e) {
  switch (e.kind) {
    case K::Io: return utils::ioErrorMsg(e.io);
    case K::MissingData: return "missing data";
    case K::PastEndOfFile: return "Record extends past end of file";
    case K::CountTooLarge: return "count: too large";
    case K::NotAnIndex: return "not an index";
    case K::IndexTooSmall: return "index entry too small";
    case K::IndexLength: return "index length invalid";
    case K::FishySlot: return "fishy slot";
    case K::InvalidOffset: return "invalid offset";
    case K::InvalidCount: return "invalid count";
  }
  return "invalid e2store content";
}

E2Result<void> readFileExact(utils::IoHandle f, std::span<uint8_t> buffer) {
  if (buffer.empty()) return results::ok();
  auto n = utils::readFile(f, buffer);
  if (!n) return results::err(ioError(n.error()));
  // No second read is tried; the bytes that did arrive stay in the buffer.
  if (n.value() != buffer.size()) return fail(K::MissingData);
  return results::ok();
}

E2Result<void> checkBytesLeft(utils::IoHandle f, int64_t n) {
  auto size = utils::getFileSize(f);
  if (!size) return results::err(ioError(size.error()));
  if (size.value() < n) return fail(K::PastEndOfFile);
  auto pos = utils::getFilePos(f);
  if (!pos) return results::err(ioError(pos.error()));
  // A position past the end makes the difference negative, which fails even for n = 0.
  if (size.value() - pos.value() < n) return fail(K::PastEndOfFile);
  return results::ok();
}

E2Result<Header> readRecord(utils::IoHandle f, std::vector<uint8_t>& data) {
  std::array<uint8_t, 8> buf{};
  if (auto r = readFileExact(f, buf); !r) return results::err(r.error());
  Header h;
  h.typ = {buf[0], buf[1]};
  uint32_t len = 0;
  // Bytes 2 to 5, copied in the host's byte order, which must be little-endian: 10 00 00 00 gives
  // 16.
  std::memcpy(&len, buf.data() + 2, 4);
  h.len = int64_t(len);
  if (auto r = checkBytesLeft(f, h.len); !r) return results::err(r.error());
  if (h.len > 0) {
    // The length was checked against what the file still holds, so the
    // allocation below never exceeds the file.
    if (data.size() != size_t(h.len)) data = std::vector<uint8_t>(size_t(h.len));
    if (auto r = readFileExact(f, data); !r) return results::err(r.error());
  }
  return results::ok(h);
}

E2Result<int64_t> findIndexStartOffset(utils::IoHandle f) {
  // The count is the last 8 bytes of an index record; reading them brings the position back to
  // where the call found it.
  if (auto r = utils::setFilePos(f, -8, SeekPosition::FromCurrent); !r) return results::err(ioError(r.error()));
  std::array<uint8_t, 8> buf{};
  if (auto r = readFileExact(f, buf); !r) return results::err(r.error());
  uint64_t count = 0;
  std::memcpy(&count, buf.data(), 8);
  // Keeps count * 8 + 24 within int64: the largest count let through gives 9223372036854775800.
  if (count > uint64_t(INT64_MAX) / 8 - 3) return fail(K::CountTooLarge);
  auto size = utils::getFileSize(f);
  if (!size) return results::err(ioError(size.error()));
  if (count > uint64_t(size.value()) / 8 + 3) return fail(K::CountTooLarge);
  // 24 is the record header, the start slot and the count, 8 bytes each; a count of 8192 gives
  // -65560.
  return results::ok(-(int64_t(count) * 8 + 24));
}

}  // namespace kelvo::e2store
