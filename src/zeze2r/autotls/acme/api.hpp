#pragma once
// The transport half of the ACME API (RFC 8555): one server's directory,
// fresh anti-replay nonces, the JWS protected header, signed request bodies,
// plain GET and POST exchanges and the detection of problem documents.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/http/httpclient.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/time.hpp"
#include "zeze2r/autotls/acme/utils.hpp"

namespace zeze2r {

struct ACMEDirectory {
  std::string newNonce;
  std::string newOrder;
  std::string newAccount;
};

struct HTTPResponse {
  JsonNode body;
  orvane::HttpTable headers;
};

enum class ACMERequestType : uint8_t { ACMEJwkRequest = 0, ACMEKidRequest = 1 };
const char* enumName(ACMERequestType t) noexcept;

struct JWK {
  std::string kty;
  std::string n;
  std::string e;
};

// The JWS protected header.
struct ACMERequestHeader {
  std::string alg;
  std::string typ;
  std::string nonce;
  std::string url;
  ACMERequestType kind = ACMERequestType::ACMEJwkRequest;
  JWK jwk;          // kind ACMEJwkRequest
  std::string kid;  // kind ACMEKidRequest
};
// {"alg", "typ", "nonce", "url", "kind", then "jwk" or "kid"}.
JsonNode toJson(const ACMERequestHeader& h);
// The JWK of the key's public half (RS256 account keys).
JWK jwkOf(const std::shared_ptr<RsaPrivateKey>& key);

using Nonce = std::string;

enum class ACMEAccountStatus : uint8_t { valid, deactivated, revoked };
enum class ACMEOrderStatus : uint8_t { pending, ready, processing, valid, invalid };
enum class ACMEChallengeStatus : uint8_t { pending, processing, valid, invalid };
enum class ACMEChallengeType : uint8_t { dns01, http01, tlsalpn01, dnspersist01 };
enum class ACMECheckKind : uint8_t { ACMEOrderCheck = 0, ACMEChallengeCheck = 1 };
// The JSON texts ("valid", "dns-01", ...).
std::string_view enumText(ACMEAccountStatus v) noexcept;
std::string_view enumText(ACMEOrderStatus v) noexcept;
std::string_view enumText(ACMEChallengeStatus v) noexcept;
std::string_view enumText(ACMEChallengeType v) noexcept;
// A JSON text as a member: the first character as it stands, the others
// lower-cased and without underscores; raises ValueError
// "Invalid enum value: <text>" when none matches.
template <class E>
E parseEnumText(std::string_view text);

struct ACMERegisterResponse {
  std::string kid;
  ACMEAccountStatus status = ACMEAccountStatus::valid;
};
struct ACMEChallengeResponse {
  ACMEOrderStatus status = ACMEOrderStatus::pending;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string order;
};
struct ACMEChallenge {
  std::string url;
  ACMEChallengeType type = ACMEChallengeType::dns01;
  ACMEChallengeStatus status = ACMEChallengeStatus::pending;
  std::string token;
};
struct ACMEAuthorizationsResponse {
  std::vector<ACMEChallenge> challenges;
};
struct ACMEChallengeDns01Response {
  std::string finalize;
  std::string order;
  ACMEChallenge dns01;
};
struct ACMECompletedResponse {
  std::string url;
};
struct ACMECheckResponse {
  ACMECheckKind kind = ACMECheckKind::ACMEOrderCheck;
  ACMEOrderStatus orderStatus = ACMEOrderStatus::pending;
  ACMEChallengeStatus chalStatus = ACMEChallengeStatus::pending;
  orvane::Duration retryAfter;
};
struct ACMEOrderResponse {
  std::string certificate;
  std::string expires;
};
struct ACMECertificateResponse {
  std::string rawCertificate;
  std::chrono::sys_seconds certificateExpiry{};
};

// The polling delay a "Retry-After" header asks for: a decimal number of
// seconds, at most kMaxRetryAfter; absent, negative or malformed gives
// kDefaultRetryAfter.
inline constexpr int64_t kDefaultRetryAfterSeconds = 1;
inline constexpr int64_t kMaxRetryAfterSeconds = 60;
orvane::Duration retryAfterOf(const orvane::HttpTable& headers);
// yyyy-MM-ddTHH:mm:ssZ in UTC; raises ValueError for any other form.
std::chrono::sys_seconds parseAcmeTime(std::string_view text);

class ACMEApi;
using ACMEApiRef = std::shared_ptr<ACMEApi>;

class ACMEApi : public std::enable_shared_from_this<ACMEApi> {
 public:
  std::optional<ACMEDirectory> directory;
  orvane::HttpSessionRef session;
  orvane::Uri acmeServerURL;

  // A new session with the HTTP client's defaults, no directory yet.
  static ACMEApiRef create(const orvane::Uri& acmeServerURL, orvane::HttpSessionSettings settings = {});

  // Raises ACMEError, CancelledError.
  orvane::Future<ACMEDirectory> getDirectory();
  // Raises ACMEError, CancelledError.
  orvane::Future<Nonce> requestNonce();
  // Raises ACMEError, CancelledError.
  orvane::Future<ACMERequestHeader> acmeHeader(orvane::Uri uri, std::shared_ptr<RsaPrivateKey> key, bool needsJwk,
                                               std::optional<std::string> kid);
  // The compact text of the flattened JWS; no payload signs the empty
  // payload of a POST-as-GET. Raises ACMEError, CancelledError.
  orvane::Future<std::string> createSignedAcmeRequest(orvane::Uri uri, std::optional<JsonNode> payload,
                                                      std::shared_ptr<RsaPrivateKey> key, bool needsJwk = false,
                                                      std::optional<std::string> kid = std::nullopt);
  // Raise ACMEError, HttpError, CancelledError.
  orvane::Future<HTTPResponse> post(orvane::Uri uri, std::string payload);
  orvane::Future<HTTPResponse> get(orvane::Uri uri);
  // The body exactly as the server sent it (not parsed, status not looked at).
  orvane::Future<std::string> postRaw(orvane::Uri uri, std::string payload);

  // Account, order, challenge, finalization and certificate; see api_ops.cpp.
  // Each raises ACMEError (ACMENetworkError included) or CancelledError.
  // Reads of orders, authorizations, challenges and certificates are
  // POST-as-GET (RFC 8555 section 6.3), signed with the kid.
  orvane::Future<ACMERegisterResponse> requestRegister(std::shared_ptr<RsaPrivateKey> key);
  orvane::Future<ACMEChallengeResponse> requestNewOrder(std::vector<std::string> domains,
                                                        std::shared_ptr<RsaPrivateKey> key, std::string kid);
  orvane::Future<ACMEAuthorizationsResponse> requestAuthorizations(std::vector<std::string> authorizations,
                                                                   std::shared_ptr<RsaPrivateKey> key, std::string kid);
  orvane::Future<ACMEChallengeDns01Response> requestChallenge(std::vector<std::string> domains,
                                                              std::shared_ptr<RsaPrivateKey> key, std::string kid);
  orvane::Future<ACMECompletedResponse> sendChallengeCompleted(orvane::Uri chalURL, std::shared_ptr<RsaPrivateKey> key,
                                                               std::string kid);
  orvane::Future<ACMECheckResponse> requestCheck(orvane::Uri checkURL, ACMECheckKind checkKind,
                                                 std::shared_ptr<RsaPrivateKey> key, std::string kid);
  orvane::Future<bool> checkChallengeCompleted(orvane::Uri checkURL, std::shared_ptr<RsaPrivateKey> key,
                                               std::string kid, int retries);
  orvane::Future<bool> checkCertFinalized(orvane::Uri order, std::shared_ptr<RsaPrivateKey> key, std::string kid,
                                          int retries);
  orvane::Future<ACMEOrderStatus> requestFinalize(std::string domain, orvane::Uri finalize,
                                                  std::shared_ptr<RsaPrivateKey> certKeyPair,
                                                  std::shared_ptr<RsaPrivateKey> key, std::string kid);
  orvane::Future<bool> certificateFinalized(std::string domain, orvane::Uri finalize,
                                            std::shared_ptr<RsaPrivateKey> certKeyPair,
                                            std::shared_ptr<RsaPrivateKey> key, std::string kid, orvane::Uri order,
                                            int retries);
  orvane::Future<ACMEOrderResponse> requestGetOrder(orvane::Uri order, std::shared_ptr<RsaPrivateKey> key,
                                                    std::string kid);
  orvane::Future<ACMECertificateResponse> downloadCertificate(orvane::Uri order, std::shared_ptr<RsaPrivateKey> key,
                                                              std::string kid);
  // Closes the session's connections; never fails.
  orvane::Future<void> close();

 private:
  orvane::Future<HTTPResponse> exchange(orvane::Uri uri, bool isPost, std::string payload);
};

// Raises ACMEError "API request failed. type: ... detail: ..." for an ACME
// problem document; nothing otherwise.
void checkAPIError(const HTTPResponse& response);

// The error an ACME operation with prefix `prefix` reports for `error`:
// ACME errors and cancellation unchanged, decoding failures, HTTP failures
// and anything else recoverable as the operation's own ACMEError kinds.
std::exception_ptr mapACMEError(std::string_view prefix, std::exception_ptr error);

// A member read as text: a missing member raises ValueError
// "key not found: .<name>", null reads as "", any other kind than a string
// raises ValueError.
std::string memberText(const JsonNode& object, std::string_view name);

}  // namespace zeze2r
