// The protocol half of the ACME API: account, order, dns-01 challenge,
// polling, finalization and the certificate download.

#include <ctime>

#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "zeze2r/autotls/acme/api.hpp"

namespace zeze2r {

using orvane::Future;
using orvane::Uri;

namespace {

constexpr const char* kTopic = "zeze2r acme api";

// In these four tables the position is the enum value: enumText indexes with it and matchEnum
// casts the index back. The entries must therefore keep the order of the enum declarations;
// "ready" at index 1 is ACMEOrderStatus::ready.
constexpr std::string_view kAccountTexts[] = {"valid", "deactivated", "revoked"};
constexpr std::string_view kOrderTexts[] = {"pending", "ready", "processing", "valid", "invalid"};
constexpr std::string_view kChallengeStatusTexts[] = {"pending", "processing", "valid", "invalid"};
constexpr std::string_view kChallengeTypeTexts[] = {"dns-01", "http-01", "tls-alpn-01", "dns-persist-01"};

// Picks the table at compile time. An enum passed to matchEnum needs its own branch here.
template <class E>
std::span<const std::string_view> textsOf() {
  if constexpr (std::is_same_v<E, ACMEAccountStatus>) return kAccountTexts;
  if constexpr (std::is_same_v<E, ACMEOrderStatus>) return kOrderTexts;
  if constexpr (std::is_same_v<E, ACMEChallengeStatus>) return kChallengeStatusTexts;
  if constexpr (std::is_same_v<E, ACMEChallengeType>) return kChallengeTypeTexts;
}

// Returns nullopt for unknown text, so that the caller can choose the error; parseEnumText is the
// throwing form. The first character is compared as it stands: "vALID" becomes "valid" and
// matches, while "Valid" does not. Hyphens are kept, so "dns-01" matches but "dns_01" turns into
// "dns01" and fails. Empty text matches nothing, as no table has an empty entry.
template <class E>
std::optional<E> matchEnum(std::string_view text) {
  std::string norm;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0) {
      norm += text[0];
    } else if (text[i] != '_') {
      norm += utils::toLowerAscii(text[i]);
    }
  }
  auto texts = textsOf<E>();
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == norm) return static_cast<E>(i);
  return std::nullopt;
}

// The members as texts; a missing array fails like a missing text member.
std::vector<std::string> memberTexts(const JsonNode& object, std::string_view name) {
  const JsonNode* m = object.find(name);
  if (m == nullptr) throw results::ValueError("key not found: ." + std::string(name));
  if (m->kind() != json_serialization::JsonNodeKind::Array)
    throw results::ValueError("." + std::string(name) + ": expected an array");
  std::vector<std::string> out;
  for (const auto& e : m->elems()) {
    // A null element reads as "", the same as a null member in memberText, so positions in the
    // result still match those in the array.
    if (e.kind() == json_serialization::JsonNodeKind::Null) {
      out.emplace_back();
    } else if (e.isString()) {
      out.push_back(e.getStr());
    } else {
      throw results::ValueError("." + std::string(name) + ": expected strings");
    }
  }
  return out;
}

// A null member reaches parseEnumText as "" and so raises ValueError, just as unknown text does.
template <class E>
E memberEnum(const JsonNode& object, std::string_view name) {
  return parseEnumText<E>(memberText(object, name));
}

// Runs body and reports its recoverable failures under prefix. body is taken by value so that the
// closure, and with it the captures its coroutine uses, lives in this frame until the inner
// coroutine ends. Callers that return this future directly rely on that: their own self is gone by
// then, and the captured one keeps the object alive. prefix is only a view, so it must outlast the
// operation, as the string literals passed here do.
template <class T, class F>
Future<T> mapped(std::string_view prefix, F body) {
  std::exception_ptr failure;
  try {
    co_return co_await body();
  } catch (const results::CatchableError&) {
    failure = mapACMEError(prefix, std::current_exception());
  }
  std::rethrow_exception(failure);
}

}  // namespace

std::string_view enumText(ACMEAccountStatus v) noexcept { return kAccountTexts[static_cast<size_t>(v)]; }
std::string_view enumText(ACMEOrderStatus v) noexcept { return kOrderTexts[static_cast<size_t>(v)]; }
std::string_view enumText(ACMEChallengeStatus v) noexcept { return kChallengeStatusTexts[static_cast<size_t>(v)]; }
std::string_view enumText(ACMEChallengeType v) noexcept { return kChallengeTypeTexts[static_cast<size_t>(v)]; }

template <class E>
E parseEnumText(std::string_view text) {
  auto e = matchEnum<E>(text);
  if (!e) throw results::ValueError("Invalid enum value: " + std::string(text));
  return *e;
}
// The template body is visible only in this source file, so other files link against these
// instantiations. A further enum needs a line here as well as a table and a branch in textsOf.
template ACMEAccountStatus parseEnumText<ACMEAccountStatus>(std::string_view);
template ACMEOrderStatus parseEnumText<ACMEOrderStatus>(std::string_view);
template ACMEChallengeStatus parseEnumText<ACMEChallengeStatus>(std::string_view);
template ACMEChallengeType parseEnumText<ACMEChallengeType>(std::string_view);

orvane::Duration retryAfterOf(const orvane::HttpTable& headers) {
  const std::string text = headers.getString("Retry-After");
  // Text longer than 32 characters takes the default, not the cap, even if it consists of digits
  // only.
  if (text.empty() || text.size() > 32) return orvane::seconds(kDefaultRetryAfterSeconds);
  int64_t value = 0;
  for (char c : text) {
    // One character that is not a digit discards the whole value, so "-5", "1.5" and the HTTP date
    // form all give the default of one second.
    if (!utils::isDecimalDigit(c)) return orvane::seconds(kDefaultRetryAfterSeconds);
    // Saturates at the cap, so no server-named figure overflows.
    value = std::min<int64_t>(value * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  // "120" runs through 1 and 12, then 120 is cut to 60. "0" is accepted and gives a zero delay.
  return orvane::seconds(value);
}

std::chrono::sys_seconds parseAcmeTime(std::string_view t) {
  auto bad = [&] { return results::ValueError("Invalid date: " + std::string(t)); };
  // The length is tested first, which makes the fixed positions that follow valid to read.
  // Fractional seconds and numeric offsets fail here; "2025-03-01T12:30:00Z" has exactly 20
  // characters.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    throw bad();
  // Reads len digits from pos and throws on anything else, so signs and blanks are refused. At
  // most four digits are read, which cannot overflow an int.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!utils::isDecimalDigit(t[i])) throw bad();
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // ok() rejects days missing from the calendar, such as 2025-02-29. Second 60 is let through for
  // leap seconds and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) throw bad();
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

// Signs with the public JWK because no kid exists yet; the account URL from the Location header
// becomes the kid for later calls. The account status is handed back without being judged, so a
// deactivated account is not an error here.
Future<ACMERegisterResponse> ACMEApi::requestRegister(std::shared_ptr<RsaPrivateKey> key) {
  auto self = shared_from_this();
  return mapped<ACMERegisterResponse>("acmeRegister", [self, key]() -> Future<ACMERegisterResponse> {
    ACMEDirectory d = co_await self->getDirectory();
    JsonNode req = JsonNode::newObject();
    req.add("termsOfServiceAgreed", JsonNode::of(true));
    req.add("contact", JsonNode::newArray());
    // This one url is both signed into the header and posted to, and the two must agree.
    const Uri url = orvane::parseUri(d.newAccount);
    std::string body = co_await self->createSignedAcmeRequest(url, std::move(req), key, true, std::nullopt);
    HTTPResponse resp = co_await self->post(url, std::move(body));
    ACMERegisterResponse out;
    out.status = memberEnum<ACMEAccountStatus>(resp.body, "status");
    out.kid = keyOrError(resp.headers, "location");
    co_return out;
  });
}

// Sends one "dns" identifier per domain, in the given order and without removing duplicates. The
// order's own URL comes from the Location header, not from the body, and later polling and
// download need it.
Future<ACMEChallengeResponse> ACMEApi::requestNewOrder(std::vector<std::string> domains,
                                                       std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMEChallengeResponse>("requestNewOrder", [self, domains, key, kid]() -> Future<ACMEChallengeResponse> {
    ACMEDirectory d = co_await self->getDirectory();
    JsonNode ids = JsonNode::newArray();
    for (const auto& dom : domains) {
      JsonNode id = JsonNode::newObject();
      id.add("type", JsonNode::of("dns"));
      id.add("value", JsonNode::of(dom));
      ids.push(std::move(id));
    }
    JsonNode req = JsonNode::newObject();
    req.add("identifiers", std::move(ids));
    const Uri url = orvane::parseUri(d.newOrder);
    std::string body = co_await self->createSignedAcmeRequest(url, std::move(req), key, false, kid);
    HTTPResponse resp = co_await self->post(url, std::move(body));
    ACMEChallengeResponse out;
    out.status = memberEnum<ACMEOrderStatus>(resp.body, "status");
    out.authorizations = memberTexts(resp.body, "authorizations");
    out.finalize = memberText(resp.body, "finalize");
    // Rejected here because requestAuthorizations needs at least one URL to read.
    if (out.authorizations.empty()) throw ACMEError("Authorizations field is empty");
    out.order = keyOrError(resp.headers, "location");
    co_return out;
  });
}

namespace {
// Signs with no payload, which makes the POST a read. Parameters are taken by value so they last
// through both waits. Errors are not mapped here; the callers run it inside mapped, so failures
// carry their operation's prefix.
Future<HTTPResponse> postAsGet(ACMEApiRef api, Uri url, std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  std::string body = co_await api->createSignedAcmeRequest(url, std::nullopt, key, false, kid);
  co_return co_await api->post(url, std::move(body));
}
}  // namespace

// Fetches the first authorization URL only, so the challenges returned belong to that
// authorization.
Future<ACMEAuthorizationsResponse> ACMEApi::requestAuthorizations(std::vector<std::string> authorizations,
                                                                  std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMEAuthorizationsResponse>(
      "requestAuthorizations", [self, authorizations, key, kid]() -> Future<ACMEAuthorizationsResponse> {
        if (authorizations.empty()) throw ACMEError("Authorizations field is empty");
        HTTPResponse resp = co_await postAsGet(self, orvane::parseUri(authorizations.front()), key, kid);
        ACMEAuthorizationsResponse out;
        const JsonNode* list = resp.body.find("challenges");
        if (list != nullptr && list->kind() == json_serialization::JsonNodeKind::Array) {
          for (const auto& c : list->elems()) {
            // Each challenge is parsed on its own, so one with an unknown type or a missing member
            // is logged and skipped while the rest remain usable. It is added only after all four
            // members have been read.
            try {
              ACMEChallenge ch;
              ch.url = memberText(c, "url");
              ch.type = memberEnum<ACMEChallengeType>(c, "type");
              ch.status = memberEnum<ACMEChallengeStatus>(c, "status");
              ch.token = memberText(c, "token");
              out.challenges.push_back(std::move(ch));
            } catch (const results::ValueError& e) {
              SVP_DEBUG("Could not parse challenge", topics = kTopic, ("msg", std::string(e.what())));
            }
          }
        }
        // Covers a missing list, a member that is not an array, an empty array and a list in which
        // every entry was skipped.
        if (out.challenges.empty()) throw ACMEError("No challenges received");
        co_return out;
      });
}

// Combines a new order with its authorization and returns what the later steps need: the finalize
// URL, the order URL and the dns-01 challenge. It needs no mapped wrapper, since both calls
// already report their own errors and the throws here are ACMEErrors.
Future<ACMEChallengeDns01Response> ACMEApi::requestChallenge(std::vector<std::string> domains,
                                                             std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  ACMEChallengeResponse order = co_await requestNewOrder(domains, key, kid);
  if (order.status != ACMEOrderStatus::pending && order.status != ACMEOrderStatus::ready)
    throw ACMEError("Invalid new order status: " + std::string(enumText(order.status)));
  ACMEAuthorizationsResponse auth = co_await requestAuthorizations(order.authorizations, key, kid);
  // The first dns-01 entry wins; challenges of other types are passed over.
  for (const auto& c : auth.challenges)
    if (c.type == ACMEChallengeType::dns01) co_return ACMEChallengeDns01Response{order.finalize, order.order, c};
  throw ACMEError("Could not find supported DNS challenge type (dns-01)");
}

Future<ACMECompletedResponse> ACMEApi::sendChallengeCompleted(Uri chalURL, std::shared_ptr<RsaPrivateKey> key,
                                                              std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMECompletedResponse>(
      "sendChallengeCompleted", [self, chalURL, key, kid]() -> Future<ACMECompletedResponse> {
        // The empty object tells the server that the challenge is ready to be validated. Passing
        // no payload instead would only read the challenge.
        std::string body = co_await self->createSignedAcmeRequest(chalURL, JsonNode::newObject(), key, false, kid);
        HTTPResponse resp = co_await self->post(chalURL, std::move(body));
        co_return ACMECompletedResponse{memberText(resp.body, "url")};
      });
}

// Makes a single poll without waiting. Only the status field that belongs to checkKind is filled
// and the other keeps its pending default, so callers must read the one matching the kind they
// asked for.
Future<ACMECheckResponse> ACMEApi::requestCheck(Uri checkURL, ACMECheckKind checkKind,
                                                std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMECheckResponse>("requestCheck",
                                   [self, checkURL, checkKind, key, kid]() -> Future<ACMECheckResponse> {
                                     HTTPResponse resp = co_await postAsGet(self, checkURL, key, kid);
                                     ACMECheckResponse out;
                                     out.kind = checkKind;
                                     out.retryAfter = retryAfterOf(resp.headers);
                                     const JsonNode* st = resp.body.find("status");
                                     if (st == nullptr) throw results::ValueError("key not found: .status");
                                     // A status that is not a string becomes "", which matches no
                                     // member and ends in the error below.
                                     const std::string text = st->isString() ? st->getStr() : std::string();
                                     bool known = false;
                                     // The table depends on the kind: "ready" is a valid order
                                     // status but is unknown for a challenge and raises.
                                     if (checkKind == ACMECheckKind::ACMEOrderCheck) {
                                       if (auto v = matchEnum<ACMEOrderStatus>(text))
                                         out.orderStatus = *v, known = true;
                                     } else {
                                       if (auto v = matchEnum<ACMEChallengeStatus>(text))
                                         out.chalStatus = *v, known = true;
                                     }
                                     // Thrown as an ACMEError, so mapACMEError leaves it alone and
                                     // the message shows the server's text.
                                     if (!known) throw ACMEError("Invalid order status: " + text);
                                     co_return out;
                                   });
}

// Polls until the challenge is valid. retries counts the checks after the first, so 3 allows up to
// four requests, and a negative value sends none and returns false. False means that the checks
// ran out; a failed challenge throws instead.
Future<bool> ACMEApi::checkChallengeCompleted(Uri checkURL, std::shared_ptr<RsaPrivateKey> key, std::string kid,
                                              int retries) {
  auto self = shared_from_this();
  for (int i = 0; i <= retries; ++i) {
    ACMECheckResponse r = co_await requestCheck(checkURL, ACMECheckKind::ACMEChallengeCheck, key, kid);
    switch (r.chalStatus) {
      // The break leaves only the switch, so the loop goes on to the next check. The wait is the
      // delay the server asked for, at most 60 seconds, and it also follows the last check.
      case ACMEChallengeStatus::pending: co_await orvane::sleepAsync(r.retryAfter); break;
      case ACMEChallengeStatus::valid: co_return true;
      default:
        throw ACMEError("Failed challenge completion: expected 'valid', got '" + std::string(enumText(r.chalStatus)) +
                        "'");
    }
  }
  co_return false;
}

// Counts checks as checkChallengeCompleted does, but a status other than valid or processing is
// logged and returned as false rather than thrown. False therefore stands for both a refused order
// and spent retries, and only the log tells them apart. Errors from requestCheck still propagate.
Future<bool> ACMEApi::checkCertFinalized(Uri order, std::shared_ptr<RsaPrivateKey> key, std::string kid, int retries) {
  auto self = shared_from_this();
  for (int i = 0; i <= retries; ++i) {
    ACMECheckResponse r = co_await requestCheck(order, ACMECheckKind::ACMEOrderCheck, key, kid);
    if (r.orderStatus == ACMEOrderStatus::valid) co_return true;
    if (r.orderStatus == ACMEOrderStatus::processing) {
      co_await orvane::sleepAsync(r.retryAfter);
      continue;
    }
    SVP_ERROR("Failed certificate finalization", topics = kTopic,
              ("description", "expected 'valid', got '" + std::string(enumText(r.orderStatus)) + "'"));
    co_return false;
  }
  co_return false;
}

// Two keys with separate roles: certKeyPair goes into the certificate request, while key is the
// account key that signs the ACME message. Swapping them would still compile, as both have the
// same type.
Future<ACMEOrderStatus> ACMEApi::requestFinalize(std::string domain, Uri finalize,
                                                 std::shared_ptr<RsaPrivateKey> certKeyPair,
                                                 std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMEOrderStatus>(
      "requestFinalize", [self, domain, finalize, certKeyPair, key, kid]() -> Future<ACMEOrderStatus> {
        JsonNode req = JsonNode::newObject();
        req.add("csr", JsonNode::of(createCSR(domain, certKeyPair)));
        std::string body = co_await self->createSignedAcmeRequest(finalize, std::move(req), key, false, kid);
        HTTPResponse resp = co_await self->post(finalize, std::move(body));
        co_return memberEnum<ACMEOrderStatus>(resp.body, "status");
      });
}

// Submits the certificate request, then polls the order. The status that finalize returns is
// dropped because polling decides the result, but an error from that step still ends the call
// before any poll.
Future<bool> ACMEApi::certificateFinalized(std::string domain, Uri finalize, std::shared_ptr<RsaPrivateKey> certKeyPair,
                                           std::shared_ptr<RsaPrivateKey> key, std::string kid, Uri order,
                                           int retries) {
  auto self = shared_from_this();
  (void)co_await requestFinalize(domain, finalize, certKeyPair, key, kid);
  co_return co_await checkCertFinalized(order, key, kid, retries);
}

// Both members must be present. A server adds "certificate" only once the order is valid, so call
// this after finalization has succeeded; earlier, the missing member surfaces as a JSON decoding
// error.
Future<ACMEOrderResponse> ACMEApi::requestGetOrder(Uri order, std::shared_ptr<RsaPrivateKey> key, std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMEOrderResponse>("requestGetOrder", [self, order, key, kid]() -> Future<ACMEOrderResponse> {
    HTTPResponse resp = co_await postAsGet(self, order, key, kid);
    co_return ACMEOrderResponse{memberText(resp.body, "certificate"), memberText(resp.body, "expires")};
  });
}

// Reads the order to learn the certificate URL, then fetches that URL with a second signed
// request, which takes a nonce of its own. An error from the order step keeps the
// "requestGetOrder" prefix, since the outer mapping passes ACMEErrors through.
Future<ACMECertificateResponse> ACMEApi::downloadCertificate(Uri order, std::shared_ptr<RsaPrivateKey> key,
                                                             std::string kid) {
  auto self = shared_from_this();
  return mapped<ACMECertificateResponse>(
      "downloadCertificate", [self, order, key, kid]() -> Future<ACMECertificateResponse> {
        ACMEOrderResponse o = co_await self->requestGetOrder(order, key, kid);
        const Uri url = orvane::parseUri(o.certificate);
        std::string signedBody = co_await self->createSignedAcmeRequest(url, std::nullopt, key, false, kid);
        ACMECertificateResponse out;
        // Uses postRaw because the certificate arrives as text that post would try to decode as
        // JSON.
        out.rawCertificate = co_await self->postRaw(url, std::move(signedBody));
        out.certificateExpiry = parseAcmeTime(o.expires);
        co_return out;
      });
}

}  // namespace zeze2r
