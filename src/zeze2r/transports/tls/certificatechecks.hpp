#pragma once
// The QUIC transport's checks of a peer's certificates: exactly one
// certificate, a valid peer certificate proving an identity key, and, when
// a dial names the peer it expects, that peer's id. None of them raises;
// each refusal is logged at TRACE and answered with false or none.

#include <optional>
#include <string_view>

#include "quic_engine/tls/certificateverifier.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/transports/tls/certificate.hpp"

namespace zeze2r {

std::optional<P2pCertificate> parseCertificate(const quic_engine::CertificateChain& certificatesDer);
// Any peer that proves some identity.
bool verifyCertificates(const quic_engine::CertificateChain& certificatesDer);
// Only the peer `expectedPeerId`.
bool verifyCertificatesForPeer(const quic_engine::CertificateChain& certificatesDer, const PeerId& expectedPeerId);
// The closure of the transport's CustomCertificateVerifier; the server
// name is not looked at.
bool certificateVerifier(std::string_view serverName, const quic_engine::CertificateChain& certificatesDer);

// The verifier of one outgoing connection whose peer is known.
class PeerIdCertificateVerifier : public quic_engine::CertificateVerifier {
 public:
  explicit PeerIdCertificateVerifier(PeerId expectedPeerId) : expectedPeerId_(std::move(expectedPeerId)) {}
  bool verify(std::string_view serverName, const quic_engine::CertificateChain& certificatesDer) override;
  const PeerId& expectedPeerId() const noexcept { return expectedPeerId_; }

 private:
  PeerId expectedPeerId_;
};

}  // namespace zeze2r
