#pragma once
// Identity keys of the peer-to-peer stack: scheme-tagged public and private
// keys, their protobuf form, and DER ECDSA signatures over SHA-256. Only
// secp256k1 keys exist; the other schemes are known by number and answered
// with SchemeError or false.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "secp256k1/secp256k1.hpp"

namespace zeze2r {

class Rng;

enum class PKScheme : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };
const char* enumName(PKScheme s) noexcept;

enum class CryptoError : uint8_t { KeyError = 0, SigError = 1, HashError = 2, SchemeError = 3 };
const char* enumName(CryptoError e) noexcept;

template <class T>
using CryptoResult = results::Result<T, CryptoError>;

struct PublicKey;

struct PrivateKey {
  PKScheme scheme = PKScheme::RSA;
  secp256k1::SkSecretKey skkey;  // when scheme is Secp256k1

  // A new secp256k1 key drawn from `rng`; a null rng is a defect.
  static CryptoResult<PrivateKey> random(Rng* rng);
  static CryptoResult<PrivateKey> random(PKScheme scheme, Rng* rng);
  // A secp256k1 key from its 32 raw bytes.
  static CryptoResult<PrivateKey> fromRaw(std::span<const uint8_t> bytes);

  bool operator==(const PrivateKey& o) const noexcept { return scheme == o.scheme && skkey.data == o.skkey.data; }
};

struct PublicKey {
  PKScheme scheme = PKScheme::RSA;
  secp256k1::SkPublicKey skkey;  // when scheme is Secp256k1

  // Decodes the protobuf key form; KeyError on any fault.
  static CryptoResult<PublicKey> init(std::span<const uint8_t> bytes);

  bool operator==(const PublicKey& o) const noexcept;
};

struct KeyPair {
  PrivateKey seckey;
  PublicKey pubkey;
};

// Decodes the protobuf key form: field 1 the key type, exactly 2; field 2
// a 33-byte compressed or 65-byte uncompressed secp256k1 point and nothing
// more. `key` is written only on success.
bool init(PublicKey& key, std::span<const uint8_t> bytes);

CryptoResult<PublicKey> getPublicKey(const PrivateKey& key);
// The 33-byte compressed point.
CryptoResult<std::vector<uint8_t>> getRawBytes(const PublicKey& key);
// The protobuf key form: 08 <type> 12 <length> <data>.
CryptoResult<std::vector<uint8_t>> getBytes(const PublicKey& key);
// "secp256k1 key (<130 hex digits>)", or "unsupported ... key".
std::string toString(const PublicKey& key);

struct Signature {
  std::vector<uint8_t> data;  // DER, as received; parsed when verified
  bool operator==(const Signature&) const = default;
};

// False for empty bytes; no format check.
bool init(Signature& sig, std::span<const uint8_t> bytes);
inline const std::vector<uint8_t>& getBytes(const Signature& sig) { return sig.data; }
// Upper-case hex of the bytes.
std::string toString(const Signature& sig);

// ECDSA over SHA-256 of the message with the library's deterministic nonce.
CryptoResult<Signature> sign(const PrivateKey& key, std::span<const uint8_t> message);
// False for a key of another scheme, a signature that is not DER, a high-S
// signature or one over other bytes; never raises.
bool verify(const Signature& sig, std::span<const uint8_t> message, const PublicKey& key);

}  // namespace zeze2r
