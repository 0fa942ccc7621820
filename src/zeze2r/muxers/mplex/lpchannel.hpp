#pragma once
// LPChannel: one logical stream of an mplex connection. The muxer's read
// loop pushes the bytes that arrive for it into its buffer (one chunk deep,
// so a slow reader holds the loop back by one chunk); each write becomes
// one writeMsg on the shared connection. The two directions close apart:
// `close` ends this side's writing (a Close frame), the peer's Close ends
// the reading side, and the buffer closes once both are done. A reset ends
// both at once; a local one sends a Reset frame in the background.
//
// Writes may overlap; at most MaxInFlightWrites are counted at a time, and
// a write beyond that closes the whole connection. Only one read at a time.
// A frame write of this channel that fails closes the whole connection
// (except a write that ends with an end-of-stream kind or is cancelled);
// a failed read resets only the channel.

#include <cstdint>
#include <string>

#include "zeze2r/muxers/mplex/coder_stream.hpp"
#include "zeze2r/stream/bufferstream.hpp"

namespace zeze2r {

class LPChannel : public BufferStream {
 public:
  static constexpr const char* kClassName = "LPChannel";
  static constexpr int64_t MaxInFlightWrites = 1024;

  uint64_t id = 0;
  std::string name;    // the body of New; the oid's text when none was given
  ConnectionRef conn;  // the muxed connection every frame goes to
  bool initiator = false;
  bool isOpen = false;  // New sent (opening side) or received
  bool closedLocal = false;
  bool remoteReset = false;
  bool localReset = false;
  MessageType msgCode = MessageType::MsgIn;
  MessageType closeCode = MessageType::CloseIn;
  MessageType resetCode = MessageType::ResetIn;
  int64_t writes = 0;  // writes in flight
  Future<void> resetMessageFut;
  Future<void> cleanupFut;  // set by the muxer
  Future<void> handlerFut;  // set by the muxer (channels of the peer)

  static Ref<LPChannel> init(uint64_t id, ConnectionRef conn, bool initiator, std::string name = "",
                             orvane::Duration timeout = {});

  // Sends New (once, also when called concurrently); nothing when the
  // connection is closed. Raises: LPStreamError "Opening LPChannel
  // failed: ..." (the connection is then closed), CancelledError.
  Future<void> open();

  void initStream() override;
  bool closed() const override { return closedLocal; }
  // Raises: LPStreamResetError, LPStreamClosedError,
  // LPStreamRemoteClosedError, LPStreamConnDownError, CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  // Raises: LPStreamResetError, LPStreamClosedError, LPStreamConnDownError,
  // LPStreamEOFError, CancelledError.
  Future<void> write(std::vector<uint8_t> msg) override;
  // As write, framing the shared bytes without a copy of its own. Same
  // raises.
  Future<void> writeShared(const SharedBuffer& msg) override;
  // The local half-close. Never fails.
  Future<void> close() override;
  Future<void> resetImpl() override;
  // Marks the channel reset (by this side or the peer) and closes its
  // buffer. Never fails.
  Future<void> resetChannel(bool isLocal);
  std::string shortLog() const override;
  ConnectionRef getWrapped() override { return conn; }

  // Closes the buffer once both directions are finished. Never fails.
  Future<void> closeUnderlying();

 private:
  LPChannel() = default;
  // write and writeShared: the bytes are `shared` when it is set, else
  // `owned`.
  Future<void> startWrite(std::vector<uint8_t> owned, const SharedBuffer& shared);
  Future<void> opening_;  // the New write under way
};
using LPChannelRef = Ref<LPChannel>;

}  // namespace zeze2r
