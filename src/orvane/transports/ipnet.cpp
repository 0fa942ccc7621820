/*
 * Classifies addresses by comparing their leading bytes, in network order, with fixed ranges, and
 * converts between IPv4 and its IPv6-mapped form. isGlobal builds on the narrower tests by ruling
 * out one special range after another, and isGlobalUnicast narrows its answer further. The tests
 * check the family before touching the payload, since reading another family's member is a defect.
 * initIpMask turns a prefix length into a numeric mask.
 */
#include "orvane/transports/ipnet.hpp"

namespace orvane {

namespace {
bool isV4(const TransportAddress& a) { return a.family == AddressFamily::IPv4; }
bool isV6(const TransportAddress& a) { return a.family == AddressFamily::IPv6; }
// Joins two bytes, high one first, into the i-th of the eight groups: bytes 0x20 and 0x01 at i = 0
// give 0x2001.
uint16_t group(const std::array<uint8_t, 16>& b, int i) { return uint16_t(b[2 * i] << 8 | b[2 * i + 1]); }
}  // namespace

bool isLoopback(const TransportAddress& a) {
  if (isV4(a)) return a.addressV4()[0] == 127;
  if (isV6(a)) {
    const auto& b = a.addressV6();
    for (int i = 0; i < 15; ++i)
      if (b[i]) return false;
    return b[15] == 1;
  }
  return false;
}

bool isSiteLocal(const TransportAddress& a) {
  if (isV4(a)) {
    const auto& b = a.addressV4();
    // Masking with 0xF0 keeps the high four bits, so second bytes 16 to 31 pass: 20 is 0x14 and
    // gives 16, while 32 gives 32 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (isV6(a)) {
    const auto& b = a.addressV6();
    return b[0] == 0xFE && b[1] >= 0xC0;
  }
  return false;
}

bool isDocumentation(const TransportAddress& a) {
  if (isV4(a)) {
    const auto& b = a.addressV4();
    return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
  }
  if (isV6(a)) {
    const auto& b = a.addressV6();
    return group(b, 0) == 0x2001 && group(b, 1) == 0x0db8;
  }
  return false;
}

bool isV4Mapped(const TransportAddress& a) {
  if (!isV6(a)) return false;
  const auto& b = a.addressV6();
  for (int i = 0; i < 10; ++i)
    if (b[i]) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

TransportAddress toIPv4(const TransportAddress& a) {
  if (isV4(a)) return a;
  if (isV4Mapped(a)) {
    const auto& b = a.addressV6();
    return TransportAddress::ipv4({b[12], b[13], b[14], b[15]}, a.port);
  }
  return TransportAddress();
}

TransportAddress toIPv6Mapped(const TransportAddress& a) {
  if (!isV4(a)) return a;
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xFF;
  const auto& v = a.addressV4();
  for (int i = 0; i < 4; ++i) b[12 + i] = v[i];
  return TransportAddress::ipv6(b, a.port);
}

bool isUnspecified(const TransportAddress& a) {
  if (isV4(a)) return a.addressV4() == std::array<uint8_t, 4>{};
  if (a.family == AddressFamily::IPv6) return a.addressV6() == std::array<uint8_t, 16>{};
  if (a.family == AddressFamily::Unix) return a.addressUn()[0] == 0;
  return false;
}

bool isGlobal(const TransportAddress& a) {
  if (isV4(a)) {
    const auto& b = a.addressV4();
    if (b[0] == 0) return false;
    if (isSiteLocal(a)) return false;
    if (isSharedAddressSpace(a)) return false;
    if (b[0] == 127) return false;
    if (isLinkLocal(a)) return false;
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;
    if (isDocumentation(a)) return false;
    // Clearing the lowest bit lets one comparison cover second bytes 18 and 19.
    if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;
    // Takes in the broadcast address too. Multicast, 224 to 239, is not excluded here;
    // isGlobalUnicast does that.
    if (b[0] >= 240) return false;
    return true;
  }
  if (isV6(a)) {
    const auto& b = a.addressV6();
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = group(b, i);
    bool zero7 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0;
    if (zero7 && (g[7] == 0 || g[7] == 1)) return false;
    if (isV4Mapped(a)) return false;
    if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 1) return false;
    if (g[0] == 0x100 && g[1] == 0 && g[2] == 0 && g[3] == 0) return false;
    // Everything below 2001:200:: is non-global except the assignments listed next: two single
    // addresses, 2001:3::/32, 2001:4:112::/48 and 2001:20::/28.
    if (g[0] == 0x2001 && g[1] < 0x200) {
      bool exception =
          (g[1] == 1 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0 && (g[7] == 1 || g[7] == 2)) ||
          g[1] == 3 || (g[1] == 4 && g[2] == 0x112 && g[3] == 0) || (g[1] >= 0x20 && g[1] <= 0x2F);
      if (!exception) return false;
    }
    if (isDocumentation(a)) return false;
    if (isUniqueLocal(a)) return false;
    if (isLinkLocal(a)) return false;
    return true;
  }
  return false;
}

bool isLinkLocal(const TransportAddress& a) {
  if (isV4(a)) return a.addressV4()[0] == 169 && a.addressV4()[1] == 254;
  // The top two bits of the second byte must be 10, which admits 0x80 to 0xBF; 0xC0 and above is
  // what isSiteLocal matches.
  if (isV6(a)) return a.addressV6()[0] == 0xFE && (a.addressV6()[1] & 0xC0) == 0x80;
  return false;
}

bool isUniqueLocal(const TransportAddress& a) { return isV6(a) && (a.addressV6()[0] & 0xFE) == 0xFC; }

bool isSharedAddressSpace(const TransportAddress& a) {
  // The top two bits must be 01, so second bytes 64 to 127 match.
  return isV4(a) && a.addressV4()[0] == 100 && (a.addressV4()[1] & 0xC0) == 0x40;
}

bool isMulticast(const TransportAddress& a) {
  if (isV4(a)) return (a.addressV4()[0] & 0xF0) == 0xE0;
  if (isV6(a)) return a.addressV6()[0] == 0xFF;
  return false;
}

bool isGlobalUnicast(const TransportAddress& a) {
  // The site-local test matters for IPv6: isGlobal rejects private IPv4 ranges itself but lets
  // fec0::/10 through.
  return isGlobal(a) && !isMulticast(a) && !isUnspecified(a) && !isSiteLocal(a);
}

IpMask initIpMask(AddressFamily family, int prefix) {
  IpMask m;
  m.family = family;
  if (family == AddressFamily::IPv4) {
    // The ends are handled apart because shifting a 32-bit value by 32 is undefined. Prefix 20
    // shifts by 12 and gives 0xFFFFF000.
    m.mask4 = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : uint32_t(0xFFFFFFFFu << (32 - prefix));
  } else if (family == AddressFamily::IPv6) {
    // Sets the n highest bits of one 64-bit half. For prefix 72 the first half is all ones and the
    // second gets top(8), 0xFF00000000000000.
    auto top = [](int n) -> uint64_t { return n <= 0 ? 0 : n >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - n); };
    m.mask6[0] = top(prefix);
    m.mask6[1] = top(prefix - 64);
  }
  return m;
}

}  // namespace orvane
