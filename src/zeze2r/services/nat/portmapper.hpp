#pragma once
// A port mapper asks the NAT gateway in front of the node to forward an
// external port to a local one and withdraws such forwardings. The NAT
// service talks to gateways only through this interface; a switch builder's
// port-mapper factory can supply other mappers than the built-in one.
//
// Expected failures are Result error texts; the operations raise only
// CancelledError. Loop thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "orvane/futures.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "results/results.hpp"

namespace zeze2r {

enum class MapProto : uint8_t { mpTcp = 0, mpUdp = 1 };
const char* enumName(MapProto p) noexcept;

struct MappedPort {
  orvane::IpAddress externalIp;  // the gateway's external address
  orvane::Port externalPort = 0;
};

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Forwards `externalPort` (a wish: the gateway may grant another) to
  // `internalPort`. Raises: CancelledError.
  virtual orvane::Future<results::Result<MappedPort, std::string>> map(orvane::Port internalPort,
                                                                       orvane::Port externalPort, MapProto proto);
  // Withdraws the forwarding of that external port. Raises: CancelledError.
  virtual orvane::Future<results::Result<void, std::string>> unmap(orvane::Port externalPort, MapProto proto);
  // Withdraws everything and lets go of the gateway; never fails. The base
  // does nothing.
  virtual orvane::Future<void> close();
};
using PortMapperRef = std::shared_ptr<PortMapper>;

}  // namespace zeze2r
