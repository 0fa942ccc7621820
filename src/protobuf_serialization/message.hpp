#pragma once
// Messages described once, with their field numbers and wire kinds, and the
// generic reader, writer and sizer that work from that description:
//
//   struct PeerRecord { std::vector<uint8_t> peerId; uint64_t seqNo; std::vector<AddressInfo> addresses; };
//   SVP_PROTOBUF(PeerRecord,
//                pbField<1, pbytes>("peerId", &PeerRecord::peerId),
//                pbField<2, puint64>("seqNo", &PeerRecord::seqNo),
//                pbField<3, pmessage>("addresses", &PeerRecord::addresses));
//
// A field with a codec of its own (peer identifiers, multiaddresses, ...)
// names as its kind a type with
//   static constexpr uint8_t wireType;
//   static void read(streams::InputStream&, V&);      // the value after the header
//     (or `static bool read(...)`: false when it stored nothing, as for
//     an empty or dropped entry; the field is then skipped if unread)
//   or, instead of `read`, `static bool merge(streams::InputStream&, M&)`
//     taking the whole member, for a field whose later occurrences merge
//     into the earlier value rather than replace it
//   static void write(streams::OutputStream&, const V&);
//   static size_t size(const V&);                      // bytes of the value
//
// A member `std::optional<X>` is an optional field (written only when set,
// a later occurrence replaces an earlier one); `std::vector<X>` (other than
// the bytes of a pbytes field) is repeated, one record per element, never
// packed. `pbRequired` marks fields the message must contain.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "protobuf_serialization/codec.hpp"

namespace protobuf_serialization {

struct pmessage {};  // an embedded message, wire type 2

template <class Kind>
concept CustomKind = requires { Kind::wireType; };

template <class Kind>
constexpr uint8_t fieldWireType() {
  if constexpr (CustomKind<Kind>) {
    return Kind::wireType;
  } else if constexpr (std::is_same_v<Kind, pmessage>) {
    return LengthDelim;
  } else {
    return wireTypeOf<Kind>();
  }
}

template <uint32_t Number, class Kind, class C, class M>
struct PbFieldDesc {
  static constexpr uint32_t number = Number;
  using KindType = Kind;
  using Member = M;
  std::string_view name;
  M C::*ptr;
  bool required = false;
};

template <uint32_t Number, class Kind, class C, class M>
constexpr PbFieldDesc<Number, Kind, C, M> pbField(std::string_view name, M C::*ptr) {
  static_assert(Number > 0 && (Number < 19000 || Number > 19999), "reserved protobuf field number");
  return {name, ptr, false};
}
template <uint32_t Number, class Kind, class C, class M>
constexpr PbFieldDesc<Number, Kind, C, M> pbRequired(std::string_view name, M C::*ptr) {
  return {name, ptr, true};
}

template <class T>
concept ProtobufMessage = requires { protobufFields(static_cast<const T*>(nullptr)); };

template <ProtobufMessage T>
constexpr auto protobufFieldsOf() {
  return protobufFields(static_cast<const T*>(nullptr));
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsRepeated : std::false_type {};
template <class T>
struct IsRepeated<std::vector<T>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {};
}  // namespace detail

template <ProtobufMessage T>
T readMessage(streams::InputStream& s);
template <ProtobufMessage T>
void mergeMessage(streams::InputStream& s, T& msg);
template <ProtobufMessage T>
size_t computeObjectSize(const T& msg);
template <ProtobufMessage T>
void writeMessage(streams::OutputStream& s, const T& msg);

// Reads one value of wire kind Kind into v.
template <class Kind, class V>
void readKindValue(streams::InputStream& s, V& v) {
  if constexpr (CustomKind<Kind>) {
    Kind::read(s, v);
  } else if constexpr (std::is_same_v<Kind, puint32>) {
    v = static_cast<V>(readVarint(s));
  } else if constexpr (std::is_same_v<Kind, puint64>) {
    v = static_cast<V>(readVarint(s));
  } else if constexpr (std::is_same_v<Kind, pbool>) {
    v = readVarint(s) != 0;
  } else if constexpr (std::is_same_v<Kind, pbytes>) {
    v = readBytes(s);
  } else if constexpr (std::is_same_v<Kind, pstring>) {
    v = readString(s);
  } else if constexpr (std::is_same_v<Kind, fixed32>) {
    v = static_cast<V>(readFixed32(s));
  } else if constexpr (std::is_same_v<Kind, fixed64>) {
    v = static_cast<V>(readFixed64(s));
  } else {
    static_assert(std::is_same_v<Kind, pmessage>);
    size_t len = readLength(s);
    auto left = s.len();
    if (left && *left < len) throw ProtobufValueError("Missing bytes: " + std::to_string(len));
    std::vector<uint8_t> body;
    if (!readExactly(s, len, body)) throw ProtobufValueError("not enough bytes");
    auto inner = streams::unsafeMemoryInput(body);  // body outlives the inner stream
    v = readMessage<V>(inner);
  }
}

// A custom kind whose reader reports whether it stored a value.
template <class Kind, class V>
concept ReportingKind = requires(streams::InputStream& s, V& v) {
  { Kind::read(s, v) } -> std::same_as<bool>;
};

// One value; false when a custom reader stored nothing.
template <class Kind, class V>
bool readKindInto(streams::InputStream& s, V& v) {
  if constexpr (ReportingKind<Kind, V>) {
    return Kind::read(s, v);
  } else {
    readKindValue<Kind>(s, v);
    return true;
  }
}

// A custom kind that reads into the member as it stands.
template <class Kind, class M>
concept MergingKind = requires(streams::InputStream& s, M& m) {
  { Kind::merge(s, m) } -> std::same_as<bool>;
};

// One field: false when the header's wire type does not fit the field or
// its reader stored nothing.
template <class Desc, class T>
bool readFieldInto(streams::InputStream& s, T& msg, FieldHeader header, const Desc& desc) {
  using Kind = typename Desc::KindType;
  using M = typename Desc::Member;
  if (header.wireType() != fieldWireType<Kind>()) return false;
  M& member = msg.*(desc.ptr);
  if constexpr (MergingKind<Kind, M>) {
    return Kind::merge(s, member);
  } else if constexpr (detail::IsOptional<M>::value) {
    typename M::value_type v{};
    if (!readKindInto<Kind>(s, v)) return false;
    member = std::move(v);
  } else if constexpr (detail::IsRepeated<M>::value) {
    typename M::value_type v{};
    if (!readKindInto<Kind>(s, v)) return false;
    member.push_back(std::move(v));
  } else {
    return readKindInto<Kind>(s, member);
  }
  return true;
}

// Reads the fields of `s` into `msg` as it stands: singular fields are
// replaced, repeated ones appended, merging kinds merged.
template <ProtobufMessage T>
void mergeMessage(streams::InputStream& s, T& msg) {
  static constexpr auto fields = protobufFieldsOf<T>();
  std::set<uint32_t> missing;
  std::apply([&](const auto&... d) { ((d.required ? (void)missing.insert(d.number) : (void)0), ...); }, fields);
  while (s.readable()) {
    FieldHeader h = readHeader(s);
    uint32_t number = h.number();
    if (number == 0 || (number >= 19000 && number <= 19999))
      throw ProtobufReadError("Invalid field number: " + std::to_string(number));
    int64_t before = s.pos();
    bool accepted = false;
    std::apply(
        [&](const auto&... d) {
          ((!accepted && d.number == number && (accepted = readFieldInto(s, msg, h, d))), ...);
        },
        fields);
    if (accepted) {
      missing.erase(number);
    } else if (s.pos() == before) {
      skipValue(s, h);
    }
  }
  if (!missing.empty()) {
    std::string text = "{";
    for (auto it = missing.begin(); it != missing.end(); ++it) {
      if (it != missing.begin()) text += ", ";
      text += std::to_string(*it);
    }
    throw ProtobufReadError("Message didn't encode a required field: " + text + "}");
  }
}

template <ProtobufMessage T>
T readMessage(streams::InputStream& s) {
  T msg{};
  mergeMessage(s, msg);
  return msg;
}

// One embedded message (its length prefix, then exactly that many bytes)
// merged into `msg` as it stands.
template <ProtobufMessage T>
void mergeEmbedded(streams::InputStream& s, T& msg) {
  const size_t len = readLength(s);
  auto left = s.len();
  if (left && *left < len) throw ProtobufValueError("Missing bytes: " + std::to_string(len));
  std::vector<uint8_t> body;
  if (!readExactly(s, len, body)) throw ProtobufValueError("Missing bytes: " + std::to_string(len));
  auto inner = streams::unsafeMemoryInput(body);  // body outlives the inner stream
  mergeMessage(inner, msg);
}

// A reader over a stream, closing it when the message has been read (also
// when reading fails) if asked to.
struct ProtobufReader {
  streams::InputStream* stream;
  bool closeAfter = false;

  template <ProtobufMessage T>
  T readValue() {
    struct Closer {
      ProtobufReader& r;
      ~Closer() {
        if (r.closeAfter) r.stream->close();
      }
    } closer{*this};
    return readMessage<T>(*stream);
  }
};

// ---- sizes ----

template <class Kind, class V>
size_t kindValueSize(const V& v) {
  if constexpr (CustomKind<Kind>) {
    return Kind::size(v);
  } else if constexpr (std::is_same_v<Kind, puint32> || std::is_same_v<Kind, puint64>) {
    return varintLen(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<Kind, pbool>) {
    return 1;
  } else if constexpr (std::is_same_v<Kind, pbytes> || std::is_same_v<Kind, pstring>) {
    return varintLen(v.size()) + v.size();
  } else if constexpr (std::is_same_v<Kind, fixed32>) {
    return 4;
  } else if constexpr (std::is_same_v<Kind, fixed64>) {
    return 8;
  } else {
    size_t n = computeObjectSize(v);
    return varintLen(n) + n;
  }
}

template <class Desc, class T>
size_t computeFieldSize(const Desc& desc, const T& msg) {
  using Kind = typename Desc::KindType;
  using M = typename Desc::Member;
  const M& member = msg.*(desc.ptr);
  size_t header = headerLen(Desc::number);
  if constexpr (detail::IsOptional<M>::value) {
    return member ? header + kindValueSize<Kind>(*member) : 0;
  } else if constexpr (detail::IsRepeated<M>::value) {
    size_t sum = 0;
    for (const auto& e : member) sum += header + kindValueSize<Kind>(e);
    return sum;
  } else {
    return header + kindValueSize<Kind>(member);
  }
}

template <ProtobufMessage T>
size_t computeObjectSize(const T& msg) {
  static constexpr auto fields = protobufFieldsOf<T>();
  return std::apply([&](const auto&... d) { return (size_t{0} + ... + computeFieldSize(d, msg)); }, fields);
}

// ---- writing ----

template <class Kind, class V>
void writeKindValue(streams::OutputStream& s, const V& v) {
  if constexpr (CustomKind<Kind>) {
    Kind::write(s, v);
  } else if constexpr (std::is_same_v<Kind, puint32> || std::is_same_v<Kind, puint64>) {
    writeVarint(s, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<Kind, pbool>) {
    writeVarint(s, v ? 1 : 0);
  } else if constexpr (std::is_same_v<Kind, pbytes> || std::is_same_v<Kind, pstring>) {
    writeVarint(s, v.size());
    s.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<Kind, fixed32>) {
    writeFixed32(s, static_cast<uint32_t>(v));
  } else if constexpr (std::is_same_v<Kind, fixed64>) {
    writeFixed64(s, static_cast<uint64_t>(v));
  } else {
    // The size comes first, so the prefix is written once, in place.
    writeVarint(s, computeObjectSize(v));
    writeMessage(s, v);
  }
}

template <class Desc, class T>
void writeField(streams::OutputStream& s, const Desc& desc, const T& msg) {
  using Kind = typename Desc::KindType;
  using M = typename Desc::Member;
  const M& member = msg.*(desc.ptr);
  constexpr uint8_t wt = fieldWireType<Kind>();
  if constexpr (detail::IsOptional<M>::value) {
    if (member) {
      writeHeader(s, Desc::number, wt);
      writeKindValue<Kind>(s, *member);
    }
  } else if constexpr (detail::IsRepeated<M>::value) {
    for (const auto& e : member) {
      writeHeader(s, Desc::number, wt);
      writeKindValue<Kind>(s, e);
    }
  } else {
    writeHeader(s, Desc::number, wt);
    writeKindValue<Kind>(s, member);
  }
}

template <ProtobufMessage T>
void writeMessage(streams::OutputStream& s, const T& msg) {
  static constexpr auto fields = protobufFieldsOf<T>();
  std::apply([&](const auto&... d) { (writeField(s, d, msg), ...); }, fields);
}

template <ProtobufMessage T>
std::vector<uint8_t> encode(const T& msg) {
  auto s = streams::memoryOutput();
  writeMessage(s, msg);
  return s.getOutputBytes();
}

template <ProtobufMessage T>
T decode(std::span<const uint8_t> bytes) {
  auto s = streams::unsafeMemoryInput(bytes);
  return readMessage<T>(s);
}

}  // namespace protobuf_serialization

#define SVP_PROTOBUF(Type, ...)                                              \
  [[maybe_unused]] constexpr auto protobufFields(const Type*) {              \
    using ::protobuf_serialization::pbField;                                 \
    using ::protobuf_serialization::pbRequired;                              \
    using namespace ::protobuf_serialization;                                \
    return std::make_tuple(__VA_ARGS__);                                     \
  }
