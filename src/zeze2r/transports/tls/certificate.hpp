#pragma once
// The peer TLS certificate. Each side of a QUIC connection presents a
// self-signed X.509 certificate whose key is a throw-away P-256 key; one
// extension (1.3.6.1.4.1.53594.1.1) carries the peer's identity key and
// that key's signature over the certificate's SubjectPublicKeyInfo, which
// ties the certificate to the peer id without any authority:
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING,   -- identity key, protobuf form
//                            signature OCTET STRING }  -- DER ECDSA over SHA-256 of
//                                                      -- "libp2p-tls-handshake:" || SPKI
//
// The certificate is otherwise: v3, a 20-byte random serial, ecdsa-with-
// SHA256, issuer = subject = CN <peer id in base58btc>, validity written as
// GeneralizedTime.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/peerid.hpp"

namespace zeze2r {

// An instant: whole seconds since 1970-01-01T00:00:00Z and a nanosecond
// part; ordered by seconds, then nanoseconds.
struct Time {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;  // 0 to 999,999,999
  auto operator<=>(const Time&) const = default;
};
// The wall clock, as a UTC instant.
Time wallClockNow() noexcept;

enum class EncodingFormat : uint8_t { DER, PEM };

struct CertificateX509 {
  std::vector<uint8_t> certificate;  // PEM certificate, or DER
  std::vector<uint8_t> privateKey;   // PEM: unencrypted PKCS#8; DER: the key type's own structure
};

struct P2pExtension {
  std::vector<uint8_t> publicKey;  // the identity key, protobuf form
  std::vector<uint8_t> signature;  // its signature over the signature message
};

struct P2pCertificate {
  P2pExtension extension;
  std::vector<uint8_t> pubKeyDer;  // the certificate's SubjectPublicKeyInfo
  Time validFrom;
  Time validTo;
};

SVP_DECLARE_ERROR(TLSCertificateError, LPError);
SVP_DECLARE_ERROR(KeyGenerationError, TLSCertificateError);
SVP_DECLARE_ERROR(CertificatePubKeySerializationError, TLSCertificateError);
SVP_DECLARE_ERROR(IdentitySigningError, TLSCertificateError);
SVP_DECLARE_ERROR(IdentityPubKeySerializationError, TLSCertificateError);
SVP_DECLARE_ERROR(CertificateCreationError, TLSCertificateError);
SVP_DECLARE_ERROR(CertificateParsingError, TLSCertificateError);
// A time text that is not the printed form of a certificate time.
SVP_DECLARE_ERROR(TimeParseError, results::ValueError);

// The bytes before the SubjectPublicKeyInfo in the signed message.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// The validity the transport gives its certificates:
// 1975-01-01T13:00:00Z to 4096-01-01T13:00:00Z.
inline constexpr Time kDefaultValidFrom{157813200, 0};
inline constexpr Time kDefaultValidTo{67090165200, 0};

// A certificate for the identity key, and its private key. Raises
// KeyGenerationError, CertificatePubKeySerializationError,
// IdentitySigningError, IdentityPubKeySerializationError,
// CertificateCreationError.
CertificateX509 generateX509(const KeyPair& identityKeyPair, Time validFrom, Time validTo, EncodingFormat encoding);

// The common name: the peer id of the identity key in base58btc.
std::string makeIssuerDN(const KeyPair& identityKeyPair);
// YYYYMMDDHHMMSSZ in UTC; the nanoseconds are dropped.
std::string makeASN1Time(Time time);
// kSignaturePrefix followed by the SubjectPublicKeyInfo.
std::vector<uint8_t> makeSignatureMessage(std::span<const uint8_t> pubKeyDer);

// Reads a presented DER certificate. Raises CertificateParsingError.
P2pCertificate parse(std::span<const uint8_t> certificateDer);
// Reads a time as OpenSSL prints it ("Jan  1 13:00:00 1975 GMT"). Raises
// TimeParseError.
Time parseCertTime(std::string_view text);

// The identity key the certificate proves at `now`: valid then (validFrom
// inclusive, validTo exclusive), a signature present, a secp256k1 identity
// key, and its signature over the certificate's own public key. Neither
// raises nor logs. The certificate's self-signature, issuer, subject and
// serial are not looked at.
std::optional<PublicKey> verifiedIdentityKey(const P2pCertificate& cert, Time now);
// The same at the wall clock's now.
std::optional<PublicKey> verifiedIdentityKey(const P2pCertificate& cert);

// REQUIRES: verifiedIdentityKey(cert) gave a key; a key that does not
// decode is a defect.
PublicKey publicKey(const P2pCertificate& cert);
// The peer id of publicKey(cert). Raises LPError.
PeerId peerId(const P2pCertificate& cert);

}  // namespace zeze2r
