/*
 * Adapts a plain callback to the CertificateVerifier interface; an empty callback is accepted at
 * construction and raises only once verify runs, which verifyCertificate turns into a refusal.
 */
#include "quic_engine/tls/certificateverifier.hpp"

#include "results/errors.hpp"

namespace quic_engine {

std::shared_ptr<CustomCertificateVerifier> CustomCertificateVerifier::init(Callback verifierCB) {
  return std::make_shared<CustomCertificateVerifier>(std::move(verifierCB));
}

bool CustomCertificateVerifier::verify(std::string_view serverName, const CertificateChain& certificatesDer) {
  if (!verifierCB_) throw results::CatchableError("custom cert verifier was not setup");
  return verifierCB_(serverName, certificatesDer);
}

}  // namespace quic_engine
