/*
 * Converts addresses between the family-tagged TransportAddress, text, the kernel's sockaddr
 * structures and the bare IpAddress, and sets a few socket options. The family decides how the one
 * shared byte array is read, and the payload accessors raise a defect on a mismatch. Numeric text
 * goes through parseIpAddress and initTAddress, while names go through resolveTAddress, which
 * turns each lookup result into an address with fromSAddr; toSAddr goes the other way. Parsing and
 * socket option errors come back as results, whereas initTAddress from text and resolveTAddress
 * throw.
 */
#include "orvane/transports/common.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "results/errors.hpp"
#include "results/try.hpp"
#include "utils/iptext.hpp"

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

// Each family's payload starts at byte 0 of the same array, so this check is what keeps one
// family's bytes from being read as another's. The reference returned writes straight into the
// address.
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
  // The family has to be set before the payload, because addressV4() checks it.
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
  // At most 107 of the 108 bytes are filled; a longer path is cut there without an error.
  size_t n = std::min<size_t>(path.size(), 107);
  std::memcpy(r.raw_.data(), path.data(), n);
  // For a Unix address the port is only a flag: 1 when there is a path, 0 when there is none.
  // toSAddr reads it to choose the length it reports.
  r.port = n > 0 ? 1 : 0;
  return r;
}

// Compares what the family uses: the port and 4 or 16 bytes for IP, the whole 108-byte array for
// Unix. Two None addresses are equal whatever else they hold.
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

std::string toString(const TransportAddress& a) {
  std::string out;
  switch (a.family) {
    case AddressFamily::None: return "None";
    case AddressFamily::IPv4: {
      utils::appendIpv4Text(out, a.addressV4());
      out += ':';
      out += std::to_string(a.port);
      return out;
    }
    case AddressFamily::IPv6:
      // The brackets keep the address's own colons apart from the one before the port.
      out += '[';
      utils::appendIpv6Text(out, a.addressV6());
      out += "]:";
      out += std::to_string(a.port);
      return out;
    case AddressFamily::Unix: {
      const auto& p = a.addressUn();
      size_t n = 0;
      while (n < p.size() && p[n] != 0) ++n;
      // A first byte of zero means there is no printable path, as in an unnamed address.
      if (n == 0) return "/";
      return std::string(reinterpret_cast<const char*>(p.data()), n);
    }
  }
  return "None";
}

// Code 0 gives just the bracketed number and a space, with no error text after it.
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

results::Result<IpAddress, utils::IpTextError> parseIpAddress(std::string_view text) {
  if (text.empty()) return results::err(utils::IpTextError::Empty);
  IpAddress r;
  // IPv6 text has a colon and dotted IPv4 text never does, so one search picks the parser. IPv4
  // fills only the first 4 of the 16 bytes.
  const bool v6 = text.find(':') != std::string_view::npos;
  r.family = v6 ? AddressFamily::IPv6 : AddressFamily::IPv4;
  auto p = v6 ? utils::parseIpv6Text(text, std::span<uint8_t, 16>(r.bytes))
              : utils::parseIpv4Text(text, std::span<uint8_t, 4>(r.bytes.data(), 4));
  SVP_TRY(p);
  return results::ok(r);
}

TransportAddress initTAddress(std::string_view address, Port port) {
  auto r = parseIpAddress(address);
  if (!r) throw TransportAddressError(std::string(utils::ipTextErrorText(r.error())));
  return initTAddress(r.value(), port);
}

TransportAddress initTAddress(const IpAddress& ip, Port port) {
  // Any family other than IPv4 is built as IPv6, so ip must hold one of these two, as a successful
  // parseIpAddress ensures.
  if (ip.family == AddressFamily::IPv4)
    return TransportAddress::ipv4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
  return TransportAddress::ipv6(ip.bytes, port);
}

std::vector<TransportAddress> resolveTAddress(const std::string& address, Port port, Domain domain) {
  addrinfo hints{};
  hints.ai_family = domain == Domain::IPv4 ? AF_INET : domain == Domain::IPv6 ? AF_INET6 : AF_UNSPEC;
  // Without a fixed socket type and protocol, getaddrinfo may list the same address once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // This blocks the calling thread until the lookup ends.
  int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw TransportAddressError(gai_strerror(rc));
  std::vector<TransportAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    TransportAddress ta;
    // The entry is copied because ai_addr may point to an object smaller than the sockaddr_storage
    // that fromSAddr takes.
    sockaddr_storage ss{};
    size_t n = std::min<size_t>(p->ai_addrlen, sizeof(ss));
    std::memcpy(&ss, p->ai_addr, n);
    fromSAddr(&ss, socklen_t(p->ai_addrlen), ta);
    bool dup = false;
    // Keeps the first of equal addresses, so the resolver's order is preserved.
    for (const auto& e : out) dup = dup || e == ta;
    if (!dup) out.push_back(ta);
  }
  ::freeaddrinfo(res);
  return out;
}

// Sets only the fields named here; others, such as sin6_scope_id, keep what the caller left in sa.
// For None, neither sa nor len is touched.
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
        // The length covers the 2 family bytes, the path and its terminating zero: "/tmp/s" has n
        // = 6, so len is 9.
        len = socklen_t(n + 3);
      } else {
        // The family field alone, which is how Linux denotes an unnamed Unix socket.
        len = 2;
      }
      break;
    }
    case AddressFamily::None: break;
  }
}

// An IP address is accepted only with the exact structure length for its family. With an unknown
// family or a wrong length, a keeps its former value, so callers get no error from here.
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
      // len includes the 2 family bytes: 9 gives n = 7, the six characters of "/tmp/s" and the
      // terminating zero.
      size_t n = std::min<size_t>(size_t(len) - 2, 107);
      std::memcpy(r.addressUn().data(), s->sun_path, n);
      r.port = 1;
    }
    a = r;
  }
}

// The port is dropped. Unix and None have no IP form and raise a defect.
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
  // The option is passed as an int, so the 64-bit value is checked before the cast could change
  // it.
  SVP_ASSERT(value >= INT32_MIN && value <= INT32_MAX, "socket option value out of range");
  int v = int(value);
  if (::setsockopt(fd, level, optname, &v, sizeof(v)) != 0) return results::err(osLastError());
  return results::ok();
}

// Auto and Enabled both clear IPV6_V6ONLY so that one socket can serve IPv4 as well, but Auto
// ignores a failure where Enabled reports it. Default keeps the system's setting, and other
// families succeed without a call.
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
  // Only EAFNOSUPPORT shows that IPv6 is missing. Another failure, such as EMFILE at the
  // descriptor limit, says nothing about the family, so it counts as available.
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
