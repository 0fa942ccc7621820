#pragma once
// Protobuf field kinds for the stack's own values, for messages described
// with SVP_PROTOBUF. Each is length-delimited; a field of another wire
// type or with empty bytes is not read. A bad value raises
// ProtobufValueError, except in the repeated-address kind, which drops it.

#include <string_view>
#include <type_traits>

#include "protobuf_serialization/message.hpp"
#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r {

// A field that is well-formed protobuf but whose bytes are no value of its
// kind (an address, a key, a peer id, a signature).
SVP_DECLARE_ERROR(PbFieldValueError, protobuf_serialization::ProtobufValueError);

namespace pbdetail {
namespace pb = protobuf_serialization;

template <class Bytes>
void writeBytes(streams::OutputStream& s, const Bytes& b) {
  pb::writeLengthDelimited(s, std::span<const uint8_t>(b.data(), b.size()));
}
inline size_t bytesSize(size_t n) { return pb::varintLen(n) + n; }
}  // namespace pbdetail

// A single address ("observedAddr", a peer record's "address").
struct PbMultiAddress {
  static constexpr uint8_t wireType = protobuf_serialization::LengthDelim;
  static bool read(streams::InputStream& s, MultiAddress& ma) {
    if (!readValid(s, ma)) throw PbFieldValueError("Invalid MultiAddress");
    return !ma.isEmpty();
  }
  // The field's bytes as an address: true when empty (nothing stored) or
  // valid; false for bytes that are no address.
  static bool readValid(streams::InputStream& s, MultiAddress& ma) {
    MultiAddress read;
    read.data = initVBuffer(protobuf_serialization::readBytes(s));
    if (read.isEmpty()) {
      ma = MultiAddress{};
      return true;
    }
    if (!validate(read)) return false;
    ma = std::move(read);
    return true;
  }
  static void write(streams::OutputStream& s, const MultiAddress& ma) { pbdetail::writeBytes(s, ma.data.buffer); }
  static size_t size(const MultiAddress& ma) { return pbdetail::bytesSize(ma.data.length()); }
};

// Repeated addresses ("addrs", "listenAddrs"): an empty or invalid entry
// is consumed and dropped, and decoding goes on.
struct PbMultiAddresses : PbMultiAddress {
  static bool read(streams::InputStream& s, MultiAddress& ma) { return readValid(s, ma) && !ma.isEmpty(); }
};

struct PbPublicKey {
  static constexpr uint8_t wireType = protobuf_serialization::LengthDelim;
  static bool read(streams::InputStream& s, PublicKey& key) {
    auto bytes = protobuf_serialization::readBytes(s);
    if (bytes.empty()) return false;
    if (!init(key, bytes)) throw PbFieldValueError("Invalid PublicKey");
    return true;
  }
  static std::vector<uint8_t> encoded(const PublicKey& key) {
    auto b = getBytes(key);
    if (!b) results::raiseAssertionDefect(std::string("failed to get key bytes ") + enumName(b.error()));
    return std::move(b).value();
  }
  static void write(streams::OutputStream& s, const PublicKey& key) { pbdetail::writeBytes(s, encoded(key)); }
  static size_t size(const PublicKey& key) { return pbdetail::bytesSize(encoded(key).size()); }
};

struct PbPeerId {
  static constexpr uint8_t wireType = protobuf_serialization::LengthDelim;
  static bool read(streams::InputStream& s, PeerId& pid) {
    auto bytes = protobuf_serialization::readBytes(s);
    if (bytes.empty()) return false;
    if (!init(pid, std::move(bytes))) throw PbFieldValueError("Invalid PeerId");
    return true;
  }
  static void write(streams::OutputStream& s, const PeerId& pid) { pbdetail::writeBytes(s, pid.data); }
  static size_t size(const PeerId& pid) { return pbdetail::bytesSize(pid.data.size()); }
};

struct PbSignature {
  static constexpr uint8_t wireType = protobuf_serialization::LengthDelim;
  static bool read(streams::InputStream& s, Signature& sig) {
    auto bytes = protobuf_serialization::readBytes(s);
    if (bytes.empty()) return false;
    if (!init(sig, bytes)) throw PbFieldValueError("Invalid Signature");
    return true;
  }
  static void write(streams::OutputStream& s, const Signature& sig) { pbdetail::writeBytes(s, sig.data); }
  static size_t size(const Signature& sig) { return pbdetail::bytesSize(sig.data.size()); }
};

// An enumeration field: the varint's low 32 bits as a signed value; a value
// outside the type is read and dropped (the field keeps what it held).
template <class E, bool (*Valid)(int32_t) noexcept>
struct PbCheckedEnum {
  static constexpr uint8_t wireType = protobuf_serialization::Varint;
  static bool read(streams::InputStream& s, E& e) {
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(protobuf_serialization::readVarint(s)));
    if (!Valid(v)) return false;
    e = static_cast<E>(v);
    return true;
  }
  static void write(streams::OutputStream& s, E e) { protobuf_serialization::writeVarint(s, static_cast<uint64_t>(e)); }
  static size_t size(E e) { return protobuf_serialization::varintLen(static_cast<uint64_t>(e)); }
};

// A proto3 singular field: written only when not zero (not empty), read as
// `Kind`.
template <class Kind>
struct PbNonZero {
  static constexpr uint8_t wireType = protobuf_serialization::fieldWireType<Kind>();
  template <class V>
  static bool read(streams::InputStream& s, V& v) {
    if constexpr (std::is_enum_v<V> && protobuf_serialization::CustomKind<Kind>) return Kind::read(s, v);
    else return protobuf_serialization::readKindInto<Kind>(s, v);
  }
  template <class V>
  static void write(streams::OutputStream& s, const V& v) {
    protobuf_serialization::writeKindValue<Kind>(s, v);
  }
  template <class V>
  static size_t size(const V& v) {
    return protobuf_serialization::kindValueSize<Kind>(v);
  }
  template <class V>
  static bool present(const V& v) {
    if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) return v != V{};
    else return !v.empty();
  }
};

// A refusal of the reader as `kind`, with the text "failed to decode <type>
// from protobuf bytes. " and the reader's message.
template <class Kind>
DecodeError<Kind> protobufFault(std::string_view type, Kind kind, const serialization::SerializationError& e) {
  std::string text = "failed to decode ";
  text.append(type).append(" from protobuf bytes. ").append(e.message());
  return DecodeError<Kind>{kind, std::move(text)};
}

// Runs `read`, which reads one protobuf message and raises the reader's
// errors: a field of the kinds above with bad bytes becomes `badField`,
// any other refusal `malformed` (see protobufFault).
template <class Kind, class F>
auto readProtobuf(std::string_view type, Kind malformed, Kind badField, F&& read)
    -> results::Result<std::invoke_result_t<F>, DecodeError<Kind>> {
  try {
    return results::ok(read());
  } catch (const PbFieldValueError& e) {
    return results::err(protobufFault(type, badField, e));
  } catch (const serialization::SerializationError& e) {
    return results::err(protobufFault(type, malformed, e));
  }
}

// readProtobuf with the kinds of PbDecodeError.
template <class F>
auto readProtobuf(std::string_view type, F&& read) {
  return readProtobuf(type, PbDecodeErrorKind::Malformed, PbDecodeErrorKind::InvalidField, std::forward<F>(read));
}

}  // namespace zeze2r
