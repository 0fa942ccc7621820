/*
 * Builds DER values by measuring, growing the buffer, then encoding. Integers are appended to a
 * composite, which holds bare content; writing that composite into another buffer puts the tag and
 * length in front. The tagged encoders share one routine, so their size rules are the same.
 */
#include "zeze2r/crypto/minasn1.hpp"

#include <cstring>

#include "results/errors.hpp"

namespace zeze2r {

namespace {
// Size of the length field: one byte below 0x80, otherwise a count byte plus the big-endian value.
// 300 is 0x012C, so it needs 1 + 2 = 3.
size_t lengthBytes(uint64_t length) {
  if (length < 0x80) return 1;
  size_t n = 0;
  for (uint64_t v = length; v != 0; v >>= 8) ++n;
  return 1 + n;
}

// Tag, length and content; writes only when `dest` holds it all.
size_t encodeTagged(std::span<uint8_t> dest, uint8_t tag, std::span<const uint8_t> prefix,
                    std::span<const uint8_t> content) {
  // The prefix counts as content, so the encoded length covers the pad or unused-bits byte too.
  const size_t body = prefix.size() + content.size();
  const size_t total = 1 + lengthBytes(body) + body;
  if (dest.size() < total) return total;
  dest[0] = tag;
  size_t at = 1 + asn1EncodeLength(dest.subspan(1), body);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!prefix.empty()) std::memcpy(dest.data() + at, prefix.data(), prefix.size());
  at += prefix.size();
  if (!content.empty()) std::memcpy(dest.data() + at, content.data(), content.size());
  return total;
}
}  // namespace

size_t asn1EncodeLength(std::span<uint8_t> dest, uint64_t length) {
  const size_t total = lengthBytes(length);
  if (dest.size() < total) return total;
  if (total == 1) {
    dest[0] = static_cast<uint8_t>(length);
  } else {
    // The first byte is 0x80 plus the number of value bytes: 300 becomes 82 01 2C.
    dest[0] = static_cast<uint8_t>(0x80 + total - 1);
    for (size_t i = 1; i < total; ++i) dest[i] = static_cast<uint8_t>(length >> (8 * (total - 1 - i)));
  }
  return total;
}

size_t asn1EncodeInteger(std::span<uint8_t> dest, std::span<const uint8_t> value) {
  SVP_ASSERT(!value.empty(), "ASN.1 INTEGER of no bytes");
  // DER wants the shortest form, so leading zeros go, but the last byte stays: a zero value still
  // encodes as 02 01 00.
  size_t lead = 0;
  while (lead + 1 < value.size() && value[lead] == 0) ++lead;
  auto v = value.subspan(lead);
  static constexpr uint8_t kZero[1] = {0};
  // INTEGER is signed, so a top bit of 1 would read as negative. A zero byte in front keeps the
  // value positive: 0x80 becomes 02 02 00 80.
  const bool pad = v[0] >= 0x80;
  return encodeTagged(dest, 0x02, pad ? std::span<const uint8_t>(kZero) : std::span<const uint8_t>(), v);
}

size_t asn1EncodeInteger(std::span<uint8_t> dest, uint64_t value) {
  // All eight bytes are handed on and the leading zeros are stripped there, so 65537 ends as 02 03
  // 01 00 01.
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return asn1EncodeInteger(dest, std::span<const uint8_t>(be));
}

size_t asn1EncodeSequence(std::span<uint8_t> dest, std::span<const uint8_t> content) {
  return encodeTagged(dest, 0x30, {}, content);
}

size_t asn1EncodeBitString(std::span<uint8_t> dest, std::span<const uint8_t> bytes) {
  // The first content byte of a BIT STRING counts the unused bits at its end; whole bytes leave
  // none.
  static constexpr uint8_t kNoPadding[1] = {0};
  return encodeTagged(dest, 0x03, kNoPadding, bytes);
}

size_t asn1EncodeContextTag(std::span<uint8_t> dest, std::span<const uint8_t> content, unsigned tag) {
  // 0xA0 marks a context-specific constructed value, and the low four bits carry the number: tag 3
  // gives A3.
  return encodeTagged(dest, static_cast<uint8_t>(0xA0 + (tag & 0x0F)), {}, content);
}

Asn1Composite asn1Composite(Asn1Tag tag, unsigned idx) {
  Asn1Composite c;
  c.tag = tag;
  c.idx = idx;
  return c;
}

namespace {
template <class Encode>
void appendMeasured(Asn1Buffer& b, Encode&& encode) {
  // An empty destination is shorter than any encoding, so this first call only measures.
  const size_t need = encode(std::span<uint8_t>());
  b.extend(need);
  // The span is taken after extend, since resizing may move the storage. offset is where the
  // previous write ended, so writes belong before finish, which sets it back to 0.
  encode(std::span<uint8_t>(b.buffer).subspan(b.offset, need));
  b.offset += need;
  b.length = b.buffer.size();
}
}  // namespace

void write(Asn1Composite& composite, std::span<const uint8_t> integer) {
  appendMeasured(composite, [&](std::span<uint8_t> d) { return asn1EncodeInteger(d, integer); });
}

void write(Asn1Composite& composite, uint64_t integer) {
  appendMeasured(composite, [&](std::span<uint8_t> d) { return asn1EncodeInteger(d, integer); });
}

void write(Asn1Buffer& buffer, const Asn1Composite& composite) {
  SVP_ASSERT(!composite.buffer.empty(), "Composite value not finished");
  const std::span<const uint8_t> content = composite.buffer;
  appendMeasured(buffer, [&](std::span<uint8_t> d) {
    switch (composite.tag) {
      case Asn1Tag::BitString: return asn1EncodeBitString(d, content);
      case Asn1Tag::Context: return asn1EncodeContextTag(d, content, composite.idx);
      default: return asn1EncodeSequence(d, content);
    }
  });
}

void finish(Asn1Buffer& buffer) { buffer.offset = 0; }

}  // namespace zeze2r
