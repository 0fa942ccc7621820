// The client side of the opening handshake (RFC 6455 section 4.1).

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "utils/base64.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_frame.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"

namespace vesmar {

using namespace orvane;

namespace {

std::string lower(std::string_view s) { return toLowerAscii(s); }

// Whether the comma-separated header value holds `token` (any letter case).
bool hasToken(const std::string& value, std::string_view token) {
  // token must be given in lower case, since only the header part is lowered. For "keep-alive,
  // Upgrade" the second part is stripped of its blank, lowered and matches "upgrade". An empty
  // value is checked as one empty part.
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const std::string_view part = utils::stripBlanks(std::string_view(value.data() + start, end - start));
    if (lower(part) == token) return true;
    start = end + 1;
  }
  return false;
}

// Everything after the HTTP connection exists; the caller closes the
// stream when this fails.
Future<WSSessionRef> upgrade(HttpClientRef client, std::string path, HttpTable headers, std::string key,
                             ConnectSettings settings) {
  HttpResponse response = co_await request(client, path, HttpMethod::MethodGet, headers);
  if (response.code != 101)
    throw WSUpgradeRefusedError(
        "Server did not reply with a websocket upgrade: Header code: " + std::to_string(response.code) +
            " Header reason: " + response.reason + " Address: " + toString(client->address),
        response.code);
  // RFC 6455 section 4.1: a 101 answer that does not prove the server read
  // our key, or does not agree to the upgrade, is refused.
  if (!hasToken(response.headers.getString("Upgrade"), "websocket") ||
      !hasToken(response.headers.getString("Connection"), "upgrade"))
    throw WSFailedUpgradeError("Server did not agree to the websocket upgrade");
  // The expected value is computed from the key sent with this request. The comparison is exact,
  // as Base64 text depends on letter case.
  if (response.headers.getString("Sec-WebSocket-Accept") != acceptKey(key))
    throw WSFailedUpgradeError("Server sent a wrong Sec-WebSocket-Accept value");
  const std::string proto = response.headers.getString("Sec-WebSocket-Protocol");
  // A server that names no subprotocol is accepted even if some were offered.
  if (!proto.empty() && !settings.protocols.empty()) {
    bool offered = false;
    for (const auto& p : settings.protocols) offered = offered || p == proto;
    if (!offered) throw WSFailedUpgradeError("Invalid protocol returned " + proto + "!");
  }
  // Hooks see the response only after the checks above have passed, and the first one to report an
  // error ends the handshake.
  for (const auto& hook : settings.hooks) {
    if (!hook->verify) continue;
    HookResult r = co_await hook->verify(*hook, response.headers);
    if (r.isErr()) throw WSHookError("Header verification failed: " + r.error());
  }
  std::vector<ExtRef> extensions;
  selectExt(false, extensions, settings.factories, response.headers.getList("Sec-WebSocket-Extensions"));
  SessionSettings s;
  // RFC 6455 section 5.1 requires a client to mask the frames it sends.
  s.masked = true;
  s.extensions = std::move(extensions);
  s.rng = settings.rng;
  s.frameSize = settings.frameSize;
  s.onPing = settings.onPing;
  s.onPong = settings.onPong;
  s.onClose = settings.onClose;
  co_return newSession(client->stream, std::move(s));
}

template <class Host>
Future<WSSessionRef> connectImpl(Host host, std::string path, std::string hostName, std::string hostHeader, bool secure,
                                 ConnectSettings settings) {
  // A fresh 16-byte nonce for each connection, which is 24 characters in padded Base64. The same
  // string is later handed to upgrade() to check the answer.
  const auto nonce = random<16>(settings.rng);
  const std::string key = utils::Base64Pad::encode(nonce);
  // Serves as the TLS server name and, when hostHeader is empty, as the Host header too.
  std::string name = hostName;
  if (name.empty()) {
    if constexpr (std::is_same_v<Host, std::string>) name = host;
    else name = toString(host);
  }
  HttpClientSettings hs;
  hs.secure = secure;
  hs.version = HttpVersion11;
  if (secure) {
    hs.flags = settings.flags;
    hs.serverName = name;
    hs.trustAnchors = settings.trustAnchors;
  }
  // Stands outside the try block: if connecting itself fails, there is no client whose stream
  // would need closing.
  HttpClientRef client = co_await connect(host, hs);

  HttpTable headers;
  headers.add("Connection", "Upgrade");
  headers.add("Upgrade", "websocket");
  headers.add("Cache-Control", "no-cache");
  headers.add("Sec-WebSocket-Version", std::to_string(settings.version));
  headers.add("Sec-WebSocket-Key", key);
  headers.add("Host", hostHeader.empty() ? name : hostHeader);
  if (!settings.protocols.empty()) {
    std::string joined;
    for (size_t i = 0; i < settings.protocols.size(); ++i) joined += (i ? ", " : "") + settings.protocols[i];
    headers.add("Sec-WebSocket-Protocol", joined);
  }
  std::string offers;
  for (size_t i = 0; i < settings.factories.size(); ++i) offers += (i ? ", " : "") + settings.factories[i].clientOffer;
  // With no offers the header is left out instead of being sent empty.
  if (!offers.empty()) headers.add("Sec-WebSocket-Extensions", offers);

  // co_await is not allowed inside a catch handler, so the exception is stored here, the stream is
  // closed after the handler, and the error is then thrown on.
  std::exception_ptr failure;
  WSSessionRef session;
  try {
    // Runs after the standard headers are in place and before the request is sent, so a hook can
    // see them and add its own.
    for (const auto& hook : settings.hooks) {
      if (!hook->append) continue;
      HookResult r = hook->append(*hook, headers);
      if (r.isErr()) throw WSHookError("Header plugin execution failed: " + r.error());
    }
    session = co_await upgrade(client, path, std::move(headers), key, settings);
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await vesmar::closeWait(client->stream);
    std::rethrow_exception(failure);
  }
  co_return session;
}

}  // namespace

Future<WSSessionRef> connect(std::string host, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings) {
  // The empty hostHeader makes connectImpl use the host name for the Host header.
  return connectImpl<std::string>(std::move(host), std::move(path), std::move(hostName), "", secure,
                                  std::move(settings));
}

Future<WSSessionRef> connect(TransportAddress address, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings) {
  return connectImpl<TransportAddress>(address, std::move(path), std::move(hostName), "", secure, std::move(settings));
}

Future<WSSessionRef> connect(TransportAddress address, std::string path, std::string hostName, bool secure,
                             ConnectSettings settings, HmacDrbgContext rng) {
  // settings is this call's own copy, so the caller's generator is not replaced.
  settings.rng = bearSslRng(std::move(rng));
  return connect(address, std::move(path), std::move(hostName), secure, std::move(settings));
}

Future<WSSessionRef> connect(Uri uri, ConnectSettings settings) {
  bool secure;
  if (uri.scheme == "wss") secure = true;
  else if (uri.scheme == "ws") secure = false;
  else throw WSWrongUriSchemeError("uri scheme has to be 'ws' or 'wss'");
  std::string port = !uri.port.empty() ? uri.port : (secure ? "443" : "80");
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
  // connects to "[::1]:8080".
  std::string host = uri.isIpv6 ? "[" + uri.hostname + "]" : uri.hostname;
  // The Host header names the port when it is not the scheme's default
  // (RFC 7230 section 5.4); the TLS server name never carries it.
  const bool defaultPort = port == (secure ? "443" : "80");
  std::string hostHeader = defaultPort ? host : host + ":" + port;
  // uri.hostname is passed without brackets or port, since it becomes the TLS server name.
  WSSessionRef s =
      co_await connectImpl<std::string>(host + ":" + port, uri.path, uri.hostname, hostHeader, secure, settings);
  co_return s;
}

}  // namespace vesmar
