#pragma once
// HTTP/1.1 server: the server object with its accept loop and connection
// table, connections, request reading and validation, request bodies,
// responses (complete, plain, event-stream and chunked), and the default and
// error answers that decide whether a connection serves another request.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/http/httpbodyrw.hpp"
#include "orvane/http/httpcommon.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/limits.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/time.hpp"
#include "orvane/transports/stream.hpp"

namespace orvane {

enum class HttpServerFlags : uint8_t {
  Secure,
  NoExpectHandler,
  NotifyDisconnect,
  QueryCommaSeparatedArray,
  Http11Pipeline
};
enum class HttpServerError : uint8_t { InterruptError, TimeoutError, ProtocolError, DisconnectError };
const char* enumName(HttpServerError e) noexcept;
enum class HttpProcessExitType : uint8_t { KeepAlive, Graceful, Immediate };
enum class HttpServerState : uint8_t { ServerRunning, ServerStopped, ServerClosed };

enum class HttpRequestFlags : uint8_t { BoundBody, UnboundBody, MultipartForm, UrlencodedForm, ClientExpect };
// HeadOnly: the answer to a HEAD request, whose body is never sent.
enum class HttpResponseFlags : uint8_t { KeepAlive, Stream, HeadOnly };
enum class HttpResponseState : uint8_t { Empty, Prepared, Sending, Finished, Failed, Cancelled, ErrorCode, Default };
const char* enumName(HttpResponseState s) noexcept;
enum class HttpResponseStreamType : uint8_t { Plain, SSE, Chunked };

// The tracker counter of the requests a server has open.
inline const std::string kServerRequestTracker = "httpserver.request";

class HttpServer;
class HttpConnection;
class HttpConnectionHolder;
class HttpRequest;
class HttpResponse;
using HttpServerRef = Ref<HttpServer>;
using HttpConnectionRef = Ref<HttpConnection>;
using HttpConnectionHolderRef = Ref<HttpConnectionHolder>;
using HttpRequestRef = Ref<HttpRequest>;
using HttpResponseRef = Ref<HttpResponse>;

// Why a request or a connection could not be obtained.
struct HttpProcessError {
  HttpServerError kind = HttpServerError::InterruptError;
  HttpCode code = HttpCode::Http100;
  std::exception_ptr exc;
  std::optional<TransportAddress> remote;
  static HttpProcessError init(HttpServerError kind) { return {kind, HttpCode::Http100, nullptr, std::nullopt}; }
  static HttpProcessError init(HttpServerError kind, std::exception_ptr exc, std::optional<TransportAddress> remote,
                               HttpCode code) {
    return {kind, code, std::move(exc), std::move(remote)};
  }
};

using RequestFence = results::Result<HttpRequestRef, HttpProcessError>;
using ConnectionFence = results::Result<HttpConnectionRef, HttpProcessError>;
// The request handler; its future may end only by cancellation.
using HttpProcessCallback2 = std::function<Future<HttpResponseRef>(RequestFence)>;
using HttpCreateConnCallback = std::function<Future<HttpConnectionRef>(HttpServerRef, StreamTransportRef)>;

// A request budget kept by another thread's loop. A server that draws on one
// (and has no requestBudget of its own) asks it to cover each large body,
// by a number the server gives the request, and tells it when the request
// ends. Both are called on the server's loop.
class RemoteBudget : public RcObject {
 public:
  // Makes the share of request `lease` cover `total` body bytes (see
  // `cover` in limits.hpp). Raises: CancelledError.
  virtual Future<CoverOutcome> cover(uint64_t lease, int64_t total, Moment deadline) = 0;
  // The request ended: what it holds goes back.
  virtual void release(uint64_t lease) = 0;
  uint64_t nextLease = 0;
};
using RemoteBudgetRef = Ref<RemoteBudget>;

struct HttpServerMiddleware : RcObject {
  HttpProcessCallback2 handler;
};
using HttpServerMiddlewareRef = Ref<HttpServerMiddleware>;

class HttpServer : public RcObject {
 public:
  StreamServerRef instance;
  TransportAddress address;
  int64_t maxConnections = -1;
  int64_t backlogSize = 4096;
  Uri baseUri;
  std::string serverIdent;
  EnumSet<HttpServerFlags> flags;
  EnumSet<ServerFlags> socketFlags;
  // Keyed by a number given to each accepted connection, never reused: an
  // address pair can recur (a client port reused after a reset), and the
  // end of the old connection must not remove the new one. Ascending keys
  // keep the order connections came in, which `drop` follows.
  std::map<uint64_t, HttpConnectionHolderRef> connections;
  uint64_t connectionCounter = 0;
  // Entries of `connections` that no longer count toward maxConnections:
  // closed to make room, or refused, and not yet gone.
  size_t leaving = 0;
  Future<void> acceptLoop;
  Future<void> lifetime;
  // A server without a listener (instance unset) serves the connections
  // handed to it while this is set (adopt).
  bool adopting = false;
  // Told the number of connections served (those leaving not counted)
  // whenever it changes.
  std::function<void(size_t)> onServedChange;
  // The flags of the transports it makes of handed-over sockets (those
  // of the listener's own, V4Mapped).
  EnumSet<TransportFlags> adoptedFlags;
  Duration headersTimeout = seconds(10);
  Duration requestTimeout = InfiniteDuration;
  Duration writeTimeout = InfiniteDuration;
  ByteBudgetRef requestBudget;
  RemoteBudgetRef remoteBudget;
  int64_t bufferSize = 4096;
  int64_t maxHeadersSize = 8192;
  int64_t maxRequestBodySize = 128 * 1024 * 1024;
  HttpProcessCallback2 processCallback;
  HttpCreateConnCallback createConnCallback;
  std::vector<HttpProcessCallback2> middlewares;
};

class HttpConnection : public RcObject {
 public:
  HttpState state = HttpState::Alive;
  HttpServerRef server;
  StreamTransportRef transp;
  AsyncStreamReaderRef mainReader;
  AsyncStreamWriterRef mainWriter;
  AsyncStreamReaderRef reader;
  AsyncStreamWriterRef writer;
  std::function<Future<void>(HttpConnectionRef)> closeCb;
  Moment createMoment;
  std::optional<std::string> currentRawQuery;
  std::vector<uint8_t> buffer;
  ConnectionActivityRef activity = makeRef<ConnectionActivity>();
  // When the request being read must be in: its head and its body.
  Moment requestDeadline = kNever;
};

class HttpConnectionHolder : public RcObject {
 public:
  HttpConnectionRef connection;
  HttpServerRef server;
  Future<void> future;
  StreamTransportRef transp;
  Moment acceptMoment;
  uint64_t connectionId = 0;
  // Closed to make room for a newer connection, or refused on arrival.
  bool leaving = false;
};

class HttpRequest : public RcObject {
 public:
  HttpState state = HttpState::Alive;
  HttpTable headers;
  HttpTable query;
  std::optional<HttpTable> postTable;
  std::string rawPath;
  Uri uri;
  std::string scheme;
  HttpVersion version;
  HttpMethod meth = HttpMethod::MethodGet;
  ContentEncodingFlags contentEncoding = ContentEncodingFlags::Identity;
  TransferEncodingFlags transferEncoding = TransferEncodingFlags::Identity;
  std::vector<ContentEncodingFlags> contentEncodings;
  std::vector<TransferEncodingFlags> transferEncodings;
  EnumSet<HttpRequestFlags> requestFlags;
  int64_t contentLength = 0;
  // The whole body was read (getBody). A connection whose request body was
  // left unread is not kept: its bytes would be taken for the next request.
  bool bodyRead = false;
  // What the server's request budget holds for the body (getBody).
  BudgetLease bodyLease;
  // Or, with a budget of another loop: the request's number there (0:
  // none asked yet) and what it covers beyond the uncounted bytes.
  RemoteBudgetRef remoteBudget;
  uint64_t remoteLease = 0;
  int64_t remoteHeld = 0;
  std::optional<ContentTypeData> contentTypeData;
  HttpConnectionRef connection;
  std::optional<HttpResponseRef> response;
};

class HttpResponse : public RcObject {
 public:
  HttpCode status = HttpCode::Http200;
  HttpVersion version = vesmar::HttpVersion11;
  HttpTable headersTable;
  std::vector<uint8_t> body;
  EnumSet<HttpResponseFlags> flags;
  HttpResponseState state = HttpResponseState::Empty;
  HttpConnectionRef connection;
  HttpResponseStreamType streamType = HttpResponseStreamType::Plain;
  AsyncStreamWriterRef writer;
};

// How a server listens and what it accepts. The defaults are those of the
// proxy's JSON-RPC listeners, except the identification and the transport
// buffer size, which are each creator's own.
struct HttpServerSettings {
  EnumSet<HttpServerFlags> serverFlags;
  EnumSet<ServerFlags> socketFlags{ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  // Without a host name the base URI is "http://" + the bound address + "/".
  Uri serverUri;
  std::string serverIdent;
  // Open connections at most (-1: no limit). A new connection beyond it
  // closes the one that has waited on its client the longest; when every
  // connection is being served, the new one is answered 503 and closed.
  int64_t maxConnections = -1;
  int64_t bufferSize = 4096;
  int64_t backlogSize = 4096;
  // Limit on receiving a request head, and on a request body making no progress.
  Duration headersTimeout = seconds(10);
  // Limit on receiving a whole request, head and body together (408).
  Duration requestTimeout = InfiniteDuration;
  // Limit on a client taking each piece of its answer; past it the
  // connection is closed (see writeAll).
  Duration writeTimeout = InfiniteDuration;
  int64_t maxHeadersSize = 8192;
  int64_t maxRequestBodySize = 128 * 1024 * 1024;
  // Shared by the bodies read at once (none: no bound on their sum).
  ByteBudgetRef requestBudget;
  // A budget kept on another loop, in place of requestBudget.
  RemoteBudgetRef remoteBudget;
  DualStackType dualstack = DualStackType::Auto;
  std::vector<HttpServerMiddlewareRef> middlewares;
};

// Server object. `new` binds and listens; the result's error is the
// system's error number (transportOsErrorMessage gives its text).
results::Result<HttpServerRef, OSErrorCode> newHttpServer(const TransportAddress& address,
                                                          HttpProcessCallback2 processCallback,
                                                          const HttpServerSettings& settings = {});
// A server without a listener of its own, for connections another thread
// accepted on the listener at `address`: it serves those handed to it
// (adopt) as one with a listener serves those it accepts, with the same
// cap, limits and callback. Started, stopped and closed the same way.
HttpServerRef newDetachedHttpServer(const TransportAddress& address, HttpProcessCallback2 processCallback,
                                    const HttpServerSettings& settings = {});
// Serves the connected socket `fd` (non-blocking, owned from now on) as a
// connection `server` accepted; closed at once unless the server runs.
void adopt(const HttpServerRef& server, int fd);
HttpServerState state(const HttpServerRef& server);
void start(const HttpServerRef& server);
Future<void> stop(const HttpServerRef& server);
Future<void> drop(const HttpServerRef& server);
Future<void> closeWait(const HttpServerRef& server);

// "<remote>_<local>", or the error number of a transport already gone.
results::Result<std::string, OSErrorCode> getId(const StreamTransportRef& transp);
std::optional<TransportAddress> getRemoteAddress(const StreamTransportRef& transp);
Future<HttpConnectionRef> createConnection(HttpServerRef server, StreamTransportRef transp);
Future<void> closeWait(const HttpConnectionRef& conn);
Future<void> gracefulCloseWait(HttpConnectionRef conn);

// Requests.
// Raises: CancelledError, HttpProtocolError, HttpDisconnectError.
Future<HttpRequestRef> getRequest(HttpConnectionRef conn);
Future<RequestFence> getRequestFence(HttpServerRef server, HttpConnectionRef conn);
// None for a request without a body.
results::Opt<HttpBodyReaderRef> getBodyReader(const HttpRequestRef& request);
// A body that makes no progress for the server's headersTimeout, or is not
// in by the request's deadline, fails with status 408; one that cannot get
// its share of the request budget in time with 503.
// Raises: CancelledError, HttpTransportError, HttpProtocolError.
Future<std::vector<uint8_t>> getBody(HttpRequestRef request);
// Makes the request's share of the request budget cover `total` bytes, its
// body and what the handler made of it, by the request's deadline: fails
// as getBody fails for a body that cannot get its share (503, 413).
// Nothing is asked for a request whose body was not read with getBody.
// Raises: CancelledError, HttpRequestBodyError.
Future<void> holdForRequest(HttpRequestRef request, int64_t total);
// Raises: CancelledError, HttpWriteError.
Future<void> handleExpect(HttpRequestRef request);
bool hasBody(const HttpRequest& request) noexcept;

// Responses. Write operations raise CancelledError or HttpWriteError.
HttpResponseRef getResponse(const HttpRequestRef& request);
void addHeader(const HttpResponseRef& resp, std::string_view key, std::string_view value);
void setHeader(const HttpResponseRef& resp, std::string_view key, std::string_view value);
bool hasHeader(const HttpResponseRef& resp, std::string_view key);
std::string createHeaders(const HttpResponseRef& resp);
// The Date header value, made again at most once a second.
const std::string& cachedHttpDate();
Future<void> prepare(HttpResponseRef resp, HttpResponseStreamType streamType = HttpResponseStreamType::Plain);
Future<void> send(HttpResponseRef resp, const uint8_t* pbytes, size_t nbytes);
Future<void> send(HttpResponseRef resp, std::string data);
Future<void> finish(HttpResponseRef resp);
Future<void> sendBody(HttpResponseRef resp, const uint8_t* pbytes, size_t nbytes);
Future<HttpResponseRef> respond(HttpRequestRef request, HttpCode code, std::string content, HttpTable headers = {});

// Default and error answers.
HttpResponseRef defaultResponse();
HttpResponseRef defaultResponse(std::exception_ptr exc);
Future<void> sendErrorResponse(HttpConnectionRef conn, HttpVersion version, HttpCode code, bool keepAlive,
                               std::string datatype, std::string databody);
Future<HttpProcessExitType> sendDefaultResponse(HttpConnectionRef conn, RequestFence reqFence,
                                                HttpResponseRef response);

// Request cycle pieces.
bool tryCloseSync(const HttpRequestRef& request);
Future<void> closeWait(const HttpRequestRef& request);

}  // namespace orvane
