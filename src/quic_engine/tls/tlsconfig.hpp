#pragma once
// The TLS configuration of QUIC engine contexts: the local certificate and
// key (PEM), the ALPN list in wire form and the verifier of the peer's
// certificates. Immutable once made; shared by the contexts that use it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic_engine/tls/certificateverifier.hpp"
#include "results/errors.hpp"

namespace quic_engine {

// The QUIC engine layer's errors: set-up failures, and invalid TLS or
// engine configurations.
SVP_DECLARE_ERROR(QuicError, results::CatchableError);
SVP_DECLARE_ERROR(QuicConfigError, QuicError);

// The ALPN protocol of peer-to-peer QUIC connections.
inline constexpr std::string_view kP2pAlpn = "libp2p";

// What the TLS library negotiates at most: this many ALPN names, each of
// at most this many bytes.
inline constexpr size_t kMaxAlpnNames = 8;
inline constexpr size_t kMaxAlpnNameBytes = 31;

struct TLSConfig {
  std::shared_ptr<CertificateVerifier> certVerifier;  // decides on the peer's certificates
  std::vector<uint8_t> certificate;                   // PEM; empty when this side presents none
  std::vector<uint8_t> key;                           // PEM; empty exactly when certificate is
  std::string alpnWire;  // per name: a length byte (1 to 255) and the name, in the given order

  // Raises QuicConfigError: a certificate without key or the reverse; an
  // ALPN name of 0 or more than 255 bytes, or one given twice; a wire list
  // over 65535 bytes; a list the TLS library cannot carry (more than
  // kMaxAlpnNames names, or a name over kMaxAlpnNameBytes).
  static std::shared_ptr<const TLSConfig> init(std::vector<uint8_t> certificate, std::vector<uint8_t> key,
                                               const std::vector<std::string>& alpn,
                                               std::shared_ptr<CertificateVerifier> certVerifier);
};

}  // namespace quic_engine
