#include "zeze2r/services/nat/portmapper.hpp"

#include "results/errors.hpp"

namespace zeze2r {

const char* enumName(MapProto p) noexcept {
  switch (p) {
    case MapProto::mpTcp: return "mpTcp";
    case MapProto::mpUdp: return "mpUdp";
  }
  return "?";
}

std::string toString(const PortMapError& e) {
  switch (e.kind) {
    case PortMapErrorKind::Closed: return "PlumMapper closed";
    case PortMapErrorKind::Gateway: return e.detail;
    case PortMapErrorKind::BadExternalHost:
      return "plum: cannot parse external host '" + e.detail + "': " + std::string(utils::ipTextErrorText(e.ipError));
    case PortMapErrorKind::UnknownMapping:
      return "plum unmap: no known mapping for external port " + std::to_string(e.number);
    case PortMapErrorKind::InitFailed: return "plum_init failed: " + std::to_string(e.number);
  }
  return e.detail;
}

// A mapper that overrides neither is a programming error.
orvane::Future<results::Result<MappedPort, PortMapError>> PortMapper::map(orvane::Port, orvane::Port, MapProto) {
  results::raiseAssertionDefect("PortMapper.map not implemented");
}

orvane::Future<results::Result<void, PortMapError>> PortMapper::unmap(orvane::Port, MapProto) {
  results::raiseAssertionDefect("PortMapper.unmap not implemented");
}

orvane::Future<void> PortMapper::close() { co_return; }

}  // namespace zeze2r
