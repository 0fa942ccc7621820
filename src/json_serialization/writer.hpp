/*
 * Builds JSON text in one pass, with two flags beside the container stack: `empty` says that the
 * innermost container has no child yet, `wantName` that an object is due a member name. A value
 * starts with beginElement, which places the comma in an array, and finishes with endElement or
 * endContainer, which set wantName for what follows. In an object the comma comes from writeName
 * instead, so names and values must alternate.
 */
#pragma once
// The JSON writer: a stack of open containers decides where commas, colons
// and (optionally) line breaks and indentation go, and the bytes go straight
// into the output stream. Calling out of order is a defect of the codec.

#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "json_serialization/codec.hpp"
#include "json_serialization/scan.hpp"
#include "results/errors.hpp"
#include "serialization/record.hpp"
#include "streams/outputs.hpp"
#include "streams/textio.hpp"
#include "utils/byteutils.hpp"

namespace json_serialization {

enum class CollectionKind : uint8_t { Array, Object };

// Writes `text` as a quoted JSON string with the writer's escapes.
void writeEscapedString(streams::OutputStream& s, std::string_view text);

template <class Flavor>
class JsonWriter {
 public:
  using FlavorType = Flavor;

  explicit JsonWriter(streams::OutputStream& s, bool pretty = false, bool typeAnnotations = false)
      : stream(s), hasTypeAnnotations(typeAnnotations), hasPrettyOutput(pretty) {}

  streams::OutputStream& stream;
  bool hasTypeAnnotations;
  bool hasPrettyOutput;
  std::vector<CollectionKind> stack;
  // Describes the container on top of `stack` only; closing a child sets it to false, since the
  // parent then holds at least that child.
  bool empty = false;
  bool wantName = false;

  bool inObject() const noexcept { return !stack.empty() && stack.back() == CollectionKind::Object; }
  bool inArray() const noexcept { return !stack.empty() && stack.back() == CollectionKind::Array; }

  void beginElement() {
    SVP_ASSERT(!wantName, "JSON value written where a member name is due");
    // Directly inside an object writeName has already placed the comma, and at the top level
    // nothing separates two values.
    if (inArray()) {
      if (empty) {
        empty = false;
      } else {
        stream.write(',');
      }
      if (hasPrettyOutput) indent(stack.size());
    }
  }
  void endElement() { wantName = inObject(); }

  void writeName(std::string_view name) {
    SVP_ASSERT(inObject() && wantName, "JSON member name written outside an object");
    wantName = false;
    if (empty) {
      empty = false;
    } else {
      stream.write(',');
    }
    if (hasPrettyOutput) indent(stack.size());
    stream.write('"');
    // The name goes out byte for byte, without escaping, so it must hold no quote, backslash or
    // control byte.
    stream.write(name);
    stream.write(hasPrettyOutput ? std::string_view("\": ") : std::string_view("\":"));
  }

  void beginObject() {
    // Runs before the push, so that the comma and indentation belong to the parent, not to the new
    // object.
    beginElement();
    stream.write('{');
    empty = true;
    wantName = true;
    stack.push_back(CollectionKind::Object);
  }
  template <class T>
  void beginObject() {
    beginObject();
    if (hasTypeAnnotations) writeMember("$type", std::string(serialization::typeNameOf<T>()));
  }
  void endObject() { endContainer(CollectionKind::Object, '}'); }
  void beginArray() {
    beginElement();
    stream.write('[');
    empty = true;
    stack.push_back(CollectionKind::Array);
  }
  void endArray() { endContainer(CollectionKind::Array, ']'); }

  // ---- primitive values, for codecs ----
  void writeUIntValue(uint64_t v) {
    beginElement();
    streams::writeText(stream, v);
    endElement();
  }
  void writeIntValue(int64_t v) {
    beginElement();
    if (v < 0) {
      stream.write('-');
      // Negated as unsigned, because -v overflows for the smallest int64: 0 - 2^63 wraps to
      // 9223372036854775808, its true magnitude.
      streams::writeText(stream, uint64_t(0) - static_cast<uint64_t>(v));
    } else {
      streams::writeText(stream, static_cast<uint64_t>(v));
    }
    endElement();
  }
  void writeFloatValue(double v) {
    beginElement();
    // The shortest text that reads back as the same double takes at most 24 characters, so the
    // conversion cannot run out of room.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    stream.write(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(res.ptr - buf));
    endElement();
  }
  void writeBoolValue(bool v) {
    beginElement();
    stream.write(v ? std::string_view("true") : std::string_view("false"));
    endElement();
  }
  void writeStringValue(std::string_view v) {
    beginElement();
    writeEscapedString(stream, v);
    endElement();
  }
  // Bytes as a string of lower-case hex digits with no prefix (the default
  // flavour's form of digests).
  void writeHexValue(std::span<const uint8_t> bytes) {
    beginElement();
    // Two quotes and two digits per byte, 66 bytes for a 32-byte digest, are reserved at once,
    // filled in place and then committed by a single advance.
    stream.ensureRunway(bytes.size() * 2 + 2);
    uint8_t* p = stream.runway();
    *p++ = '"';
    utils::toHex(std::span<char>(reinterpret_cast<char*>(p), bytes.size() * 2), bytes);
    p[bytes.size() * 2] = '"';
    stream.advance(bytes.size() * 2 + 2);
    endElement();
  }
  // Raw JSON text, unchanged and unchecked.
  void writeRawValue(std::string_view text) {
    beginElement();
    stream.write(text);
    endElement();
  }

  template <class T>
  void writeValue(const T& v) {
    JsonCodec<Flavor, T>::write(*this, v);
  }
  // A std::string picks the template above and so goes through JsonCodec; only views and C strings
  // land in these two overloads.
  void writeValue(std::string_view v) { writeStringValue(v); }
  void writeValue(const char* v) { writeStringValue(v); }

  template <class T>
  void writeMember(std::string_view name, const T& v) {
    writeName(name);
    writeValue(v);
  }

  template <serialization::Record T>
  void writeRecordValue(const T& rec) {
    beginObject<T>();
    serialization::forEachField(rec, [&](const auto& desc, const auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (FlavorTraits<Flavor>::omitOptionalFields && serialization::IsOptionalType<M>::value) {
        // Leaves this field only, before its name is written, so no comma or name is left behind.
        if (!member) return;
      }
      writeName(desc.name);
      writeValue(member);
    });
    endObject();
  }

  template <class Range>
  void writeArray(const Range& range) {
    beginArray();
    for (const auto& e : range) writeValue(e);
    endArray();
  }
  template <class Range>
  void writeIterable(const Range& range) {
    writeArray(range);
  }

 private:
  void indent(size_t depth) {
    stream.write('\n');
    for (size_t i = 0; i < depth; ++i) stream.write(std::string_view("  "));
  }
  void endContainer(CollectionKind kind, char close) {
    SVP_ASSERT(!stack.empty() && stack.back() == kind, "JSON container closed out of order");
    // Popped before indenting, so the closing bracket lines up with the line that opened it; an
    // empty container stays on one line as [] or {}.
    stack.pop_back();
    if (!empty && hasPrettyOutput) indent(stack.size());
    empty = false;
    stream.write(close);
    wantName = inObject();
  }
};

}  // namespace json_serialization
