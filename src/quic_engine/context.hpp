#pragma once
// One QUIC engine context over ngtcp2: the connections of one role on one
// UDP socket, their routing by connection id, one expiry timer for all of
// them, and the processing pass that reads queued input, handles expiry
// and writes until ngtcp2 has nothing left. Streams keep their data until
// the peer acknowledges it and grant credit as the application reads.
//
// Everything runs on the event-loop thread; ngtcp2 and GnuTLS call back
// synchronously from inside the calls made here, and no callback lets an
// error escape.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/sync.hpp"
#include "orvane/transports/common.hpp"
#include "quic_engine/engine_config.hpp"
#include "quic_engine/io.hpp"
#include "quic_engine/routing.hpp"
#include "quic_engine/timeout.hpp"
#include "quic_engine/tls/tlscontext.hpp"

namespace quic_engine {

class QuicContext;
class QuicConnection;
class Stream;
using QuicContextRef = orvane::Ref<QuicContext>;
using QuicConnectionRef = orvane::Ref<QuicConnection>;
using StreamRef = orvane::Ref<Stream>;

// Connection states as logs report them (the values the status labels
// render), mapped from how ngtcp2 ended the connection.
enum ConnStatus : int {
  ConnHskInProgress = 0,
  ConnConnected = 1,
  ConnHskFailure = 2,
  ConnGoingAway = 3,
  ConnTimedOut = 4,
  ConnReset = 5,  // a stateless reset
  ConnUserAborted = 6,
  ConnError = 7,
  ConnClosed = 8,
  ConnPeerGoingAway = 9,
  ConnVernegFailure = 10,
};
enum HskStatus : int { HskFail = 0, HskOk = 1, HskResumedOk = 2, HskResumedFail = 3 };

// Connection and handshake states under the labels logs and callers use.
const char* connStatusLabel(int status, std::string& scratch);
const char* hskStatusLabel(int status, std::string& scratch);

// A write returns once no more than this many of the stream's bytes wait
// for flow-control credit or congestion room; until then the writer waits,
// so a fast writer to a slow reader holds at most this much beyond what is
// in flight.
inline constexpr size_t MaxUnsentBytes = 256 * 1024;

// Address validation under load: once this many peer-opened connections
// are in their handshake or wait for accept, an Initial without a valid
// token is answered with a Retry and costs no state, so senders that
// cannot receive at their claimed address (spoofed floods) never take the
// slots below.
inline constexpr size_t DefaultRetryThreshold = 64;
// How long a Retry token stays good.
inline constexpr uint64_t RetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Peer-opened connections waiting for accept; beyond this many, new ones
// are refused, so a flood of Initials cannot grow memory without bound.
inline constexpr size_t MaxIncomingConnections = 256;

// The connection a stream's received bytes are credited to. A stream keeps
// it past its own close, since the application may read (or drop) what it
// received later; the connection clears it when it goes.
struct CreditLink : orvane::RcObject {
  QuicConnection* conn = nullptr;
};

class Stream : public orvane::RcObject {
 public:
  ~Stream() override;
  int64_t id = -1;
  bool isUni = false;

  // Up to `maxBytes` received bytes; empty at the end of the stream.
  // Concurrent readers are served one at a time, in call order. Raises
  // StreamError, StreamResetError, CancelledError.
  orvane::Future<std::vector<uint8_t>> read(size_t maxBytes);
  // Queues the bytes (kept until acknowledged) and completes once at most
  // MaxUnsentBytes of the stream wait for credit; writers take turns in call
  // order, so the bytes of consecutive writes enter the stream in order. A
  // free stream queues the bytes before the call returns. Cancelling a
  // waiting write leaves its queued bytes to be sent. Raises StreamError,
  // StreamResetError, CancelledError.
  orvane::Future<void> write(std::vector<uint8_t> data);
  // Half-close: no more writes from this side.
  void closeWrite();
  // Resets both directions.
  void abort();
  bool readEof() const noexcept { return recvFin_ && recv_.empty(); }
  // The engine is done with the stream (both directions ended, or reset,
  // or its connection ended); what it received may still wait to be read.
  bool closedByEngine() const noexcept { return conn_ == nullptr; }

 private:
  friend class QuicConnection;
  friend class QuicContext;
  QuicConnection* conn_ = nullptr;
  orvane::Ref<CreditLink> credit_;
  std::deque<uint8_t> recv_;
  // Gives `n` consumed bytes back to the connection's window, and to the
  // stream's own while the engine still has the stream.
  void giveBack(size_t n) noexcept;
  bool recvFin_ = false;
  std::exception_ptr error_;
  orvane::Future<void> readable_, writable_;
  orvane::Ref<orvane::AsyncLock> readLock_ = orvane::newAsyncLock(), writeLock_ = orvane::newAsyncLock();
  size_t unsent() const noexcept { return size_t(sendBase_ + unacked() - sentUpTo_); }
  // The queued bytes in blocks that never move once any of their bytes is
  // handed to ngtcp2: it keeps pointers into sent data and resends from
  // them until they are acknowledged. Only a block nothing of which was
  // handed over takes more bytes; the first sendHead_ bytes of the front
  // block are acknowledged, and a block goes once all of it is.
  std::deque<std::vector<uint8_t>> send_;
  size_t sendHead_ = 0;
  size_t sendBytes_ = 0;   // bytes in send_, its acknowledged front part included
  uint64_t sendBase_ = 0;  // stream offset of the first unacknowledged byte
  size_t unacked() const noexcept { return sendBytes_ - sendHead_; }
  uint64_t sentUpTo_ = 0;  // stream offset handed to ngtcp2
  void queueSend(std::vector<uint8_t> data);
  void dropAcked(size_t n);
  // Up to `max` pieces of the unacknowledged bytes from `off` of them on.
  size_t sendVecs(size_t off, ngtcp2_vec* out, size_t max) const;
  bool finQueued_ = false, finSent_ = false, closed_ = false;
  // Peer-opened and not yet handed out by acceptStream: until it is, the
  // stream counts against the peer's limit even once it has closed.
  bool awaitingAccept_ = false;
  void wake();
  void fail(std::exception_ptr e);
};

class QuicConnection : public orvane::RcObject {
 public:
  QuicConnection() { credit_->conn = this; }
  ~QuicConnection() override;
  bool isOutgoing = false;
  orvane::TransportAddress local, remote;
  std::shared_ptr<CertificateVerifier> certVerifier;
  std::function<void()> onClose;
  bool closedLocal = false;           // set by `close`: this side ended the connection
  orvane::Future<void> connectedFut;  // outgoing: ends when the handshake does
  CertificateChain certChain;

  bool isClosed() const noexcept { return conn_ == nullptr; }
  // Completes (never fails) when the connection has ended.
  orvane::Future<void> closedFuture() const noexcept { return closed_; }
  ngtcp2_conn* native() const noexcept { return conn_; }
  bool hasIncomingStreams() const noexcept { return !incoming_.empty(); }
  bool handshakeDone() const noexcept { return handshakeDone_; }
  // Opens a bidirectional stream; raises ConnectionError when the peer's
  // limit is reached or the connection is closed.
  StreamRef openStream();
  // The next stream the peer opened; raises ConnectionClosedError once this
  // side has closed the connection, or once it is closed and none is left.
  orvane::Future<StreamRef> acceptStream();
  // Sends CONNECTION_CLOSE with `code` and ends the connection.
  void close(uint64_t code = 0);
  // The error that ended the connection, if any.
  std::exception_ptr closeError() const noexcept { return closeError_; }
  // How the connection stands or ended (ConnStatus).
  int status() const noexcept { return status_; }

 private:
  friend class QuicContext;
  friend class Stream;
  QuicContext* ctx_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  sockaddr_storage localSa_{}, remoteSa_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  ngtcp2_connection_close_error lastError_{};
  std::unordered_map<int64_t, StreamRef> streams_;
  orvane::Ref<CreditLink> credit_{new CreditLink()};
  std::deque<StreamRef> incoming_;
  orvane::Future<void> incomingReady_;
  std::vector<CidKey> cids_;
  bool handshakeDone_ = false;
  std::exception_ptr closeError_;
  orvane::Future<void> closed_ = orvane::newFuture<void>();
  ngtcp2_tstamp lastProgress_ = 0;  // stream data received or acknowledged; for the no-progress timer

  int status_ = ConnHskInProgress;
  bool statelessReset_ = false;

  ngtcp2_path path() noexcept;
  // Sends CONNECTION_CLOSE with `err` (unless ngtcp2 is already closing or
  // draining), then ends the connection.
  void closeWith(const ngtcp2_connection_close_error& err, std::exception_ptr why, int status);
  // Ends the connection: streams fail with `why`, a pending dial fails, the
  // close is logged with `status` and onClose runs.
  void terminate(std::exception_ptr why, int status);
};

// Shared by both roles; the role decides how connections begin.
class QuicContext : public orvane::RcObject {
 public:
  QuicContext(bool isServer, std::shared_ptr<const TLSConfig> tlsConfig, const QuicEngineConfig& config);
  ~QuicContext() override;

  const bool isServer;
  EngineSettings settings;
  // Server: from this many half-open connections on, Initials need a
  // Retry token (0: always).
  size_t retryThreshold = DefaultRetryThreshold;
  int fd = -1;
  bool running = true;

  bool ownsCid(const CidKey& k) const { return byCid_.count(k) != 0; }
  size_t connectionCount() const noexcept { return conns_.size(); }
  size_t pendingPackets() const noexcept { return pendingOut_.size(); }
  uint64_t retriesSent() const noexcept { return retriesSent_; }
  // When the next processing pass is due, if one is.
  std::optional<orvane::Moment> nextTick() const noexcept { return tick_->deadline(); }

  // Hands one datagram to the owning connection, or, on a server, starts a
  // connection from an Initial (answering another version with version
  // negotiation). Never raises.
  void packetIn(std::span<const uint8_t> data, const orvane::TransportAddress& local,
                const orvane::TransportAddress& remote) noexcept;
  // One processing pass now; re-arms the expiry timer.
  void processWhenReady() noexcept;
  // One pass on a later turn; requests before it collapse into one.
  void processSoon() noexcept;

  // Client role: a new outgoing connection; its connectedFut ends with the
  // handshake. Raises DialError.
  QuicConnectionRef dial(const orvane::TransportAddress& local, const orvane::TransportAddress& remote,
                         std::shared_ptr<CertificateVerifier> verifier);
  // Server role: the next handshaken incoming connection. Raises
  // CancelledError.
  orvane::Future<QuicConnectionRef> accept();
  // Stops the timer and ends every connection without waiting.
  void stop() noexcept;
  // Ends every waiting accept with no connection.
  void wakeAcceptors() noexcept;

 private:
  friend class QuicConnection;
  friend class Stream;
  std::shared_ptr<const TLSConfig> tlsConfig_;
  std::shared_ptr<TlsContext> tlsCtx_;
  ngtcp2_callbacks callbacks_{};
  std::vector<QuicConnectionRef> conns_;
  std::unordered_map<CidKey, QuicConnection*, CidKeyHash> byCid_;
  std::deque<QuicConnectionRef> incoming_;
  std::deque<orvane::Future<QuicConnectionRef>> acceptors_;
  TimeoutRef tick_;  // the processing pass at the earliest expiry of any connection
  bool processing_ = false, flushScheduled_ = false;
  bool rerun_ = false;  // a pass was asked for during a pass: run one on the next timer turn
  // Packets ngtcp2 wrote that the socket did not take (a full send buffer):
  // they go out first on the next pass, and nothing new is written before.
  struct PendingPacket {
    std::vector<uint8_t> bytes;
    sockaddr_storage local{}, remote{};
  };
  std::deque<PendingPacket> pendingOut_;
  // Keys the Retry tokens; made at start, never leaves the process.
  std::array<uint8_t, 32> retrySecret_{};
  uint64_t retriesSent_ = 0;

  QuicConnectionRef newConnection(const orvane::TransportAddress& local, const orvane::TransportAddress& remote);
  // Routes `cid` to `c`; an id that cannot be a key (empty) is skipped.
  void addCid(QuicConnection* c, const ngtcp2_cid& cid);
  void removeCid(const CidKey& k);
  void serverAccept(std::span<const uint8_t> data, const orvane::TransportAddress& local,
                    const orvane::TransportAddress& remote) noexcept;
  void sendRetry(const ngtcp2_pkt_hd& hd, const orvane::TransportAddress& local,
                 const orvane::TransportAddress& remote) noexcept;
  void sendVersionNegotiation(std::span<const uint8_t> data, const orvane::TransportAddress& local,
                              const orvane::TransportAddress& remote) noexcept;
  void writeConnection(QuicConnection& c) noexcept;
  // Sends `count` packets; keeps those a full socket refused in pendingOut_
  // and drops one the system refused for good. Never raises.
  void sendOut(const OutSpec* specs, unsigned count) noexcept;
  // Sends what pendingOut_ holds; true once it is empty.
  bool flushPending() noexcept;
  void handshakeCompleted(QuicConnection& c) noexcept;
  void connectionEnded(QuicConnection& c) noexcept;
  void armTimer() noexcept;
  void reap() noexcept;

  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                              size_t len, void* user, void* streamUser);
  static int onAckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                     void* streamUser);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* streamUser);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user, void* streamUser);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int onStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t maxData, void* user, void* streamUser);
};

}  // namespace quic_engine
