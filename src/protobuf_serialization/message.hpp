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
//     (a template over the input also reads from a SpanInput, which the
//     messages of such fields are then read from where they lie)
//     (or `static bool read(...)`: false when it stored nothing, as for
//     an empty or dropped entry; the field is then skipped if unread)
//   static void write(streams::OutputStream&, const V&);
//   static size_t size(const V&);                      // bytes of the value
//
// A member `std::optional<X>` is an optional field (written only when set,
// a later occurrence replaces an earlier one); `std::vector<X>` (other than
// the bytes of a pbytes field; any allocator) is repeated, one record per
// element, never packed. `pbRequired` marks fields the message must contain.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protobuf_serialization/codec.hpp"

namespace protobuf_serialization {

struct pmessage {};  // an embedded message, wire type 2
// An embedded message read the way the publish-subscribe RPC reads its
// records: a zero length gives the empty record without the required-field
// check, and a repeated occurrence of an optional one is read into the
// record already there (lists appended, single fields replaced).
struct pembedded {};

template <class Kind>
concept CustomKind = requires {
  Kind::wireType;
};

template <class Kind>
constexpr uint8_t fieldWireType() {
  if constexpr (CustomKind<Kind>) {
    return Kind::wireType;
  } else if constexpr (std::is_same_v<Kind, pmessage> || std::is_same_v<Kind, pembedded>) {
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
  static_assert(Number > 0 && (Number < 19000 || Number > 19999), "reserved protobuf field number");
  return {name, ptr, true};
}

template <class T>
concept ProtobufMessage = requires {
  protobufFields(static_cast<const T*>(nullptr));
};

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
template <class T, class A>
struct IsRepeated<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, uint8_t>> {};
}  // namespace detail

template <ProtobufMessage T, class In>
T readMessage(In& s);
template <ProtobufMessage T, class In>
void readMessageInto(In& s, T& msg);

// A message may declare `constexpr bool protobufRequiredByPosition(const T*)`
// returning true: its missing required fields are then named by their
// zero-based position in the description rather than by field number.
template <class T>
constexpr bool requiredByPosition() {
  if constexpr (requires { protobufRequiredByPosition(static_cast<const T*>(nullptr)); })
    return protobufRequiredByPosition(static_cast<const T*>(nullptr));
  else return false;
}

// A message may declare `constexpr bool protobufDefaultInitialised(const T*)`
// returning true when every member initialises itself: an element of a
// list of it is then made by default-initialisation, which skips clearing
// the whole record first (value-initialisation does that, inline buffers
// included).
template <class T>
constexpr bool defaultInitialised() {
  if constexpr (requires { protobufDefaultInitialised(static_cast<const T*>(nullptr)); })
    return protobufDefaultInitialised(static_cast<const T*>(nullptr));
  else return false;
}

namespace detail {
template <class T>
struct DefaultInitialised {
  operator T() const {  // NOLINT(google-explicit-constructor): builds the element in place
    T v;
    return v;
  }
};
}  // namespace detail

// A custom kind may declare `static bool present(const V&)`: a plain
// (neither optional nor repeated) member is then written only when it
// answers true, as for bytes written only when non-empty.
template <class Kind, class V>
constexpr bool kindPresent(const V& v) {
  if constexpr (requires { Kind::present(v); }) return Kind::present(v);
  else return true;
}

// Whether every field of a message can be read from a SpanInput: the
// standard kinds can, a custom kind when its reader takes one (a message it
// embeds chooses its own input in turn).
template <ProtobufMessage T>
constexpr bool readsFromSpan();

namespace detail {
// What one value of a field reads into: an element of a list, the value of
// an optional.
template <class M>
struct FieldValue {
  using type = M;
};
template <class X>
struct FieldValue<std::optional<X>> {
  using type = X;
};
template <class X, class A>
requires IsRepeated<std::vector<X, A>>::value struct FieldValue<std::vector<X, A>> {
  using type = X;
};

template <class Kind, class V>
constexpr bool kindReadsFromSpan() {
  if constexpr (CustomKind<Kind>) return requires(SpanInput & s, V & v) {
      Kind::read(s, v);
    };
  else return true;
}
}  // namespace detail

template <ProtobufMessage T>
constexpr bool readsFromSpan() {
  return std::apply(
      [](const auto&... d) {
        return (detail::kindReadsFromSpan<
                    typename std::decay_t<decltype(d)>::KindType,
                    typename detail::FieldValue<typename std::decay_t<decltype(d)>::Member>::type>() &&
                ... && true);
      },
      protobufFieldsOf<T>());
}

// The body of an embedded message of declared length, bounded by that
// length: read where it lies when the stream's span holds it, else from a
// copy of exactly that many bytes. A message whose fields all read from a
// SpanInput is read from one, else from a memory input stream.
template <class V, class In, class Read>
void readEmbeddedBody(In& s, size_t len, Read read) {
  std::vector<uint8_t> spill;
  auto body = nextBytes(s, len, spill, "not enough bytes", false);  // body outlives the inner input
  if constexpr (readsFromSpan<V>()) {
    SpanInput inner(body);
    read(inner);
  } else {
    auto inner = streams::unsafeMemoryInput(body);
    read(inner);
  }
}

// The body of an embedded message into `v`, which is read into (not
// replaced) so that repeats merge.
template <class V, class In>
void readEmbeddedInto(In& s, V& v) {
  size_t len = readLength(s);
  if (len == 0) return;
  readEmbeddedBody<V>(s, len, [&](auto& inner) { readMessageInto<V>(inner, v); });
}
template <ProtobufMessage T>
size_t computeObjectSize(const T& msg);
template <ProtobufMessage T>
void writeMessage(streams::OutputStream& s, const T& msg);

// Reads one value of wire kind Kind into v.
template <class Kind, class V, class In>
void readKindValue(In& s, V& v) {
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
  } else if constexpr (std::is_same_v<Kind, pembedded>) {
    readEmbeddedInto(s, v);
  } else {
    static_assert(std::is_same_v<Kind, pmessage>);
    readEmbeddedBody<V>(s, readLength(s), [&](auto& inner) { v = readMessage<V>(inner); });
  }
}

// A custom kind whose reader reports whether it stored a value.
template <class Kind, class V, class In = streams::InputStream>
concept ReportingKind = requires(In& s, V& v) {
  { Kind::read(s, v) } -> std::same_as<bool>;
};

// One value; false when a custom reader stored nothing.
template <class Kind, class V, class In>
bool readKindInto(In& s, V& v) {
  if constexpr (ReportingKind<Kind, V, In>) {
    return Kind::read(s, v);
  } else {
    readKindValue<Kind>(s, v);
    return true;
  }
}

// One field: false when the header's wire type does not fit the field or
// its reader stored nothing.
template <class Desc, class T, class In>
bool readFieldInto(In& s, T& msg, FieldHeader header, const Desc& desc) {
  using Kind = typename Desc::KindType;
  using M = typename Desc::Member;
  if (header.wireType() != fieldWireType<Kind>()) return false;
  M& member = msg.*(desc.ptr);
  if constexpr (detail::IsOptional<M>::value && std::is_same_v<Kind, pembedded>) {
    if (!member) member.emplace();
    readEmbeddedInto(s, *member);
  } else if constexpr (detail::IsOptional<M>::value) {
    typename M::value_type v{};
    if (!readKindInto<Kind>(s, v)) return false;
    member = std::move(v);
  } else if constexpr (detail::IsRepeated<M>::value && std::is_same_v<Kind, pembedded>) {
    // Read in place: a record is not built aside and then moved in.
    using E = typename M::value_type;
    if constexpr (defaultInitialised<E>()) readEmbeddedInto(s, member.emplace_back(detail::DefaultInitialised<E>{}));
    else readEmbeddedInto(s, member.emplace_back());
  } else if constexpr (detail::IsRepeated<M>::value) {
    typename M::value_type v{};
    if (!readKindInto<Kind>(s, v)) return false;
    member.push_back(std::move(v));
  } else {
    return readKindInto<Kind>(s, member);
  }
  return true;
}

namespace detail {
// Which required fields are still missing: a bit per field of the
// description, by position.
template <class Fields, size_t... I>
constexpr uint64_t requiredMask(const Fields& fields, std::index_sequence<I...>) {
  return ((std::get<I>(fields).required ? (uint64_t{1} << I) : uint64_t{0}) | ... | uint64_t{0});
}
}  // namespace detail

template <ProtobufMessage T, class In>
void readMessageInto(In& s, T& msg) {
  static constexpr auto fields = protobufFieldsOf<T>();
  constexpr size_t count = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
  static_assert(count <= 64, "too many fields for the required-field mask");
  constexpr auto indices = std::make_index_sequence<count>();
  uint64_t missing = detail::requiredMask(fields, indices);
  while (s.readable()) {
    FieldHeader h = readHeader(s);
    uint32_t number = h.number();
    int64_t before = s.pos();
    bool accepted = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((!accepted && std::get<I>(fields).number == number &&
        (accepted = readFieldInto(s, msg, h, std::get<I>(fields))) && (missing &= ~(uint64_t{1} << I), true)),
       ...);
    }
    (indices);
    if (!accepted) {
      // Checked only here: a declared field's number is a valid one, and a
      // field not read has consumed nothing when its number is not.
      if (number == 0 || (number >= 19000 && number <= 19999))
        throw ProtobufReadError("Invalid field number: " + std::to_string(number));
      if (s.pos() == before) skipValue(s, h);
    }
  }
  if (missing != 0) {
    std::string text = "{";
    bool first = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (((missing >> I) & 1
            ? (text += first ? "" : ", ",
               text += std::to_string(requiredByPosition<T>() ? I : std::get<I>(fields).number), first = false, 0)
            : 0),
       ...);
    }
    (indices);
    throw ProtobufReadError("Message didn't encode a required field: " + text + "}");
  }
}

template <ProtobufMessage T, class In>
T readMessage(In& s) {
  T msg{};
  readMessageInto(s, msg);
  return msg;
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
    static_assert(std::is_same_v<Kind, pmessage> || std::is_same_v<Kind, pembedded>);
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
    return kindPresent<Kind>(member) ? header + kindValueSize<Kind>(member) : 0;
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
  } else if (kindPresent<Kind>(member)) {
    writeHeader(s, Desc::number, wt);
    writeKindValue<Kind>(s, member);
  }
}

template <ProtobufMessage T>
void writeMessage(streams::OutputStream& s, const T& msg) {
  static constexpr auto fields = protobufFieldsOf<T>();
  std::apply([&](const auto&... d) { (writeField(s, d, msg), ...); }, fields);
}

// Written into one buffer of the exact size, which becomes the result.
template <ProtobufMessage T>
std::vector<uint8_t> encode(const T& msg) {
  return writeToBytes(
      computeObjectSize(msg),
      [](streams::OutputStream& s, const void* m) { writeMessage(s, *static_cast<const T*>(m)); }, &msg);
}

template <ProtobufMessage T>
T decode(std::span<const uint8_t> bytes) {
  auto s = streams::unsafeMemoryInput(bytes);
  return readMessage<T>(s);
}

}  // namespace protobuf_serialization

#define SVP_PROTOBUF(Type, ...)                                 \
  [[maybe_unused]] constexpr auto protobufFields(const Type*) { \
    using ::protobuf_serialization::pbField;                    \
    using ::protobuf_serialization::pbRequired;                 \
    using namespace ::protobuf_serialization;                   \
    return std::make_tuple(__VA_ARGS__);                        \
  }
