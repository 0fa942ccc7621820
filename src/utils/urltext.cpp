#include "utils/urltext.hpp"

#include <algorithm>
#include <vector>

#include "utils/asciitext.hpp"

namespace utils {

namespace {

constexpr std::string_view kSchemeEnd = "://";

// Where the authority of `url` begins: after "<scheme>://", or at 0.
size_t authorityStart(std::string_view url) {
  const size_t p = url.find(kSchemeEnd);
  return p == std::string_view::npos ? 0 : p + kSchemeEnd.size();
}

// The host and port of `url`: its authority without the user-info, which
// ends at the authority's last "@".
std::string_view hostAndPort(std::string_view url) {
  const size_t start = authorityStart(url);
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// Whether `s` begins, after blanks, with "<scheme>://": a letter, then
// letters, digits, '+', '-' or '.'.
bool startsUrl(std::string_view s) {
  s = stripLeadingBlanks(s);
  if (s.empty() || !isAsciiLetter(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (isAsciiLetter(s[i]) || isDecimalDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.substr(i, kSchemeEnd.size()) == kSchemeEnd;
}

// The first comma from `from` on that another URL follows, or npos.
size_t nextJoin(std::string_view text, size_t from) {
  for (size_t c = text.find(',', from); c != std::string_view::npos; c = text.find(',', c + 1))
    if (startsUrl(text.substr(c + 1))) return c;
  return std::string_view::npos;
}

// Whether `s` reads as a host and port only: a dotted name or address, one
// in brackets (IPv6), or any of them with a port; no '=' or '&' of a query,
// and no bare word, which may as well be the rest of a secret.
bool looksLikeHostAndPort(std::string_view s) {
  for (char c : s)
    if (!(isAsciiLetter(c) || isDecimalDigit(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
          c == ']' || c == '%'))
      return false;
  return s.find_first_of(".:[") != std::string_view::npos;
}

// Whether `s` is a host and port as an authority without user-info holds
// them: a dotted name or address, "localhost", or an IPv6 address in
// brackets, then a port of digits or none. A single word, or a "port" that
// is no number, may as well be a user name and the start of its password.
bool isServerAuthority(std::string_view s) {
  std::string_view host = s;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(0, close + 1);
  } else if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
  }
  std::string_view port = s.substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (!isDecimalDigit(c)) return false;
  }
  if (host.starts_with('[')) {
    for (char c : host.substr(1, host.size() - 2))
      if (!(isAsciiLetter(c) || isDecimalDigit(c) || c == ':' || c == '.' || c == '%')) return false;
    return host.size() > 2;
  }
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (char c : host)
    if (!(isAsciiLetter(c) || isDecimalDigit(c) || c == '.' || c == '-' || c == '_')) return false;
  return host.find('.') != std::string_view::npos || toLowerAscii(host) == "localhost";
}

constexpr std::string_view kElided = "\xE2\x80\xA6";

}  // namespace

std::string redactedUrl(std::string_view url) {
  const size_t start = authorityStart(url);
  std::string out(url.substr(0, start));
  size_t authorityEnd = url.find_first_of("/?#", start);
  const size_t lastAt = url.rfind('@');
  // An '@' past the authority's end may be a password's: one holding an
  // unescaped '/', '?' or '#' ends the authority inside it, and would show
  // what stands before that. After an authority that reads as a server's
  // host and port, it is the path's or the query's own
  // ("/v3/KEY?email=me@example.com"), and that authority is the server.
  const bool cutPassword = authorityEnd != std::string_view::npos && lastAt != std::string_view::npos &&
                           lastAt > authorityEnd && !isServerAuthority(url.substr(start, authorityEnd - start));
  if (cutPassword) {
    // Nothing before the last '@' is shown; what follows it only when it
    // reads as a host, not as a query's text.
    out.append(kElided);
    authorityEnd = url.find_first_of("/?#", lastAt + 1);
    const std::string_view host = url.substr(lastAt + 1, authorityEnd - lastAt - 1);
    if (!looksLikeHostAndPort(host)) return out;
    out += '@';
    out.append(host);
  } else {
    out.append(hostAndPort(url));
  }
  std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view() : url.substr(authorityEnd);
  if (!rest.empty() && rest != "/") {
    out += '/';
    out.append(kElided);
  }
  return out;
}

bool joinsUrls(std::string_view text) {
  return hostAndPort(text).find(',') != std::string_view::npos || nextJoin(text, 0) != std::string_view::npos;
}

std::string redactedUrls(std::string_view text) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t comma = nextJoin(text, from);
    out += redactedUrl(text.substr(from, comma - from));
    if (comma == std::string_view::npos) return out;
    out += ',';
    from = comma + 1;
  }
}

std::string withoutUrlSecrets(std::string_view text, std::string_view url) {
  // The host is shown: it is no secret.
  std::string_view host = hostAndPort(url);
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.rfind(':'));
  std::vector<std::string_view> secrets;
  const std::string_view rest = url.substr(authorityStart(url));
  for (size_t at = 0; at < rest.size();) {
    const size_t end = std::min(rest.find_first_of("/?#&=:@;,", at), rest.size());
    const std::string_view part = rest.substr(at, end - at);
    if (part.size() >= kUrlSecretBytes && part != host) secrets.push_back(part);
    at = end + 1;
  }
  // The longest first: a key that holds a shorter one is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string_view secret : secrets) {
    for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + kElided.size()))
      out.replace(p, secret.size(), kElided);
  }
  return out;
}

}  // namespace utils
