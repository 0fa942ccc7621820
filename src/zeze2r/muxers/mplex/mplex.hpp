#pragma once
// Mplex: the muxer of "/mplex/6.7.0". Channels this side opens are
// numbered 1, 2, 3, ...; the peer numbers its own, and the two id spaces
// are apart (the low bit of a frame's type says which one it addresses).
// Only channels the peer opens count against `maxChannCount`.
//
// The read loop handles one frame at a time and waits for each delivery,
// so frames take effect in arrival order and a channel's buffer holds at
// most one chunk. A channel whose reader does not take a chunk within
// MplexPushTimeout is reset (the peer is told) and the loop goes on, so a
// stalled reader holds up the other channels for a bounded time only.
// The bytes held unread across all channels have a cap (MplexMaxUnread):
// a chunk that would be queued past it waits the same way, so a peer
// cannot pin more than that by sending to channels nobody reads. The name
// a peer gives its channel is cut to MplexMaxNameLen bytes.
//
// Every channel has a clean-up task that removes it once it has closed;
// every channel of the peer is handed to `streamHandler` in a task of its
// own, which must close or reset it before it returns.

#include <array>
#include <unordered_map>

#include "zeze2r/muxers/mplex/lpchannel.hpp"
#include "zeze2r/muxers/muxer.hpp"

namespace zeze2r {

inline constexpr const char* MplexCodec = "/mplex/6.7.0";
// How long the read loop waits for a channel's reader to take a chunk.
inline const orvane::Duration MplexPushTimeout = orvane::seconds(10);
// How long closing a muxer waits for its channels' close frames to be
// written before it resets them and closes the connection.
inline const orvane::Duration MplexCloseTimeout = orvane::seconds(5);
// The most bytes the peer's New body gives its channel's name.
inline constexpr size_t MplexMaxNameLen = 1024;
// The most unread bytes all channels of one muxer queue: several messages
// of the largest size.
inline constexpr int64_t MplexMaxUnread = 4 * 1024 * 1024;

// A reused or unusable channel id.
SVP_DECLARE_ERROR(InvalidChannelIdError, MuxerError);

class Mplex : public Muxer {
 public:
  // [true]: channels this side opened; [false]: the peer's.
  std::array<std::unordered_map<uint64_t, LPChannelRef>, 2> channels;
  uint64_t currentId = 0;
  orvane::Duration inChannTimeout;   // channels this side opens
  orvane::Duration outChannTimeout;  // channels the peer opens
  bool isClosed = false;
  Oid oid;
  int64_t maxChannCount = 0;
  Ref<ReadBudget> unread;  // shared by all its channels

  static Ref<Mplex> create(ConnectionRef conn, orvane::Duration inTimeout, orvane::Duration outTimeout,
                           int64_t maxChannCount);

  Future<ConnectionRef> newStream(std::string name = "", bool lazy = false) override;
  Future<void> close() override;
  Future<void> handle() override;

  // Creates, registers and watches one channel; this side's channels take
  // the next id. Raises: InvalidChannelIdError.
  LPChannelRef newStreamInternal(bool initiator, uint64_t chanId, std::string name, orvane::Duration timeout);

 private:
  Mplex() = default;
};
using MplexRef = Ref<Mplex>;

// The provider a switch registers: each connection gets an Mplex with
// these timeouts and limit.
MuxerProvider mplexProvider(orvane::Duration inTimeout, orvane::Duration outTimeout, int64_t maxChannCount);

}  // namespace zeze2r
