#pragma once
// The live connections of one endpoint, so that stopping the endpoint can
// close all of them at once. A connection leaves the manager when it ends
// (its closed future completes) or when the manager stops.

#include <vector>

#include "orvane/futures.hpp"
#include "quic_engine/context.hpp"

namespace quic_engine {

class ConnectionManager;
using ConnectionManagerRef = orvane::Ref<ConnectionManager>;

class ConnectionManager : public orvane::RcObject {
 public:
  std::vector<QuicConnectionRef> connections;  // in no particular order
  // Completed once, by stop.
  orvane::Future<void> closed = orvane::newFuture<void>();

  // Keeps `c` until it ends; one already ended is not kept. A stopped
  // manager still takes connections.
  void addConnection(const QuicConnectionRef& c);
  // Drops the first entry that is `c` (the last entry takes its slot);
  // nothing when absent.
  void removeConnection(const QuicConnection* c) noexcept;
  // Marks the manager closed and closes every connection it holds, without
  // waiting for the engine; a second call does nothing.
  void stop() noexcept;

 private:
  static void onConnectionClosed(orvane::RcObject* env, void* udata);
};

}  // namespace quic_engine
