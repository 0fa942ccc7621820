#include "zeze2r/services/nat/plum_mapper.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "orvane/combinators.hpp"
#include "orvane/transports/common.hpp"
#include "results/errors.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace plum = eth::net::plum;

namespace {

constexpr const char* kTopic = "zeze2r natservice plum";

// The shared client; loop thread only.
struct PlumShared {
  int64_t refs = 0;
  ProtocolFilter filter = ProtocolFilter::Any;
  orvane::Duration discoverTimeout;
  orvane::Duration mappingTimeout;
};
PlumShared gPlum;

plum::PlumProtocol toPlumProto(MapProto p) {
  return p == MapProto::mpTcp ? plum::PlumProtocol::TCP : plum::PlumProtocol::UDP;
}

void safeRelease(orvane::AsyncLock& lock) {
  try {
    lock.release();
  } catch (const orvane::AsyncLockError& e) {
    results::raiseAssertionDefect("PlumMapper lock release failed: " + std::string(e.message()));
  }
}

using MapResult = results::Result<MappedPort, PortMapError>;
using UnmapResult = results::Result<void, PortMapError>;

MapResult closedErr() { return MapResult(results::err(PortMapError::closed())); }

// The part of map that runs with the lock held.
orvane::Future<MapResult> mapLocked(PlumMapper* m, orvane::Port internalPort, orvane::Port externalPort,
                                    MapProto proto) {
  if (m->closed) co_return closedErr();
  const PlumMapper::Key key{internalPort, proto};
  if (auto it = m->mappings.find(key); it != m->mappings.end()) {
    if (plum::hasMapping(it->second.id)) co_return MapResult(results::ok(it->second.port));
    (void)plum::destroyMapping(it->second.id);
    m->mappings.erase(it);
  }
  orvane::Future<results::Result<plum::MappingResult, plum::PlumError>> request =
      plum::createMapping(toPlumProto(proto), internalPort, externalPort, m->mappingTimeout, nullptr);
  auto made = co_await request;
  if (!made) co_return MapResult(results::err(PortMapError::gateway(results::textOf(made.error()))));
  const plum::MappingResult& r = made.value();
  if (m->closed) {
    (void)plum::destroyMapping(r.id);
    co_return closedErr();
  }
  auto ip = orvane::parseIpAddress(r.mapping.externalHost);
  if (!ip) {
    (void)plum::destroyMapping(r.id);
    co_return MapResult(results::err(PortMapError::badExternalHost(r.mapping.externalHost, ip.error())));
  }
  const MappedPort granted{ip.value(), r.mapping.externalPort};
  m->mappings[key] = PlumMapper::Entry{r.id, granted};
  co_return MapResult(results::ok(granted));
}

}  // namespace

int32_t toMs(orvane::Duration d) {
  const int64_t ms = orvane::milliseconds(d);
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, 2147483647));
}

int64_t plumRefCount() { return gPlum.refs; }

results::Result<void, PortMapError> acquirePlum(ProtocolFilter filter, orvane::Duration discoverTimeout,
                                                orvane::Duration mappingTimeout) {
  if (gPlum.refs > 0) {
    if (filter != gPlum.filter || discoverTimeout != gPlum.discoverTimeout || mappingTimeout != gPlum.mappingTimeout) {
      SVP_WARN("libplum already initialized with different settings; reusing existing", topics = kTopic,
               ("requestedFilter", plum::enumName(filter)), ("activeFilter", plum::enumName(gPlum.filter)),
               ("requestedDiscoverTimeout", discoverTimeout), ("activeDiscoverTimeout", gPlum.discoverTimeout),
               ("requestedMappingTimeout", mappingTimeout), ("activeMappingTimeout", gPlum.mappingTimeout));
    }
    ++gPlum.refs;
    return results::ok();
  }
  auto started = plum::init(plum::PlumSettings{toMs(discoverTimeout), toMs(mappingTimeout), 0, filter});
  if (!started) return results::err(PortMapError::initFailed(started.error()));
  gPlum.filter = filter;
  gPlum.discoverTimeout = discoverTimeout;
  gPlum.mappingTimeout = mappingTimeout;
  ++gPlum.refs;
  return results::ok();
}

void releasePlum() {
  if (gPlum.refs == 0) return;
  if (--gPlum.refs > 0) return;
  auto stopped = plum::cleanup();
  if (!stopped) SVP_WARN("plum_cleanup failed", topics = kTopic, ("err", results::textOf(stopped.error())));
}

orvane::Future<MapResult> PlumMapper::map(orvane::Port internalPort, orvane::Port externalPort, MapProto proto) {
  if (closed) co_return closedErr();
  const orvane::Ref<orvane::AsyncLock> held = lock;
  orvane::Future<void> acquired = held->acquire();
  co_await acquired;
  std::optional<MapResult> out;
  std::exception_ptr failure;
  try {
    orvane::Future<MapResult> inner = mapLocked(this, internalPort, externalPort, proto);
    out.emplace(co_await inner);
  } catch (...) {
    failure = std::current_exception();
  }
  safeRelease(*held);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

orvane::Future<UnmapResult> PlumMapper::unmap(orvane::Port externalPort, MapProto proto) {
  if (closed) co_return UnmapResult(results::err(PortMapError::closed()));
  const orvane::Ref<orvane::AsyncLock> held = lock;
  orvane::Future<void> acquired = held->acquire();
  co_await acquired;
  // Nothing below waits, so the lock is released on every path.
  if (closed) {
    safeRelease(*held);
    co_return UnmapResult(results::err(PortMapError::closed()));
  }
  for (auto it = mappings.begin(); it != mappings.end(); ++it) {
    if (it->first.proto != proto || it->second.port.externalPort != externalPort) continue;
    (void)plum::destroyMapping(it->second.id);
    mappings.erase(it);
    safeRelease(*held);
    co_return UnmapResult(results::ok());
  }
  safeRelease(*held);
  co_return UnmapResult(results::err(PortMapError::unknownMapping(externalPort)));
}

orvane::Future<void> PlumMapper::close() {
  if (closed) co_return;
  closed = true;
  const orvane::Ref<orvane::AsyncLock> held = lock;
  orvane::Future<void> acquired = orvane::noCancel(held->acquire());
  co_await acquired;
  for (const auto& [key, entry] : mappings) (void)plum::destroyMapping(entry.id);
  mappings.clear();
  releasePlum();
  safeRelease(*held);
}

}  // namespace zeze2r
