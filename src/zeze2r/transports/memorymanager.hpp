#pragma once
// The process-wide table of in-memory listeners, one entry per listen
// address text, guarded by a mutex held for each operation and never across
// a wait. A listener carries one connection: the first dialer takes it out
// of the table and completes its accept with one end of a bridged pair.
// The futures in a listener belong to the loop of the thread that made it,
// so a listener is dialled from that thread.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zeze2r/stream/connection.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(MemoryTransportError, TransportError);
SVP_DECLARE_ERROR(MemoryTransportAcceptStopped, MemoryTransportError);

struct MemoryListener {
  std::string address;
  Future<ConnectionRef> accept;  // the accepting side's stream, or failed when closed
  std::function<void(const std::string&)> onListenerEnd;

  // Connects: the pair's In end completes `accept`, the Out end is returned
  // (already completed).
  Future<ConnectionRef> dial() const;
  // Ends a listener no dialer reached: its accept fails with
  // MemoryTransportAcceptStopped "Listener closed".
  void close() const;
};

class MemoryConnManager {
 public:
  static MemoryConnManager& getInstance();

  // Registers a listener. Raises: MemoryTransportError "Memory address
  // already in use".
  MemoryListener accept(const std::string& address);
  // A copy of the registered listener. Raises: MemoryTransportError "No
  // memory listener found".
  MemoryListener dial(const std::string& address);
  std::function<void(const std::string&)> onListenerEnd();

 private:
  MemoryConnManager() = default;
  std::mutex lock_;
  std::unordered_map<std::string, MemoryListener> listeners_;
};

}  // namespace zeze2r
