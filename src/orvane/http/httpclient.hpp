#pragma once
// HTTP/1.1 client: addresses, the request head, redirect rules, sessions with
// their connection pool, connections, requests and responses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <unordered_map>

#include "orvane/http/httpbodyrw.hpp"
#include "orvane/http/httpcommon.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/limits.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/time.hpp"
#include "orvane/transports/common.hpp"
#include "orvane/transports/stream.hpp"
#include "results/results.hpp"
#include "utils/default_init.hpp"

namespace orvane {

enum class HttpClientScheme : uint8_t { NonSecure, Secure };

struct HttpAddress {
  std::string id;  // hostname ":" port, the pool key
  HttpClientScheme scheme = HttpClientScheme::NonSecure;
  std::string hostname;
  uint16_t port = 0;
  std::string path;
  std::string query;
  std::string anchor;
  std::string username;
  std::string password;
  std::vector<TransportAddress> addresses;  // known in advance; empty from a URL
};

// No name lookup: only the URL's parts are checked.
results::Result<HttpAddress, HttpAddressErrorType> getHttpAddress(const Uri& uri);
results::Result<HttpAddress, HttpAddressErrorType> getHttpAddress(std::string_view url);
Uri getUri(const HttpAddress& address);

enum class HttpClientBodyFlag : uint8_t { NoBody, Sized, Chunked, Custom };
// Idempotent: the request may reach its server twice (a read). A request
// on a kept connection that ends before the answer's head is sent again on
// a new one: always when it could not be written (the server had closed
// the connection), and after it was written whole only when its method is
// idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE) or it has this flag,
// since the server may have read it and acted.
enum class HttpClientRequestFlag : uint8_t { DedicatedConnection, CloseConnection, Idempotent };

// Whether a server at `peer` is asked for compressed answers (gzip): one
// on another machine is, as HTTP client libraries ask by default, since
// there the bytes cost more than inflating them; one on this machine
// (loopback, a Unix socket) is asked for none, so that its answers cost no
// inflating. An unknown peer is asked for none, as before.
bool asksCompressedAnswers(const TransportAddress& peer) noexcept;

// "kru-orvane/4.4.0 (<cpu>/<os>)" for the platform this was built for.
const std::string& defaultUserAgent();

struct RequestHead {
  std::string text;
  HttpClientBodyFlag bodyFlag = HttpClientBodyFlag::Custom;
};

// Adds the automatic headers to `headers` and renders the head. The target
// is absolute when the connection was opened for another address id.
RequestHead buildRequestHead(HttpMethod meth, HttpVersion version, const HttpAddress& address, HttpTable& headers,
                             size_t bodyLength, bool closeConnection, std::string_view connectionAddressId);

struct RedirectTarget {
  HttpAddress address;
  HttpTable headers;
};

inline constexpr const char* kRedirectsExceeded = "Maximum number of redirects exceeded";
inline constexpr const char* kRedirectToPlaintext = "Redirect from https to http is not allowed";

// Why a redirection is not followed.
enum class RedirectErrorKind : uint8_t {
  BadAddress,         // a target on another host is no usable URL; `address` says why
  UnsupportedScheme,  // a target on the same host neither http nor https
  BadPortNumber,      // a target on the same host with a port that is no 16-bit decimal
  NoHostname,         // a relative target resolved to no host name
  ToPlaintext,        // from https to http
  TooMany,            // past the session's maxRedirections
  RequestClosed,      // the request being redirected was already closed
};
struct RedirectError {
  RedirectErrorKind kind = RedirectErrorKind::BadAddress;
  HttpAddressErrorType address = HttpAddressErrorType::UnsupportedScheme;  // BadAddress only
};
// The message the client raises: enumText of `address` for BadAddress, "URL
// scheme not supported", "Invalid URL port number", "URL hostname is
// missing", kRedirectToPlaintext, kRedirectsExceeded, "Request was already
// closed".
std::string toString(const RedirectError& e);

// The address and headers of the request that follows a redirection to
// `location` (absolute or relative to `from`). Credentials (Authorization and
// URL user information) are dropped when the target leaves the origin, and a
// redirect from https to http is refused.
results::Result<RedirectTarget, RedirectError> redirectTarget(const HttpAddress& from, const HttpTable& headers,
                                                              std::string_view location);

// ---------------------------------------------------------------------------
// Sessions, connections, requests and responses

enum class HttpClientFlag : uint8_t {
  NoVerifyHost,
  NoVerifyServerName,
  NoInet4Resolution,
  NoInet6Resolution,
  NoAutomaticRedirect,
  NewConnectionAlways,
  Http11Pipeline
};
using HttpClientFlags = EnumSet<HttpClientFlag>;

enum class HttpClientConnectionState : uint8_t {
  Closed,
  Closing,
  Connecting,
  Ready,
  Acquired,
  RequestHeadersSending,
  RequestHeadersSent,
  RequestBodySending,
  RequestBodySent,
  ResponseHeadersReceiving,
  ResponseHeadersReceived,
  ResponseBodyReceiving,
  ResponseBodyReceived,
  Error
};
const char* enumName(HttpClientConnectionState s) noexcept;
enum class HttpClientConnectionFlag : uint8_t { Request, Response, KeepAlive, NoBody };
enum class HttpReqRespState : uint8_t { Closed, Closing, Ready, Open, Finished, Error };
const char* enumName(HttpReqRespState s) noexcept;

class HttpSession;
class HttpClientConnection;
class HttpClientRequest;
class HttpClientResponse;
using HttpSessionRef = Ref<HttpSession>;
using HttpClientConnectionRef = Ref<HttpClientConnection>;
using HttpClientRequestRef = Ref<HttpClientRequest>;
using HttpClientResponseRef = Ref<HttpClientResponse>;
// How a request gets its connection; may fail with CancelledError or
// HttpConnectionError only.
using HttpConnectionProvider = std::function<Future<HttpClientConnectionRef>(HttpClientRequestRef)>;

class HttpClientConnection : public RcObject {
 public:
  uint64_t id = 0;
  HttpClientScheme kind = HttpClientScheme::NonSecure;
  AsyncStreamReaderRef treader;
  AsyncStreamWriterRef twriter;
  TLSAsyncStreamRef tls;
  StreamTransportRef transp;
  AsyncStreamReaderRef reader;
  AsyncStreamWriterRef writer;
  HttpClientConnectionState state = HttpClientConnectionState::Connecting;
  std::exception_ptr error;
  std::string remoteHostname;
  EnumSet<HttpClientConnectionFlag> flags;
  Moment timestamp;
  Duration duration;
  // The socket address it was opened to (none when a provider made it
  // otherwise).
  TransportAddress peer;
  // Taken from the pool for another request: the server may have closed it
  // meanwhile, so a request that cannot get through on it is tried again.
  bool reused = false;
};

class HttpSession : public RcObject {
 public:
  std::unordered_map<std::string, std::vector<HttpClientConnectionRef>> connections;
  uint64_t counter = 0;
  int64_t maxRedirections = 10;
  Duration connectTimeout = seconds(12);
  Duration headersTimeout = seconds(120);
  Duration idleTimeout = seconds(60);
  Duration idlePeriod = seconds(10);
  Future<void> watcherFut;
  int64_t connectionBufferSize = 4096;
  int64_t maxConnections = -1;
  int64_t connectionsCount = 0;
  EnumSet<SocketFlags> socketFlags;
  HttpClientFlags flags;
  DualStackType dualstack = DualStackType::Auto;
  HttpConnectionProvider provider;
};

class HttpClientRequest : public RcObject {
 public:
  HttpReqRespState state = HttpReqRespState::Ready;
  HttpMethod meth = HttpMethod::MethodGet;
  HttpAddress address;
  HttpVersion version = vesmar::HttpVersion11;
  HttpTable headers;
  HttpClientBodyFlag bodyFlag = HttpClientBodyFlag::Custom;
  EnumSet<HttpClientRequestFlag> flags;
  HttpClientConnectionRef connection;
  HttpSessionRef session;
  std::exception_ptr error;
  std::vector<uint8_t> buffer;
  HttpBodyWriterRef writer;
  int64_t redirectCount = 0;
  Moment timestamp;
  Duration duration;
  std::vector<uint8_t> headersBuffer;
  // Set once a byte of the request is handed to its connection (none: not
  // noted): until then nothing of it can have reached the server, however
  // the request ends.
  std::shared_ptr<bool> written;
  // On a connection taken from the pool: the request could not be written,
  // or, for one that may reach its server twice (Idempotent), its
  // connection ended before any answer. It is sent once more.
  bool staleConnection = false;
};

class HttpClientResponse : public RcObject {
 public:
  HttpReqRespState state = HttpReqRespState::Open;
  HttpMethod requestMethod = HttpMethod::MethodGet;
  HttpAddress address;
  int64_t status = 0;
  std::string reason;
  HttpVersion version;
  HttpTable headers;
  HttpClientConnectionRef connection;
  HttpSessionRef session;
  HttpBodyReaderRef reader;
  std::exception_ptr error;
  HttpClientBodyFlag bodyFlag = HttpClientBodyFlag::Custom;
  ContentEncodingFlags contentEncoding = ContentEncodingFlags::Identity;
  TransferEncodingFlags transferEncoding = TransferEncodingFlags::Identity;
  std::vector<ContentEncodingFlags> contentEncodings;
  std::vector<TransferEncodingFlags> transferEncodings;
  uint64_t contentLength = 0;
  std::optional<ContentTypeData> contentType;
  Moment timestamp;
  Duration duration;
};

// A session's settings (the fields of the same names), with their defaults.
struct HttpSessionSettings {
  HttpClientFlags flags{};
  int64_t maxRedirections = 10;
  Duration connectTimeout = seconds(12);
  Duration headersTimeout = seconds(120);
  int64_t connectionBufferSize = 4096;
  int64_t maxConnections = -1;
  Duration idleTimeout = seconds(60);
  Duration idlePeriod = seconds(10);
  EnumSet<SocketFlags> socketFlags{};
  DualStackType dualstack = DualStackType::Auto;
  HttpConnectionProvider provider{};  // none: the session's own pool
};

// Sessions. Without Http11Pipeline every request opens its own connection.
HttpSessionRef newHttpSession(HttpSessionSettings settings = {});
Future<void> closeWait(HttpSessionRef session);
// Raises: CancelledError, HttpConnectionError.
Future<HttpClientConnectionRef> reuseOrConnect(HttpSessionRef session, HttpAddress address,
                                               EnumSet<HttpClientRequestFlag> flags);
Future<void> releaseConnection(HttpSessionRef session, HttpClientConnectionRef connection, HttpAddress address);
Future<void> removeConnection(HttpSessionRef session, HttpClientConnectionRef connection, HttpAddress address);

// Addresses and connections.
// Whether `hostname` is "localhost" or a name under it (RFC 6761), in any
// letter case: resolve gives it both loopback addresses, ::1 first.
bool isLocalhostName(std::string_view hostname);
results::Result<std::vector<TransportAddress>, HttpAddressErrorType> resolve(const HttpSessionRef& session,
                                                                             const HttpAddress& address);
results::Result<HttpClientConnectionRef, std::string> newHttpClientConnection(const HttpSessionRef& session,
                                                                              const HttpAddress& address,
                                                                              const AsyncStream& stream,
                                                                              const StreamTransportRef& transp);
// Raises: CancelledError, HttpConnectionError.
Future<HttpClientConnectionRef> handshake(HttpSessionRef session, HttpAddress address, AsyncStream stream,
                                          StreamTransportRef transp);
Future<HttpClientConnectionRef> connect(HttpSessionRef session, HttpAddress address);
Future<void> closeWait(HttpClientConnectionRef connection);

// What a new request sends, with the defaults.
struct HttpClientRequestSettings {
  HttpMethod meth = HttpMethod::MethodGet;
  HttpVersion version = vesmar::HttpVersion11;
  EnumSet<HttpClientRequestFlag> flags{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::span<const uint8_t> body{};  // copied into the request
  std::shared_ptr<bool> written{};  // the request's `written`
};

// Requests. Operations raise CancelledError or HttpError kinds.
HttpClientRequestRef newHttpClientRequest(HttpSessionRef session, HttpAddress ha,
                                          HttpClientRequestSettings settings = {});
// The error's enumText is the message users see ("Unsupported URL scheme").
results::Result<HttpClientRequestRef, HttpAddressErrorType> newHttpClientRequest(
    HttpSessionRef session, std::string_view url, HttpClientRequestSettings settings = {});
Future<void> sendHeaders(HttpClientRequestRef request);
Future<HttpBodyWriterRef> open(HttpClientRequestRef request);
Future<HttpClientResponseRef> send(HttpClientRequestRef request);
Future<HttpClientResponseRef> finish(HttpClientRequestRef request);
void setError(const HttpClientRequestRef& request, std::exception_ptr error);
// Whether `request` may reach its server twice (see Idempotent).
bool mayRepeat(const HttpClientRequest& request) noexcept;
Future<void> closeWait(HttpClientRequestRef request);
Future<void> acquireConnection(HttpClientRequestRef request);
Future<void> releaseConnection(HttpClientRequestRef request);
// The follow-up request of a redirection (see redirectTarget for the rules
// on credentials).
results::Result<HttpClientRequestRef, RedirectError> redirect(const HttpClientRequestRef& request,
                                                              std::string_view uri);

// Responses.
// What getBodyBytes buffers at most when its caller names no limit; a
// longer body fails with HttpReadError.
inline constexpr uint64_t kDefaultMaxResponseBodySize = uint64_t(128) * 1024 * 1024;

// Why a server's response head is refused.
enum class ResponseHeadError : uint8_t {
  Malformed,                // no status line and header fields
  TooManyContentType,       // Content-Type more than once
  TooManyContentLength,     // Content-Length more than once
  TooManyTransferEncoding,  // Transfer-Encoding more than once
  BadContentLength,         // Content-Length that is no plain decimal
  BadContentEncoding,       // a Content-Encoding the client does not know
  BadTransferEncoding,      // a Transfer-Encoding the client does not know
  BadContentType,           // Content-Type that is no media type
};
// The message of the HttpProtocolError the client raises ("Invalid headers
// received", ...).
std::string_view errorText(ResponseHeadError e) noexcept;
// errorText, and for a coding the client does not know the value the head
// gave (`bytes`, the head checkHead refused).
std::string headRefusalText(ResponseHeadError e, std::span<const uint8_t> bytes);
// The response a head (status line and header fields, ending with the blank
// line) describes.
results::Result<HttpClientResponseRef, ResponseHeadError> checkHead(std::span<const uint8_t> bytes);

Future<HttpClientResponseRef> getResponse(HttpClientRequestRef request);
// The body as sent, with a gzip or deflate coding (content or transfer)
// undone: each read inflates no more than it asks for. A body in any
// other coding, or in more than one, fails its first read naming them.
HttpBodyReaderRef getBodyReader(const HttpClientResponseRef& response);
// At most `nbytes` bytes of the body (the rest is left unread and the
// connection is not reused), or with 0 the whole body up to
// kDefaultMaxResponseBodySize.
// A body announced longer than kDefaultMaxResponseBodySize fails before any
// of it is read.
Future<std::vector<uint8_t>> getBodyBytes(HttpClientResponseRef response, uint64_t nbytes = 0);
// The whole body when it is at most `cap` bytes long, none otherwise: a
// Content-Length over `cap` is refused before any byte is read, and a body
// that runs on (chunked, or until the peer closes) at the byte after `cap`.
// What a refused body leaves unread is never drained; its connection is not
// reused.
Future<std::optional<std::vector<uint8_t>>> getBodyBytesWithin(HttpClientResponseRef response, uint64_t cap);
// As getBodyBytesWithin, with the buffer drawn from `lease`'s budget as it
// grows (the old and the new buffer both while it moves), waiting for room
// until `deadline` at most (see `cover`): `noRoom` when none came, the
// bytes read so far dropped. The lease keeps covering the body it yields.
enum class BodyRefusal : uint8_t { none, overCap, noRoom };
struct BudgetedBody {
  utils::UninitBytes bytes;
  BodyRefusal refused = BodyRefusal::none;
};
Future<BudgetedBody> getBodyBytesBudgeted(HttpClientResponseRef response, uint64_t cap, BudgetLease* lease,
                                          Moment deadline);
// The number of body bytes discarded, as they came (a compressed body is
// not inflated).
Future<uint64_t> consumeBody(HttpClientResponseRef response);
Future<void> finish(HttpClientResponseRef response);
void setError(const HttpClientResponseRef& response, std::exception_ptr error);
Future<void> closeWait(HttpClientResponseRef response);
Future<void> releaseConnection(HttpClientResponseRef response);

// One exchange from send to close: sends `request`, closes it, hands the
// response to `read` and closes the response, both closes shielded from
// cancellation and made whatever happened; an error of the send or of
// `read` is raised after them. Raises: what `send` and `read` raise.
Future<void> sendAndRead(HttpClientRequestRef request, std::function<Future<void>(HttpClientResponseRef)> read);

}  // namespace orvane
