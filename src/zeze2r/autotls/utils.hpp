#pragma once
// The names and values of one certificate issuance: the peer's DNS label,
// the dashed address name, the dns-01 key authorization, the certificate
// key's PEM text, and the wait until the broker's DNS records are visible.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvane/futures.hpp"
#include "orvane/time.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "zeze2r/crypto/rsa.hpp"
#include "zeze2r/nameresolving/nameresolver.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/transports/autotls_errors.hpp"

namespace zeze2r {

// "k" and the base36 text of the version-1 CID of the peer id's multihash
// under the libp2p-key codec. Raises AutoTLSError.
std::string encodePeerId(const PeerId& peerId);

// 203.0.113.7 gives 203-0-113-7, 2001:db8::1 gives 2001-db8--1, ::1 gives 0--1.
std::string dashedIpAddress(const orvane::IpAddress& ip);

// RFC 7638 thumbprint of an RSA public key (big-endian n and e).
std::string jwkThumbprint(std::span<const uint8_t> n, std::span<const uint8_t> e);
// The dns-01 TXT value: base64url(SHA-256(token "." thumbprint)).
std::string dns01KeyAuthorization(std::string_view token, const std::shared_ptr<RsaPrivateKey>& accountKey);

// PKCS#1 DER in "PRIVATE KEY" PEM armour, lines of 76 characters.
std::string privateKeyPem(std::span<const uint8_t> der);

// Unix time in nanoseconds, held at the int64 range for dates a server may
// name beyond it (after 2262 or before 1677).
int64_t unixNanos(std::chrono::sys_seconds t);

// Whether the TXT record "_acme-challenge." + baseDomain answers keyAuth as
// its first string and the address name resolves, within retries + 1
// attempts retryTime apart. Raises CancelledError only.
orvane::Future<bool> checkDNSRecords(orvane::IpAddress ipAddress, std::string baseDomain, std::string keyAuth,
                                     int retries, orvane::Duration retryTime, NameResolverRef nameResolver);

}  // namespace zeze2r
