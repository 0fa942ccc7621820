#pragma once
// Signed envelopes: a payload with the public key that signed it and a
// signature binding a domain (supplied by the receiver), the payload type
// and the payload.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"

namespace zeze2r {

enum class EnvelopeError : uint8_t {
  EnvelopeInvalidProtobuf = 0,
  EnvelopeFieldMissing = 1,
  EnvelopeInvalidSignature = 2,
  EnvelopeWrongType = 3,
};
const char* enumName(EnvelopeError e) noexcept;

struct Envelope {
  PublicKey publicKey;
  std::vector<uint8_t> payloadType;
  std::vector<uint8_t> payload;
  Signature signature;

  static results::Result<Envelope, CryptoError> init(const PrivateKey& key, std::span<const uint8_t> payloadType,
                                                     std::span<const uint8_t> payload, std::string_view domain);
  // As above for a signer whose public key is at hand (`pub` must be
  // `key`'s): deriving it again costs as much as the signature.
  static results::Result<Envelope, CryptoError> init(const PrivateKey& key, const PublicKey& pub,
                                                     std::span<const uint8_t> payloadType,
                                                     std::span<const uint8_t> payload, std::string_view domain);
  // Decodes and verifies against `domain`; the payload type is not checked.
  static results::Result<Envelope, EnvelopeError> decode(std::span<const uint8_t> bytes, std::string_view domain);

  bool operator==(const Envelope&) const = default;
};

// The bytes a signature covers: the length-prefixed domain, payload type
// and payload.
std::vector<uint8_t> signedBytes(std::string_view domain, std::span<const uint8_t> payloadType,
                                 std::span<const uint8_t> payload);

std::vector<uint8_t> encode(const Envelope& env);
bool verify(const Envelope& env, std::string_view domain);

template <class T>
struct SignedPayload {
  Envelope envelope;
  T data;
  bool operator==(const SignedPayload&) const = default;
};

}  // namespace zeze2r
