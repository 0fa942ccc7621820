#pragma once
// Stream transports (connected TCP or UNIX-domain sockets on the loop) and
// stream servers (listening sockets handing out transports).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane/deque.hpp"
#include "orvane/fds.hpp"
#include "orvane/futures.hpp"
#include "orvane/transports/bipbuffer.hpp"
#include "orvane/transports/common.hpp"

namespace orvane {

enum class TransportFlags : uint8_t { None = 0, WinServerPipe = 1, WinNoPipeFlash = 2, TcpNoDelay = 3, V4Mapped = 4 };
enum class SocketFlags : uint8_t { TcpNoDelay = 0, ReuseAddr = 1, ReusePort = 2 };
enum class TransportKind : uint8_t { Socket = 0, Pipe = 1, File = 2 };
enum class VectorKind : uint8_t { DataBuffer = 0, DataFile = 1 };

inline constexpr int DefaultStreamBufferSize = 4096;

struct StreamVector {
  VectorKind kind = VectorKind::DataBuffer;
  const uint8_t* buf = nullptr;
  int buflen = 0;
  uint32_t offset = 0;
  int size = 0;
  Future<int> writer;
  std::shared_ptr<std::vector<uint8_t>> owned;  // the sequence form's copy
};

// (consumed, done) for the bytes offered.
using ReadMessagePredicate = std::function<std::pair<int, bool>(std::span<const uint8_t>)>;

class StreamTransport : public RcObject {
 public:
  AsyncFD fd = AsyncFD::Invalid;
  EnumSet<TransportState> state;
  Future<void> reader;
  BipBuffer buffer;
  uint8_t* directData = nullptr;
  int directSize = 0;
  std::exception_ptr error;  // the TransportError of a failed receive
  Deque<StreamVector> queue;
  Future<void> future;
  EnumSet<TransportFlags> flags;
  TransportKind kind = TransportKind::Socket;
  Domain domain = Domain::Unspec;
  TransportAddress local, remote;
  Ref<StreamTransport> loopHold;  // the loop's reference while open

  bool closed() const noexcept { return state.has(TransportState::Closed); }
  bool atEof() const noexcept { return buffer.len() == 0 && state.has(TransportState::ReadEof); }
  bool running() const noexcept {
    return !(state.has(TransportState::ReadEof) || state.has(TransportState::ReadError) ||
             state.has(TransportState::WriteEof) || state.has(TransportState::WriteError) ||
             state.has(TransportState::Closed));
  }
  bool failed() const noexcept { return state.has(TransportState::ReadError) || state.has(TransportState::WriteError); }
};
using StreamTransportRef = Ref<StreamTransport>;

// Raises: TransportTooManyError, TransportOsError, CancelledError.
Future<StreamTransportRef> connect(TransportAddress address, int bufferSize = DefaultStreamBufferSize,
                                   TransportAddress localAddress = {}, EnumSet<SocketFlags> flags = {},
                                   DualStackType dualstack = DualStackType::Auto);
StreamTransportRef newStreamSocketTransport(AsyncFD sock, int bufferSize, EnumSet<TransportFlags> flags = {});

namespace detail {
// Test hook: sees every address `connect` is about to reach; one it refuses
// fails the connect with EPERM before a socket is made. Tests use it to
// keep every connection on loopback; product code never sets it.
using ConnectGuard = bool (*)(const TransportAddress& address);
void setConnectGuardForTesting(ConnectGuard guard) noexcept;
}  // namespace detail

// Completes with the byte count, or 0 when the peer dropped the connection.
// The pointer form keeps `p` by reference until the future ends.
// Raises: TransportUseClosedError, TransportUseEofError, TransportOsError, CancelledError.
Future<int> write(const StreamTransportRef& t, const uint8_t* p, int nbytes);
Future<int> write(const StreamTransportRef& t, std::span<const uint8_t> data);
inline Future<int> write(const StreamTransportRef& t, std::string_view s) {
  return write(t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Raises: TransportUseClosedError, TransportOsError.
Future<void> shutdownWait(const StreamTransportRef& t);
void close(const StreamTransportRef& t);
Future<void> closeWait(const StreamTransportRef& t);
Future<void> join(const StreamTransportRef& t);
// Raise TransportOsError.
TransportAddress localAddress(const StreamTransportRef& t);
TransportAddress remoteAddress(const StreamTransportRef& t);
results::Result<TransportAddress, OSErrorCode> remoteAddress2(const StreamTransportRef& t);

// Reads. Common failures: TransportUseClosedError, TransportError ("Read
// operation already pending!"), the stored receive error, CancelledError.
Future<int> readOnce(StreamTransportRef t, uint8_t* pbytes, int nbytes);
// Raises also TransportIncompleteError.
Future<void> readExactly(StreamTransportRef t, uint8_t* pbytes, int nbytes);
// Raises also TransportIncompleteError, TransportLimitError.
Future<int> readUntil(StreamTransportRef t, uint8_t* pbytes, int nbytes, std::vector<uint8_t> sep);
Future<std::string> readLine(StreamTransportRef t, int limit = 0, std::string sep = "\r\n");
Future<std::vector<uint8_t>> read(StreamTransportRef t, int n = 0);
Future<int> consume(StreamTransportRef t, int n = 0);
Future<void> readMessage(StreamTransportRef t, ReadMessagePredicate predicate);

// ---------------------------------------------------------------------------
// Stream server

enum class ServerStatus : uint8_t { Starting = 0, Stopped = 1, Running = 2, Closed = 3 };

class StreamServer;
using StreamServerRef = Ref<StreamServer>;
using StreamCallback2 = std::function<Future<void>(StreamServerRef, StreamTransportRef)>;

class StreamServer : public RcObject {
 public:
  AsyncFD sock = AsyncFD::Invalid;
  TransportAddress local;
  ServerStatus status = ServerStatus::Starting;
  void* udata = nullptr;
  EnumSet<ServerFlags> flags;
  int bufferSize = DefaultStreamBufferSize;
  Future<void> loopFuture;
  OSErrorCode errorCode = OSErrorCode(0);
  DualStackType dualstack = DualStackType::Auto;
  StreamCallback2 function;
  Future<StreamTransportRef> pendingAccept;  // the manual accept waiting, if any
  Ref<StreamServer> loopHold;
  // A spare descriptor (keepReserveDescriptor), closed with the server.
  int reserveFd = -1;
  // Called by the callback form when accepting fails for want of
  // descriptors or memory, before the listener pauses.
  std::function<void()> onExhausted;
};

// The settings of a new server, with the defaults.
struct StreamServerSettings {
  StreamCallback2 cbproc{};  // called for each connection once started; none: take them with accept
  EnumSet<ServerFlags> flags{};
  int sock = -1;  // -1: a new socket
  int64_t backlog = 4096;
  int bufferSize = DefaultStreamBufferSize;
  void* udata = nullptr;
  DualStackType dualstack = DualStackType::Auto;
};

// Raises: TransportOsError.
StreamServerRef createStreamServer(const TransportAddress& host, StreamServerSettings settings = {});
// Raises: TransportUseClosedError, TransportTooManyError, TransportAbortedError,
// TransportOsError, TransportError (another accept pending), CancelledError.
Future<StreamTransportRef> accept(const StreamServerRef& server);
// Keeps one spare descriptor for `server`, so that a listener whose process
// ran out of descriptors can still take a pending connection and close it,
// telling the client at once instead of leaving it in the backlog.
void keepReserveDescriptor(const StreamServerRef& server);
// Takes one pending connection with the reserve and closes it; false when
// there is no reserve or no connection was pending.
bool refusePending(const StreamServerRef& server);
void start(const StreamServerRef& server);
void stop(const StreamServerRef& server);
void close(const StreamServerRef& server);
Future<void> closeWait(const StreamServerRef& server);
inline TransportAddress localAddress(const StreamServerRef& server) { return server->local; }

}  // namespace orvane
