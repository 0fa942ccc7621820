/*
 * Holds a reference to each added connection until its closed future completes, and closes
 * whatever is still held when stopped.
 */
#include "quic_engine/connectionmanager.hpp"

namespace quic_engine {

void ConnectionManager::addConnection(const QuicConnectionRef& c) {
  connections.push_back(c);
  auto ended = c->closedFuture();
  if (ended.finished()) {
    removeConnection(c.get());
    return;
  }
  // The callback holds the manager; the connection pointer is only compared.
  orvane::addCallback(ended, orvane::InternalAsyncCallback{&ConnectionManager::onConnectionClosed,
                                                           orvane::Ref<orvane::RcObject>(this), c.get()});
}

void ConnectionManager::onConnectionClosed(orvane::RcObject* env, void* udata) {
  static_cast<ConnectionManager*>(env)->removeConnection(static_cast<const QuicConnection*>(udata));
}

void ConnectionManager::removeConnection(const QuicConnection* c) noexcept {
  for (size_t i = 0; i < connections.size(); ++i) {
    if (connections[i].get() != c) continue;
    // Removing A from [A, B, C] moves C into slot 0 before the tail is popped; the test skips
    // moving the last entry onto itself.
    if (i + 1 != connections.size()) connections[i] = std::move(connections.back());
    connections.pop_back();
    return;
  }
}

void ConnectionManager::stop() noexcept {
  if (closed.finished()) return;
  orvane::complete(closed);
  // Closing a connection completes its closed future, which can lead back to removeConnection, so
  // the loop walks a list that call does not touch.
  auto taken = std::move(connections);
  connections.clear();
  for (auto& c : taken) c->close();
}

}  // namespace quic_engine
