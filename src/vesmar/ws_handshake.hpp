#pragma once
// Opening WebSocket connections: the library's small HTTP/1.1 server and
// client, and the server and client handshakes that turn their
// connections into sessions.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/http/uri.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/transports/stream.hpp"
#include "vesmar/ws_http.hpp"
#include "vesmar/ws_types.hpp"

namespace vesmar {

// --- HTTP/1.1 server carrying the opening request

inline constexpr int64_t kRequestLengthLimit = 131072;

using HttpAsyncCallback = std::function<Future<void>(HttpRequest)>;

struct HttpServer final : orvane::RcObject {
  orvane::StreamServerRef server;
  HttpAsyncCallback handler;
  orvane::Duration headersTimeout;
  // Open connections at most (-1: no limit). A new connection beyond it
  // closes the one that has waited on its client the longest (for its
  // opening request, or on its session for a message); when every one is
  // being served, the new one is answered 503 and closed. Set before start.
  int64_t maxConnections = -1;
  // How long a client may leave a piece of an answer or notification
  // untaken before its connection is given up. Set before start.
  orvane::Duration writeTimeout = orvane::InfiniteDuration;
  bool secure = false;
  orvane::EnumSet<orvane::TLSFlags> tlsFlags;
  orvane::TLSPrivateKeyRef tlsPrivateKey;
  orvane::TLSCertificateRef tlsCertificate;
  orvane::TLSVersion minVersion = orvane::TLSVersion::TLS12;
  orvane::TLSVersion maxVersion = orvane::TLSVersion::TLS12;
  // The connections being served (callback style), by their number, which
  // is also their order of arrival.
  struct Connection final : orvane::RcObject {
    Future<void> task;  // the connection's handling
    orvane::ConnectionActivityRef activity = orvane::makeRef<orvane::ConnectionActivity>();
    bool leaving = false;  // closed to make room, or refused
  };
  std::map<uint64_t, Ref<Connection>> connections;
  uint64_t connectionCounter = 0;
  // Entries of `connections` that no longer count toward maxConnections.
  size_t leaving = 0;

  // Raise the stream server's TransportOsError.
  static Ref<HttpServer> create(const orvane::TransportAddress& address, HttpAsyncCallback handler,
                                orvane::EnumSet<orvane::ServerFlags> flags, orvane::Duration headersTimeout);
  struct TlsSettings {
    orvane::TLSPrivateKeyRef privateKey;
    orvane::TLSCertificateRef certificate;
    orvane::EnumSet<orvane::TLSFlags> flags;
    orvane::TLSVersion minVersion = orvane::TLSVersion::TLS12;
    orvane::TLSVersion maxVersion = orvane::TLSVersion::TLS12;
  };
  static Ref<HttpServer> create(const orvane::TransportAddress& address, TlsSettings tls, HttpAsyncCallback handler,
                                orvane::EnumSet<orvane::ServerFlags> flags, orvane::Duration headersTimeout);

  orvane::TransportAddress localAddress() const { return server->local; }
  // Starting a server without a request callback is refused (a defect).
  void start();
  void stop();
  // Closes the listener; the connections being served go on.
  Future<void> closeWait();
  // Ends every connection still served: the handler of one that waits for
  // its opening request, or serves a session, is cancelled and closes it.
  Future<void> drop();
};
using HttpServerRef = Ref<HttpServer>;

// Accept style. Raises HttpError, the accept's errors, CancelledError.
Future<orvane::AsyncStream> acceptStream(HttpServerRef server);
// One request head, checked; rejected requests get their error answer.
// Raises HttpError, AsyncStreamError, CancelledError.
Future<HttpRequest> readHttpRequest(orvane::AsyncStream stream, orvane::Duration headersTimeout);

// --- HTTP/1.1 client opening the connection

struct HttpClient final : orvane::RcObject {
  bool connected = false;
  std::string hostname;
  orvane::TransportAddress address;
  HttpVersion version{};
  uint16_t port = 0;
  orvane::AsyncStream stream;
  std::vector<uint8_t> buf;
  bool secure = false;
  orvane::EnumSet<orvane::TLSFlags> tlsFlags;
  orvane::TLSVersion minVersion = orvane::TLSVersion::TLS12;
  orvane::TLSVersion maxVersion = orvane::TLSVersion::TLS12;
};
using HttpClientRef = Ref<HttpClient>;

struct HttpClientSettings {
  bool secure = false;
  HttpVersion version = HttpVersion11;
  orvane::EnumSet<orvane::TLSFlags> flags;
  orvane::TLSVersion minVersion = orvane::TLSVersion::TLS12;
  orvane::TLSVersion maxVersion = orvane::TLSVersion::TLS12;
  std::string serverName;
  orvane::TrustAnchorStoreRef trustAnchors;  // besides the anchors in use (tests); null: none
};
// Raise TransportError kinds, AsyncStreamError, CancelledError (by host
// also HttpError).
Future<HttpClientRef> connect(orvane::TransportAddress address, HttpClientSettings settings);
Future<HttpClientRef> connect(std::string host, HttpClientSettings settings);
// Sends one request head and reads the response head.
// Raises HttpError, AsyncStreamError, CancelledError.
Future<HttpResponse> request(HttpClientRef client, std::string url, HttpMethod method, orvane::HttpTable headers);

// --- handshakes

using HookResult = results::Result<void, std::string>;
struct Hook : orvane::RcObject {
  std::function<HookResult(Hook&, orvane::HttpTable&)> append;
  std::function<Future<HookResult>(Hook&, const orvane::HttpTable&)> verify;
};
using HookRef = Ref<Hook>;

struct WSServer final : WebSocket {
  std::vector<std::string> protocols{""};
  std::vector<ExtFactory> factories;
};
using WSServerRef = Ref<WSServer>;

// The accept value of a key (RFC 6455 section 1.3).
std::string acceptKey(std::string_view key);

// Answers an upgrade request and returns the session. The caller keeps the
// connection on failure. Raises CancelledError, AsyncStreamError,
// WebSocketError kinds.
Future<WSSessionRef> handleRequest(WSServerRef server, HttpRequest request, uint64_t version = 13,
                                   std::vector<HookRef> hooks = {});

struct ConnectSettings {
  std::vector<std::string> protocols;
  std::vector<ExtFactory> factories;
  std::vector<HookRef> hooks;
  orvane::EnumSet<orvane::TLSFlags> flags;
  unsigned version = 13;
  int64_t frameSize = 1048576;
  ControlCb onPing, onPong;
  CloseCb onClose;
  WSRng rng;
  orvane::TrustAnchorStoreRef trustAnchors;  // besides the anchors in use (tests); null: none
};
// Raise CancelledError, AsyncStreamError, HttpError, TransportError kinds,
// WebSocketError kinds.
Future<WSSessionRef> connect(orvane::Uri uri, ConnectSettings settings);
Future<WSSessionRef> connect(std::string host, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings);
Future<WSSessionRef> connect(orvane::TransportAddress address, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings);
// The same with a generator for the random source (`settings.rng` is
// replaced by one over `rng`).
Future<WSSessionRef> connect(orvane::TransportAddress address, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings, orvane::HmacDrbgContext rng);

}  // namespace vesmar
