#pragma once
// The RLP codec derived from a record's description (SVP_RECORD): a record
// is the list of its fields in declared order. Field types map as follows:
// unsigned integers, bools and enums are integers; UInt256 is an integer;
// fixed-size byte values and byte sequences are blobs; a sequence is a list;
// an optional value is the empty blob when absent; a nested record is a list.
//
// A type with its own encoding (a typed envelope, an optional tail) provides
// `appendRlpCustom(writer, value)` / `readRlpCustom(rlp, value)` in its
// namespace; the codec then uses those.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "eth/common/base_types.hpp"
#include "eth/rlp/rlp.hpp"
#include "eth/rlp/writer.hpp"
#include "serialization/record.hpp"

namespace eth {

namespace rlp_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<results::Opt<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsFixed : std::false_type {};
template <size_t N>
struct IsFixed<FixedBytes<N>> : std::true_type {};
}  // namespace rlp_detail

template <class W, class T>
void rlpAppend(W& w, const T& v);

// Writes the fields of a record as a list. With `omitAbsent`, absent
// optional fields are left out (the list shrinks) instead of written empty.
template <bool omitAbsent, class W, class T>
void rlpAppendFields(W& w, const T& rec) {
  size_t count = 0;
  serialization::forEachField(rec, [&](const auto&, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (omitAbsent && rlp_detail::IsOpt<M>::value) count += m.isSome() ? 1 : 0;
    else ++count;
  });
  w.startList(count);
  serialization::forEachField(rec, [&](const auto&, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (omitAbsent && rlp_detail::IsOpt<M>::value) {
      if (m.isSome()) rlpAppend(w, m.value());
    } else {
      rlpAppend(w, m);
    }
  });
}

template <class W, class T>
void rlpAppend(W& w, const T& v) {
  if constexpr (requires { appendRlpCustom(w, v); }) {
    appendRlpCustom(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.writeInt(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    w.writeInt(static_cast<uint64_t>(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    w.writeInt(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, UInt256>) {
    w.append(v);
  } else if constexpr (rlp_detail::IsFixed<T>::value) {
    w.writeBlob(v.span());
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.writeBlob(v);
  } else if constexpr (rlp_detail::IsVector<T>::value) {
    w.startList(v.size());
    for (const auto& e : v) rlpAppend(w, e);
  } else if constexpr (rlp_detail::IsOpt<T>::value) {
    if (v.isSome()) rlpAppend(w, v.value());
    else w.writeBlob({});
  } else {
    static_assert(serialization::Record<T>, "no RLP form for this type");
    rlpAppendFields<false>(w, v);
  }
}

// The encoding of a value, by a length pass and a write pass.
template <class T>
std::vector<uint8_t> rlpEncode(const T& v) {
  return rlpEncodeWith([&](auto& w) { rlpAppend(w, v); });
}

// ---- reading -------------------------------------------------------------------

SVP_DECLARE_ERROR(RlpTrailingItems, MalformedRlpError);

template <class T>
void rlpRead(Rlp& r, T& v);

// Reads the fields of a record from the list at the cursor. With
// `omitAbsent`, optional fields are read while the list has items left.
template <bool omitAbsent, class T>
void rlpReadFields(Rlp& r, T& rec) {
  Rlp items = r.readListPayload();
  serialization::forEachField(rec, [&](const auto&, auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (omitAbsent && rlp_detail::IsOpt<M>::value) {
      if (items.hasData()) {
        typename rlp_detail::IsOpt<M>::Inner inner{};
        rlpRead(items, inner);
        m = results::ok(std::move(inner));
      } else {
        m = results::none();
      }
    } else {
      if (!items.hasData()) throw MalformedRlpError("out-of-bounds payload access");
      rlpRead(items, m);
    }
  });
  if (items.hasData()) throw RlpTrailingItems("list has more items than the record has fields");
}

template <class T>
void rlpRead(Rlp& r, T& v) {
  if constexpr (requires { readRlpCustom(r, v); }) {
    readRlpCustom(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    const uint64_t x = r.readUint64();
    if (x > 1) throw UnsupportedRlpError("integer out of bounds");
    v = x == 1;
  } else if constexpr (std::is_enum_v<T>) {
    v = static_cast<T>(r.readUint64());
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = r.readUint8();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    v = r.readUint16();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    v = r.readUint64();
  } else if constexpr (std::is_same_v<T, UInt256>) {
    v = r.readUInt256();
  } else if constexpr (rlp_detail::IsFixed<T>::value) {
    v = r.readFixed<T::len>();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    v = r.readBytes();
  } else if constexpr (rlp_detail::IsVector<T>::value) {
    Rlp items = r.readListPayload();
    v.clear();
    while (items.hasData()) {
      typename T::value_type e{};
      rlpRead(items, e);
      v.push_back(std::move(e));
    }
  } else if constexpr (rlp_detail::IsOpt<T>::value) {
    if (r.isBlob() && r.bytes()[static_cast<size_t>(r.position)] == 0x80) {
      r.skipElem();
      v = results::none();
    } else {
      typename rlp_detail::IsOpt<T>::Inner inner{};
      rlpRead(r, inner);
      v = results::ok(std::move(inner));
    }
  } else {
    static_assert(serialization::Record<T>, "no RLP form for this type");
    rlpReadFields<false>(r, v);
  }
}

// Why bytes from outside did not decode to a record: a kind to branch on,
// and the reader's text for people.
enum class RlpDecodeErrorKind : uint8_t {
  malformed,        // a bad item header: out of bounds or non-canonical (the sender's fault)
  tooWide,          // an integer wider than its field
  typeMismatch,     // a list where a blob belongs or the reverse, or a fixed-size blob of another length
  itemCount,        // a record's list with more or fewer items than the record has fields
  trailingBytes,    // bytes left after the one item that should span the input
  emptyInput,       // no bytes at all
  unsupportedType,  // a typed envelope whose type byte this system does not decode
};
std::string_view enumName(RlpDecodeErrorKind k) noexcept;

struct RlpDecodeError {
  RlpDecodeErrorKind kind;
  std::string message;
  bool operator==(const RlpDecodeError&) const = default;
};
// The kind of a raised reader error, with its text.
RlpDecodeError rlpDecodeError(const RlpError& e);
// The text form is the message (what logs and test failures show).
inline void appendText(std::string& out, const RlpDecodeError& e) { out += e.message; }
std::ostream& operator<<(std::ostream& os, const RlpDecodeError& e);

// Decodes one value that must span the whole input.
template <class T>
results::Result<T, RlpDecodeError> rlpDecode(std::span<const uint8_t> bytes) {
  try {
    Rlp r(bytes);
    T v{};
    rlpRead(r, v);
    if (r.hasData())
      return results::err(RlpDecodeError{RlpDecodeErrorKind::trailingBytes, "trailing bytes after the RLP item"});
    return results::ok(std::move(v));
  } catch (const RlpError& e) {
    return results::err(rlpDecodeError(e));
  }
}

}  // namespace eth
