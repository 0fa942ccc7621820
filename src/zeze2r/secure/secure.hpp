#pragma once
// Secure channels. `Secure` is the protocol that turns a raw connection
// into an encrypted, authenticated one: a concrete channel supplies the
// handshake, the base marks the transport direction, ties the life of the
// secured connection to the raw one and serves the listener side.
// `SecureConn` is what a handshake returns: it reads whole decrypted
// messages through the channel's `readMessage` and serves them to readers
// of any size; it closes and resets the raw connection with itself.

#include <optional>

#include "zeze2r/stream/connection.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

namespace zeze2r {

class SecureConn : public Connection {
 public:
  static constexpr const char* kClassName = "SecureConn";

  ConnectionRef stream;     // the raw connection beneath
  ZeroQueue buf;            // decrypted bytes not yet read
  Future<void> cleanupFut;  // closes each side with the other

  void initStream() override;
  // The next whole decrypted message (possibly empty). Raises:
  // LPStreamError kinds, CancelledError.
  virtual Future<std::vector<uint8_t>> readMessage();
  // At most one message per call. Raises: LPStreamEOFError "Secure
  // connection EOF: ...", LPStreamError "Secure connection read error: ..."
  // (the connection is closed first in both cases), CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  Future<void> closeImpl() override;
  Future<void> resetImpl() override;
  ConnectionRef getWrapped() override { return stream; }

 protected:
  SecureConn() = default;
  // Takes the raw connection's local address and direction, the given
  // identity and the default connection timeout, then initStream.
  void secureConnInit(ConnectionRef conn, PeerId peerId, std::optional<MultiAddress> observedAddr);
  Future<void> secureConnCloseImpl();
};
using SecureConnRef = Ref<SecureConn>;

class Secure : public LPProtocol {
 public:
  // The channel's handshake over `conn`; with `peerId`, the remote side must
  // prove that identity. Raises: LPStreamError kinds, CancelledError.
  virtual Future<SecureConnRef> handshake(ConnectionRef conn, bool initiator, std::optional<PeerId> peerId);
  // The handshake, then the transport direction and the cleanup task. A
  // failing handshake propagates and leaves `conn` to the caller. Raises:
  // as handshake.
  Future<ConnectionRef> handleConn(ConnectionRef conn, bool initiator, std::optional<PeerId> peerId);
  // handleConn as initiator exactly when `conn` was dialed.
  Future<ConnectionRef> secure(ConnectionRef conn, std::optional<PeerId> peerId);
  // Installs the listener-side handler.
  void init() override;

 protected:
  Secure() = default;
};
using SecureRef = Ref<Secure>;

}  // namespace zeze2r
