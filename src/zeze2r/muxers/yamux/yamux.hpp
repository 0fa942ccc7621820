#pragma once
// yamux: streams over one secured connection with credit-based flow
// control. A channel may send at most its send window (credit the peer
// granted, 256 KiB at the start) and queues the rest; one send loop per
// channel packs the queue into Data frames as large as the credit allows.
// Receive credit is granted back in batches, once the open credit plus the
// unread bytes has fallen to half the configured window.
//
// The read loop handles one frame at a time, in arrival order. A peer's
// protocol fault (a malformed header, a stream id of our parity, data over
// the window) ends the muxer with GoAway(ProtocolError). A Data payload for
// a stream the muxer does not know (never seen, forgotten, refused) is read
// and dropped, so the next header is read where it starts.
//
// Both sides' ids have opposite parity; the dialling side takes odd ids.

#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/muxers/yamux/header.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

namespace zeze2r {

inline constexpr const char* YamuxCodec = "/yamux/1.0.0";
inline constexpr int64_t YamuxDefaultWindowSize = 256 * 1024;

// The peer broke the yamux protocol.
SVP_DECLARE_ERROR(YamuxError, MuxerError);

// One header from the connection. Raises: YamuxError "Wrong header",
// readExactly's kinds, CancelledError.
Future<YamuxHeader> readHeader(ConnectionRef conn);
// One header-only frame, one write. Raises: the write's kinds.
Future<void> write(const ConnectionRef& conn, const YamuxHeader& header);

class YamuxChannel : public Connection {
 public:
  static constexpr const char* kClassName = "YamuxStream";

  // What a new channel starts from: the muxer's settings and its side.
  struct Setup {
    uint32_t id = 0;
    bool isSrc = false;  // this side opened the channel
    int64_t recvWindow = 0;
    int64_t maxSendQueueSize = 0;
    ConnectionRef conn;  // the muxer's connection
  };
  static Ref<YamuxChannel> make(const Setup& setup);

  // The opening (Syn) or accepting (Ack) window update. Raises: the
  // frame write's kinds.
  Future<void> open();
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  Future<void> write(std::vector<uint8_t> msg) override;
  // As write; the queue holds a reference to the shared bytes, not a copy.
  Future<void> writeShared(const SharedBuffer& msg) override;
  Future<void> closeImpl() override;
  Future<void> resetImpl() override;
  ConnectionRef getWrapped() override { return conn; }
  std::string shortLog() const override;

  uint32_t streamId() const { return id; }
  // Bytes the peer has let us send and we have not sent.
  int64_t sendCredit() const { return sendWindow; }
  // Bytes we let the peer send and it has not sent.
  int64_t recvCredit() const { return recvWindow; }
  bool wasReset() const { return isReset; }

  // The muxer's side of the channel. Never fail.
  Future<void> reset(bool isLocal);
  Future<void> remoteClosed();
  // The peer's window update: more credit (up to the largest window), and
  // the send loop runs again if it had stopped.
  void grantSendCredit(uint32_t delta);
  // Raises: the window update's write kinds.
  Future<void> gotDataFromRemote(std::vector<uint8_t> bytes);
  // The muxer is closing: queued writes fail, the channel is reset without
  // a frame and closed on both ends. Never fails.
  Future<void> closeWithMuxer();
  // The tasks the muxer waits for when it closes.
  void keepCleanup(Future<void> cleanup) { cleanupFut = std::move(cleanup); }
  void keepHandler(Future<void> handler) { handlerFut = std::move(handler); }
  void addTasks(std::vector<orvane::AnyFuture>& into) const;

  // "=> 5 {ClosedRemotely, ClosedLocally}".
  std::string toText() const;

 private:
  // One queued write: its own bytes, or bytes it shares with other writes
  // (`shared` set), of which `sent` have gone out.
  struct ToSend {
    std::vector<uint8_t> data;
    SharedBuffer shared;
    int64_t sent = 0;
    Future<void> fut;
    std::span<const uint8_t> bytes() const {
      return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(data);
    }
    int64_t left() const { return static_cast<int64_t>(bytes().size()) - sent; }
  };

  uint32_t id = 0;
  int64_t recvWindow = 0;
  int64_t sendWindow = 0;
  int64_t maxRecvWindow = 0;
  int64_t maxSendQueueSize = 0;
  ConnectionRef conn;
  bool isSrc = false;
  bool opened = false;
  bool isSending = false;
  std::deque<std::shared_ptr<ToSend>> sendQueue;
  ZeroQueue recvQueue;
  bool isReset = false;
  bool remoteReset = false;
  Ref<orvane::AsyncEvent> closedRemotely;
  bool closedLocally = false;
  Ref<orvane::AsyncEvent> receivedData;
  Future<void> cleanupFut;
  Future<void> handlerFut;
  Future<void> sendLoopFut;

  YamuxChannel() = default;
  // write and writeShared: the checks, then the send queue.
  Future<void> queueWrite(std::vector<uint8_t> owned, const SharedBuffer& shared);
  Future<void> forceClose();
  Future<void> sendLoop();
  Future<void> updateRecvWindow();
  Future<void> actuallyClose();
  void clearQueues(std::exception_ptr error = nullptr);
  int64_t lengthSendQueue() const;
  int64_t lengthSendQueueWithLimit() const;

  // The coroutine bodies; each holds its channel alive.
  static Future<void> openBody(Ref<YamuxChannel> s);
  static Future<int> readBody(Ref<YamuxChannel> s, uint8_t* pbytes, int nbytes);
  static Future<void> updateBody(Ref<YamuxChannel> s);
  static Future<void> sendLoopBody(Ref<YamuxChannel> s);
  static Future<void> resetBody(Ref<YamuxChannel> s, bool isLocal);
  static Future<void> closeBody(Ref<YamuxChannel> s);
  static Future<void> gotDataBody(Ref<YamuxChannel> s, std::vector<uint8_t> bytes);
  static Future<void> remoteClosedBody(Ref<YamuxChannel> s);
  static Future<void> forceCloseBody(Ref<YamuxChannel> s);
};
using YamuxChannelRef = Ref<YamuxChannel>;

struct YamuxSettings {
  int64_t maxChannCount = 200;
  int64_t windowSize = YamuxDefaultWindowSize;
  int64_t maxSendQueueSize = 1024 * 1024;
  orvane::Duration inTimeout = DefaultConnectionTimeout;
  orvane::Duration outTimeout = DefaultConnectionTimeout;
};

class Yamux : public Muxer {
 public:
  // `dialer`: this side opened the connection and takes the odd ids.
  static Ref<Yamux> create(ConnectionRef conn, bool dialer, const YamuxSettings& settings = {});

  // Raises: TooManyChannels, the opening frame's write kinds, CancelledError.
  Future<ConnectionRef> newStream(std::string name = "", bool lazy = false) override;
  Future<void> close() override;
  Future<void> handle() override;

  // Open channels, either side's.
  size_t channelCount() const { return channels.size(); }
  // The id the next stream of ours takes.
  uint32_t nextStreamId() const { return currentId; }
  // Set once close has finished.
  bool closed() const { return isClosed; }
  // What the peer may still send on a channel reset here before it learnt
  // of the reset; none for a channel not remembered.
  std::optional<int64_t> flushedAllowance(uint32_t id) const;
  size_t flushedCount() const { return flushed.size(); }

 private:
  std::unordered_map<uint32_t, YamuxChannelRef> channels;
  std::unordered_map<uint32_t, int64_t> flushed;
  std::deque<uint32_t> flushedOrder;
  uint32_t currentId = 0;
  bool isClosed = false;
  int64_t maxChannCount = 0;
  int64_t windowSize = 0;
  int64_t maxSendQueueSize = 0;
  orvane::Duration inTimeout;
  orvane::Duration outTimeout;

  Yamux() = default;
  YamuxChannelRef createStream(uint32_t id, bool isSrc, int64_t recvWindow, int64_t maxSendQueueSize);
  void rememberFlushed(uint32_t id, int64_t allowance);
  void forgetFlushed(uint32_t id);

  // The coroutine bodies; each holds its muxer alive.
  static Future<void> cleanupChannel(Ref<Yamux> m, YamuxChannelRef c);
  static Future<void> handleStream(Ref<Yamux> m, YamuxChannelRef c);
  static Future<void> onChannel(Ref<Yamux> m, YamuxHeader h);
  static Future<bool> onFrame(Ref<Yamux> m, YamuxHeader h);
  static Future<void> yamuxHandle(Ref<Yamux> m);
  static Future<void> yamuxClose(Ref<Yamux> m);
  static Future<ConnectionRef> yamuxNewStream(Ref<Yamux> m, bool lazy);
};
using YamuxRef = Ref<Yamux>;

}  // namespace zeze2r
