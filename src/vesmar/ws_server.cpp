// The server side of the opening handshake (RFC 6455 section 4.2).

#include "hashes/sha.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/base64.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"

namespace vesmar {

using namespace orvane;

namespace {
// Client and server must both use exactly this text; any change makes clients reject the accept
// value.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string acceptKey(std::string_view key) {
  hashes::Sha1Context ctx;
  ctx.init();
  // The key is hashed as the text the client sent, not decoded first, and must come before the
  // constant. The 20-byte digest becomes 28 characters of padded Base64.
  ctx.update(key);
  ctx.update(kAcceptGuid);
  auto digest = ctx.finish();
  return utils::Base64Pad::encode(digest.data);
}

Future<WSSessionRef> handleRequest(WSServerRef server, HttpRequest request, uint64_t version,
                                   std::vector<HookRef> hooks) {
  const HttpTable& headers = request.headers;
  // Only a version mismatch and an empty key are answered in this function; its other refusals
  // just throw and leave the stream to the caller.
  if (!headers.contains("Sec-WebSocket-Version")) throw WSHandshakeError("Missing version header");
  auto parsed = utils::Base10::decode<uint64_t>(headers.getString("Sec-WebSocket-Version"));
  if (parsed.isErr()) throw WebSocketError(std::string(utils::errorText(parsed.error())));
  const uint64_t clientVersion = parsed.value();
  if (clientVersion != version) {
    // RFC 6455 section 4.4: the refusal names the version we speak.
    co_await sendError(request.stream.writer, HttpCode::Http426, HttpVersion11,
                       "Sec-WebSocket-Version: " + std::to_string(version) + "\r\n");
    SVP_TRACE("Websocket version not supported", topics = "tavrin ws-server", ("version", clientVersion));
    throw WSVersionError("Websocket version not supported, Version: " + std::to_string(version));
  }
  // Blanks are stripped before the check, so a key of blanks alone counts as missing, and the
  // accept value is computed from the stripped text.
  const std::string key(utils::stripBlanks(headers.getString("Sec-WebSocket-Key")));
  if (key.empty()) {
    // RFC 6455 section 4.2.1: a handshake without a key is no WebSocket
    // handshake; it gets a 400 rather than an upgrade.
    co_await sendError(request.stream.writer, HttpCode::Http400, HttpVersion11);
    throw WSHandshakeError("Missing Sec-WebSocket-Key header");
  }

  std::vector<std::string> candidates{""};
  if (headers.contains("Sec-WebSocket-Protocol")) candidates = headers.getList("Sec-WebSocket-Protocol");
  std::string selected;
  // The client's order decides: a request for "b, a" to a server that supports a and b selects b.
  for (const auto& c : candidates) {
    bool known = false;
    for (const auto& p : server->protocols) known = known || p == c;
    if (known) {
      selected = c;
      break;
    }
  }

  for (const auto& hook : hooks) {
    // Verification runs before any part of the response is built, and the first hook to fail ends
    // the handshake.
    if (!hook->verify) continue;
    HookResult r = co_await hook->verify(*hook, headers);
    if (r.isErr()) throw WSHookError("Header verification failed: " + r.error());
  }

  HttpTable response{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", acceptKey(key)}};
  // Finding no common protocol is no error; the handshake goes on without the header.
  if (!selected.empty()) {
    response.add("Sec-WebSocket-Protocol", selected);
  } else {
    SVP_TRACE("Didn't match any protocol", topics = "tavrin ws-server", ("supported", server->protocols),
              ("requested", candidates));
  }

  // This handshake's own list: overlapping handshakes never share one.
  std::vector<ExtRef> extensions;
  std::string answer = selectExt(true, extensions, server->factories, headers.getList("Sec-WebSocket-Extensions"));
  if (!answer.empty()) response.add("Sec-WebSocket-Extensions", answer);

  // These hooks run last, so they see the finished headers, including the chosen protocol and
  // extensions, and can still change them before the write.
  for (const auto& hook : hooks) {
    if (!hook->append) continue;
    HookResult r = hook->append(*hook, response);
    if (r.isErr()) throw WSHookError("Header plugin execution failed: " + r.error());
  }

  std::string failure;
  try {
    // A cancellation passes through as it is, while other write errors become WSHandshakeError, so
    // callers can tell the two apart.
    co_await sendResponse(request, HttpCode::Http101, response, {}, HttpVersion11, "");
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw WSHandshakeError("Failed to sent handshake response. Error: " + failure);

  SessionSettings settings;
  // In this protocol only the client masks its frames.
  settings.masked = false;
  settings.extensions = std::move(extensions);
  settings.proto = selected;
  settings.rng = server->rng;
  settings.frameSize = server->frameSize;
  settings.onPing = server->onPing;
  settings.onPong = server->onPong;
  settings.onClose = server->onClose;
  // The session takes over the connection's mark, so its later writes are tracked under the same
  // entry that the listener's cap looks at.
  settings.activity = request.activity;
  co_return newSession(request.stream, std::move(settings));
}

}  // namespace vesmar
