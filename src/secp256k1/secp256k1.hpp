#pragma once
// Typed secp256k1 keys and ECDSA signatures over libsecp256k1: which byte
// forms are accepted, which library context each operation uses, and the
// error texts. Parsing, serialising and ECDH use the library's static
// context; signing, verification, derivation and recovery use a per-thread
// context made on the thread's first such call.
//
// Parse failures are returned as typed errors (a kind and the text); a library failure where a
// valid object cannot fail (serialising, deriving, signing) is a defect.

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"

namespace secp256k1 {

// Why bytes did not make a key or signature, or an operation on valid
// objects found nothing: the kind to branch on, and the text.
enum class SkErrorKind : uint8_t {
  wrongLength,     // the input is too short (or, for a secret key, not 32 bytes)
  badFormat,       // a public key's first byte is not a known prefix
  invalid,         // the library refuses the bytes: off the curve, out of range, bad DER, bad recovery id
  noRecovery,      // no public key recovers from this signature and message
  noSharedSecret,  // ECDH found no shared point
};
std::string_view enumName(SkErrorKind k) noexcept;

struct SkError {
  SkErrorKind kind;
  std::string message;
  bool operator==(const SkError&) const = default;
};
inline void appendText(std::string& out, const SkError& e) { out += e.message; }
std::ostream& operator<<(std::ostream& os, const SkError& e);

template <class T>
using SkResult = results::Result<T, SkError>;

using SkMessage = std::array<uint8_t, 32>;

struct SkSecretKey {
  std::array<uint8_t, 32> data{};
  // 32 bytes with 0 < value < the curve order.
  static SkResult<SkSecretKey> fromRaw(std::span<const uint8_t> bytes);
};

struct SkPublicKey {
  secp256k1_pubkey data{};
  // 33 bytes (0x02/0x03) or 65 bytes (0x04, 0x06, 0x07); longer input is cut.
  static SkResult<SkPublicKey> fromRaw(std::span<const uint8_t> bytes);
  std::array<uint8_t, 33> toRawCompressed() const;
  std::array<uint8_t, 65> toRaw() const;
  std::string toHex() const;  // 130 digits of the 65-byte form
  friend bool operator==(const SkPublicKey& a, const SkPublicKey& b);
};

struct SkSignature {
  secp256k1_ecdsa_signature data{};
  // The first 64 bytes as compact R, S.
  static SkResult<SkSignature> fromRaw(std::span<const uint8_t> bytes);
  static SkResult<SkSignature> fromDer(std::span<const uint8_t> bytes);
  std::array<uint8_t, 64> toRaw() const;
  // Copies the DER form into `buffer` when it fits; returns its length.
  size_t toDer(std::span<uint8_t> buffer) const;
};

struct SkRecoverableSignature {
  secp256k1_ecdsa_recoverable_signature data{};
  // R (32), S (32), recovery id 0..3; bytes after the 65th are ignored.
  static SkResult<SkRecoverableSignature> fromRaw(std::span<const uint8_t> bytes);
  std::array<uint8_t, 65> toRaw() const;
};

// Deterministic (the library's default nonce function, no extra data).
SkSignature sign(const SkSecretKey& key, const SkMessage& msg);
SkRecoverableSignature signRecoverable(const SkSecretKey& key, const SkMessage& msg);
bool verify(const SkSignature& sig, const SkMessage& msg, const SkPublicKey& key);
SkResult<SkPublicKey> recover(const SkRecoverableSignature& sig, const SkMessage& msg);
SkPublicKey toPublicKey(const SkSecretKey& key);

// Up to 1,000,001 attempts to draw a valid key from `rng`; a source that
// never gives one is a defect.
using Rng = std::function<void(std::span<uint8_t>)>;
SkSecretKey random(const Rng& rng);

// ECDH with a caller-supplied hash callback writing 33 bytes.
SkResult<std::array<uint8_t, 33>> ecdh(const SkSecretKey& secret, const SkPublicKey& pub,
                                       secp256k1_ecdh_hash_function hashFn, void* data);
// The callback whose secret is the compressed shared point.
int ecdhSharedSecretFullHash(unsigned char* output, const unsigned char* x, const unsigned char* y, void* data);

// The calling thread's signing context, and the callbacks installed on it.
const secp256k1_context* getContext();
secp256k1_context* init();
[[noreturn]] void illegalCallback(const char* message, void* data);
[[noreturn]] void errorCallback(const char* message, void* data);

// The Ethereum forms: a public key as 64 raw bytes (X, Y).
namespace keys {
struct PublicKey {
  SkPublicKey key;
  // 33 compressed bytes, or 64 or more (X, Y from the first 64).
  static SkResult<PublicKey> fromRaw(std::span<const uint8_t> bytes);
  std::array<uint8_t, 64> toRaw() const;
};
}  // namespace keys

}  // namespace secp256k1
