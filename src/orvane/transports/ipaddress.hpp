#pragma once
// IP addresses and address families: plain values with no runtime behind
// them, for code that names addresses without opening sockets (node
// records, discovery packets).

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane {

using Port = uint16_t;

enum class AddressFamily : uint8_t { None = 0, IPv4 = 1, IPv6 = 2, Unix = 3 };

struct IpAddress {
  AddressFamily family = AddressFamily::IPv4;  // IPv4 or IPv6
  std::array<uint8_t, 16> bytes{};             // the first 4 for IPv4

  // Same family and the same 4 or 16 address bytes.
  friend bool operator==(const IpAddress& a, const IpAddress& b) noexcept {
    if (a.family != b.family) return false;
    const size_t n = a.family == AddressFamily::IPv4 ? 4 : 16;
    for (size_t i = 0; i < n; ++i)
      if (a.bytes[i] != b.bytes[i]) return false;
    return true;
  }
};

// A source IP as a table key, for counting what one host holds: the
// family, then an IPv4 address or the /64 prefix of an IPv6 one (zeros
// after), as one host commonly holds a whole /64. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is the IPv4 host it names.
using SourceKey = std::array<uint8_t, 17>;
inline SourceKey sourceKey(const IpAddress& ip) {
  SourceKey k{};
  k[0] = static_cast<uint8_t>(ip.family);
  constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool mapped = ip.family == AddressFamily::IPv6;
  for (size_t i = 0; mapped && i < kMapped.size(); ++i) mapped = ip.bytes[i] == kMapped[i];
  if (mapped) {
    k[0] = static_cast<uint8_t>(AddressFamily::IPv4);
    for (size_t i = 0; i < 4; ++i) k[1 + i] = ip.bytes[12 + i];
    return k;
  }
  const size_t n = ip.family == AddressFamily::IPv4 ? 4 : 8;
  for (size_t i = 0; i < n; ++i) k[1 + i] = ip.bytes[i];
  return k;
}

}  // namespace orvane
