/*
 * Pairs an in-process accept with a dial through a table keyed by address text. Registering puts a
 * pending future in the table; a dialer copies that entry, then MemoryListener::dial removes it
 * and completes the shared future with one end of a bridged pair. Closing an undialled listener
 * fails the future and removes the entry.
 */
#include "zeze2r/transports/memorymanager.hpp"

#include "zeze2r/stream/bridgestream.hpp"

namespace zeze2r {

namespace {
constexpr orvane::SrcLoc kAcceptLoc{"MemoryListener.accept", "memorymanager", 1};
constexpr orvane::SrcLoc kDialLoc{"MemoryListener.dial", "memorymanager", 2};
}  // namespace

MemoryConnManager& MemoryConnManager::getInstance() {
  static MemoryConnManager* manager = new MemoryConnManager();  // lives as long as the process
  return *manager;
}

// The callback locks lock_ itself, and std::mutex is not recursive, so it must run with the lock
// released; accept() only builds it under the lock.
std::function<void(const std::string&)> MemoryConnManager::onListenerEnd() {
  return [this](const std::string& address) {
    std::lock_guard<std::mutex> g(lock_);
    listeners_.erase(address);
  };
}

MemoryListener MemoryConnManager::accept(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  if (listeners_.contains(address)) throw MemoryTransportError("Memory address already in use");
  MemoryListener l{address, orvane::newFuture<ConnectionRef>(&kAcceptLoc), onListenerEnd()};
  listeners_.emplace(address, l);
  return l;
}

MemoryListener MemoryConnManager::dial(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = listeners_.find(address);
  if (it == listeners_.end()) throw MemoryTransportError("No memory listener found");
  return it->second;
}

Future<ConnectionRef> MemoryListener::dial() const {
  auto [in, out] = bridgedConnections(Direction::In, Direction::Out);
  // The entry goes before the accept completes, so the accepter finds the address free when it
  // registers again.
  onListenerEnd(address);
  orvane::complete(accept, ConnectionRef(in));
  auto f = orvane::newFuture<ConnectionRef>(&kDialLoc);
  orvane::complete(f, ConnectionRef(out));
  return f;
}

void MemoryListener::close() const {
  // A cancelled accept (the cancellation reaches this future) has no dialer
  // either: its entry goes too. A completed one left the table when dialled.
  if (accept.completed()) return;
  if (!accept.finished()) orvane::fail(accept, MemoryTransportAcceptStopped("Listener closed"));
  onListenerEnd(address);
}

}  // namespace zeze2r
