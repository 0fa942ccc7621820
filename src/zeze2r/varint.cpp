/*
 * Turns 64-bit values into unsigned LEB128 and back, refusing whatever lies over a limit the
 * caller passes in. The two flavours differ in that limit alone, so the length and shortest-form
 * rules stand in one place. Decoding touches its outputs only after the last check has passed.
 */
#include "zeze2r/varint.hpp"

#include <array>

#include "results/try.hpp"
#include "utils/leb128.hpp"

namespace zeze2r {

const char* enumName(VarintError e) noexcept {
  switch (e) {
    case VarintError::Failure: return "Failure";
    case VarintError::ValueTooLarge: return "ValueTooLarge";
    case VarintError::Truncated: return "Truncated";
    case VarintError::NotShortest: return "NotShortest";
    case VarintError::BufferTooSmall: return "BufferTooSmall";
  }
  return "Failure";
}

namespace detail {

VarintResult getUVarint(std::span<const uint8_t> input, int& outlen, uint64_t& value, uint64_t limit) noexcept {
  const utils::Leb128Result r = utils::Leb128::fromBytes(input);
  if (r.len == 0) return results::err(VarintError::Truncated);
  // A tenth byte may only hold bit 63: anything more is over 64 bits.
  if (r.len < 0) return results::err(VarintError::ValueTooLarge);
  if (r.value > limit) return results::err(VarintError::ValueTooLarge);
  // The bytes 81 00 decode to 1 with a length of 2, but vsizeof(1) is 1, so they are refused: each
  // value has one accepted encoding.
  if (r.len != vsizeof(r.value)) return results::err(VarintError::NotShortest);
  outlen = r.len;
  value = r.value;
  return results::ok();
}

VarintResult putUVarint(std::span<uint8_t> output, int& outlen, uint64_t value, uint64_t limit) noexcept {
  if (value > limit) return results::err(VarintError::ValueTooLarge);
  // Set ahead of the size check, so a caller refused for 300 in a one-byte span still learns that
  // 2 bytes are needed.
  outlen = vsizeof(value);
  if (static_cast<size_t>(outlen) > output.size()) return results::err(VarintError::BufferTooSmall);
  const auto enc = utils::Leb128::toBytes(value);
  for (int i = 0; i < enc.len; ++i) output[static_cast<size_t>(i)] = enc.data[static_cast<size_t>(i)];
  return results::ok();
}

}  // namespace detail

results::Result<std::vector<uint8_t>, VarintError> PB::encodeVarint(int64_t value) {
  // Ten bytes hold 64 bits at 7 per byte, so BufferTooSmall cannot arise; -1 becomes 2^64-1 and
  // uses all ten.
  std::array<uint8_t, 10> scratch{};
  int outlen = 0;
  auto r = putUVarint(scratch, outlen, static_cast<uint64_t>(value));
  SVP_TRY(r);
  return results::ok(std::vector<uint8_t>(scratch.begin(), scratch.begin() + outlen));
}

}  // namespace zeze2r
