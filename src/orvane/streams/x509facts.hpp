#pragma once
// What a certificate says of itself, read from its DER for the words of a
// chain the validator refused: the names it is for, who it is and who
// signed it, and when it is valid. Nothing here checks a signature or
// decides trust (BearSSL's validator does); a name read here only ever
// narrows what the validator accepted (an IP address host, which BearSSL
// does not match).
//
// The reader walks the DER with bounds checks at every element and keeps
// texts of at most kCertificateTextBytes and kCertificateNamesKept DNS
// names: the certificate is the server's, and a hostile one costs no more
// than its own bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr size_t kCertificateNamesKept = 16;
inline constexpr size_t kCertificateTextBytes = 128;

struct CertificateFacts {
  // The distinguished names as "CN=localhost, O=Example": the attributes a
  // reader knows (CN, O, OU, L, ST, C), in the certificate's order.
  std::string subject;
  std::string issuer;
  std::string commonName;             // the subject's first CN
  std::vector<std::string> dnsNames;  // the alternative names' dNSName entries, as written
  // The alternative names' iPAddress entries: 4 bytes (IPv4) or 16 (IPv6).
  std::vector<std::vector<uint8_t>> ipAddresses;
  bool hasAltNames = false;  // a subjectAltName extension is present
  size_t namesLeftOut = 0;   // DNS names past kCertificateNamesKept
  // Its issuer is its subject, byte for byte (a self-signed certificate,
  // or a root's).
  bool selfIssued = false;
  std::string notBefore, notAfter;  // "2026-01-02 03:04:05 UTC"; empty when unreadable
};

// None when `der` is no certificate this reader can walk.
std::optional<CertificateFacts> readCertificateFacts(std::span<const uint8_t> der);

// The names a TLS client compares its host with: the DNS names and IP
// addresses (as text) of the alternative names, or, without that
// extension, the common name.
std::vector<std::string> certificateHostNames(const CertificateFacts& facts);

// Whether the certificate is for the IP address `ip` (4 or 16 bytes): an
// iPAddress alternative name of those bytes, or, as BearSSL compares names,
// a dNSName (or without alternative names the common name) written as
// `ipText` (no letters, so case does not matter).
bool certificateNamesIp(const CertificateFacts& facts, std::span<const uint8_t> ip, std::string_view ipText);

}  // namespace orvane
