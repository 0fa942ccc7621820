/*
 * Builds the operator-facing texts for URLs that cannot work, and holds two small tests, one on an
 * HTTP status and one on a URL path, that tell whether such a text applies. The functions share no
 * state and send nothing: what a caller already learned, such as a parsed URI, a status or a
 * certificate refusal, goes in and a string or a bool comes out. Where a text shows the URL it
 * passes through strelko::redactedUrl, and words taken from a server or its certificate's names go
 * through strelko::shownServerText.
 */
#include "verified_proxy/backends/url_checks.hpp"

#include <algorithm>

#include "strelko/server_text.hpp"
#include "strelko/url.hpp"
#include "utils/asciitext.hpp"

namespace verified_proxy {

std::string invalidSchemeText(const orvane::Uri& uri, std::string_view url, std::string_view scheme,
                              std::string_view takes) {
  std::string shown;
  // With an opaque URI the part before the colon may be a user name or key, so it is not echoed as
  // a scheme; the redacted URL stands in its place.
  if (uri.opaque || scheme.empty()) {
    const std::string logged = strelko::redactedUrl(url);
    shown = logged.empty() ? std::string("none") : "none in " + logged;
  } else {
    shown = std::string(scheme);
  }
  return "Invalid URL scheme: " + shown + " (the URL needs " + std::string(takes) + ")";
}

std::string invalidListenHostText(const orvane::Uri& uri) {
  // The parsed hostname of an IPv6 address lacks its brackets, so they are put back: ::1 is shown
  // as [::1].
  const std::string host = uri.isIpv6 ? "[" + uri.hostname + "]" : uri.hostname;
  return "Invalid listen address: " + host + " (the URL needs an IP address, such as 127.0.0.1, 0.0.0.0 or [::1])";
}

std::string notTlsText(std::string_view url) {
  const bool ws = utils::toLowerAscii(url.substr(0, 4)) == "wss:";
  return strelko::redactedUrl(url) + " did not answer TLS: check " +
         (ws ? "wss:// against ws://" : "https:// against http://");
}

namespace {

// A certificate's names as a server's words are shown, at most a few,
// then how many more.
std::string namesText(const orvane::CertificateFacts& facts, std::string_view url) {
  constexpr size_t kShown = 4;
  const std::vector<std::string> names = orvane::certificateHostNames(facts);
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i)
    out += (i == 0 ? "" : ", ") + strelko::shownServerText(names[i], url);
  // Counts the names held but not shown plus those the facts had already dropped: 6 names with
  // namesLeftOut 3 give 6 - 4 + 3, so "and 5 more".
  const size_t more = names.size() - std::min(names.size(), kShown) + facts.namesLeftOut;
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::string anchorsText(const orvane::TLSCertificateError& e) {
  return "the " + std::to_string(e.anchorsCount) + " trust anchors in use (" + e.anchorsOrigin + ")";
}

constexpr std::string_view kPointAtCa = "point SSL_CERT_FILE at a PEM file of ";

}  // namespace

// Picks the text by the validator's error code. The certificate facts may be absent, so each case
// that uses them has a shorter wording to fall back on.
std::string untrustedText(std::string_view url, const orvane::TLSCertificateError& refusal) {
  const std::string head = strelko::redactedUrl(url) + " is not trusted: ";
  const auto& facts = refusal.facts;
  const auto shown = [url](std::string_view words) { return strelko::shownServerText(words, url); };
  switch (refusal.errCode) {
    case BR_ERR_X509_BAD_SERVER_NAME: {
      const std::string host = shown(refusal.serverName);
      if (!facts) return head + "its certificate is not for " + host;
      const std::string names = namesText(*facts, url);
      if (names.empty()) return head + "its certificate names no host, and not " + host;
      return head + "its certificate is for " + names + ", not " + host + ": give the URL with a name it holds";
    }
    case BR_ERR_X509_NOT_TRUSTED: {
      const std::string sets = " (or SSL_CERT_DIR at a directory holding it)";
      // Self-signed is said of a chain of one certificate alone; a self-issued certificate sent
      // with others gets the issuer wording below, taken from the top of the chain.
      if (facts && facts->selfIssued && refusal.chainLength == 1)
        return head + "its certificate (" + shown(facts->subject) + ") is self-signed, and none of " +
               anchorsText(refusal) + " is it: " + std::string(kPointAtCa) + "that certificate" + sets;
      const std::string issuer = refusal.top ? shown(refusal.top->issuer) : std::string("a CA");
      return head + "its certificate chain is issued by " + issuer + ", which none of " + anchorsText(refusal) +
             " is: " + std::string(kPointAtCa) + "that CA's certificate" + sets;
    }
    case BR_ERR_X509_EXPIRED: {
      std::string dates;
      // A date range is given when both ends are known; half a range would not show which side the
      // clock is on.
      if (facts && !facts->notBefore.empty() && !facts->notAfter.empty())
        dates = " (valid from " + facts->notBefore + " to " + facts->notAfter + ")";
      return head + "its certificate is expired or not yet valid" + dates + ": renew it, or set this machine's clock";
    }
    default: return head + "its certificate chain fails verification: " + refusal.message();
  }
}

std::string authRefusedText(std::string_view url, std::string_view words) {
  const std::string lower = utils::toLowerAscii(words);
  // The search runs on a lower-cased copy, so "Missing Token" matches too, while the other text
  // shows the server's words in their own case.
  if (lower.empty() || lower.find("token") != std::string::npos || lower.find("jwt") != std::string::npos)
    return strelko::redactedUrl(url) +
           " wants a JWT: this looks like the engine API port; give the node's JSON-RPC port, 8545 by default";
  return strelko::redactedUrl(url) +
         " refuses the proxy without authorization (HTTP 401: " + strelko::shownServerText(words, url) +
         "): check the key or credentials in the URL";
}

// 200 and 405 give true; 101, 301, 404 and 503 give false.
bool answersPlainHttp(int status) { return (status >= 200 && status < 300) || status == 405; }

std::string notWebSocketText(std::string_view url, int status) {
  const bool wss = utils::toLowerAscii(url.substr(0, 4)) == "wss:";
  return strelko::redactedUrl(url) + " answers HTTP, not WebSocket (status " + std::to_string(status) + "): use " +
         (wss ? "https://" : "http://");
}

namespace {

// The "/eth/v<digits>" segments in `url`'s path, or empty.
std::string endpointVersion(std::string_view url) {
  // Searches the parsed path, so a match in the query does not count. A version needs at least one
  // digit and must end its segment: "/key/eth/v1/beacon" yields "/eth/v1", while "/eth/v1x" and
  // "/eth/vault" are passed over and the search resumes one character further on.
  const std::string path = orvane::parseUri(url).path;
  for (size_t at = path.find("/eth/v"); at != std::string::npos; at = path.find("/eth/v", at + 1)) {
    size_t end = at + 6;
    while (end < path.size() && utils::isDecimalDigit(path[end])) ++end;
    if (end > at + 6 && (end == path.size() || path[end] == '/')) return path.substr(at, end - at);
  }
  return {};
}

}  // namespace

bool holdsEndpointPath(std::string_view url) { return !endpointVersion(url).empty(); }

// Meant for a URL for which holdsEndpointPath is true; without a version in the path the prefix
// would shrink to a bare slash and ellipsis.
std::string endpointPathText(std::string_view url) {
  const std::string prefix = endpointVersion(url) + "/\xE2\x80\xA6";
  return strelko::redactedUrl(url) + " holds an endpoint path (" + prefix + "): the URL is the beacon server's base, " +
         "without " + prefix;
}

}  // namespace verified_proxy
