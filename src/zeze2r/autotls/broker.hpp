#pragma once
// The registration broker client: hands the broker the dns-01 TXT record
// value and the peer's addresses, authenticated as the peer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peeridauth/client.hpp"
#include "zeze2r/transports/autotls_errors.hpp"

namespace zeze2r {

class AutotlsBroker;
using AutotlsBrokerRef = std::shared_ptr<AutotlsBroker>;

class AutotlsBroker : public std::enable_shared_from_this<AutotlsBroker> {
 public:
  std::string brokerURL;  // host[:port], no scheme or path
  PeerIDAuthClientRef peerIdAuthClient;
  std::optional<BearerToken> bearer;  // a secret: never logged

  static AutotlsBrokerRef create(std::string brokerURL, RngRef rng, orvane::HttpSessionSettings settings = {});

  // Completes when the broker accepted the challenge with status 200.
  // Raises AutoTLSError, PeerIDAuthError, CancelledError.
  orvane::Future<void> sendChallenge(std::string keyAuth, std::vector<MultiAddress> addrs, PeerInfoRef peerInfo);
  orvane::Future<void> close();
};

}  // namespace zeze2r
