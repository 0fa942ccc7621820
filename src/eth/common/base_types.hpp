#pragma once
// Fixed-size byte values of the Ethereum records (Hash32, Bytes32, Address,
// Bloom), their lower-case hex text forms and their table hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"

namespace eth {

template <size_t N>
struct FixedBytes {
  static constexpr size_t len = N;
  std::array<uint8_t, N> data{};

  constexpr uint8_t& operator[](size_t i) noexcept { return data[i]; }
  constexpr const uint8_t& operator[](size_t i) const noexcept { return data[i]; }
  static constexpr size_t size() noexcept { return N; }
  uint8_t* begin() noexcept { return data.data(); }
  uint8_t* end() noexcept { return data.data() + N; }
  const uint8_t* begin() const noexcept { return data.data(); }
  const uint8_t* end() const noexcept { return data.data() + N; }
  std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(data); }
  operator std::span<const uint8_t>() const noexcept { return {data.data(), N}; }  // NOLINT

  friend constexpr bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend constexpr auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

using Hash32 = FixedBytes<32>;
using Bytes32 = FixedBytes<32>;
using Address = FixedBytes<20>;
using Bloom = FixedBytes<256>;
using Bytes8 = FixedBytes<8>;

// Lower-case hex digits, no prefix ("" for no bytes).
std::string toHex(std::span<const uint8_t> bytes);
// "0x" and the digits ("0x" for no bytes).
std::string to0xHex(std::span<const uint8_t> bytes);

// "0x" and 2N digits: the text form of every fixed-size value.
template <size_t N>
std::string toString(const FixedBytes<N>& v) {
  return to0xHex(v.span());
}

// The field texts of a record rendering.
template <size_t N>
void addQuoted(std::string& text, const FixedBytes<N>& v) {
  text += to0xHex(v.span());
}
void addQuoted(std::string& text, const results::Opt<Hash32>& v);

// Bytes 12..31 of a hash (the address of a hashed public key or of a
// created contract).
Address toAddress(const Hash32& h) noexcept;

// Zero, then the first min(len, 32) input bytes at the start.
Bytes32 copyFrom(std::span<const uint8_t> bytes) noexcept;

// A fixed value from exactly N bytes; none for any other length.
template <size_t N>
results::Opt<FixedBytes<N>> fixedFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != N) return results::none();
  FixedBytes<N> r;
  std::memcpy(r.data.data(), bytes.data(), N);
  return results::ok(r);
}

// rapidhash (version 3, default secrets): the Keccak cache's slot hash
// (Micro) and the table hash of 20-byte keys (Nano).
uint64_t rapidhashMicro(std::span<const uint8_t> data, uint64_t seed) noexcept;
uint64_t rapidhashNano(std::span<const uint8_t> data, uint64_t seed) noexcept;

// A random seed from the system source for a seeded table hash, drawn anew
// at each call; a failing source is a defect.
uint64_t drawHashSeed();
// The seed of the Address table hash, drawn once per process on first use.
uint64_t fixedBytesHashSeed() noexcept;

// Table hashes (found by utils::LruCache through argument-dependent lookup).
// A Hash32 is already uniformly distributed: the sum of its four LE words.
uint64_t hashOf(const FixedBytes<32>& h) noexcept;
// An Address is seeded (fixedBytesHashSeed), so its slots differ every run.
uint64_t hashOf(const FixedBytes<20>& a) noexcept;
uint64_t hashOfPair(const Hash32& h, const Address& a) noexcept;
// Other sizes: a plain byte hash.
uint64_t hashOfBytes(std::span<const uint8_t> bytes) noexcept;
template <size_t N>
requires(N != 32 && N != 20) uint64_t hashOf(const FixedBytes<N>& v)
noexcept { return hashOfBytes(v.span()); }

}  // namespace eth
