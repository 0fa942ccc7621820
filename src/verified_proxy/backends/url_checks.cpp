#include "verified_proxy/backends/url_checks.hpp"

#include "strelko/url.hpp"
#include "utils/asciitext.hpp"

namespace verified_proxy {

std::string invalidSchemeText(const orvane::Uri& uri, std::string_view url, std::string_view scheme,
                              std::string_view takes) {
  std::string shown;
  if (uri.opaque || scheme.empty()) {
    const std::string logged = strelko::redactedUrl(url);
    shown = logged.empty() ? std::string("none") : "none in " + logged;
  } else {
    shown = std::string(scheme);
  }
  return "Invalid URL scheme: " + shown + " (the URL needs " + std::string(takes) + ")";
}

std::string invalidListenHostText(const orvane::Uri& uri) {
  const std::string host = uri.isIpv6 ? "[" + uri.hostname + "]" : uri.hostname;
  return "Invalid listen address: " + host + " (the URL needs an IP address, such as 127.0.0.1, 0.0.0.0 or [::1])";
}

std::string notTlsText(std::string_view url) {
  const bool ws = utils::toLowerAscii(url.substr(0, 4)) == "wss:";
  return strelko::redactedUrl(url) + " did not answer TLS: check " +
         (ws ? "wss:// against ws://" : "https:// against http://");
}

bool answersPlainHttp(int status) { return (status >= 200 && status < 300) || status == 405; }

std::string notWebSocketText(std::string_view url, int status) {
  const bool wss = utils::toLowerAscii(url.substr(0, 4)) == "wss:";
  return strelko::redactedUrl(url) + " answers HTTP, not WebSocket (status " + std::to_string(status) + "): use " +
         (wss ? "https://" : "http://");
}

namespace {

// The "/eth/v<digits>" segments in `url`'s path, or empty.
std::string endpointVersion(std::string_view url) {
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

std::string endpointPathText(std::string_view url) {
  const std::string prefix = endpointVersion(url) + "/\xE2\x80\xA6";
  return strelko::redactedUrl(url) + " holds an endpoint path (" + prefix + "): the URL is the beacon server's base, " +
         "without " + prefix;
}

}  // namespace verified_proxy
