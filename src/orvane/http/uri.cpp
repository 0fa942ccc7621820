#include "orvane/http/uri.hpp"

#include "utils/asciitext.hpp"
#include "utils/hexdigits.hpp"

namespace orvane {

namespace {

bool isAlpha(char c) { return utils::isAsciiLetter(c); }
bool isDigit(char c) { return utils::isDecimalDigit(c); }

int hexValue(char c) { return utils::hexDigitValue(c); }

void parseAuthority(std::string_view a, Uri& u) {
  size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = a.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      u.username = std::string(userinfo);
    } else {
      u.username = std::string(userinfo.substr(0, colon));
      u.password = std::string(userinfo.substr(colon + 1));
    }
    a = a.substr(at + 1);
  }
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close != std::string_view::npos) {
      u.isIpv6 = true;
      u.hostname = std::string(a.substr(1, close - 1));
      std::string_view rest = a.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') u.port = std::string(rest.substr(1));
      return;
    }
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    u.hostname = std::string(a);
  } else {
    u.hostname = std::string(a.substr(0, colon));
    u.port = std::string(a.substr(colon + 1));
  }
}

}  // namespace

Uri parseUri(std::string_view s) {
  Uri u;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.anchor = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  if (!s.empty() && isAlpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      u.scheme = std::string(s.substr(0, i));
      s = s.substr(i + 1);
      if (s.substr(0, 2) != "//") u.opaque = true;
    }
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    size_t slash = s.find('/');
    parseAuthority(s.substr(0, slash), u);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

std::string toString(const Uri& u) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque && (!u.hostname.empty() || !u.scheme.empty())) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) {
        out += ':';
        out += u.password;
      }
      out += '@';
    }
    if (u.isIpv6 || u.hostname.find(':') != std::string::npos) {
      out += '[';
      out += u.hostname;
      out += ']';
    } else {
      out += u.hostname;
    }
    if (!u.port.empty()) {
      out += ':';
      out += u.port;
    }
    if (!u.path.empty() && u.path.front() != '/') out += '/';
  }
  out += u.path;
  if (!u.query.empty()) {
    out += '?';
    out += u.query;
  }
  if (!u.anchor.empty()) {
    out += '#';
    out += u.anchor;
  }
  return out;
}

std::string removeDotSegments(std::string_view in) {
  std::string out;
  std::string input(in);
  std::string_view s(input);
  while (!s.empty()) {
    if (s.substr(0, 3) == "../") s.remove_prefix(3);
    else if (s.substr(0, 2) == "./") s.remove_prefix(2);
    else if (s.substr(0, 3) == "/./") s.remove_prefix(2);
    else if (s == "/.") s = "/";
    else if (s.substr(0, 4) == "/../" || s == "/..") {
      if (s == "/..") s = "/";
      else s.remove_prefix(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (s == "." || s == "..") {
      s = {};
    } else {
      size_t next = s.find('/', s.front() == '/' ? 1 : 0);
      size_t len = next == std::string_view::npos ? s.size() : next;
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

namespace {
std::string merge(const Uri& base, std::string_view refPath) {
  if (!base.hostname.empty() && base.path.empty()) return "/" + std::string(refPath);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  return base.path.substr(0, slash + 1) + std::string(refPath);
}
}  // namespace

Uri combine(const Uri& base, const Uri& r) {
  Uri t;
  if (!r.scheme.empty() && r.scheme != base.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
    return t;
  }
  if (!r.hostname.empty()) {
    t.username = r.username;
    t.password = r.password;
    t.hostname = r.hostname;
    t.port = r.port;
    t.isIpv6 = r.isIpv6;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.path.empty()) {
      t.path = base.path;
      t.query = r.query.empty() ? base.query : r.query;
    } else {
      t.path = removeDotSegments(r.path.front() == '/' ? std::string(r.path) : merge(base, r.path));
      t.query = r.query;
    }
    t.username = base.username;
    t.password = base.password;
    t.hostname = base.hostname;
    t.port = base.port;
    t.isIpv6 = base.isIpv6;
  }
  t.scheme = base.scheme;
  t.anchor = r.anchor;
  return t;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvane
