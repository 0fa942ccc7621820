#pragma once
// RelayConnection: the connection a relayed circuit is seen through. It
// wraps the stream that carries the circuit and enforces the circuit's
// limits: a lifetime in seconds (the wrapped stream is closed that long
// after the wrapper was made, however busy it is) and a budget of bytes
// written through it. Reads are not counted.
//
// A write that would take the bytes written past the budget is refused
// whole: nothing of it is sent, the relayed connection is closed and the
// write fails with LPStreamLimitError "Relayed connection data limit
// reached", so the writer knows its bytes did not go out. Every later
// write is refused the same way.
//
// The wrapper shares the wrapped stream with whoever made it; closing or
// resetting the wrapper stops the duration check and closes (resets) the
// wrapped stream. Runs on the loop thread.

#include <cstdint>

#include "zeze2r/stream/connection.hpp"

namespace zeze2r::relay {

class RelayConnection;
using RelayConnectionRef = Ref<RelayConnection>;

class RelayConnection : public Connection {
 public:
  static constexpr const char* kClassName = "RelayConnection";

  ConnectionRef stream;
  uint32_t limitDuration = 0;  // seconds; 0 for none
  uint64_t limitData = 0;      // bytes; 0 for none
  uint64_t dataSent = 0;       // bytes offered to write, refused ones included
  Future<void> durationCheckFut;

  // Copies the wrapped stream's direction; starts the duration check when
  // `limitDuration` is non-zero.
  static RelayConnectionRef create(ConnectionRef stream, uint32_t limitDuration, uint64_t limitData);

  void initStream() override;
  // Raises: the wrapped stream's read errors, CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  // Raises: LPStreamLimitError (over the budget), the wrapped stream's
  // write errors, CancelledError.
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;
  Future<void> resetImpl() override;
  ConnectionRef getWrapped() override { return stream; }

 private:
  RelayConnection() = default;
};

// True when `conn` or any connection beneath it is a RelayConnection.
bool isRelayed(ConnectionRef conn);

}  // namespace zeze2r::relay
