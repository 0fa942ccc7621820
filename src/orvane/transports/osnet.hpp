#pragma once
// The host's network interfaces and their addresses, read from the kernel
// over a routing netlink socket. Synchronous; never raises.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/transports/common.hpp"
#include "orvane/transports/ipnet.hpp"

namespace orvane {

// IANA ifType numbers (the members used here; the others keep their number).
enum class InterfaceType : int32_t {
  IfError = 0,
  IfOther = 1,
  IfLapB = 16,
  IfPpp = 23,
  IfSoftwareLoopback = 24,
  IfEthernetCsmacd = 6,
  IfSlip = 28,
  IfFrameRelay = 32,
  IfArcNet = 35,
  IfAtm = 37,
  IfFibreChannel = 56,
  IfHippiInterface = 57,
  IfIeee80211 = 71,
  IfHdlc = 118,
  IfIeee1394 = 144
};
enum class InterfaceState : int32_t {
  StatusError = 0,
  StatusUp = 1,
  StatusDown = 2,
  StatusTesting = 3,
  StatusUnknown = 4,
  StatusDormant = 5,
  StatusNotPresent = 6,
  StatusLowerLayerDown = 7
};

struct InterfaceAddress {
  TransportAddress host;
  IpNet net;
};

struct NetworkInterface {
  int ifIndex = 0;
  InterfaceType ifType = InterfaceType::IfError;
  std::string name;
  std::string desc;
  int64_t mtu = 0;
  uint64_t flags = 0;
  InterfaceState state = InterfaceState::StatusError;
  std::array<uint8_t, 8> mac{};
  int maclen = 0;
  std::vector<InterfaceAddress> addresses;
};

std::vector<NetworkInterface> getInterfaces();

struct Route {
  int ifIndex = 0;
  TransportAddress dest, source, gateway;
  int metric = 0;
};
// The kernel's best route towards `dest` (one RTM_GETROUTE request on a
// netlink socket; blocks the calling thread). Without an answer, or for a
// route without a preferred source, the addresses are left empty (None).
Route getBestRoute(const TransportAddress& dest);
int cmp(const NetworkInterface& a, const NetworkInterface& b);
TransportAddress getAddress(int family, const void* data);
InterfaceType toInterfaceType(uint16_t deviceType);
InterfaceState toInterfaceState(uint8_t operState);

}  // namespace orvane
