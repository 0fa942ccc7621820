#pragma once
// 64-bit hashes of keys for the in-memory tables (LruCache).
//
// A key type gets its hash from `hashOf(const K&) -> uint64_t`: the
// overloads here cover unsigned integers, fixed byte arrays and tuples or
// pairs of hashable members; any other key type declares `hashOf` in its own
// namespace, where argument-dependent lookup finds it. Equal keys hash
// equally within a process; the hashes are not seeded.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace utils {

// A full-avalanche mix (the 64-bit finaliser of MurmurHash3), so that
// sequential integers spread over a power-of-two table.
constexpr uint64_t mix64(uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

template <std::unsigned_integral T>
constexpr uint64_t hashOf(T v) noexcept {
  return mix64(static_cast<uint64_t>(v));
}

// Bytes read as little-endian 64-bit words, each folded in with a mix.
inline uint64_t hashBytes(const uint8_t* p, size_t n) noexcept {
  uint64_t h = mix64(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  return mix64(h);
}

template <size_t N>
uint64_t hashOf(const std::array<uint8_t, N>& bytes) noexcept {
  return hashBytes(bytes.data(), N);
}

// Folds one member's hash into a running tuple hash.
constexpr uint64_t hashCombine(uint64_t h, uint64_t v) noexcept {
  h += v;
  h += h << 10;
  h ^= h >> 6;
  return h;
}
constexpr uint64_t hashFinish(uint64_t h) noexcept {
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

template <class K>
concept Hashable = requires(const K& k) {
  { hashOf(k) } -> std::convertible_to<uint64_t>;
};

// Tuples and pairs combine their members' hashes in member order.
template <class... Ts>
requires(Hashable<Ts>&&...) uint64_t hashOf(const std::tuple<Ts...>& t)
noexcept {
  uint64_t h = 0;
  std::apply([&](const auto&... m) { ((h = hashCombine(h, static_cast<uint64_t>(hashOf(m)))), ...); }, t);
  return hashFinish(h);
}

template <class A, class B>
requires(Hashable<A>&& Hashable<B>) uint64_t hashOf(const std::pair<A, B>& p)
noexcept { return hashFinish(hashCombine(hashCombine(0, hashOf(p.first)), hashOf(p.second))); }

// The hasher LruCache uses by default.
template <class K>
struct KeyHash {
  uint64_t operator()(const K& k) const noexcept { return static_cast<uint64_t>(hashOf(k)); }
};

}  // namespace utils
