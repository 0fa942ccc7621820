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

// A mapper that overrides neither is a programming error.
orvane::Future<results::Result<MappedPort, std::string>> PortMapper::map(orvane::Port, orvane::Port, MapProto) {
  results::raiseAssertionDefect("PortMapper.map not implemented");
}

orvane::Future<results::Result<void, std::string>> PortMapper::unmap(orvane::Port, MapProto) {
  results::raiseAssertionDefect("PortMapper.unmap not implemented");
}

orvane::Future<void> PortMapper::close() { co_return; }

}  // namespace zeze2r
