// The synchronous half of the client: addresses, request heads and redirect
// rules.
#include "orvane/http/httpclient.hpp"

#include "orvane/transports/ipnet.hpp"
#include "results/try.hpp"
#include "utils/base10.hpp"

namespace orvane {

namespace {

// An empty port stands for the scheme's default, 443 for https and 80 for http, so the scheme must
// be settled before this is called. Other text has to decode as a uint16_t: "8080" gives 8080,
// while "65536" is refused as BadPortNumber.
results::Result<uint16_t, HttpAddressErrorType> portOf(std::string_view text, HttpClientScheme scheme) {
  if (text.empty()) return results::ok(uint16_t(scheme == HttpClientScheme::Secure ? 443 : 80));
  auto r = utils::Base10::decode<uint16_t>(text);
  if (r.isErr()) return results::err(HttpAddressErrorType::BadPortNumber);
  return results::ok(r.value());
}

// The host goes in exactly as spelled, with no change of letter case, so two addresses share an id
// only when both host text and port are equal.
std::string addressId(std::string_view host, uint16_t port) {
  std::string id(host);
  id += ':';
  id += utils::Base10::toString(port);
  return id;
}

// Picked while compiling, so it tells what the program was built for, not which machine it runs
// on. A 32-bit RISC-V build, for one, reports "unknown".
const char* cpuName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "powerpc64el";
#else
  return "unknown";
#endif
}

const char* osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macosx";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

}  // namespace

results::Result<HttpAddress, HttpAddressErrorType> getHttpAddress(const Uri& uri) {
  HttpAddress a;
  std::string scheme = toLowerAscii(uri.scheme);
  // A URL without a scheme is taken as http. The scheme comes first because the port below
  // defaults by it; when several parts are bad, the scheme is reported before the port and the
  // port before the host name.
  if (scheme.empty() || scheme == "http") a.scheme = HttpClientScheme::NonSecure;
  else if (scheme == "https") a.scheme = HttpClientScheme::Secure;
  else return results::err(HttpAddressErrorType::UnsupportedScheme);
  auto port = portOf(uri.port, a.scheme);
  SVP_TRY(port);
  if (uri.hostname.empty()) return results::err(HttpAddressErrorType::NoHostname);
  a.port = port.value();
  a.hostname = uri.hostname;
  a.id = addressId(a.hostname, a.port);
  a.path = uri.path;
  a.query = uri.query;
  a.anchor = uri.anchor;
  a.username = uri.username;
  a.password = uri.password;
  return results::ok(std::move(a));
}

results::Result<HttpAddress, HttpAddressErrorType> getHttpAddress(std::string_view url) {
  return getHttpAddress(parseUri(url));
}

Uri getUri(const HttpAddress& a) {
  Uri u;
  u.scheme = a.scheme == HttpClientScheme::Secure ? "https" : "http";
  u.username = a.username;
  u.password = a.password;
  u.hostname = a.hostname;
  u.isIpv6 = a.hostname.find(':') != std::string::npos;
  // Written even when it is the scheme's default, so a reference combined with this URI starts
  // from an explicit port.
  u.port = utils::Base10::toString(a.port);
  u.path = a.path;
  u.query = a.query;
  u.anchor = a.anchor;
  u.opaque = false;
  return u;
}

bool asksCompressedAnswers(const TransportAddress& peer) noexcept {
  if (peer.family != AddressFamily::IPv4 && peer.family != AddressFamily::IPv6) return false;
  // The address is tested as given and again as toIPv4 turns it; loopback in either form counts as
  // this machine.
  return !isLoopback(peer) && !isLoopback(toIPv4(peer));
}

const std::string& defaultUserAgent() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes the initialisation of a local static thread-safe.
  static const std::string ua = std::string("kru-orvane/4.4.0 (") + cpuName() + "/" + osName() + ")";
  return ua;
}

RequestHead buildRequestHead(HttpMethod meth, HttpVersion version, const HttpAddress& address, HttpTable& headers,
                             size_t bodyLength, bool closeConnection, std::string_view connectionAddressId) {
  // The automatic headers land in the caller's own table and stay there after the call. Each is
  // added only when its name is missing, so a value the caller set wins.
  headers.hasKeyOrPut("user-agent", defaultUserAgent());
  if (meth == HttpMethod::MethodConnect) {
    headers.hasKeyOrPut("host", address.id);
  } else {
    headers.hasKeyOrPut("host", address.hostname);
    if (version == vesmar::HttpVersion11 && !headers.contains("connection") && closeConnection)
      headers.add("connection", "close");
    headers.hasKeyOrPut("accept", "*/*");
  }
  if ((!address.username.empty() || !address.password.empty()) && !headers.contains("authorization"))
    headers.add("authorization", encodeBasicAuth(address.username, address.password));
  std::string te = toLowerAscii(headers.getString("transfer-encoding"));
  // Only the last coding matters, hence the test of the tail: "gzip, chunked" has 13 characters
  // and is compared from offset 6. The size check keeps the subtraction from wrapping on shorter
  // values.
  const bool chunked = te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0;
  // A chunked body carries no Content-Length: a message with both is one
  // that servers must reject (and proxies may split differently).
  if (!chunked && !headers.contains("content-length") && bodyLength != 0)
    headers.add("content-length", utils::Base10::toString(static_cast<uint64_t>(bodyLength)));

  RequestHead head;
  // Read after the headers are complete, so a Content-Length set by the caller makes the body
  // Sized even when bodyLength is 0. With neither header, as for an empty body, the flag is
  // Custom.
  if (chunked) head.bodyFlag = HttpClientBodyFlag::Chunked;
  else if (headers.contains("content-length")) head.bodyFlag = HttpClientBodyFlag::Sized;
  else head.bodyFlag = HttpClientBodyFlag::Custom;

  std::string& out = head.text;
  out.reserve(256);
  out += vesmar::toString(meth);
  out += ' ';
  if (meth == HttpMethod::MethodConnect) {
    out += address.id;
  } else {
    if (connectionAddressId != address.id) {
      out += address.scheme == HttpClientScheme::Secure ? "https://" : "http://";
      out += address.id;
    }
    out += address.path.empty() ? std::string_view("/") : std::string_view(address.path);
  }
  if (!address.query.empty()) {
    out += '?';
    out += address.query;
  }
  out += ' ';
  out += vesmar::toString(version);
  out += "\r\n";
  headers.forEach([&](const std::string& k, const std::string& v) {
    // A header with an empty value stays in the table but is left out of the text.
    if (v.empty()) return;
    out += normalizeHeaderName(k);
    out += ": ";
    out += v;
    out += "\r\n";
  });
  out += "\r\n";
  return head;
}

std::string toString(const RedirectError& e) {
  switch (e.kind) {
    case RedirectErrorKind::BadAddress: return std::string(enumText(e.address));
    case RedirectErrorKind::UnsupportedScheme: return "URL scheme not supported";
    case RedirectErrorKind::BadPortNumber: return "Invalid URL port number";
    case RedirectErrorKind::NoHostname: return "URL hostname is missing";
    case RedirectErrorKind::ToPlaintext: return kRedirectToPlaintext;
    case RedirectErrorKind::TooMany: return kRedirectsExceeded;
    case RedirectErrorKind::RequestClosed: return "Request was already closed";
  }
  return "";
}

results::Result<RedirectTarget, RedirectError> redirectTarget(const HttpAddress& from, const HttpTable& headers,
                                                              std::string_view location) {
  auto fail = [](RedirectErrorKind kind) { return results::err(RedirectError{kind, {}}); };
  Uri ref = parseUri(location);
  // Only a location with both scheme and host stands by itself. Anything less, such as "/login",
  // is completed from the address that sent the redirect, including its explicit port.
  Uri target = (!ref.scheme.empty() && !ref.hostname.empty()) ? ref : combine(getUri(from), ref);

  RedirectTarget out;
  // This comparison is exact, so a host that differs only in letter case takes the full URL check
  // and starts without addresses known in advance. The origin test further down ignores case, so
  // such a target can still keep its credentials.
  if (target.hostname != from.hostname) {
    auto a = getHttpAddress(target);
    if (a.isErr()) return results::err(RedirectError{RedirectErrorKind::BadAddress, a.error()});
    out.address = std::move(a).value();
  } else {
    HttpAddress& a = out.address;
    std::string scheme = toLowerAscii(target.scheme);
    if (scheme == "http") a.scheme = HttpClientScheme::NonSecure;
    else if (scheme == "https") a.scheme = HttpClientScheme::Secure;
    else return fail(RedirectErrorKind::UnsupportedScheme);
    if (target.port.empty()) {
      a.port = a.scheme == HttpClientScheme::Secure ? 443 : 80;
    } else {
      auto p = utils::Base10::decode<uint16_t>(target.port);
      if (p.isErr()) return fail(RedirectErrorKind::BadPortNumber);
      a.port = p.value();
    }
    // The host names are equal in this branch, so this is reached only when the original address
    // has no host name either.
    if (target.hostname.empty()) return fail(RedirectErrorKind::NoHostname);
    a.hostname = target.hostname;
    a.id = addressId(a.hostname, a.port);
    a.path = target.path;
    a.query = target.query;
    a.anchor = target.anchor;
    a.username = target.username;
    a.password = target.password;
    a.addresses = from.addresses;
  }

  // Credentials never go onto plaintext or to another origin.
  if (from.scheme == HttpClientScheme::Secure && out.address.scheme == HttpClientScheme::NonSecure)
    return fail(RedirectErrorKind::ToPlaintext);
  // Scheme, port and host must all agree. Going from http on port 80 to https on port 443 of the
  // same host is therefore a change of origin, and drops credentials.
  bool sameOrigin = out.address.scheme == from.scheme && out.address.port == from.port &&
                    toLowerAscii(out.address.hostname) == toLowerAscii(from.hostname);

  out.headers = headers;
  // The copied table may still name the previous host, so the entry is replaced rather than added
  // beside it.
  out.headers.set("host", out.address.hostname);
  if (!sameOrigin) {
    HttpTable kept;
    // The names are compared in lower case, which relies on the table handing over its keys that
    // way.
    headers.forEach([&](const std::string& k, const std::string& v) {
      if (k != "authorization" && k != "host") kept.add(k, v);
    });
    kept.set("host", out.address.hostname);
    out.headers = std::move(kept);
    // User information has to go as well as the header: buildRequestHead would otherwise make a
    // new Authorization from it. This also discards any that the location itself carried.
    out.address.username.clear();
    out.address.password.clear();
  }
  return results::ok(std::move(out));
}

}  // namespace orvane
