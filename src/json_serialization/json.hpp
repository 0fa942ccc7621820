#pragma once
// The default `Json` flavour and whole-input decoding and encoding for any
// flavour.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json_serialization/reader.hpp"
#include "json_serialization/writer.hpp"
#include "streams/inputs.hpp"
#include "streams/outputs.hpp"

namespace json_serialization {

// The library's default flavour: strict about unknown members only when
// asked, writes records with every present field.
struct Json {};

// Reads one value of type T from the whole input; bytes after the value are
// not examined. Raises the reader errors.
template <class T, class Flavor = Json>
T decode(std::string_view input) {
  auto s = streams::unsafeMemoryInput(input);
  JsonReader<Flavor> r(s);
  r.setDecodedSizeLimit(JsonReader<Flavor>::decodedSizeLimitFor(input.size()));
  T value{};
  r.readValue(value);
  return value;
}
template <class T, class Flavor = Json>
T decode(std::string_view input, bool allowUnknown, bool requireAll) {
  auto s = streams::unsafeMemoryInput(input);
  JsonReader<Flavor> r(s, allowUnknown, requireAll);
  r.setDecodedSizeLimit(JsonReader<Flavor>::decodedSizeLimitFor(input.size()));
  T value{};
  r.readValue(value);
  return value;
}
template <class T, class Flavor = Json>
T decode(std::span<const uint8_t> input) {
  return decode<T, Flavor>(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

// Compact JSON text of a value.
template <class Flavor = Json, class T>
std::string encode(const T& value, bool pretty = false) {
  return streams::textOf([&](streams::OutputStream& s) {
    JsonWriter<Flavor> w(s, pretty);
    w.writeValue(value);
  });
}

}  // namespace json_serialization
