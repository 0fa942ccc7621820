/*
 * Checks the caller's certificate, key and ALPN names, encodes the names in wire form and only
 * then builds the shared configuration, so a rejected input leaves no partial object. An empty
 * certificate with an empty key passes, as do an empty ALPN list and a null verifier.
 */
#include "quic_engine/tls/tlsconfig.hpp"

#include <string_view>
#include <unordered_set>

namespace quic_engine {

std::shared_ptr<const TLSConfig> TLSConfig::init(std::vector<uint8_t> certificate, std::vector<uint8_t> key,
                                                 const std::vector<std::string>& alpn,
                                                 std::shared_ptr<CertificateVerifier> certVerifier) {
  if (!certificate.empty() && key.empty()) throw QuicConfigError("key is required in TLSConfig");
  if (certificate.empty() && !key.empty()) throw QuicConfigError("certificate is required in TLSConfig");
  std::string wire;
  // Holds views into the strings of alpn, which outlives it.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : alpn) {
    if (name.empty() || name.size() > 255) throw QuicConfigError("ALPN protocol names must contain 1 to 255 bytes");
    if (!seen.insert(name).second) throw QuicConfigError("ALPN protocol names must be unique");
    // One byte holds the length, hence the limit of 255 above: "h3" is written as 2, 'h', '3'.
    wire += static_cast<char>(name.size());
    wire += name;
  }
  if (wire.size() > 65535) throw QuicConfigError("ALPN protocol list is too long");
  // A list accepted above that the TLS library would refuse when a session
  // is set up: refused here, while the caller can still act on it.
  if (alpn.size() > kMaxAlpnNames) throw QuicConfigError("ALPN protocol lists of more than 8 names are not supported");
  // This limit is tighter than the wire format's: a 40-byte name passes the first loop and is
  // refused here.
  for (const std::string& name : alpn)
    if (name.size() > kMaxAlpnNameBytes)
      throw QuicConfigError("ALPN protocol names of more than 31 bytes are not supported");

  auto config = std::make_shared<TLSConfig>();
  config->certVerifier = std::move(certVerifier);
  config->certificate = std::move(certificate);
  config->key = std::move(key);
  config->alpnWire = std::move(wire);
  return config;
}

}  // namespace quic_engine
