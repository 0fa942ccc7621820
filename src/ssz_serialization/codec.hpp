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

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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
         std::same_as<T, uint64_t>) struct SszCodec<T> {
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
requires SszCodec<T>::isFixed struct SszCodec<std::array<T, K>> {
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
// not computed (inner cached vectors too). With CompareOnDecode only the
// paths of elements that changed are invalidated.
template <size_t N, class T, bool C>
requires SszCodec<T>::isFixed struct SszCodec<HashArray<N, T, C>> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = N * SszCodec<T>::fixedSize;
  static constexpr std::string_view name() { return "HashArray"; }
  static void read(std::span<const uint8_t> in, HashArray<N, T, C>& v) {
    constexpr size_t s = SszCodec<T>::fixedSize;
    if constexpr (C) {
      for (size_t i = 0; i < N; ++i) {
        T e{};
        SszCodec<T>::read(in.subspan(i * s, s), e);
        if (!(e == v.data[i])) {
          v.data[i] = std::move(e);
          v.invalidatePath(i);
        }
      }
    } else {
      for (size_t i = 0; i < N; ++i) SszCodec<T>::read(in.subspan(i * s, s), v.data[i]);
      v.clearCache();
    }
  }
  static size_t size(const HashArray<N, T, C>&) noexcept { return fixedSize; }
  static uint8_t* write(uint8_t* out, const HashArray<N, T, C>& v) {
    return SszCodec<std::array<T, N>>::write(out, v.data);
  }
};

template <size_t N>
struct SszCodec<ByteList<N>> {
  static constexpr bool isFixed = false;
  static std::string name() { return "ByteList[" + std::to_string(N) + "]"; }
  static void read(std::span<const uint8_t> in, ByteList<N>& v) {
    if (in.size() > N) [[unlikely]]
      reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
    v.data.assign(in.begin(), in.end());
  }
  static size_t size(const ByteList<N>& v) noexcept { return v.data.size(); }
  static uint8_t* write(uint8_t* out, const ByteList<N>& v) noexcept {
    if (!v.data.empty()) std::memcpy(out, v.data.data(), v.data.size());
    return out + v.data.size();
  }
};

namespace codec {

// The element count of a list of fixed-size elements of `s` bytes, after
// the size-mismatch check (against `sizeName`) and the limit (against
// `limitName`; no limit when `limit` is 0).
inline uint64_t fixedElementCount(uint64_t len, size_t s, uint64_t limit, const char* sizeName,
                                  std::string_view limitName) {
  if (len % s != 0) [[unlikely]]
    raiseSizeMismatch(sizeName, len, s);
  const uint64_t count = len / s;
  if (limit != 0 && count > limit) [[unlikely]]
    reallyRaiseMalformedSszError(limitName, reasons::exceedsLimit);
  return count;
}

// The element count of a list of variable-size elements from its first
// offset, after the checks of the offset table (errors name `name`, the
// limit error `limitName`; no limit when `limit` is 0). The count never
// exceeds len / 4, so nothing is allocated beyond what the input holds.
inline uint64_t variableElementCount(std::span<const uint8_t> in, uint64_t limit, std::string_view name,
                                     std::string_view limitName) {
  const uint64_t len = in.size();
  if (len == 0) return 0;
  if (len < 4) [[unlikely]]
    reallyRaiseMalformedSszError(name, reasons::insufficientSize);
  const uint64_t first = loadOffset(in.data());
  if (first > len) [[unlikely]]
    reallyRaiseMalformedSszError(name, reasons::elementOffsetPastEnd);
  if (first % 4 != 0) [[unlikely]]
    reallyRaiseMalformedSszError(name, reasons::unalignedElementOffset);
  const uint64_t count = first / 4;
  if (count == 0) [[unlikely]]
    reallyRaiseMalformedSszError(name, reasons::zeroLengthEncoding);
  if (limit != 0 && count > limit) [[unlikely]]
    reallyRaiseMalformedSszError(limitName, reasons::exceedsLimit);
  return count;
}

// Calls f(i, bytes of element i) for the elements of a list of
// variable-size elements whose count was checked above.
template <class F>
void forEachVariableElement(std::span<const uint8_t> in, uint64_t count, std::string_view name, F&& f) {
  const uint64_t len = in.size();
  uint64_t cur = loadOffset(in.data());
  for (uint64_t i = 1; i < count; ++i) {
    const uint64_t next = loadOffset(in.data() + 4 * i);
    if (next > len) [[unlikely]]
      reallyRaiseMalformedSszError(name, reasons::elementOffsetPastEnd);
    if (next < cur) [[unlikely]]
      reallyRaiseMalformedSszError(name, reasons::elementOffsetsDecreasing);
    f(i - 1, in.subspan(cur, next - cur));
    cur = next;
  }
  f(count - 1, in.subspan(cur));
}

// A sequence of elements: its encoded size and its bytes.
template <class T>
size_t seqSize(const std::vector<T>& data) {
  if constexpr (SszCodec<T>::isFixed) {
    return data.size() * SszCodec<T>::fixedSize;
  } else {
    size_t n = 4 * data.size();
    for (const auto& e : data) n += SszCodec<T>::size(e);
    return n;
  }
}
template <class T>
uint8_t* writeSeq(uint8_t* out, const std::vector<T>& data) {
  if constexpr (SszCodec<T>::isFixed) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!data.empty()) std::memcpy(out, data.data(), data.size() * sizeof(T));
      return out + data.size() * sizeof(T);
    } else {
      for (const auto& e : data) out = SszCodec<T>::write(out, e);
      return out;
    }
  } else {
    uint8_t* base = out;
    uint64_t offset = 4 * data.size();
    for (size_t i = 0; i < data.size(); ++i) {
      storeOffset(base + 4 * i, offset);
      offset = static_cast<uint64_t>(SszCodec<T>::write(base + offset, data[i]) - base);
    }
    return base + offset;
  }
}

// Reads a plain list (bounded by `limit`, or unbounded when 0) into `data`.
template <class T>
void readSeq(std::span<const uint8_t> in, std::vector<T>& data, uint64_t limit, const char* name) {
  if constexpr (SszCodec<T>::isFixed) {
    constexpr size_t s = SszCodec<T>::fixedSize;
    const uint64_t count = fixedElementCount(in.size(), s, limit, name, name);
    data.resize(count);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (count != 0) std::memcpy(data.data(), in.data(), count * s);
    } else {
      for (size_t i = 0; i < count; ++i) SszCodec<T>::read(in.subspan(i * s, s), data[i]);
    }
  } else {
    const uint64_t count = variableElementCount(in, limit, name, name);
    data.resize(count);
    if (count == 0) return;
    forEachVariableElement(in, count, name,
                           [&](uint64_t i, std::span<const uint8_t> e) { SszCodec<T>::read(e, data[i]); });
  }
}

}  // namespace codec

template <class T, size_t N, FixedString Name>
struct SszCodec<List<T, N, Name>> {
  static constexpr bool isFixed = false;
  static std::string name() {
    if constexpr (!Name.empty()) return std::string(Name.view());
    else return "List[" + std::string(SszCodec<T>::name()) + ", " + std::to_string(N) + "]";
  }
  static void read(std::span<const uint8_t> in, List<T, N, Name>& v) { codec::readSeq(in, v.data, N, nameCStr()); }
  static size_t size(const List<T, N, Name>& v) { return codec::seqSize(v.data); }
  static uint8_t* write(uint8_t* out, const List<T, N, Name>& v) { return codec::writeSeq(out, v.data); }

 private:
  static const char* nameCStr() {
    static const std::string n = name();
    return n.c_str();
  }
};

// An unbounded (progressive) list: the list rules without a limit.
template <class T, FixedString Name>
struct SszCodec<PList<T, Name>> {
  static constexpr bool isFixed = false;
  static constexpr std::string_view name() { return Name.view(); }
  static void read(std::span<const uint8_t> in, PList<T, Name>& v) { codec::readSeq(in, v.data, 0, Name.chars); }
  static size_t size(const PList<T, Name>& v) { return codec::seqSize(v.data); }
  static uint8_t* write(uint8_t* out, const PList<T, Name>& v) { return codec::writeSeq(out, v.data); }
};

namespace codec {

// Decoding into a cached list in place: the data and cache are resized to
// the new count (old elements kept as a prefix), each element is decoded
// and compared with the one it replaces, and only the paths of changed
// elements are invalidated; finally the path of the last common element,
// which covers the right edge and the root after a length change.
template <class L>
struct ComparedRead {
  using T = typename decltype(L::data)::value_type;
  L& v;
  uint64_t old;
  ComparedRead(L& list, uint64_t count) : v(list), old(list.data.size()) {
    v.data.resize(count);
    v.resizeCache();
  }
  template <class Read>
  void element(uint64_t i, Read&& read) {
    T e{};
    read(e);
    if (!(e == v.data[i])) {
      v.data[i] = std::move(e);
      v.invalidate(i);
    }
  }
  void finish() {
    const uint64_t edge = std::min<uint64_t>(v.data.size(), old);
    v.invalidate(edge == 0 ? 0 : edge - 1);
  }
};

template <class L, class Read>
void readCompared(L& v, uint64_t count, Read&& readElement) {
  ComparedRead<L> r(v, count);
  for (uint64_t i = 0; i < count; ++i) r.element(i, [&](auto& e) { readElement(i, e); });
  r.finish();
}

}  // namespace codec

// A bounded cached list. The size-mismatch and offset errors name the cached
// list ("HashList[base.Eth1Data, 2048'i64]"), the limit error the plain list
// inside it ("List[base.Eth1Data, 2048'i64]").
template <class T, uint64_t N, FixedString E, bool B>
struct SszCodec<HashList<T, N, E, B>> {
  using L = HashList<T, N, E, B>;
  static constexpr bool isFixed = false;
  static std::string name() { return "HashList[" + std::string(E.view()) + ", " + std::to_string(N) + "'i64]"; }
  static std::string listName() { return "List[" + std::string(E.view()) + ", " + std::to_string(N) + "'i64]"; }
  static void read(std::span<const uint8_t> in, L& v) {
    static const std::string sizeName = name();
    static const std::string ln = listName();
    const char* const n = sizeName.c_str();
    if constexpr (SszCodec<T>::isFixed) {
      constexpr size_t s = SszCodec<T>::fixedSize;
      const uint64_t count = codec::fixedElementCount(in.size(), s, N, n, ln);
      if constexpr (B) {
        // One block copy; the cache is rebuilt empty (every slot the sentinel).
        v.data.resize(count);
        if (count != 0) std::memcpy(static_cast<void*>(v.data.data()), in.data(), count * s);
        v.hashes.clear();
        v.indices.fill(0);
        v.resizeCache();
      } else {
        codec::readCompared(v, count, [&](uint64_t i, T& e) { SszCodec<T>::read(in.subspan(i * s, s), e); });
      }
    } else {
      const uint64_t count = codec::variableElementCount(in, N, n, ln);
      codec::ComparedRead<L> r(v, count);
      if (count != 0)
        codec::forEachVariableElement(in, count, n, [&](uint64_t i, std::span<const uint8_t> bytes) {
          r.element(i, [&](T& e) { SszCodec<T>::read(bytes, e); });
        });
      r.finish();
    }
  }
  static size_t size(const L& v) { return codec::seqSize(v.data); }
  static uint8_t* write(uint8_t* out, const L& v) { return codec::writeSeq(out, v.data); }
};

// A cached progressive list (fixed-size elements, no limit).
template <class T, FixedString Name, bool B>
requires SszCodec<T>::isFixed struct SszCodec<HashSeq<T, Name, B>> {
  using S = HashSeq<T, Name, B>;
  static constexpr bool isFixed = false;
  static constexpr std::string_view name() { return Name.view(); }
  static void read(std::span<const uint8_t> in, S& v) {
    constexpr size_t s = SszCodec<T>::fixedSize;
    const uint64_t count = codec::fixedElementCount(in.size(), s, 0, Name.chars, Name.view());
    if constexpr (B) {
      // One block copy into storage of the new length; caches rebuilt.
      if (v.data.size() != count) std::vector<T>(count).swap(v.data);
      if (count != 0) std::memcpy(static_cast<void*>(v.data.data()), in.data(), count * s);
      v.cache = SeqCache{};
      v.resizeCache();
    } else {
      codec::readCompared(v, count, [&](uint64_t i, T& e) { SszCodec<T>::read(in.subspan(i * s, s), e); });
    }
  }
  static size_t size(const S& v) { return codec::seqSize(v.data); }
  static uint8_t* write(uint8_t* out, const S& v) { return codec::writeSeq(out, v.data); }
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
      if (len < fixedPart) [[unlikely]]
        reallyRaiseMalformedSszError(name(), reasons::insufficientSize);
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
          if (start > end) [[unlikely]]
            reallyRaiseMalformedSszError(name(), reasons::offsetsNotMonotonic);
          if (end > len) [[unlikely]]
            reallyRaiseMalformedSszError(name(), reasons::offsetPastEnd);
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

// Marks every cache of a value not computed, nested ones included, after
// bringing list caches in line with their data. A decode that fails part
// way leaves data the caches no longer describe; this keeps every later
// root the root of what the value holds.
template <class T>
void clearCachesDeep(const T& v) {
  if constexpr (requires {
                  v.cache;
                  v.resizeCache();
                }) {
    v.resizeCache();
    markNotComputed(v.cache.root);
    for (auto& h : v.cache.hashes) clearCache(h);
  } else if constexpr (requires {
                         v.hashes;
                         v.indices;
                         v.resizeCache();
                       }) {
    v.resizeCache();
    v.clearCache();
  } else if constexpr (requires {
                         v.hashes;
                         v.clearCache();
                       }) {
    v.clearCache();
    if constexpr (serialization::Record<typename decltype(v.data)::value_type> || requires { v.data[0].hashes; })
      for (const auto& e : v.data) clearCachesDeep(e);
  } else if constexpr (serialization::Record<T>) {
    serialization::forEachField(v, [](const auto&, const auto& f) { clearCachesDeep(f); });
  }
}

// Decodes `in` as one T into the existing `val` (the whole buffer is the
// value: a fixed-size type must match its size exactly). On failure the
// value holds what was decoded so far, with every cache marked not computed.
template <class T>
void readSszValue(std::span<const uint8_t> in, T& val) {
  using C = SszCodec<T>;
  if constexpr (C::isFixed) {
    if (in.size() != C::fixedSize) [[unlikely]]
      reallyRaiseMalformedSszError(C::name(), reasons::incorrectSize);
  }
  try {
    C::read(in, val);
  } catch (const SszError&) {
    clearCachesDeep(val);
    throw;
  }
}

template <class T>
size_t sszSize(const T& v) {
  return SszCodec<T>::size(v);
}

}  // namespace ssz_serialization
