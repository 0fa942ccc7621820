#pragma once
// The certificate toolkit: plain procedures over OpenSSL for the key, ASN.1
// and X.509 work of the peer TLS certificate (certificate.hpp) and of the
// ACME client's signing request. Each returns its value or a negative
// CertError and never raises; whatever a procedure made is released on
// every path, and a failure leaves nothing on OpenSSL's error queue.
//
// Argument order throughout: the key first, then the inputs, then the
// encoding. A CertificateKey made here belongs to the caller, who releases
// it with cert_free_key; every other procedure only borrows it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zeze2r {

using CertError = int32_t;
template <class T>
using CertResult = results::Result<T, CertError>;

// The codes, each with what failed. The certificate module prints them in
// decimal ("-6").
namespace certerr {
inline constexpr CertError NoKey = -1;            // no key given, or empty private-key bytes
inline constexpr CertError Alloc = -2;            // an allocation failed
inline constexpr CertError KeyGen = -6;           // key generation failed
inline constexpr CertError CertNew = -7;          // certificate object not created
inline constexpr CertError ExtNew = -8;           // extension object not created
inline constexpr CertError ExtAdd = -9;           // extension not added to the certificate
inline constexpr CertError EmptyValue = -10;      // empty signature or identity key given; an
                                                  // octet string not set; extension value or
                                                  // one of its elements empty
inline constexpr CertError Bio = -11;             // memory BIO not made or empty; private key
                                                  // bytes not readable
inline constexpr CertError Sign = -12;            // signing failed (certificate or request)
inline constexpr CertError EmptyCert = -14;       // certificate bytes empty
inline constexpr CertError Curve = -16;           // P-256 not set on the key-generation context
inline constexpr CertError SerialBytes = -17;     // serial-number bytes not converted to a number
inline constexpr CertError Validity = -19;        // validity times not set
inline constexpr CertError Write = -20;           // writing a key or certificate failed
inline constexpr CertError Serial = -21;          // serial number not set
inline constexpr CertError KeyGenCtx = -22;       // key-generation context not made or initialised
inline constexpr CertError BigNum = -24;          // big number not allocated
inline constexpr CertError NameNew = -25;         // name not allocated
inline constexpr CertError NameEntry = -26;       // common name not added
inline constexpr CertError Subject = -27;         // subject name not set
inline constexpr CertError Issuer = -28;          // issuer name not set
inline constexpr CertError TimeNew = -29;         // time object not allocated
inline constexpr CertError PubKeySet = -30;       // public key not set (certificate or request)
inline constexpr CertError OctetNew = -31;        // octet string not allocated
inline constexpr CertError NotCert = -32;         // bytes are not one DER X.509 certificate
inline constexpr CertError PubKeyRead = -33;      // certificate public key not readable (unused: the
                                                  // key is not decoded, see cert_parse)
inline constexpr CertError ExtMissing = -34;      // the peer extension is not there
inline constexpr CertError ExtGet = -35;          // the peer extension not retrievable
inline constexpr CertError NotSequence = -36;     // extension value is not one SEQUENCE
inline constexpr CertError SequenceSize = -37;    // SEQUENCE does not hold exactly two elements
inline constexpr CertError NotOctetString = -38;  // a SEQUENCE element is not an OCTET STRING
inline constexpr CertError OidCreate = -39;       // object identifier not registered
inline constexpr CertError PubKeyLength = -40;    // public key DER length not positive
inline constexpr CertError PubKeyWrite = -41;     // public key not written as DER
inline constexpr CertError ReqNew = -44;          // signing request not created
inline constexpr CertError ReqWrite = -45;        // signing request not written as DER
inline constexpr CertError ReqNoKey = -46;        // no key given to cert_signing_req
inline constexpr CertError SubjectAltName = -47;  // subjectAltName not built or not added
inline constexpr CertError NameTooLong = -48;     // domain name longer than 253 characters
inline constexpr CertError LabelTooLong = -49;    // a domain label longer than 63 characters
inline constexpr CertError EmptyLabel = -50;      // an empty domain label
inline constexpr CertError EmptyName = -51;       // empty domain name
inline constexpr CertError ExtEncode = -52;       // extension SEQUENCE content not encoded
}  // namespace certerr

// Encodings of keys and certificates.
enum class cert_format_t : uint8_t { DER = 0, PEM = 1 };

struct CertificateKey {
  evp_pkey_st* pkey = nullptr;
};

// What cert_parse takes out of a certificate; no OpenSSL handle.
struct ParsedCertificate {
  std::vector<uint8_t> signature;  // the extension SEQUENCE's second element
  std::vector<uint8_t> identPubk;  // its first element
  std::vector<uint8_t> certPubk;   // the certificate's SubjectPublicKeyInfo, as it stands in it
  std::string validFrom;           // notBefore as OpenSSL prints it ("Jan  1 13:00:00 1975 GMT")
  std::string validTo;             // notAfter, likewise
};

// The peer extension's object identifier.
inline constexpr const char* kZeze2rOid = "1.3.6.1.4.1.53594.1.1";

// The NID of the peer extension, registered on first use under the short
// name "zeze2r_tls"; the same on every call in a process.
CertResult<int32_t> ensure_zeze2r_oid();

// A new ECDSA key on P-256.
CertResult<CertificateKey> cert_generate_key();
// A private key from DER: PKCS#8 or the key type's own structure.
CertResult<CertificateKey> cert_new_key_t(std::span<const uint8_t> seckey);
void cert_free_key(CertificateKey key) noexcept;

// PEM: unencrypted PKCS#8; DER: the key type's own private-key structure.
CertResult<std::vector<uint8_t>> cert_serialize_privk(const CertificateKey& key, cert_format_t format);
// The SubjectPublicKeyInfo.
CertResult<std::vector<uint8_t>> cert_serialize_pubk(const CertificateKey& key, cert_format_t format);

// A signing request, DER, with one subjectAltName entry DNS:<cn> (the name
// as given, a trailing dot kept). The name is checked first: at most 253
// characters, labels of 1 to 63 characters (one trailing dot allowed).
CertResult<std::vector<uint8_t>> cert_signing_req(std::string_view cn, const CertificateKey& key);

struct CertGenerateArgs {
  const CertificateKey* key = nullptr;
  std::span<const uint8_t> signature;  // the identity signature
  std::span<const uint8_t> identPubk;  // the identity key, protobuf form
  std::string cn;                      // issuer and subject common name
  std::string validFrom;               // YYYYMMDDHHMMSSZ
  std::string validTo;                 // YYYYMMDDHHMMSSZ
  cert_format_t format = cert_format_t::DER;
};
// A self-signed v3 certificate carrying the peer extension, signed with the
// key and SHA-256.
CertResult<std::vector<uint8_t>> cert_generate(const CertGenerateArgs& args);

// Takes a presented certificate apart. DER must be exactly one certificate
// with nothing after it. The public key is taken as bytes, not decoded:
// whether it is a key the TLS library can use, the handshake shows.
CertResult<ParsedCertificate> cert_parse(std::span<const uint8_t> certificate, cert_format_t format);

}  // namespace zeze2r
