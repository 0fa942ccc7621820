#pragma once
// The port mapper over the process's one port-mapping client (the
// asynchronous front in eth/net/plum): it creates, looks up and destroys
// mappings; the client keeps them renewed on its own thread. Every mapper
// of the process shares that client through a reference count; the first
// one starts it with its settings, later ones with other settings get a
// warning and the running client.
//
// map, unmap and close of one mapper are serialised by its lock. Loop
// thread only. Log topic "zeze2r natservice plum".

#include <unordered_map>

#include "eth/net/plum/plum_mapping.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "zeze2r/services/nat/portmapper.hpp"

namespace zeze2r {

using eth::net::plum::ProtocolFilter;

// Takes a reference on the shared client, starting it when nobody holds
// one. Errors: InitFailed with the library's code.
results::Result<void, PortMapError> acquirePlum(ProtocolFilter filter, orvane::Duration discoverTimeout,
                                                orvane::Duration mappingTimeout);
// Gives one reference back; the last one stops the client.
void releasePlum();
// The references held now.
int64_t plumRefCount();
// Whole milliseconds, truncated toward zero, clamped to 0 .. 2147483647.
int32_t toMs(orvane::Duration d);

class PlumMapper final : public PortMapper {
 public:
  struct Key {
    orvane::Port internalPort = 0;
    MapProto proto = MapProto::mpTcp;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return (size_t(k.internalPort) << 1) | size_t(k.proto); }
  };
  struct Entry {
    int id = 0;
    MappedPort port;
  };

  ProtocolFilter filter = ProtocolFilter::Any;
  orvane::Duration mappingTimeout;
  bool closed = false;
  orvane::Ref<orvane::AsyncLock> lock = orvane::newAsyncLock();
  std::unordered_map<Key, Entry, KeyHash> mappings;

  // Call only after acquirePlum succeeded; close gives that reference back.
  PlumMapper(ProtocolFilter f, orvane::Duration timeout) : filter(f), mappingTimeout(timeout) {}

  // Errors: Closed, Gateway (the front's texts), BadExternalHost.
  orvane::Future<results::Result<MappedPort, PortMapError>> map(orvane::Port internalPort, orvane::Port externalPort,
                                                                MapProto proto) override;
  // Errors: Closed, UnknownMapping.
  orvane::Future<results::Result<void, PortMapError>> unmap(orvane::Port externalPort, MapProto proto) override;
  orvane::Future<void> close() override;
};

}  // namespace zeze2r
