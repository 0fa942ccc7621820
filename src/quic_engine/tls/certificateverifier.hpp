#pragma once
// The checks a TLS context runs on the certificates a peer presents.
//
// `verify` is called synchronously from inside the TLS handshake, on the
// thread that drives it; it must answer at once (no waiting for I/O). It
// may raise: the handshake then treats the certificate as refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quic_engine {

// The peer's certificates, DER, its own first.
using CertificateChain = std::vector<std::vector<uint8_t>>;

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // True to accept the peer.
  virtual bool verify(std::string_view serverName, const CertificateChain& certificatesDer) = 0;
};

class CustomCertificateVerifier : public CertificateVerifier {
 public:
  using Callback = std::function<bool(std::string_view serverName, const CertificateChain& certificatesDer)>;

  static std::shared_ptr<CustomCertificateVerifier> init(Callback verifierCB);
  explicit CustomCertificateVerifier(Callback verifierCB) : verifierCB_(std::move(verifierCB)) {}

  // The callback's answer; raises CatchableError "custom cert verifier was
  // not setup" when there is no callback.
  bool verify(std::string_view serverName, const CertificateChain& certificatesDer) override;

 private:
  Callback verifierCB_;
};

}  // namespace quic_engine
