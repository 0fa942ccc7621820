#pragma once
// The transport half of the ACME API (RFC 8555): one server's directory,
// fresh anti-replay nonces, the JWS protected header, signed request bodies,
// plain GET and POST exchanges and the detection of problem documents.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/http/httpclient.hpp"
#include "orvane/http/uri.hpp"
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
  // The compact text of the flattened JWS. Raises ACMEError, CancelledError.
  orvane::Future<std::string> createSignedAcmeRequest(orvane::Uri uri, JsonNode payload,
                                                      std::shared_ptr<RsaPrivateKey> key, bool needsJwk = false,
                                                      std::optional<std::string> kid = std::nullopt);
  // Raise ACMEError, HttpError, CancelledError.
  orvane::Future<HTTPResponse> post(orvane::Uri uri, std::string payload);
  orvane::Future<HTTPResponse> get(orvane::Uri uri);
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
