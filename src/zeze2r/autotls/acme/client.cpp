#include "zeze2r/autotls/acme/client.hpp"

#include "results/errors.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

using orvane::Future;

namespace {
constexpr const char* kTopic = "zeze2r acme client";
}  // namespace

ACMEClientRef ACMEClient::create(ACMEApiRef api, Rng* rng) {
  auto key = RsaPrivateKey::random(rng);
  if (!key.isOk()) results::raiseDefect("RsaError", "Failed to generate the ACME account key");
  return create(std::move(api), key.value());
}

ACMEClientRef ACMEClient::create(ACMEApiRef api, std::shared_ptr<RsaPrivateKey> key) {
  auto c = std::make_shared<ACMEClient>();
  c->api = std::move(api);
  c->key = std::move(key);
  return c;
}

Future<std::string> ACMEClient::getOrInitKid() {
  auto self = shared_from_this();
  if (!kid.empty()) co_return kid;
  ACMERegisterResponse r = co_await api->requestRegister(key);
  kid = r.kid;
  co_return kid;
}

Future<ACMEChallengeDns01Response> ACMEClient::getChallenge(std::vector<std::string> domains) {
  auto self = shared_from_this();
  std::string k = co_await getOrInitKid();
  co_return co_await api->requestChallenge(std::move(domains), key, k);
}

Future<ACMECertificateResponse> ACMEClient::getCertificate(std::string domain,
                                                           std::shared_ptr<RsaPrivateKey> certKeyPair,
                                                           ACMEChallengeDns01Response challenge, int acmeRetries,
                                                           int finalizeRetries) {
  auto self = shared_from_this();
  const orvane::Uri chalURL = orvane::parseUri(challenge.dns01.url);
  const orvane::Uri orderURL = orvane::parseUri(challenge.order);
  const orvane::Uri finalizeURL = orvane::parseUri(challenge.finalize);

  SVP_TRACE("Sending challenge completed notification", topics = kTopic);
  std::string k = co_await getOrInitKid();
  (void)co_await api->sendChallengeCompleted(chalURL, key, k);

  SVP_TRACE("Checking for completed challenge", topics = kTopic);
  k = co_await getOrInitKid();
  const bool validated = co_await api->checkChallengeCompleted(chalURL, key, k, acmeRetries);
  if (!validated) throw ACMEError("Failed to signal ACME server about challenge completion");

  SVP_TRACE("Waiting for certificate to be finalized", topics = kTopic);
  k = co_await getOrInitKid();
  const bool finalized =
      co_await api->certificateFinalized(domain, finalizeURL, certKeyPair, key, k, orderURL, finalizeRetries);
  if (!finalized) throw ACMEError("Failed to finalize certificate for domain " + domain);

  SVP_TRACE("Downloading certificate", topics = kTopic);
  k = co_await getOrInitKid();
  co_return co_await api->downloadCertificate(orderURL, key, k);
}

Future<void> ACMEClient::close() {
  auto self = shared_from_this();
  co_await api->close();
}

}  // namespace zeze2r
