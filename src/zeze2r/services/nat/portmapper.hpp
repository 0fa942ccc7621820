#pragma once
// A port mapper asks the NAT gateway in front of the node to forward an
// external port to a local one and withdraws such forwardings. The NAT
// service talks to gateways only through this interface; a switch builder's
// port-mapper factory can supply other mappers than the built-in one.
//
// Expected failures are PortMapError results; the operations raise only
// CancelledError. Loop thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "orvane/futures.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "results/results.hpp"
#include "utils/iptext.hpp"

namespace zeze2r {

enum class MapProto : uint8_t { mpTcp = 0, mpUdp = 1 };
const char* enumName(MapProto p) noexcept;

struct MappedPort {
  orvane::IpAddress externalIp;  // the gateway's external address
  orvane::Port externalPort = 0;
};

// Why a mapping could not be made, withdrawn or started.
enum class PortMapErrorKind : uint8_t {
  Closed,           // the mapper was closed
  Gateway,          // the gateway client refused or failed; `detail` is its text
  BadExternalHost,  // the gateway named an external host that is no IP address: `detail`
  UnknownMapping,   // unmap of an external port this mapper holds no mapping for: `number`
  InitFailed,       // the gateway client library did not start; `number` is its code
};
struct PortMapError {
  PortMapErrorKind kind = PortMapErrorKind::Gateway;
  std::string detail;
  int64_t number = 0;
  // BadExternalHost: why `detail` is no IP address.
  utils::IpTextError ipError = utils::IpTextError::Empty;

  static PortMapError closed() { return {PortMapErrorKind::Closed, {}, 0, {}}; }
  static PortMapError gateway(std::string text) { return {PortMapErrorKind::Gateway, std::move(text), 0, {}}; }
  static PortMapError badExternalHost(std::string host, utils::IpTextError why) {
    return {PortMapErrorKind::BadExternalHost, std::move(host), 0, why};
  }
  static PortMapError unknownMapping(orvane::Port port) { return {PortMapErrorKind::UnknownMapping, {}, port, {}}; }
  static PortMapError initFailed(int code) { return {PortMapErrorKind::InitFailed, {}, code, {}}; }
};
// The text logs show: "PlumMapper closed", the gateway's own text, "plum:
// cannot parse external host '<host>': <reason>", "plum unmap: no known
// mapping for external port <port>", "plum_init failed: <code>".
std::string toString(const PortMapError& e);

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Forwards `externalPort` (a wish: the gateway may grant another) to
  // `internalPort`. Raises: CancelledError.
  virtual orvane::Future<results::Result<MappedPort, PortMapError>> map(orvane::Port internalPort,
                                                                        orvane::Port externalPort, MapProto proto);
  // Withdraws the forwarding of that external port. Raises: CancelledError.
  virtual orvane::Future<results::Result<void, PortMapError>> unmap(orvane::Port externalPort, MapProto proto);
  // Withdraws everything and lets go of the gateway; never fails. The base
  // does nothing.
  virtual orvane::Future<void> close();
};
using PortMapperRef = std::shared_ptr<PortMapper>;

}  // namespace zeze2r
