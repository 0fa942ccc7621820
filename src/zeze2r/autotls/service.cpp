#include "zeze2r/autotls/service.hpp"

#include <string.h>

#include <chrono>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/autotls/utils.hpp"
#include "zeze2r/ipaddr.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r {

using orvane::Duration;
using orvane::Future;
using orvane::Moment;

namespace {

constexpr const char* kTopic = "zeze2r autotls";

bool hasRunningTcp(const HostViewRef& sw) {
  for (const TransportRef& t : sw->transports())
    if (dynamic_cast<TcpTransport*>(t.get()) != nullptr && t->running) return true;
  return false;
}

// Wipes the private key's text however the attempt ends.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
  }
};

}  // namespace

AutotlsServiceRef AutotlsService::create(AutotlsConfig config, RngRef rng, orvane::HttpSessionSettings settings) {
  auto s = std::make_shared<AutotlsService>();
  s->acmeClient = ACMEClient::create(ACMEApi::create(config.acmeServerURL, settings), rng.get());
  s->broker = AutotlsBroker::create(config.brokerURL, rng, settings);
  s->config = std::move(config);
  s->rng = std::move(rng);
  s->wallNow = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return s;
}

void AutotlsService::setup(const HostViewRef&) {
  SVP_TRACE("Setting up AutotlsService", topics = kTopic);
  if (config.ipAddress) return;
  config.ipAddress = getPublicIPAddress();
  if (!config.ipAddress) throw ServiceSetupError("Host does not have a public IP address");
}

Future<void> AutotlsService::start(const HostViewRef& swRef) {
  auto self = shared_from_this();
  const HostViewRef sw = swRef;  // the caller's reference may not outlive the first wait
  SVP_TRACE("Starting Autotls management", topics = kTopic);
  running->fire();
  peerInfo = sw->peerInfo();
  // The switch starts its transports right after its services: a TCP
  // transport that is not running yet gets a moment to start.
  if (!hasRunningTcp(sw)) {
    for (const TransportRef& t : sw->transports()) {
      if (dynamic_cast<TcpTransport*>(t.get()) == nullptr) continue;
      (void)co_await orvane::withTimeout(t->onRunning->wait(), kAutotlsTcpWaitTime);
      break;
    }
  }
  if (!hasRunningTcp(sw)) {
    SVP_ERROR("Could not find a running TcpTransport in switch", topics = kTopic);
    co_return;
  }
  tcpTransports.clear();
  for (const TransportRef& t : sw->transports())
    if (dynamic_cast<TcpTransport*>(t.get()) != nullptr && t->running) tcpTransports.push_back(t);
  managerFut = manageCert();
}

Future<void> AutotlsService::stop(const HostViewRef&) {
  auto self = shared_from_this();
  // The sessions close first, so an issuance under way fails on them or is
  // cancelled with the loop.
  if (acmeClient) co_await acmeClient->close();
  if (broker) co_await broker->close();
  if (managerFut) {
    co_await orvane::cancelAndWait(*managerFut);
    managerFut.reset();
  }
}

Future<AutotlsCertRef> AutotlsService::getCertWhenReady() {
  auto self = shared_from_this();
  co_await certReady->wait();
  co_return cert;
}

Future<void> AutotlsService::manageCert() {
  auto self = shared_from_this();
  Moment nextHeartbeat = Moment::now();
  try {
    for (;;) {
      if (!cert) co_await tryIssueCertificate();
      if (!cert) {
        SVP_ERROR("Could not issue certificate", topics = kTopic);
        co_return;
      }
      // Renewal starts once at most twice renewBufferTime is left.
      const __int128 remaining = static_cast<__int128>(cert->expiry) - wallNow() - config.renewBufferTime.value;
      if (remaining <= config.renewBufferTime.value) co_await tryIssueCertificate();

      nextHeartbeat += config.renewCheckTime;
      const Moment now = Moment::now();
      if (now > nextHeartbeat) {
        const Duration delay = now - nextHeartbeat;
        if (delay > config.renewCheckTime)
          logMissedHeartbeat<"zeze2r autotls">(orvane::HeartbeatLogLevel::Info, "Missed multiple heartbeats",
                                               "Certificate Management", delay, config.renewCheckTime);
        else
          logMissedHeartbeat<"zeze2r autotls">(orvane::HeartbeatLogLevel::Debug, "Missed heartbeat",
                                               "Certificate Management", delay, config.renewCheckTime);
        nextHeartbeat = now + config.renewCheckTime;
      }
      co_await orvane::sleepAsync(nextHeartbeat - now);
    }
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("Autotls management cancelled", topics = kTopic);
  }
}

Future<void> AutotlsService::tryIssueCertificate() {
  auto self = shared_from_this();
  for (int attempt = 1; attempt <= config.issueRetries; ++attempt) {
    std::string err;
    try {
      co_await issueCertificate();
      co_return;
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      err = e.message();
    }
    SVP_ERROR("Failed to issue certificate", topics = kTopic, ("err", err));
    co_await orvane::sleepAsync(config.issueRetryTime);
  }
  SVP_ERROR("Failed to issue certificate", topics = kTopic);
}

Future<void> AutotlsService::issueCertificate() {
  auto self = shared_from_this();
  SVP_TRACE("Issuing certificate", topics = kTopic);
  if (!peerInfo) throw AutoTLSError("Cannot issue new certificate: peerInfo not set");
  if (!config.nameResolver) throw AutoTLSError("Cannot issue new certificate: nameResolver not set");
  if (!config.ipAddress) throw AutoTLSError("Cannot issue new certificate: ipAddress not set");
  const std::string baseDomain = encodePeerId(peerInfo->peerId) + "." + config.dnsServerURL;
  const std::string certDomain = "*." + baseDomain;
  SVP_TRACE("Requesting ACME challenge", topics = kTopic);
  std::vector<std::string> domains{certDomain};
  ACMEChallengeDns01Response challenge = co_await acmeClient->getChallenge(std::move(domains));

  SVP_TRACE("Generating key authorization", topics = kTopic);
  const std::string keyAuth = dns01KeyAuthorization(challenge.dns01.token, acmeClient->key);
  std::vector<MultiAddress> addrs = co_await expandAddrs(peerInfo);
  if (addrs.empty()) {
    // While the switch starts, its peer has no listen addresses yet, and
    // the start waits for this very certificate when a wss listener needs
    // it: the running TCP transports' bound addresses stand in.
    std::vector<MultiAddress> bound;
    for (const TransportRef& t : tcpTransports) bound.insert(bound.end(), t->addrs.begin(), t->addrs.end());
    addrs = co_await expandAddrs(peerInfo, std::move(bound));
  }
  co_await broker->sendChallenge(keyAuth, std::move(addrs), peerInfo);
  const bool visible = co_await checkDNSRecords(*config.ipAddress, baseDomain, keyAuth, config.dnsRetries,
                                                config.dnsRetryTime, config.nameResolver);
  if (!visible) throw AutoTLSError("DNS records not set");

  SVP_TRACE("Notifying challenge completion to ACME and downloading cert", topics = kTopic);
  auto certKey = RsaPrivateKey::random(rng.get());
  if (!certKey.isOk()) throw AutoTLSError("Unable to generate certificate key pair");
  WipedText keyPem;
  {
    auto der = getBytes(certKey.value());
    if (!der.isOk()) throw AutoTLSError("Unable to get TLS private key");
    keyPem.text = privateKeyPem(der.value());
    std::fill(der.value().begin(), der.value().end(), uint8_t{0});
  }
  ACMECertificateResponse resp = co_await acmeClient->getCertificate(certDomain, certKey.value(), challenge,
                                                                     config.acmeRetries, config.finalizeRetries);

  SVP_TRACE("Installing certificate", topics = kTopic);
  auto installed = std::make_shared<AutotlsCert>();
  std::exception_ptr failure;
  try {
    installed->cert = orvane::initTLSCertificate(resp.rawCertificate);
    installed->privkey = orvane::initTLSPrivateKey(keyPem.text);
  } catch (const orvane::TLSStreamProtocolError& e) {
    failure = std::make_exception_ptr(
        AutoTLSError("Could not parse downloaded certificates: " + e.message(), std::current_exception()));
  }
  if (failure) std::rethrow_exception(failure);
  installed->expiry = unixNanos(resp.certificateExpiry);
  cert = std::move(installed);
  certReady->fire();
  SVP_NOTICE("AutoTLS successfully renewed certificate", topics = kTopic);
}

SwitchBuilder& withAutotls(SwitchBuilder& b, AutotlsConfig config, orvane::HttpSessionSettings settings) {
  b.autotlsMaker = [config = std::move(config), settings = std::move(settings)](RngRef rng) -> AutotlsCertServiceRef {
    return AutotlsService::create(config, std::move(rng), settings);
  };
  return b;
}

}  // namespace zeze2r
