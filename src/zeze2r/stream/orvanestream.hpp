#pragma once
// OrvaneStream: the Connection over a connected socket transport, the raw
// connection of the TCP transport. Reads and writes go straight to the
// transport, its errors become stream errors, every read and completed
// write marks the connection active and is counted in zeze2r_network_bytes,
// and closing the stream closes the socket.

#include <optional>

#include "orvane/transports/stream.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r {

class OrvaneStream : public Connection {
 public:
  static constexpr const char* kClassName = "OrvaneStream";

  orvane::StreamTransportRef client;  // owned from init on

  // Stores the fields and runs initStream.
  static Ref<OrvaneStream> init(orvane::StreamTransportRef client, Direction dir, orvane::Duration timeout,
                                std::optional<MultiAddress> observedAddr = std::nullopt,
                                std::optional<MultiAddress> localAddr = std::nullopt);

  void initStream() override;
  bool closed() const override { return client->closed(); }
  bool atEof() const override { return client->atEof(); }
  // Raises: LPStreamEOFError (at end of input, or any transport failure),
  // LPStreamIncompleteError, LPStreamLimitError, CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  // Raises: LPStreamClosedError (closed, or a short write "Write couldn't
  // finish writing"), LPStreamEOFError, CancelledError.
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;
  ConnectionRef getWrapped() override { return nullptr; }
  std::string shortLog() const override { return Connection::shortLog(); }

 private:
  OrvaneStream() = default;
};
using OrvaneStreamRef = Ref<OrvaneStream>;

// The stream error a transport error becomes (CancelledError unchanged).
std::exception_ptr toStreamError(const std::exception_ptr& transportError);

}  // namespace zeze2r
