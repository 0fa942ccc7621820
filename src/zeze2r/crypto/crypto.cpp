/*
 * Provides keys, signatures and their byte forms for Secp256k1; operations on another scheme
 * return SchemeError or false. Public keys travel as a small protobuf record of key type and key
 * data, which getBytes writes and init reads back. sign and verify both hash the message with
 * SHA-256 first, and signatures are carried as DER bytes.
 */
#include "zeze2r/crypto/crypto.hpp"

#include "hashes/sha2.hpp"
#include "protobuf_serialization/codec.hpp"
#include "utils/byteutils.hpp"

namespace zeze2r {

const char* enumName(PKScheme s) noexcept {
  switch (s) {
    case PKScheme::RSA: return "RSA";
    case PKScheme::Ed25519: return "Ed25519";
    case PKScheme::Secp256k1: return "Secp256k1";
    case PKScheme::ECDSA: return "ECDSA";
  }
  // Reached only by a value outside the enumerators.
  return "RSA";
}

const char* enumName(CryptoError e) noexcept {
  switch (e) {
    case CryptoError::KeyError: return "KeyError";
    case CryptoError::SigError: return "SigError";
    case CryptoError::HashError: return "HashError";
    case CryptoError::SchemeError: return "SchemeError";
  }
  return "KeyError";
}

CryptoResult<PrivateKey> PrivateKey::fromRaw(std::span<const uint8_t> bytes) {
  auto sk = secp256k1::SkSecretKey::fromRaw(bytes);
  if (!sk) return results::err(CryptoError::KeyError);
  return results::ok(PrivateKey{PKScheme::Secp256k1, sk.value()});
}

bool PublicKey::operator==(const PublicKey& o) const noexcept {
  if (scheme != o.scheme) return false;
  return scheme != PKScheme::Secp256k1 || skkey == o.skkey;
}

namespace {
namespace pb = protobuf_serialization;

// The key type and data fields of the protobuf key form; false on any
// protobuf fault. A later occurrence of a field replaces an earlier one.
bool readKeyFields(std::span<const uint8_t> bytes, std::optional<uint64_t>& type,
                   std::optional<std::vector<uint8_t>>& data) {
  try {
    auto s = streams::unsafeMemoryInput(bytes);
    while (s.readable()) {
      pb::FieldHeader h = pb::readHeader(s);
      if (h.number() == 1 && h.wireType() == pb::Varint) {
        type = pb::readVarint(s);
      } else if (h.number() == 2 && h.wireType() == pb::LengthDelim) {
        data = pb::readBytes(s);
      } else if (h.number() == 1 || h.number() == 2) {
        return false;  // a known field of the wrong wire type
      } else {
        // An unknown field's value has to be consumed, or the next header would be read from the
        // middle of it.
        pb::skipValue(s, h);
      }
    }
    return true;
  } catch (const serialization::SerializationError&) {
    return false;
  }
}
}  // namespace

// Both fields must be present. key is assigned only after the last check, so a failed call leaves
// it as it was.
bool init(PublicKey& key, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  std::optional<uint64_t> type;
  std::optional<std::vector<uint8_t>> data;
  if (!readKeyFields(bytes, type, data) || !type || !data) return false;
  if (*type != static_cast<uint64_t>(PKScheme::Secp256k1)) return false;
  const auto& d = *data;
  // A compressed point is exactly 33 bytes, an uncompressed one exactly 65;
  // the hybrid forms (0x06, 0x07) are refused.
  const bool compressed = d.size() == 33 && (d[0] == 0x02 || d[0] == 0x03);
  const bool uncompressed = d.size() == 65 && d[0] == 0x04;
  if (!compressed && !uncompressed) return false;
  // Length and prefix do not prove that the bytes name a valid point, so this parse can still
  // fail.
  auto pk = secp256k1::SkPublicKey::fromRaw(d);
  if (!pk) return false;
  key = PublicKey{PKScheme::Secp256k1, pk.value()};
  return true;
}

CryptoResult<PublicKey> PublicKey::init(std::span<const uint8_t> bytes) {
  PublicKey key;
  if (!zeze2r::init(key, bytes)) return results::err(CryptoError::KeyError);
  return results::ok(key);
}

CryptoResult<PublicKey> getPublicKey(const PrivateKey& key) {
  if (key.scheme != PKScheme::Secp256k1) return results::err(CryptoError::SchemeError);
  return results::ok(PublicKey{PKScheme::Secp256k1, secp256k1::toPublicKey(key.skkey)});
}

CryptoResult<std::vector<uint8_t>> getRawBytes(const PublicKey& key) {
  if (key.scheme != PKScheme::Secp256k1) return results::err(CryptoError::SchemeError);
  auto raw = key.skkey.toRawCompressed();
  return results::ok(std::vector<uint8_t>(raw.begin(), raw.end()));
}

CryptoResult<std::vector<uint8_t>> getBytes(const PublicKey& key) {
  if (key.scheme != PKScheme::Secp256k1) return results::err(CryptoError::SchemeError);
  // The key is written compressed whatever form it was read from: a 69-byte record holding an
  // uncompressed point comes back as 37 bytes. Compare keys, not their received bytes.
  auto raw = key.skkey.toRawCompressed();
  std::vector<uint8_t> out;
  out.reserve(4 + raw.size());
  // Each tag is the field number shifted left by 3 plus the wire type: field 1 as varint gives
  // 0x08, field 2 as length-delimited gives 0x12. The length 33 is below 128, so it fits a
  // one-byte varint.
  out.insert(out.end(), {0x08, static_cast<uint8_t>(PKScheme::Secp256k1), 0x12, static_cast<uint8_t>(raw.size())});
  out.insert(out.end(), raw.begin(), raw.end());
  return results::ok(std::move(out));
}

std::string toString(const PublicKey& key) {
  switch (key.scheme) {
    case PKScheme::Secp256k1: return "secp256k1 key (" + key.skkey.toHex() + ")";
    case PKScheme::RSA: return "unsupported RSA key";
    case PKScheme::Ed25519: return "unsupported ed25519 key";
    case PKScheme::ECDSA: return "unsupported secp256r1 key";
  }
  return "unsupported RSA key";
}

// Takes any bytes that are not empty; whether they are DER is found out in verify. On empty input
// sig keeps its old value.
bool init(Signature& sig, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  sig.data.assign(bytes.begin(), bytes.end());
  return true;
}

std::string toString(const Signature& sig) { return utils::toUpperHex(sig.data); }

CryptoResult<Signature> sign(const PrivateKey& key, std::span<const uint8_t> message) {
  if (key.scheme != PKScheme::Secp256k1) return results::err(CryptoError::SchemeError);
  const auto digest = hashes::sha256::digest(message);
  const auto sig = secp256k1::sign(key.skkey, digest.data);
  // 72 bytes is the DER maximum here: a 2-byte sequence header and two integers of 2 header bytes
  // plus up to 33 value bytes, 2 + 2 * 35. The 33rd byte is a leading zero that keeps a number
  // with its top bit set positive. Shorter signatures are common, so the result is cut to len.
  std::array<uint8_t, 72> der{};
  const size_t len = sig.toDer(der);
  return results::ok(Signature{std::vector<uint8_t>(der.begin(), der.begin() + static_cast<ptrdiff_t>(len))});
}

// A wrong scheme, an empty signature and malformed DER all give false, the same answer as a
// signature that does not match.
bool verify(const Signature& sig, std::span<const uint8_t> message, const PublicKey& key) {
  if (key.scheme != PKScheme::Secp256k1 || sig.data.empty()) return false;
  auto parsed = secp256k1::SkSignature::fromDer(sig.data);
  if (!parsed) return false;
  const auto digest = hashes::sha256::digest(message);
  return secp256k1::verify(parsed.value(), digest.data, key.skkey);
}

}  // namespace zeze2r
