/*
 * Turns ACME calls into signed JWS bodies and HTTP exchanges, and most failures into ACMEError.
 * Signing runs from createSignedAcmeRequest through acmeHeader and requestNonce to getDirectory,
 * so signing a body costs a nonce fetch, plus a directory fetch while none is cached. get and post
 * share exchange, which decodes the body and raises problem documents; HTTP errors leave it
 * unmapped for the calling operation to pass through mapACMEError. Objects must be held by a
 * shared_ptr, as create makes them, because the coroutines call shared_from_this to stay alive
 * while suspended.
 */
#include "zeze2r/autotls/acme/api.hpp"

#include "json_serialization/reader_desc.hpp"
#include "orvane/combinators.hpp"
#include "zeze2r/autotls/acme/jws.hpp"

namespace zeze2r {

using orvane::Future;
using orvane::Uri;

const char* enumName(ACMERequestType t) noexcept {
  return t == ACMERequestType::ACMEJwkRequest ? "ACMEJwkRequest" : "ACMEKidRequest";
}

// Writes either "jwk" or "kid", as RFC 8555 forbids both in one header. kind alone decides, so the
// field of the other kind is ignored even when it is filled.
JsonNode toJson(const ACMERequestHeader& h) {
  JsonNode n = JsonNode::newObject();
  n.add("alg", JsonNode::of(h.alg));
  n.add("typ", JsonNode::of(h.typ));
  n.add("nonce", JsonNode::of(h.nonce));
  n.add("url", JsonNode::of(h.url));
  n.add("kind", JsonNode::of(enumName(h.kind)));
  if (h.kind == ACMERequestType::ACMEJwkRequest) {
    JsonNode jwk = JsonNode::newObject();
    jwk.add("kty", JsonNode::of(h.jwk.kty));
    jwk.add("n", JsonNode::of(h.jwk.n));
    jwk.add("e", JsonNode::of(h.jwk.e));
    n.add("jwk", std::move(jwk));
  } else {
    n.add("kid", JsonNode::of(h.kid));
  }
  return n;
}

namespace {
// Drops leading zero bytes, because a JWK carries its integers in the shortest big-endian form.
// The exponent bytes 00 01 00 01 become 01 00 01, which encodes as "AQAB". The loop stops at one
// byte, so a zero value keeps a single 00. The result points into the caller's buffer.
std::span<const uint8_t> unsignedBytes(const unsigned char* p, size_t len) {
  while (len > 1 && *p == 0) {
    ++p;
    --len;
  }
  return {p, len};
}
}  // namespace

JWK jwkOf(const std::shared_ptr<RsaPrivateKey>& key) {
  return JWK{"RSA", base64UrlEncode(unsignedBytes(key->pubk.n, key->pubk.nlen)),
             base64UrlEncode(unsignedBytes(key->pubk.e, key->pubk.elen))};
}

// Rethrows the error to sort it by type. The CatchableError handler must stay last, since as the
// general case it would take errors that the handlers above treat separately. Because an ACMEError
// comes back unchanged, an error crossing several nested operations keeps the prefix of the
// innermost one. An exception that no handler matches escapes from this function instead of being
// returned.
std::exception_ptr mapACMEError(std::string_view prefix, std::exception_ptr error) {
  const std::string p(prefix);
  try {
    std::rethrow_exception(error);
  } catch (const ACMEError&) {
    return error;
  } catch (const orvane::CancelledError&) {
    return error;
  } catch (const json_serialization::JsonError&) {
    return std::make_exception_ptr(ACMEError(p + ": Failed to decode JSON", error));
  } catch (const results::ValueError&) {
    return std::make_exception_ptr(ACMEError(p + ": Failed to decode JSON", error));
  } catch (const orvane::HttpError&) {
    return std::make_exception_ptr(ACMENetworkError(p + ": Failed to connect to ACME server", error));
  } catch (const results::CatchableError&) {
    return std::make_exception_ptr(ACMEError(p + ": Unexpected error", error));
  }
}

std::string memberText(const JsonNode& object, std::string_view name) {
  const JsonNode* m = object.find(name);
  if (m == nullptr) throw results::ValueError("key not found: ." + std::string(name));
  if (m->kind() == json_serialization::JsonNodeKind::Null) return {};
  if (!m->isString()) throw results::ValueError("." + std::string(name) + ": expected a string");
  return m->getStr();
}

// Goes by the body alone, not the HTTP status. A type such as
// "urn:ietf:params:acme:error:badNonce" raises, while a challenge object, whose "type" is
// "dns-01", passes. A missing or non-string detail is reported as empty text.
void checkAPIError(const HTTPResponse& response) {
  const JsonNode* type = response.body.find("type");
  if (type == nullptr || !type->isString()) return;
  if (type->getStr().find("acme:error") == std::string::npos) return;
  const JsonNode* detail = response.body.find("detail");
  throw ACMEError("API request failed. type: " + type->getStr() +
                  " detail: " + (detail != nullptr && detail->isString() ? detail->getStr() : std::string()));
}

ACMEApiRef ACMEApi::create(const Uri& acmeServerURL, orvane::HttpSessionSettings settings) {
  auto api = std::make_shared<ACMEApi>();
  api->session = orvane::newHttpSession(std::move(settings));
  api->acmeServerURL = acmeServerURL;
  return api;
}

Future<ACMEDirectory> ACMEApi::getDirectory() {
  auto self = shared_from_this();
  // A cached directory is returned without any request. A failed fetch leaves the cache empty, so
  // the next call tries again.
  if (directory) co_return *directory;
  std::exception_ptr failure;
  try {
    Uri url = acmeServerURL;
    // An empty path gives "/directory"; "/acme" and "/acme/" both give "/acme/directory".
    if (url.path.empty()) {
      url.path = "/";
    } else if (!url.path.ends_with('/')) {
      url.path += '/';
    }
    url.path += "directory";
    HTTPResponse resp = co_await get(url);
    ACMEDirectory d{memberText(resp.body, "newNonce"), memberText(resp.body, "newOrder"),
                    memberText(resp.body, "newAccount")};
    // Stored only once all three members have been read, so a partial directory is not cached.
    directory = d;
    co_return d;
  } catch (const results::CatchableError&) {
    failure = mapACMEError("getDirectory", std::current_exception());
  }
  std::rethrow_exception(failure);
}

// Fetches a new nonce on each call and keeps none, because a server accepts a nonce only once.
Future<Nonce> ACMEApi::requestNonce() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    ACMEDirectory d = co_await getDirectory();
    HTTPResponse resp = co_await get(orvane::parseUri(d.newNonce));
    co_return keyOrError(resp.headers, "Replay-Nonce");
  } catch (const results::CatchableError&) {
    failure = mapACMEError("requestNonce", std::current_exception());
  }
  std::rethrow_exception(failure);
}

Future<ACMERequestHeader> ACMEApi::acmeHeader(Uri uri, std::shared_ptr<RsaPrivateKey> key, bool needsJwk,
                                              std::optional<std::string> kid) {
  auto self = shared_from_this();
  // Checked before the nonce request, so a call that cannot succeed costs no network traffic.
  if (!needsJwk && !kid) throw ACMEError("kid not set");
  Nonce nonce = co_await requestNonce();
  ACMERequestHeader h;
  h.alg = "RS256";
  h.typ = "JWT";
  h.nonce = std::move(nonce);
  // The server compares this with the URL the request arrives at, so callers must sign and post
  // with the same uri.
  h.url = orvane::toString(uri);
  if (needsJwk) {
    h.kind = ACMERequestType::ACMEJwkRequest;
    h.jwk = jwkOf(key);
  } else {
    h.kind = ACMERequestType::ACMEKidRequest;
    h.kid = *kid;
  }
  co_return h;
}

Future<std::string> ACMEApi::createSignedAcmeRequest(Uri uri, std::optional<JsonNode> payload,
                                                     std::shared_ptr<RsaPrivateKey> key, bool needsJwk,
                                                     std::optional<std::string> kid) {
  auto self = shared_from_this();
  ACMERequestHeader header = co_await acmeHeader(uri, key, needsJwk, kid);
  std::exception_ptr failure;
  try {
    // An absent payload and an empty JSON object are different requests: the first signs an empty
    // payload, the second signs "{}".
    co_return (payload ? toFlattenedJws(toJson(header), *payload, key) : toFlattenedJwsEmpty(toJson(header), key))
        .toText();
  } catch (const results::CatchableError&) {
    failure = mapACMEError("createSignedAcmeRequest", std::current_exception());
  }
  std::rethrow_exception(failure);
}

Future<HTTPResponse> ACMEApi::exchange(Uri uri, bool isPost, std::string payload) {
  auto self = shared_from_this();
  orvane::HttpClientRequestSettings settings{.meth = isPost ? vesmar::HttpMethod::MethodPost
                                                            : vesmar::HttpMethod::MethodGet};
  if (isPost) {
    settings.headers = {{"Content-Type", "application/jose+json"}, {"Content-Length", std::to_string(payload.size())}};
    // The span borrows from payload, which lives in this coroutine's frame and so outlasts the
    // send below. Changing payload after this point would invalidate the body.
    settings.body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  auto made = orvane::newHttpClientRequest(session, orvane::toString(uri), settings);
  if (!made.isOk()) throw ACMEError("Invalid ACME request URL: " + std::string(orvane::enumText(made.error())));
  HTTPResponse out;
  // The handler writes to out by reference, which holds because this coroutine waits here until
  // sendAndRead ends.
  co_await orvane::sendAndRead(made.value(), [&out](orvane::HttpClientResponseRef resp) -> Future<void> {
    out.body = co_await getResponseBody(resp);
    out.headers = resp->headers;
    checkAPIError(out);
  });
  co_return out;
}

// Follows exchange for a POST but collects plain bytes, for answers that are not JSON, such as a
// certificate chain.
Future<std::string> ACMEApi::postRaw(Uri uri, std::string payload) {
  auto self = shared_from_this();
  orvane::HttpClientRequestSettings settings{.meth = vesmar::HttpMethod::MethodPost};
  settings.headers = {{"Content-Type", "application/jose+json"}, {"Content-Length", std::to_string(payload.size())}};
  settings.body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto made = orvane::newHttpClientRequest(session, orvane::toString(uri), settings);
  if (!made.isOk()) throw ACMEError("Invalid ACME request URL: " + std::string(orvane::enumText(made.error())));
  std::string body;
  co_await orvane::sendAndRead(made.value(), [&body](orvane::HttpClientResponseRef resp) -> Future<void> {
    std::vector<uint8_t> bytes = co_await orvane::getBodyBytes(resp);
    body.assign(bytes.begin(), bytes.end());
  });
  co_return body;
}

Future<HTTPResponse> ACMEApi::post(Uri uri, std::string payload) {
  return exchange(std::move(uri), true, std::move(payload));
}

Future<HTTPResponse> ACMEApi::get(Uri uri) { return exchange(std::move(uri), false, {}); }

Future<void> ACMEApi::close() {
  auto self = shared_from_this();
  co_await orvane::noCancel(orvane::closeWait(session));
}

}  // namespace zeze2r
