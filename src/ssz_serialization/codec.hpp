#pragma once
// Per-type SSZ decoders and encoders. Every kind has one rule, written once
// here; a container's decoder comes from its record description, so field
// positions, sizes and limits are constants of each instance.
//
// SszCodec<T>:
//   isFixed, fixedSize (fixed types)   the wire size when it is constant
//   name()                             the display name errors show
//   read(in, v)                        decodes `in` into v; for a fixed
//                                      type the caller passes exactly
//                                      fixedSize bytes; raises SszError
//   size(v)                            the encoded length
//   write(out, v)                      writes size(v) bytes at out and
//                                      returns the end
//
// Offsets are read as 32-bit values and compared in 64-bit arithmetic, so no
// comparison can wrap. A list's element count is checked against its limit
// and against the input length before anything is allocated.

#include <array>
#include <bit>
#include <tuple>
#include <vector>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "serialization/record.hpp"
#include "ssz_serialization/bitseqs.hpp"
#include "ssz_serialization/types.hpp"
#include "uint256/uintops.hpp"

namespace ssz_serialization {

static_assert(std::endian::native == std::endian::little, "the codec copies integers as stored");

template <class T, class Enable = void>
struct SszCodec;

namespace codec {

inline uint32_t loadOffset(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storeOffset(uint8_t* p, uint64_t v) noexcept {
  const uint32_t w = static_cast<uint32_t>(v);
  std::memcpy(p, &w, 4);
}

}  // namespace codec

// Integers are copied as they are stored (little-endian host).
template <class T>
  requires(std::same_as<T, uint8_t> || std::same_as<T, uint16_t> || std::same_as<T, uint32_t> ||
           std::same_as<T, uint64_t>)
struct SszCodec<T> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = sizeof(T);
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
  static void read(std::span<const uint8_t> in, T& v) noexcept { std::memcpy(&v, in.data(), sizeof(T)); }
  static size_t size(const T&) noexcept { return sizeof(T); }
  static uint8_t* write(uint8_t* out, const T& v) noexcept {
    std::memcpy(out, &v, sizeof(T));
    return out + sizeof(T);
  }
};

template <>
struct SszCodec<bool> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = 1;
  static constexpr std::string_view name() { return "bool"; }
  static void read(std::span<const uint8_t> in, bool& v) {
    if (in[0] > 1) reallyRaiseMalformedSszError("bool", reasons::invalidBool);
    v = in[0] == 1;
  }
  static size_t size(const bool&) noexcept { return 1; }
  static uint8_t* write(uint8_t* out, const bool& v) noexcept {
    *out = v ? 1 : 0;
    return out + 1;
  }
};

template <>
struct SszCodec<uint256::StUint<256>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = 32;
  static constexpr std::string_view name() { return "UInt256"; }
  static void read(std::span<const uint8_t> in, uint256::StUint<256>& v) noexcept {
    std::memcpy(v.limbs.data(), in.data(), 32);
  }
  static size_t size(const uint256::StUint<256>&) noexcept { return 32; }
  static uint8_t* write(uint8_t* out, const uint256::StUint<256>& v) noexcept {
    std::memcpy(out, v.limbs.data(), 32);
    return out + 32;
  }
};

template <>
struct SszCodec<Eth2Digest> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = 32;
  static constexpr std::string_view name() { return "Eth2Digest"; }
  static void read(std::span<const uint8_t> in, Eth2Digest& v) noexcept { std::memcpy(v.data.data(), in.data(), 32); }
  static size_t size(const Eth2Digest&) noexcept { return 32; }
  static uint8_t* write(uint8_t* out, const Eth2Digest& v) noexcept {
    std::memcpy(out, v.data.data(), 32);
    return out + 32;
  }
};

// Keys and signatures are kept as bytes: no curve check at decode time.
template <size_t N>
struct SszCodec<FixedBytes<N>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = N;
  static constexpr std::string_view name() { return "FixedBytes"; }
  static void read(std::span<const uint8_t> in, FixedBytes<N>& v) noexcept { std::memcpy(v.data.data(), in.data(), N); }
  static size_t size(const FixedBytes<N>&) noexcept { return N; }
  static uint8_t* write(uint8_t* out, const FixedBytes<N>& v) noexcept {
    std::memcpy(out, v.data.data(), N);
    return out + N;
  }
};

template <size_t N>
struct SszCodec<BitArray<N>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = (N + 7) / 8;
  static constexpr std::string_view name() {
    if constexpr (N == 4) return "SyncnetBits";
    else return "BitArray";
  }
  static void read(std::span<const uint8_t> in, BitArray<N>& v) {
    if constexpr (N % 8 != 0) {
      if (in[fixedSize - 1] >> (N % 8)) reallyRaiseMalformedSszError(name(), reasons::incorrectSize);
    }
    std::memcpy(v.bytes.data(), in.data(), fixedSize);
  }
  static size_t size(const BitArray<N>&) noexcept { return fixedSize; }
  static uint8_t* write(uint8_t* out, const BitArray<N>& v) noexcept {
    std::memcpy(out, v.bytes.data(), fixedSize);
    return out + fixedSize;
  }
};

// A vector of fixed-size elements (branches of digests among them).
template <class T, size_t K>
  requires SszCodec<T>::isFixed
struct SszCodec<std::array<T, K>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = K * SszCodec<T>::fixedSize;
  static constexpr std::string_view name() {
    if constexpr (std::same_as<T, Eth2Digest>) return "NextSyncCommitteeBranch";
    else return "array";
  }
  static void read(std::span<const uint8_t> in, std::array<T, K>& v) {
    constexpr size_t s = SszCodec<T>::fixedSize;
    for (size_t i = 0; i < K; ++i) SszCodec<T>::read(in.subspan(i * s, s), v[i]);
  }
  static size_t size(const std::array<T, K>&) noexcept { return fixedSize; }
  static uint8_t* write(uint8_t* out, const std::array<T, K>& v) {
    for (const auto& e : v) out = SszCodec<T>::write(out, e);
    return out;
  }
};

// A cached vector: the elements are copied, then every cache slot is marked
// not computed.
template <size_t N, class T>
  requires SszCodec<T>::isFixed
struct SszCodec<HashArray<N, T>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = N * SszCodec<T>::fixedSize;
  static constexpr std::string_view name() { return "HashArray"; }
  static void read(std::span<const uint8_t> in, HashArray<N, T>& v) {
    SszCodec<std::array<T, N>>::read(in, v.data);
    v.clearCache();
  }
  static size_t size(const HashArray<N, T>&) noexcept { return fixedSize; }
  static uint8_t* write(uint8_t* out, const HashArray<N, T>& v) { return SszCodec<std::array<T, N>>::write(out, v.data); }
};

template <size_t N>
struct SszCodec<ByteList<N>> {
  static constexpr bool isFixed = false;
  static std::string name() { return "ByteList[" + std::to_string(N) + "]"; }
  static void read(std::span<const uint8_t> in, ByteList<N>& v) {
    if (in.size() > N) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
    v.data.assign(in.begin(), in.end());
  }
  static size_t size(const ByteList<N>& v) noexcept { return v.data.size(); }
  static uint8_t* write(uint8_t* out, const ByteList<N>& v) noexcept {
    if (!v.data.empty()) std::memcpy(out, v.data.data(), v.data.size());
    return out + v.data.size();
  }
};

template <class T, size_t N>
struct SszCodec<List<T, N>> {
  static constexpr bool isFixed = false;
  static std::string name() { return "List[" + std::string(SszCodec<T>::name()) + ", " + std::to_string(N) + "]"; }
  static void read(std::span<const uint8_t> in, List<T, N>& v) {
    const uint64_t len = in.size();
    if constexpr (SszCodec<T>::isFixed) {
      constexpr size_t s = SszCodec<T>::fixedSize;
      if (len % s != 0) [[unlikely]] raiseSizeMismatch(nameCStr(), len, s);
      const uint64_t count = len / s;
      if (count > N) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
      v.data.resize(count);
      for (size_t i = 0; i < count; ++i) SszCodec<T>::read(in.subspan(i * s, s), v.data[i]);
    } else {
      if (len == 0) {
        v.data.clear();
        return;
      }
      if (len < 4) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::insufficientSize);
      const uint64_t first = codec::loadOffset(in.data());
      if (first > len) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::elementOffsetPastEnd);
      if (first % 4 != 0) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::unalignedElementOffset);
      const uint64_t count = first / 4;
      if (count == 0) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::zeroLengthEncoding);
      if (count > N) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
      // count <= len / 4: the offset table lies inside the input.
      v.data.resize(count);
      uint64_t cur = first;
      for (uint64_t i = 1; i < count; ++i) {
        const uint64_t next = codec::loadOffset(in.data() + 4 * i);
        if (next > len) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::elementOffsetPastEnd);
        if (next < cur) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::elementOffsetsDecreasing);
        SszCodec<T>::read(in.subspan(cur, next - cur), v.data[i - 1]);
        cur = next;
      }
      SszCodec<T>::read(in.subspan(cur), v.data[count - 1]);
    }
  }
  static size_t size(const List<T, N>& v) {
    if constexpr (SszCodec<T>::isFixed) {
      return v.data.size() * SszCodec<T>::fixedSize;
    } else {
      size_t n = 4 * v.data.size();
      for (const auto& e : v.data) n += SszCodec<T>::size(e);
      return n;
    }
  }
  static uint8_t* write(uint8_t* out, const List<T, N>& v) {
    if constexpr (SszCodec<T>::isFixed) {
      for (const auto& e : v.data) out = SszCodec<T>::write(out, e);
      return out;
    } else {
      uint8_t* base = out;
      uint64_t offset = 4 * v.data.size();
      for (size_t i = 0; i < v.data.size(); ++i) {
        codec::storeOffset(base + 4 * i, offset);
        offset = static_cast<uint64_t>(SszCodec<T>::write(base + offset, v.data[i]) - base);
      }
      return base + offset;
    }
  }

 private:
  static const char* nameCStr() {
    static const std::string n = name();
    return n.c_str();
  }
};

namespace codec {
// The bit-list rule: non-empty, at most N div 8 + 1 bytes, terminated, and
// no bit above position N when the byte count is the greatest possible.
void readBitList(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBits, std::string_view name);
}  // namespace codec

template <size_t N>
struct SszCodec<BitList<N>> {
  static constexpr bool isFixed = false;
  static constexpr std::string_view name() {
    if constexpr (N == 2048) return "CommitteeValidatorsBits";
    else if constexpr (N == 131072) return "AggregationBits";
    else return "BitList";
  }
  static void read(std::span<const uint8_t> in, BitList<N>& v) { codec::readBitList(in, v.bytes, N, name()); }
  static size_t size(const BitList<N>& v) noexcept { return v.bytes.size(); }
  static uint8_t* write(uint8_t* out, const BitList<N>& v) noexcept {
    if (!v.bytes.empty()) std::memcpy(out, v.bytes.data(), v.bytes.size());
    return out + v.bytes.size();
  }
};

template <>
struct SszCodec<BitSeq> {
  static constexpr bool isFixed = false;
  static constexpr std::string_view name() { return "BitSeq"; }
  static void read(std::span<const uint8_t> in, BitSeq& v) { codec::readBitList(in, v.bytes, 0, name()); }
  static size_t size(const BitSeq& v) noexcept { return v.bytes.size(); }
  static uint8_t* write(uint8_t* out, const BitSeq& v) noexcept {
    if (!v.bytes.empty()) std::memcpy(out, v.bytes.data(), v.bytes.size());
    return out + v.bytes.size();
  }
};

// ---------------------------------------------------------------------------
// Containers, from their record description.

namespace codec {

template <class T>
using MemberOf = typename std::remove_cvref_t<T>::Member;

template <class Tuple>
struct ContainerLayout;
template <class... D>
struct ContainerLayout<std::tuple<D...>> {
  template <class M>
  static constexpr size_t fieldSize() {
    if constexpr (SszCodec<M>::isFixed) return SszCodec<M>::fixedSize;
    else return 4;
  }
  static constexpr bool isFixed = (SszCodec<typename D::Member>::isFixed && ...);
  static constexpr size_t fieldCount = sizeof...(D);
  static constexpr size_t numVar = ((SszCodec<typename D::Member>::isFixed ? 0 : 1) + ... + 0);
  static constexpr size_t fixedPart = (fieldSize<typename D::Member>() + ... + 0);
  // Positions of the offsets of the variable-size fields, in field order.
  static constexpr std::array<size_t, numVar> varPositions = [] {
    std::array<size_t, numVar> out{};
    size_t pos = 0, k = 0;
    (
        [&] {
          if constexpr (!SszCodec<typename D::Member>::isFixed) out[k++] = pos;
          pos += fieldSize<typename D::Member>();
        }(),
        ...);
    return out;
  }();
};

}  // namespace codec

template <serialization::Record T>
struct SszCodec<T> {
  using Layout = codec::ContainerLayout<decltype(serialization::fieldsOf<T>())>;
  static constexpr bool isFixed = Layout::isFixed;
  static constexpr size_t fixedPart = Layout::fixedPart;
  static constexpr size_t fixedSize = Layout::fixedPart;  // the whole size when isFixed
  static constexpr std::string_view name() { return serialization::typeNameOf<T>(); }

  static void read(std::span<const uint8_t> in, T& v) {
    if constexpr (isFixed) {
      size_t pos = 0;
      serialization::forEachField(v, [&](const auto&, auto& f) {
        using C = SszCodec<std::remove_cvref_t<decltype(f)>>;
        C::read(in.subspan(pos, C::fixedSize), f);
        pos += C::fixedSize;
      });
    } else {
      const uint64_t len = in.size();
      if (len < fixedPart) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::insufficientSize);
      size_t pos = 0, k = 0;
      serialization::forEachField(v, [&](const auto&, auto& f) {
        using C = SszCodec<std::remove_cvref_t<decltype(f)>>;
        if constexpr (C::isFixed) {
          C::read(in.subspan(pos, C::fixedSize), f);
          pos += C::fixedSize;
        } else {
          const uint64_t start = codec::loadOffset(in.data() + pos);
          const uint64_t end =
              k + 1 < Layout::numVar ? codec::loadOffset(in.data() + Layout::varPositions[k + 1]) : len;
          if (k == 0 && start != fixedPart) [[unlikely]]
            reallyRaiseMalformedSszError(name(), reasons::invalidFirstOffset);
          if (start > end) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::offsetsNotMonotonic);
          if (end > len) [[unlikely]] reallyRaiseMalformedSszError(name(), reasons::offsetPastEnd);
          C::read(in.subspan(start, end - start), f);
          pos += 4;
          ++k;
        }
      });
    }
  }

  static size_t size(const T& v) {
    if constexpr (isFixed) {
      return fixedSize;
    } else {
      size_t n = fixedPart;
      serialization::forEachField(v, [&](const auto&, const auto& f) {
        using C = SszCodec<std::remove_cvref_t<decltype(f)>>;
        if constexpr (!C::isFixed) n += C::size(f);
      });
      return n;
    }
  }

  // Offsets are relative to the container's own first byte; each is known
  // before its variable part is written.
  static uint8_t* write(uint8_t* out, const T& v) {
    uint8_t* base = out;
    uint8_t* fixedCursor = out;
    uint64_t offset = fixedPart;
    serialization::forEachField(v, [&](const auto&, const auto& f) {
      using C = SszCodec<std::remove_cvref_t<decltype(f)>>;
      if constexpr (C::isFixed) {
        fixedCursor = C::write(fixedCursor, f);
      } else {
        codec::storeOffset(fixedCursor, offset);
        fixedCursor += 4;
        offset = static_cast<uint64_t>(C::write(base + offset, f) - base);
      }
    });
    return base + offset;
  }
};

// Decodes `in` as one T into the existing `val` (the whole buffer is the
// value: a fixed-size type must match its size exactly).
template <class T>
void readSszValue(std::span<const uint8_t> in, T& val) {
  using C = SszCodec<T>;
  if constexpr (C::isFixed) {
    if (in.size() != C::fixedSize) [[unlikely]] reallyRaiseMalformedSszError(C::name(), reasons::incorrectSize);
  }
  C::read(in, val);
}

template <class T>
size_t sszSize(const T& v) {
  return SszCodec<T>::size(v);
}

}  // namespace ssz_serialization
