#pragma once
// The automatic TLS service: obtains a certificate for the wildcard name
// under the peer's own DNS label from an ACME server (dns-01, the TXT record
// published by the registration broker), installs it and renews it while the
// switch runs. The secure WebSocket transport waits for it through
// AutotlsCertSource.
//
// One management loop per start, paced by renewCheckTime; one issuance at a
// time, so the ACME and broker clients are never used concurrently.

#include <functional>
#include <optional>
#include <string>

#include "orvane/time.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "zeze2r/autotls/acme/client.hpp"
#include "zeze2r/autotls/broker.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/nameresolving/nameresolver.hpp"
#include "zeze2r/transports/certsource.hpp"

namespace zeze2r {

struct AutotlsConfig {
  orvane::Uri acmeServerURL;                   // the directory is looked up at <url>/directory
  NameResolverRef nameResolver;                // for the DNS check; issuance fails without it
  std::optional<orvane::IpAddress> ipAddress;  // setup fills it with the host's public address
  orvane::Duration renewCheckTime = orvane::hours(1);
  orvane::Duration renewBufferTime = orvane::days(30);
  int issueRetries = 3;
  orvane::Duration issueRetryTime = orvane::seconds(5);
  // The broker as host[:port], no scheme or path (it is reached over
  // HTTPS); must be set.
  std::string brokerURL;
  // The DNS domain (not a URL) the broker publishes the peer's names under;
  // the base domain is <peer label>.<dnsServerURL>. Must be set.
  std::string dnsServerURL;
  int dnsRetries = 10;
  orvane::Duration dnsRetryTime = orvane::seconds(1);
  int acmeRetries = 10;
  orvane::Duration acmeRetryTime = orvane::seconds(1);  // carried, not read
  int finalizeRetries = 10;
  orvane::Duration finalizeRetryTime = orvane::seconds(1);  // carried, not read
};

class AutotlsService;
using AutotlsServiceRef = std::shared_ptr<AutotlsService>;

class AutotlsService : public AutotlsCertService, public std::enable_shared_from_this<AutotlsService> {
 public:
  ACMEClientRef acmeClient;
  AutotlsBrokerRef broker;
  AutotlsCertRef cert;  // none until the first issuance
  Ref<orvane::AsyncEvent> certReady = orvane::newAsyncEvent();
  AutotlsConfig config;
  std::optional<orvane::Future<void>> managerFut;
  PeerInfoRef peerInfo;                     // set by start
  std::vector<TransportRef> tcpTransports;  // the switch's running TCP transports, set by start
  RngRef rng;
  // Unix time in nanoseconds; tests bind it to the test clock.
  std::function<int64_t()> wallNow;

  // A fresh 3072-bit account key and certificate keys from `rng`. The
  // settings are those of both HTTP sessions (tests trust their own CA).
  static AutotlsServiceRef create(AutotlsConfig config, RngRef rng, orvane::HttpSessionSettings settings = {});

  // Raises: ServiceSetupError.
  void setup(const HostViewRef& sw) override;
  // Raise: CancelledError.
  orvane::Future<void> start(const HostViewRef& sw) override;
  orvane::Future<void> stop(const HostViewRef& sw) override;
  orvane::Future<AutotlsCertRef> getCertWhenReady() override;

  // The management loop; never fails.
  orvane::Future<void> manageCert();
  // One cycle of up to issueRetries attempts. Raises: CancelledError.
  orvane::Future<void> tryIssueCertificate();
  // One attempt. Raises: AutoTLSError, ACMEError, PeerIDAuthError,
  // CancelledError.
  orvane::Future<void> issueCertificate();
};

// How long start waits for the switch's TCP transport to run: the switch
// starts its transports right after its services.
inline constexpr orvane::Duration kAutotlsTcpWaitTime{3LL * 1'000'000'000};

// The builder option: the switch gets an AutotlsService (its first service)
// and every transport provider receives it in TransportConfig::autotls.
SwitchBuilder& withAutotls(SwitchBuilder& b, AutotlsConfig config, orvane::HttpSessionSettings settings = {});

}  // namespace zeze2r
