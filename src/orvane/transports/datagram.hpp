#pragma once
// Datagram transports: one non-blocking UDP (or UNIX datagram) socket on
// the loop, with a callback per received datagram and a queue of outgoing
// datagrams, each with its own future.

#include <sys/socket.h>

#include <functional>
#include <span>
#include <vector>

#include "orvane/deque.hpp"
#include "orvane/fds.hpp"
#include "orvane/futures.hpp"
#include "orvane/transports/common.hpp"

namespace orvane {

class DatagramTransport;
using DatagramTransportRef = Ref<DatagramTransport>;
// Called for every receive (and every failed one, with ReadError set); must
// not fail.
using DatagramCallback = std::function<Future<void>(DatagramTransportRef, TransportAddress)>;

enum class GramKind : uint8_t { WithAddress = 0, WithoutAddress = 1 };

struct GramVector {
  GramKind kind = GramKind::WithAddress;
  TransportAddress address;
  std::vector<uint8_t> data;  // the send's own copy
  size_t buflen = 0;
  Future<void> writer;
};

class DatagramTransport : public RcObject {
 public:
  AsyncFD fd = AsyncFD::Invalid;
  EnumSet<TransportState> state;
  Deque<GramVector> queue;
  EnumSet<ServerFlags> flags;
  Future<void> future;
  DatagramCallback function;
  void* udata = nullptr;
  std::vector<uint8_t> buffer;
  int buflen = 0;
  sockaddr_storage raddr{};
  socklen_t ralen = 0;
  sockaddr_storage waddr{};
  socklen_t walen = 0;
  std::exception_ptr error;
  TransportAddress local, remote;
  Ref<DatagramTransport> loopHold;
};

// Raises TransportOsError.
DatagramTransportRef newDatagramTransport(DatagramCallback cbproc, const TransportAddress& local,
                                          const TransportAddress& remote = {}, EnumSet<ServerFlags> flags = {},
                                          void* udata = nullptr, int bufferSize = 65536,
                                          DualStackType dualstack = DualStackType::Auto);
// Raises TransportUseClosedError, TransportOsError, CancelledError.
Future<void> sendTo(const DatagramTransportRef& t, const TransportAddress& remote, std::span<const uint8_t> msg);
// The received datagram; raises the stored receive error once.
std::vector<uint8_t> getMessage(const DatagramTransportRef& t);
// The received datagram in the transport's own buffer, without a copy: valid
// until the next receive. Raises the stored receive error once, like
// getMessage.
std::span<const uint8_t> peekMessage(const DatagramTransportRef& t);
TransportAddress getRemoteAddress(const DatagramTransportRef& t);
TransportAddress localAddress(const DatagramTransportRef& t);
bool closed(const DatagramTransportRef& t);
void close(const DatagramTransportRef& t);
Future<void> join(const DatagramTransportRef& t);
Future<void> closeWait(const DatagramTransportRef& t);

}  // namespace orvane
