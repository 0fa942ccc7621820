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

}  // namespace orvane
