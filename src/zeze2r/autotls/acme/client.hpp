#pragma once
// The ACME client: owns the ACME account (its RSA key and the account URL
// the server hands out) and offers the steps of one dns-01 issuance.

#include <memory>
#include <string>
#include <vector>

#include "zeze2r/autotls/acme/api.hpp"

namespace zeze2r {

class ACMEClient;
using ACMEClientRef = std::shared_ptr<ACMEClient>;

class ACMEClient : public std::enable_shared_from_this<ACMEClient> {
 public:
  ACMEApiRef api;
  std::shared_ptr<RsaPrivateKey> key;  // the account key; never stored or logged
  std::string kid;                     // empty until registered

  // A fresh 3072-bit account key from `rng`; a generator that cannot make
  // one is a broken invariant.
  static ACMEClientRef create(ACMEApiRef api, Rng* rng);
  static ACMEClientRef create(ACMEApiRef api, std::shared_ptr<RsaPrivateKey> key);

  // Each raises ACMEError or CancelledError.
  orvane::Future<std::string> getOrInitKid();
  orvane::Future<ACMEChallengeDns01Response> getChallenge(std::vector<std::string> domains);
  orvane::Future<ACMECertificateResponse> getCertificate(std::string domain, std::shared_ptr<RsaPrivateKey> certKeyPair,
                                                         ACMEChallengeDns01Response challenge, int acmeRetries,
                                                         int finalizeRetries);
  orvane::Future<void> close();
};

}  // namespace zeze2r
