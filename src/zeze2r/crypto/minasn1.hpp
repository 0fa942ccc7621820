#pragma once
// A small ASN.1 DER writer: each encoder returns the bytes its encoding
// needs and writes only when `dest` is that long, so a caller measures
// first, grows its buffer, then encodes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zeze2r {

enum class Asn1Tag : uint8_t { NoSupport, Boolean, Integer, BitString, OctetString, Null, Oid, Sequence, Context };

size_t asn1EncodeLength(std::span<uint8_t> dest, uint64_t length);
// Unsigned big-endian bytes (at least one) as an INTEGER.
size_t asn1EncodeInteger(std::span<uint8_t> dest, std::span<const uint8_t> value);
size_t asn1EncodeInteger(std::span<uint8_t> dest, uint64_t value);
size_t asn1EncodeSequence(std::span<uint8_t> dest, std::span<const uint8_t> content);
size_t asn1EncodeBitString(std::span<uint8_t> dest, std::span<const uint8_t> bytes);
size_t asn1EncodeContextTag(std::span<uint8_t> dest, std::span<const uint8_t> content, unsigned tag);

struct Asn1Buffer {
  std::vector<uint8_t> buffer;
  size_t offset = 0;
  size_t length = 0;
  void extend(size_t n) { buffer.resize(buffer.size() + n); }
};

// The content of one constructed value.
struct Asn1Composite : Asn1Buffer {
  Asn1Tag tag = Asn1Tag::Sequence;
  unsigned idx = 0;  // context tag number
};

Asn1Composite asn1Composite(Asn1Tag tag, unsigned idx = 0);
// Appends an INTEGER of unsigned big-endian bytes.
void write(Asn1Composite& composite, std::span<const uint8_t> integer);
void write(Asn1Composite& composite, uint64_t integer);
// Appends the composite wrapped by its tag; it must hold content.
void write(Asn1Buffer& buffer, const Asn1Composite& composite);
void finish(Asn1Buffer& buffer);

}  // namespace zeze2r
