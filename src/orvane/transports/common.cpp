#include "orvane/transports/common.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "results/errors.hpp"
#include "utils/hexdigits.hpp"

namespace orvane {

const char* enumName(AddressFamily f) noexcept {
  switch (f) {
    case AddressFamily::None: return "None";
    case AddressFamily::IPv4: return "IPv4";
    case AddressFamily::IPv6: return "IPv6";
    case AddressFamily::Unix: return "Unix";
  }
  return "None";
}

namespace {
[[noreturn]] void wrongFamily(AddressFamily f) {
  results::raiseDefect("FieldDefect", std::string("address payload read for family ") + enumName(f));
}
}  // namespace

std::array<uint8_t, 4>& TransportAddress::addressV4() {
  if (family != AddressFamily::IPv4) wrongFamily(family);
  return *reinterpret_cast<std::array<uint8_t, 4>*>(raw_.data());
}
const std::array<uint8_t, 4>& TransportAddress::addressV4() const {
  if (family != AddressFamily::IPv4) wrongFamily(family);
  return *reinterpret_cast<const std::array<uint8_t, 4>*>(raw_.data());
}
std::array<uint8_t, 16>& TransportAddress::addressV6() {
  if (family != AddressFamily::IPv6) wrongFamily(family);
  return *reinterpret_cast<std::array<uint8_t, 16>*>(raw_.data());
}
const std::array<uint8_t, 16>& TransportAddress::addressV6() const {
  if (family != AddressFamily::IPv6) wrongFamily(family);
  return *reinterpret_cast<const std::array<uint8_t, 16>*>(raw_.data());
}
std::array<uint8_t, 108>& TransportAddress::addressUn() {
  if (family != AddressFamily::Unix) wrongFamily(family);
  return raw_;
}
const std::array<uint8_t, 108>& TransportAddress::addressUn() const {
  if (family != AddressFamily::Unix) wrongFamily(family);
  return raw_;
}

TransportAddress TransportAddress::ipv4(std::array<uint8_t, 4> a, Port p) {
  TransportAddress r;
  r.family = AddressFamily::IPv4;
  r.addressV4() = a;
  r.port = p;
  return r;
}
TransportAddress TransportAddress::ipv6(std::array<uint8_t, 16> a, Port p) {
  TransportAddress r;
  r.family = AddressFamily::IPv6;
  r.addressV6() = a;
  r.port = p;
  return r;
}
TransportAddress TransportAddress::unixPath(std::string_view path) {
  TransportAddress r;
  r.family = AddressFamily::Unix;
  size_t n = std::min<size_t>(path.size(), 107);
  std::memcpy(r.raw_.data(), path.data(), n);
  r.port = n > 0 ? 1 : 0;
  return r;
}

bool operator==(const TransportAddress& a, const TransportAddress& b) noexcept {
  if (a.family != b.family) return false;
  switch (a.family) {
    case AddressFamily::None: return true;
    case AddressFamily::IPv4: return a.port == b.port && std::memcmp(a.raw_.data(), b.raw_.data(), 4) == 0;
    case AddressFamily::IPv6: return a.port == b.port && std::memcmp(a.raw_.data(), b.raw_.data(), 16) == 0;
    case AddressFamily::Unix: return a.raw_ == b.raw_;
  }
  return false;
}

namespace {
const char kHex[] = "0123456789abcdef";

void appendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) out += ':';
    bool lead = true;
    for (int s = 12; s >= 0; s -= 4) {
      int d = (g[i] >> s) & 0xF;
      if (d == 0 && lead && s != 0) continue;
      lead = false;
      out += kHex[d];
    }
  }
}
}  // namespace

std::string toString(const TransportAddress& a) {
  std::string out;
  switch (a.family) {
    case AddressFamily::None: return "None";
    case AddressFamily::IPv4: {
      const auto& b = a.addressV4();
      for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(b[i]);
      }
      out += ':';
      out += std::to_string(a.port);
      return out;
    }
    case AddressFamily::IPv6:
      out += '[';
      appendV6(out, a.addressV6());
      out += "]:";
      out += std::to_string(a.port);
      return out;
    case AddressFamily::Unix: {
      const auto& p = a.addressUn();
      size_t n = 0;
      while (n < p.size() && p[n] != 0) ++n;
      if (n == 0) return "/";
      return std::string(reinterpret_cast<const char*>(p.data()), n);
    }
  }
  return "None";
}

std::string transportOsErrorMessage(OSErrorCode c) {
  std::string m = "(";
  m += std::to_string(toInt(c));
  m += ") ";
  if (toInt(c) != 0) m += osErrorMsg(c);
  return m;
}

TransportOsError::TransportOsError(OSErrorCode c) : TransportError(transportOsErrorMessage(c)), code(c) {}

void raiseTransportOsError(OSErrorCode c) { throw TransportOsError(c); }
TransportOsError toException(OSErrorCode c) { return TransportOsError(c); }

namespace {

using ParseResult = results::Result<IpAddress, std::string>;

ParseResult parseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (true) {
    if (part == 4) return results::err(std::string("Invalid IP Address. Too many octets"));
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + uint32_t(s[i] - '0');
      if (v > 255) return results::err(std::string("Invalid IP Address. Value is out of range"));
      ++i;
    }
    if (i == start) return results::err(std::string("Invalid IP Address. Octet is missing or not a number"));
    if (i - start > 1 && s[start] == '0') return results::err(std::string("Invalid IP Address. Octet has leading zero"));
    out[part++] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != '.') return results::err(std::string("Invalid IP Address. Invalid character"));
    ++i;
  }
  if (part != 4) return results::err(std::string("Invalid IP Address. Too few octets"));
  IpAddress r;
  r.family = AddressFamily::IPv4;
  return results::ok(r);
}

int hexDigit(char c) { return utils::hexDigitValue(c); }

ParseResult parseV6(std::string_view s) {
  IpAddress r;
  r.family = AddressFamily::IPv6;
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return results::err(std::string("Invalid IPv6 Address. Leading single colon"));
  }
  bool v4tail = false;
  uint8_t v4[4];
  while (i < s.size()) {
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && hexDigit(s[i]) >= 0) {
      v = v * 16 + uint32_t(hexDigit(s[i]));
      ++i;
      if (i - start > 4) return results::err(std::string("Invalid IPv6 Address. Group is too long"));
    }
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 tail takes the last two groups.
      auto t = s.substr(start);
      auto r4 = parseV4(t, v4);
      if (!r4) return results::err(std::string(r4.error()));
      v4tail = true;
      i = s.size();
      break;
    }
    if (i == start) return results::err(std::string("Invalid IPv6 Address. Invalid character"));
    if (gap) {
      if (nt == 8) return results::err(std::string("Invalid IPv6 Address. Too many groups"));
      tail[nt++] = uint16_t(v);
    } else {
      if (nh == 8) return results::err(std::string("Invalid IPv6 Address. Too many groups"));
      head[nh++] = uint16_t(v);
    }
    if (i == s.size()) break;
    if (s[i] != ':') return results::err(std::string("Invalid IPv6 Address. Invalid character"));
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return results::err(std::string("Invalid IPv6 Address. More than one '::'"));
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return results::err(std::string("Invalid IPv6 Address. Trailing single colon"));
    }
  }
  int groups = nh + nt + (v4tail ? 2 : 0);
  if (gap ? groups > 7 : groups != 8) return results::err(std::string("Invalid IPv6 Address. Wrong number of groups"));
  int pos = 0;
  for (int k = 0; k < nh; ++k) {
    r.bytes[pos++] = uint8_t(head[k] >> 8);
    r.bytes[pos++] = uint8_t(head[k]);
  }
  int tailBytes = nt * 2 + (v4tail ? 4 : 0);
  pos = 16 - tailBytes;
  for (int k = 0; k < nt; ++k) {
    r.bytes[pos++] = uint8_t(tail[k] >> 8);
    r.bytes[pos++] = uint8_t(tail[k]);
  }
  if (v4tail) std::memcpy(r.bytes.data() + 12, v4, 4);
  if (!gap && v4tail) {
    // Without "::" the head groups fill bytes 0..11.
    for (int k = 0; k < nh; ++k) {
      r.bytes[2 * k] = uint8_t(head[k] >> 8);
      r.bytes[2 * k + 1] = uint8_t(head[k]);
    }
  }
  return results::ok(r);
}

}  // namespace

results::Result<IpAddress, std::string> parseIpAddress(std::string_view text) {
  if (text.empty()) return results::err(std::string("IP Address string is empty"));
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  IpAddress r;
  r.family = AddressFamily::IPv4;
  auto p = parseV4(text, r.bytes.data());
  if (!p) return results::err(std::string(p.error()));
  return results::ok(r);
}

TransportAddress initTAddress(std::string_view address, Port port) {
  auto r = parseIpAddress(address);
  if (!r) throw TransportAddressError(r.error());
  const IpAddress& ip = r.value();
  if (ip.family == AddressFamily::IPv4) return TransportAddress::ipv4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
  return TransportAddress::ipv6(ip.bytes, port);
}

std::vector<TransportAddress> resolveTAddress(const std::string& address, Port port, Domain domain) {
  addrinfo hints{};
  hints.ai_family = domain == Domain::IPv4 ? AF_INET : domain == Domain::IPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw TransportAddressError(gai_strerror(rc));
  std::vector<TransportAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    TransportAddress ta;
    sockaddr_storage ss{};
    size_t n = std::min<size_t>(p->ai_addrlen, sizeof(ss));
    std::memcpy(&ss, p->ai_addr, n);
    fromSAddr(&ss, socklen_t(p->ai_addrlen), ta);
    bool dup = false;
    for (const auto& e : out) dup = dup || e == ta;
    if (!dup) out.push_back(ta);
  }
  ::freeaddrinfo(res);
  return out;
}

void toSAddr(const TransportAddress& a, sockaddr_storage& sa, socklen_t& len) {
  switch (a.family) {
    case AddressFamily::IPv4: {
      auto* s = reinterpret_cast<sockaddr_in*>(&sa);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      std::memcpy(&s->sin_addr, a.addressV4().data(), 4);
      len = sizeof(sockaddr_in);
      break;
    }
    case AddressFamily::IPv6: {
      auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(a.port);
      std::memcpy(&s->sin6_addr, a.addressV6().data(), 16);
      len = sizeof(sockaddr_in6);
      break;
    }
    case AddressFamily::Unix: {
      auto* s = reinterpret_cast<sockaddr_un*>(&sa);
      s->sun_family = AF_UNIX;
      if (a.port != 0) {
        const auto& p = a.addressUn();
        size_t n = 0;
        while (n < 107 && p[n] != 0) ++n;
        std::memcpy(s->sun_path, p.data(), n);
        s->sun_path[n] = 0;
        len = socklen_t(n + 3);
      } else {
        len = 2;
      }
      break;
    }
    case AddressFamily::None: break;
  }
}

void fromSAddr(const sockaddr_storage* sa, socklen_t len, TransportAddress& a) {
  if (sa->ss_family == AF_INET && len == sizeof(sockaddr_in)) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    a = TransportAddress::ipv4(b, ntohs(s->sin_port));
  } else if (sa->ss_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    a = TransportAddress::ipv6(b, ntohs(s->sin6_port));
  } else if (sa->ss_family == AF_UNIX) {
    auto* s = reinterpret_cast<const sockaddr_un*>(sa);
    TransportAddress r;
    r.family = AddressFamily::Unix;
    if (len > 2) {
      size_t n = std::min<size_t>(size_t(len) - 2, 107);
      std::memcpy(r.addressUn().data(), s->sun_path, n);
      r.port = 1;
    }
    a = r;
  }
}

IpAddress toIpAddress(const TransportAddress& a) {
  IpAddress r;
  if (a.family == AddressFamily::IPv4) {
    r.family = AddressFamily::IPv4;
    std::memcpy(r.bytes.data(), a.addressV4().data(), 4);
  } else if (a.family == AddressFamily::IPv6) {
    r.family = AddressFamily::IPv6;
    r.bytes = a.addressV6();
  } else {
    results::raiseDefect("Defect", std::string("IpAddress do not support address family ") + enumName(a.family));
  }
  return r;
}

OSResult setSockOpt2(int fd, int level, int optname, int64_t value) {
  SVP_ASSERT(value >= INT32_MIN && value <= INT32_MAX, "socket option value out of range");
  int v = int(value);
  if (::setsockopt(fd, level, optname, &v, sizeof(v)) != 0) return results::err(osLastError());
  return results::ok();
}

OSResult setDualstack(int fd, AddressFamily family, DualStackType mode) {
  if (family != AddressFamily::IPv6) return results::ok();
  switch (mode) {
    case DualStackType::Auto: (void)setSockOpt2(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0); return results::ok();
    case DualStackType::Enabled: return setSockOpt2(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    case DualStackType::Disabled: return setSockOpt2(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    case DualStackType::Default: return results::ok();
  }
  return results::ok();
}

bool isAvailable(Domain domain) {
  if (domain != Domain::IPv6) return true;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno != EAFNOSUPPORT;
  ::close(fd);
  return true;
}

bool isIPv6Any(const TransportAddress& a) noexcept {
  if (a.family != AddressFamily::IPv6) return false;
  for (uint8_t b : a.addressV6())
    if (b) return false;
  return true;
}

}  // namespace orvane
