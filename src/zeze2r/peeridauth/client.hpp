#pragma once
// The client side of peer-id HTTP authentication: the service learns from a
// signature that a request comes from the holder of the peer key, the client
// learns from the service's signature which key the service holds, and a
// bearer token spares later requests the handshake.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_serialization/node.hpp"
#include "orvane/http/httpclient.hpp"
#include "orvane/http/uri.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(PeerIDAuthError, LPError);

// The scheme word and the prefix of every signed text, as the public
// protocol names them.
inline constexpr std::string_view PeerIDAuthScheme = "libp2p-PeerID";
inline constexpr size_t ChallengeCharacters = 48;
inline constexpr std::string_view ChallengeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using SysTime = std::chrono::system_clock::time_point;

struct BearerToken {
  std::string token;  // a secret: never logged
  std::optional<SysTime> expires;
};

struct PeerIDAuthResponse {
  int64_t status = 0;
  orvane::HttpTable headers;
  std::vector<uint8_t> body;
};

struct PeerIDAuthAuthenticationResponse {
  std::string challengeClient;
  std::string opaque;
  PublicKey serverPubkey;
};

struct PeerIDAuthAuthorizationResponse {
  std::string sig;
  BearerToken bearer;
  PeerIDAuthResponse response;
};

struct SigParam {
  std::string k;
  std::vector<uint8_t> v;
};

class PeerIDAuthClient;
using PeerIDAuthClientRef = std::shared_ptr<PeerIDAuthClient>;

class PeerIDAuthClient : public std::enable_shared_from_this<PeerIDAuthClient> {
 public:
  orvane::HttpSessionRef session;
  RngRef rng;
  // The wall clock tokens expire on (a test clock in tests).
  std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };

  static PeerIDAuthClientRef create(RngRef rng, orvane::HttpSessionSettings settings = {});

  // Each raises PeerIDAuthError or CancelledError.
  orvane::Future<std::pair<BearerToken, PeerIDAuthResponse>> send(orvane::Uri uri, PeerInfoRef peerInfo,
                                                                  json_serialization::JsonNode payload,
                                                                  std::optional<BearerToken> bearer);
  orvane::Future<std::pair<BearerToken, PeerIDAuthResponse>> sendWithoutBearer(orvane::Uri uri, PeerInfoRef peerInfo,
                                                                               json_serialization::JsonNode payload);
  orvane::Future<std::pair<BearerToken, PeerIDAuthResponse>> sendWithBearer(orvane::Uri uri,
                                                                            json_serialization::JsonNode payload,
                                                                            BearerToken bearer);
  orvane::Future<PeerIDAuthAuthenticationResponse> requestAuthentication(orvane::Uri uri);
  orvane::Future<PeerIDAuthAuthorizationResponse> requestAuthorization(orvane::Uri uri, PeerInfoRef peerInfo,
                                                                       std::string challengeClient,
                                                                       std::string challengeServer,
                                                                       PublicKey serverPubkey, std::string opaque,
                                                                       json_serialization::JsonNode payload);
  // Raise PeerIDAuthError, HttpError, CancelledError.
  orvane::Future<PeerIDAuthResponse> get(orvane::Uri uri);
  orvane::Future<PeerIDAuthResponse> post(orvane::Uri uri, std::string authHeader, std::string payload);
  orvane::Future<void> close();
};

bool checkSignature(std::string_view serverSig, const PublicKey& serverPublicKey, std::string_view challengeServer,
                    const PublicKey& clientPublicKey, std::string_view hostname);
std::vector<uint8_t> genDataToSign(std::span<const SigParam> params);
std::string extractField(std::string_view data, std::string_view key);
std::string randomChallenge(Rng* rng);
std::vector<uint8_t> pubkeyBytes(const PublicKey& pubkey);
// "yyyy-MM-ddTHH:mm:ss.<digits>" with Z around the fraction allowed; none
// for any other shape.
std::optional<SysTime> parseBearerExpiry(std::string_view text);

}  // namespace zeze2r
