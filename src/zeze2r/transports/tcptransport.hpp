#pragma once
// TcpTransport: plain TCP multiaddresses. It listens on any number of
// addresses at once and hands out the sockets of all of them through one
// `accept`, with an accept pending on every listener at all times; it dials
// outgoing sockets, wraps every socket in an OrvaneStream with its
// inactivity timeout, keeps the open sockets per direction until they
// close, and on `stop` closes listeners, sockets and sockets accepted by
// the system but not yet handed out.

#include <array>
#include <vector>

#include "zeze2r/stream/orvanestream.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(TcpTransportError, TransportError);

class TcpTransport;
using TcpTransportRef = Ref<TcpTransport>;

class TcpTransport : public Transport {
 public:
  static constexpr const char* kTracker = "zeze2r.tcptransport";

  std::vector<orvane::StreamServerRef> servers;                    // one per bound address, in order
  std::array<std::vector<orvane::StreamTransportRef>, 2> clients;  // by Direction
  orvane::EnumSet<orvane::ServerFlags> flags;
  orvane::EnumSet<orvane::SocketFlags> clientFlags;
  std::vector<Future<orvane::StreamTransportRef>> acceptFuts;  // entry i belongs to servers[i]
  orvane::Duration connectionsTimeout = orvane::minutes(10);
  bool stopping = false;
  std::vector<Future<void>> closeFuts;

  static TcpTransportRef create(orvane::EnumSet<orvane::ServerFlags> flags, UpgradeRef upgrader);

  // Raises: TransportStartError, TcpTransportError, CancelledError.
  Future<void> start(std::vector<MultiAddress> addrs) override;
  Future<void> stop() override;
  // Raises: TransportClosedError, TcpTransportError, CancelledError.
  Future<ConnectionRef> accept() override;
  // Raises: TransportClosedError, TcpTransportError, CancelledError.
  Future<ConnectionRef> dial(std::string hostname, MultiAddress address, std::optional<PeerId> peerId = std::nullopt,
                             Direction dir = Direction::Out) override;
  bool handles(const MultiAddress& address) const override;

  ConnectionRef connHandler(orvane::StreamTransportRef client, std::optional<MultiAddress> observedAddr,
                            std::optional<MultiAddress> localAddr, Direction dir);

 private:
  using Transport::Transport;
};

}  // namespace zeze2r
