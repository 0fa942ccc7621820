#pragma once
// Per-type JSON codecs and how a flavour chooses them.
//
// A flavour is a type parameter of the reader and writer (`Json` here;
// `EthJson`, `JrpcSys`, `RestJson` in their own subsystems). The codec of
// type T under flavour F is `JsonCodec<F, T>`, with
//   template <class R> static void read(R& reader, T& value);
//   template <class W> static void write(W& writer, const T& value);
// By default it is the library's `DefaultJsonCodec<T>`; a flavour that needs
// its own form for a type specialises `JsonCodec` for that type (fully, or
// partially over a family of types), in its own subsystem, without touching
// this framework:
//
//   template <> struct json_serialization::JsonCodec<EthJson, Quantity> { ... };
//
// Records (SVP_RECORD) are read through their field table and written in
// declaration order by every flavour unless the flavour specialises them.
//
// A flavour may declare, as static constexpr members:
//   bool allowUnknownFields, requireAllFields  (reader options; default false)
//   bool omitOptionalFields  (skip empty optional fields when writing; default true)

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json_serialization/types.hpp"
#include "serialization/record.hpp"

namespace json_serialization {

template <class T>
struct DefaultJsonCodec;  // no default: a type without a codec does not compile

template <class Flavor, class T>
struct JsonCodec : DefaultJsonCodec<T> {};

template <class Flavor>
struct FlavorTraits {
  static constexpr bool allowUnknownFields = [] {
    if constexpr (requires { Flavor::allowUnknownFields; }) return Flavor::allowUnknownFields;
    return false;
  }();
  static constexpr bool requireAllFields = [] {
    if constexpr (requires { Flavor::requireAllFields; }) return Flavor::requireAllFields;
    return false;
  }();
  static constexpr bool omitOptionalFields = [] {
    if constexpr (requires { Flavor::omitOptionalFields; }) return Flavor::omitOptionalFields;
    return true;
  }();
};

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <>
struct DefaultJsonCodec<bool> {
  template <class R>
  static void read(R& r, bool& v) {
    v = r.parseBool();
  }
  template <class W>
  static void write(W& w, bool v) {
    w.writeBoolValue(v);
  }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct DefaultJsonCodec<T> {
  template <class R>
  static void read(R& r, T& v) {
    v = r.template parseIntAs<T>();
  }
  template <class W>
  static void write(W& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.writeIntValue(static_cast<int64_t>(v));
    } else {
      w.writeUIntValue(static_cast<uint64_t>(v));
    }
  }
};

template <std::floating_point T>
struct DefaultJsonCodec<T> {
  template <class R>
  static void read(R& r, T& v) {
    v = static_cast<T>(r.parseFloat());
  }
  template <class W>
  static void write(W& w, T v) {
    w.writeFloatValue(static_cast<double>(v));
  }
};

template <>
struct DefaultJsonCodec<std::string> {
  template <class R>
  static void read(R& r, std::string& v) {
    v = r.parseString();
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.writeStringValue(v);
  }
};

template <>
struct DefaultJsonCodec<JsonString> {
  template <class R>
  static void read(R& r, JsonString& v) {
    v = r.parseAsString();
  }
  template <class W>
  static void write(W& w, const JsonString& v) {
    w.writeRawValue(v.text);
  }
};

template <class T>
struct DefaultJsonCodec<std::optional<T>> {
  template <class R>
  static void read(R& r, std::optional<T>& v) {
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      v.reset();
    } else {
      v.emplace();
      r.readValue(*v);
    }
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      w.writeValue(*v);
    } else {
      w.writeRawValue("null");
    }
  }
};

template <class T>
requires IsStdVector<T>::value struct DefaultJsonCodec<T> {
  template <class R>
  static void read(R& r, T& v) {
    v.clear();
    r.parseArray([&] {
      r.chargeDecoded(sizeof(typename T::value_type));
      v.emplace_back();
      r.readValue(v.back());
    });
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.writeArray(v);
  }
};

template <class T>
requires IsStdArray<T>::value struct DefaultJsonCodec<T> {
  template <class R>
  static void read(R& r, T& v) {
    size_t i = 0;
    r.parseArray([&] {
      if (i >= v.size()) r.raiseUnexpectedValue("Too many items for " + std::to_string(v.size()) + "-element array");
      r.readValue(v[i++]);
    });
    if (i != v.size()) r.raiseUnexpectedValue("Not enough items for " + std::to_string(v.size()) + "-element array");
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.writeArray(v);
  }
};

template <serialization::Record T>
struct DefaultJsonCodec<T> {
  template <class R>
  static void read(R& r, T& v) {
    r.readRecordValue(v);
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.writeRecordValue(v);
  }
};

}  // namespace json_serialization
