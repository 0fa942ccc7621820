#include "zeze2r/transports/tls/certificatechecks.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

std::optional<P2pCertificate> parseCertificate(const quic_engine::CertificateChain& certificatesDer) {
  if (certificatesDer.size() != 1) {
    SVP_TRACE("CertificateVerifier: expected one certificate in the chain", topics = "zeze2r quictransport",
              ("cert_count", certificatesDer.size()));
    return std::nullopt;
  }
  try {
    return parse(certificatesDer.front());
  } catch (const CertificateParsingError& e) {
    SVP_TRACE("CertificateVerifier: failed to parse certificate", topics = "zeze2r quictransport",
              ("msg", e.message()));
    return std::nullopt;
  }
}

bool verifyCertificates(const quic_engine::CertificateChain& certificatesDer) {
  auto cert = parseCertificate(certificatesDer);
  if (!cert) return false;
  if (verifiedIdentityKey(*cert)) return true;
  SVP_TRACE("CertificateVerifier: certificate verification failed", topics = "zeze2r quictransport");
  return false;
}

bool verifyCertificatesForPeer(const quic_engine::CertificateChain& certificatesDer, const PeerId& expectedPeerId) {
  auto cert = parseCertificate(certificatesDer);
  if (!cert) return false;
  if (auto key = verifiedIdentityKey(*cert)) {
    auto pid = PeerId::init(*key);
    if (pid && cmp(pid.value(), expectedPeerId) == 0) return true;
  }
  SVP_TRACE("CertificateVerifier: certificate did not match expected peer id", topics = "zeze2r quictransport",
            ("expectedPeerId", shortLog(expectedPeerId)));
  return false;
}

bool certificateVerifier(std::string_view, const quic_engine::CertificateChain& certificatesDer) {
  return verifyCertificates(certificatesDer);
}

bool PeerIdCertificateVerifier::verify(std::string_view, const quic_engine::CertificateChain& certificatesDer) {
  return verifyCertificatesForPeer(certificatesDer, expectedPeerId_);
}

}  // namespace zeze2r
