/*
 * Authenticates to an HTTP server with a peer key and checks the server's signature before handing
 * out its token. With a bearer token, send makes a single POST; otherwise requestAuthentication
 * fetches the server's key, challenge and opaque value, requestAuthorization signs that challenge
 * and posts the payload with a new challenge for the server, and checkSignature verifies the
 * answer. Signing and checking share the byte layout of genDataToSign, so parameter names, their
 * order and the hostname must agree exactly with the server's. The returned token can be passed to
 * a later send. Session and rng are shared by the calls and set in create.
 */
#include "zeze2r/peeridauth/client.hpp"

#include "orvane/combinators.hpp"
#include "utils/base64.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/varint.hpp"

namespace zeze2r {

using json_serialization::JsonNode;
using orvane::Future;

namespace {

std::vector<uint8_t> textBytes(std::string_view s) { return {s.begin(), s.end()}; }

// base64 in either alphabet, padding optional.
std::vector<uint8_t> decodeAnyBase64(std::string_view text) {
  // Both alphabets are mapped onto the standard one and padding is dropped, so ab-_== becomes ab+/
  // before the decoder sees it.
  std::string s;
  for (char c : text) {
    if (c == '=') continue;
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return utils::Base64::decode(s);
}

std::string base64UrlPadded(std::span<const uint8_t> bytes) { return utils::Base64UrlPad::encode(bytes); }

std::string hostOf(const orvane::Uri& uri) { return uri.hostname; }

// Sends and reads the whole answer; the HTTP client's errors pass.
Future<PeerIDAuthResponse> exchange(orvane::HttpClientRequestRef req) {
  PeerIDAuthResponse out;
  // The callback writes to out by reference, which holds because this frame stays suspended until
  // sendAndRead is done. The status is passed on unjudged; callers must look at it themselves.
  co_await orvane::sendAndRead(std::move(req), [&out](orvane::HttpClientResponseRef resp) -> Future<void> {
    out.body = co_await orvane::getBodyBytes(resp);
    out.status = resp->status;
    out.headers = resp->headers;
  });
  co_return out;
}

}  // namespace

// The layout is the scheme word, then for each parameter a varint length and k=v. For
// hostname=localhost the length is 8 + 1 + 9 = 18, so the byte 12 hex precedes it. Parameters are
// written in the order given; both callers list them alphabetically.
std::vector<uint8_t> genDataToSign(std::span<const SigParam> params) {
  std::vector<uint8_t> out = textBytes(PeerIDAuthScheme);
  for (const auto& p : params) {
    uint8_t buf[10];
    int n = 0;
    (void)PB::putUVarint(buf, n, p.k.size() + 1 + p.v.size());
    out.insert(out.end(), buf, buf + n);
    out.insert(out.end(), p.k.begin(), p.k.end());
    out.push_back('=');
    out.insert(out.end(), p.v.begin(), p.v.end());
  }
  return out;
}

std::string extractField(std::string_view data, std::string_view key) {
  size_t start = 0;
  for (;;) {
    size_t end = data.find(',', start);
    std::string_view piece = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A substring test, since a piece may carry the scheme word before its key. The first match
    // decides; if it has no equals sign, the search ends in the error.
    if (piece.find(key) != std::string_view::npos) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) break;
      // Cutting at the first equals sign only keeps base64 padding: sig="ab==" yields ab==.
      std::string_view v = piece.substr(eq + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.remove_suffix(1);
      return std::string(v);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  throw PeerIDAuthError("Failed to find " + std::string(key) + " in " + std::string(data));
}

std::string randomChallenge(Rng* rng) {
  std::string out;
  // 62 is the length of ChallengeAlphabet and must change with it; 48 characters give about 285
  // bits.
  for (size_t i = 0; i < ChallengeCharacters; ++i) out += ChallengeAlphabet[generate<uint32_t>(rng) % 62];
  return out;
}

std::vector<uint8_t> pubkeyBytes(const PublicKey& pubkey) {
  auto b = getBytes(pubkey);
  if (!b.isOk()) throw PeerIDAuthError("Failed to get bytes from PeerInfo's publicKey");
  return b.value();
}

// Returns false when a well-formed signature does not verify; text that is no base64 or no
// signature throws instead. The client key is signed as its raw encoding, not as the base64 text
// sent in the header.
bool checkSignature(std::string_view serverSig, const PublicKey& serverPublicKey, std::string_view challengeServer,
                    const PublicKey& clientPublicKey, std::string_view hostname) {
  const SigParam params[] = {{"challenge-server", textBytes(challengeServer)},
                             {"client-public-key", pubkeyBytes(clientPublicKey)},
                             {"hostname", textBytes(hostname)}};
  const auto data = genDataToSign(params);
  std::vector<uint8_t> sigBytes;
  try {
    sigBytes = decodeAnyBase64(serverSig);
  } catch (const results::CatchableError&) {
    throw PeerIDAuthError("Failed to decode server's signature", std::current_exception());
  }
  Signature sig;
  if (sigBytes.empty() || !init(sig, sigBytes))
    throw PeerIDAuthError("Failed to initialize Signature from base64 encoded sig");
  return verify(sig, data, serverPublicKey);
}

// Splits at the first dot into a fixed-width date-time, read as UTC, and a fraction; both are
// required.
std::optional<SysTime> parseBearerExpiry(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view dt = text.substr(0, dot);
  std::string_view frac = text.substr(dot + 1);
  if (size_t d2 = frac.find('.'); d2 != std::string_view::npos) frac = frac.substr(0, d2);
  while (!frac.empty() && frac.front() == 'Z') frac.remove_prefix(1);
  while (!frac.empty() && frac.back() == 'Z') frac.remove_suffix(1);
  if (frac.empty()) return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  if (dt.size() != 19 || dt[4] != '-' || dt[7] != '-' || dt[10] != 'T' || dt[13] != ':' || dt[16] != ':')
    return std::nullopt;
  int f[6];
  const size_t pos[6] = {0, 5, 8, 11, 14, 17}, len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    f[i] = 0;
    for (size_t j = pos[i]; j < pos[i] + len[i]; ++j) {
      if (dt[j] < '0' || dt[j] > '9') return std::nullopt;
      f[i] = f[i] * 10 + (dt[j] - '0');
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year(f[0]), month(static_cast<unsigned>(f[1])), day(static_cast<unsigned>(f[2]))};
  // ok() rejects days the month lacks; second 60 is let through and rolls into the next minute.
  if (!ymd.ok() || f[3] > 23 || f[4] > 59 || f[5] > 60) return std::nullopt;
  int64_t nanos = 0;
  // Takes exactly nine digits, padding with zeros and dropping the rest: 5 becomes 500000000,
  // 1234567891 becomes 123456789.
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(f[3]) + minutes(f[4]) + seconds(f[5]) +
                                                 nanoseconds(nanos));
}

// A client must be owned by a shared_ptr, as here, because its coroutines call shared_from_this,
// which throws otherwise.
PeerIDAuthClientRef PeerIDAuthClient::create(RngRef rng, orvane::HttpSessionSettings settings) {
  auto c = std::make_shared<PeerIDAuthClient>();
  c->session = orvane::newHttpSession(std::move(settings));
  c->rng = std::move(rng);
  return c;
}

Future<PeerIDAuthResponse> PeerIDAuthClient::get(orvane::Uri uri) {
  // Held in the coroutine frame, so the client outlives the awaits even if the caller drops it.
  auto self = shared_from_this();
  if (!session) throw PeerIDAuthError("Session is nil");
  auto made = orvane::newHttpClientRequest(session, orvane::toString(uri), {});
  if (!made.isOk()) throw PeerIDAuthError("Could not get request obj");
  co_return co_await exchange(made.value());
}

Future<PeerIDAuthResponse> PeerIDAuthClient::post(orvane::Uri uri, std::string authHeader, std::string payload) {
  auto self = shared_from_this();
  if (!session) throw PeerIDAuthError("Session is nil");
  orvane::HttpClientRequestSettings settings{.meth = vesmar::HttpMethod::MethodPost};
  settings.headers = {{"Content-Type", "application/json"},
                      {"User-Agent", std::string(IdentifyDefaultAgentVersion)},
                      {"Authorization", authHeader},
                      {"Content-Length", std::to_string(payload.size())}};
  // Only a view: the bytes belong to the payload parameter, which lives in this frame until
  // exchange has finished.
  settings.body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto made = orvane::newHttpClientRequest(session, orvane::toString(uri), settings);
  if (!made.isOk()) throw PeerIDAuthError("Could not get request obj");
  co_return co_await exchange(made.value());
}

Future<PeerIDAuthAuthenticationResponse> PeerIDAuthClient::requestAuthentication(orvane::Uri uri) {
  auto self = shared_from_this();
  PeerIDAuthResponse resp;
  std::exception_ptr failure;
  try {
    resp = co_await get(uri);
  } catch (const orvane::HttpError&) {
    // Built inside the handler, where current_exception still yields the cause, and thrown after
    // it. Only HttpError is wrapped here; other exceptions pass as they are.
    failure = std::make_exception_ptr(PeerIDAuthError("Failed to start PeerID Auth", std::current_exception()));
  }
  if (failure) std::rethrow_exception(failure);
  const std::string www = resp.headers.getString("WWW-Authenticate");
  if (www.empty()) throw PeerIDAuthError("WWW-authenticate not present in response");
  const std::string pk = extractField(www, "public-key");
  std::vector<uint8_t> pkBytes;
  try {
    pkBytes = decodeAnyBase64(pk);
  } catch (const results::CatchableError&) {
    failure = std::make_exception_ptr(PeerIDAuthError("Failed to decode server public-key", std::current_exception()));
  }
  if (failure) std::rethrow_exception(failure);
  PeerIDAuthAuthenticationResponse out;
  if (!init(out.serverPubkey, pkBytes)) throw PeerIDAuthError("Failed to initialize server public-key");
  out.challengeClient = extractField(www, "challenge-client");
  out.opaque = extractField(www, "opaque");
  co_return out;
}

// Proves possession of the client key by signing the server's challenge, and sends the payload in
// the same POST. The opaque value is echoed in the header but is not part of the signed data. The
// server's signature comes back unchecked, so the caller must run checkSignature before using the
// token.
Future<PeerIDAuthAuthorizationResponse> PeerIDAuthClient::requestAuthorization(orvane::Uri uri, PeerInfoRef peerInfo,
                                                                               std::string challengeClient,
                                                                               std::string challengeServer,
                                                                               PublicKey serverPubkey,
                                                                               std::string opaque, JsonNode payload) {
  auto self = shared_from_this();
  const std::string publicKey = base64UrlPadded(pubkeyBytes(peerInfo->publicKey));
  const SigParam params[] = {{"challenge-client", textBytes(challengeClient)},
                             {"hostname", textBytes(hostOf(uri))},
                             {"server-public-key", pubkeyBytes(serverPubkey)}};
  auto sig = sign(peerInfo->privateKey, genDataToSign(params));
  if (!sig.isOk()) throw PeerIDAuthError("Failed to sign the PeerID Auth challenge");
  const std::string header = std::string(PeerIDAuthScheme) + " public-key=\"" + publicKey + "\", opaque=\"" + opaque +
                             "\", challenge-server=\"" + challengeServer + "\", sig=\"" +
                             base64UrlPadded(getBytes(sig.value())) + "\"";
  PeerIDAuthResponse resp;
  std::exception_ptr failure;
  try {
    resp = co_await post(uri, header, payload.toText());
  } catch (const orvane::HttpError&) {
    failure = std::make_exception_ptr(
        PeerIDAuthError("Failed to send Authorization for PeerID Auth", std::current_exception()));
  }
  if (failure) std::rethrow_exception(failure);
  const std::string info = resp.headers.getString("authentication-info");
  PeerIDAuthAuthorizationResponse out;
  // A missing expires is tolerated: the field stays empty and sendWithBearer applies no time
  // limit. A missing sig or bearer throws.
  try {
    out.bearer.expires = parseBearerExpiry(extractField(info, "expires"));
  } catch (const PeerIDAuthError&) {
  }
  out.sig = extractField(info, "sig");
  out.bearer.token = extractField(info, "bearer");
  out.response = std::move(resp);
  co_return out;
}

Future<std::pair<BearerToken, PeerIDAuthResponse>> PeerIDAuthClient::sendWithoutBearer(orvane::Uri uri,
                                                                                       PeerInfoRef peerInfo,
                                                                                       JsonNode payload) {
  auto self = shared_from_this();
  PeerIDAuthAuthenticationResponse auth = co_await requestAuthentication(uri);
  // A new challenge for each handshake, so that a server signature from an earlier one does not
  // satisfy the check below.
  const std::string challengeServer = randomChallenge(rng.get());
  PeerIDAuthAuthorizationResponse authz = co_await requestAuthorization(
      uri, peerInfo, auth.challengeClient, challengeServer, auth.serverPubkey, auth.opaque, std::move(payload));
  // Must precede the return: token and response reach the caller only if the key announced in the
  // first answer made this signature.
  if (!checkSignature(authz.sig, auth.serverPubkey, challengeServer, peerInfo->publicKey, hostOf(uri)))
    throw PeerIDAuthError("Failed to validate server's signature");
  co_return std::make_pair(std::move(authz.bearer), std::move(authz.response));
}

Future<std::pair<BearerToken, PeerIDAuthResponse>> PeerIDAuthClient::sendWithBearer(orvane::Uri uri, JsonNode payload,
                                                                                    BearerToken bearer) {
  auto self = shared_from_this();
  // A token expiring exactly now counts as expired, and no request is sent; a new handshake needs
  // a call without a bearer.
  if (bearer.expires && *bearer.expires <= now()) throw PeerIDAuthError("Bearer expired");
  PeerIDAuthResponse resp;
  std::exception_ptr failure;
  try {
    resp = co_await post(uri, std::string(PeerIDAuthScheme) + " bearer=\"" + bearer.token + "\"", payload.toText());
  } catch (const orvane::HttpError&) {
    failure = std::make_exception_ptr(
        PeerIDAuthError("Failed to send request with bearer token for PeerID Auth", std::current_exception()));
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::make_pair(std::move(bearer), std::move(resp));
}

// Not a coroutine: it forwards the future of the chosen path. An expired bearer raises rather than
// falling back to the handshake, and peerInfo goes unused when a bearer is given.
Future<std::pair<BearerToken, PeerIDAuthResponse>> PeerIDAuthClient::send(orvane::Uri uri, PeerInfoRef peerInfo,
                                                                          JsonNode payload,
                                                                          std::optional<BearerToken> bearer) {
  if (bearer) return sendWithBearer(std::move(uri), std::move(payload), std::move(*bearer));
  return sendWithoutBearer(std::move(uri), std::move(peerInfo), std::move(payload));
}

Future<void> PeerIDAuthClient::close() {
  auto self = shared_from_this();
  // noCancel lets the session finish closing even if the caller is cancelled; a null session needs
  // no work.
  if (session) co_await orvane::noCancel(orvane::closeWait(session));
}

}  // namespace zeze2r
