#include "json_rpc/clients/websocketclient.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "strelko/server_text.hpp"
#include "utils/asciitext.hpp"
#include "vesmar/ws_extensions.hpp"

namespace json_rpc {

using orvane::Future;

namespace {

constexpr std::string_view kNotInitialised = "Transport is not initialised (missing a call to connect?)";

// The most times a read is sent again after its connection ended under it.
constexpr int kReadReplays = 2;

// How long a server that closed a connection to shed load (1013 Try Again
// Later, 1012 Service Restart) is left before it is connected again.
constexpr orvane::Duration kTryAgainPause{500 * orvane::Millisecond.value};

std::vector<uint8_t> bytesOf(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Future<void> sendRequest(vesmar::WSSessionRef session, std::string reqData) {
  try {
    auto sending = vesmar::send(session, bytesOf(reqData), vesmar::Opcode::Binary);
    co_await sending;
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw RpcPostError(e.what(), std::current_exception());
  }
}

// Adds the caller's headers, then Origin when nobody gave one.
vesmar::HookRef headersHook(GetJsonRpcRequestHeaders getHeaders, orvane::HttpTable extraHeaders) {
  auto hook = orvane::makeRef<vesmar::Hook>();
  hook->append = [getHeaders = std::move(getHeaders), extraHeaders = std::move(extraHeaders)](
                     vesmar::Hook&, orvane::HttpTable& table) -> vesmar::HookResult {
    if (getHeaders) {
      for (const auto& [k, v] : getHeaders()) table.add(k, v);
    }
    extraHeaders.forEach([&](const std::string& k, const std::string& v) { table.add(k, v); });
    if (!table.contains("Origin")) table.add("Origin", "http://localhost");
    return results::ok();
  };
  return hook;
}

}  // namespace

RpcWebSocketClientRef newRpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders, int64_t maxMessageSize,
                                            std::optional<RpcRouter> router) {
  auto c = orvane::makeRef<RpcWebSocketClient>();
  c->getHeaders = std::move(getHeaders);
  c->maxMessageSize = maxMessageSize;
  c->useRouter(std::move(router));
  return c;
}

Future<void> connect(RpcWebSocketClientRef client, std::string uri, orvane::HttpTable extraHeaders, bool compression,
                     std::vector<vesmar::HookRef> hooks, orvane::EnumSet<orvane::TLSFlags> flags) {
  if (const orvane::Moment now = orvane::Moment::now(); now < client->connectAfter)
    co_await orvane::sleepAsync(client->connectAfter - now);
  vesmar::ConnectSettings settings;
  if (compression) {
    vesmar::DeflateSettings deflate;
    deflate.threshold = 1024;
    deflate.decompressLimit = 10485760;
    deflate.compressionLevel = -1;
    deflate.strategy = 0;
    deflate.memLevel = 8;
    deflate.windowBits = 15;
    settings.factories.push_back(vesmar::deflateFactory(deflate));
  }
  orvane::Uri parsed = orvane::parseUri(uri);
  settings.hooks = std::move(hooks);
  settings.hooks.push_back(headersHook(client->getHeaders, std::move(extraHeaders)));
  settings.rng = vesmar::bearSslRng(orvane::newHmacDrbg());
  settings.flags = flags;
  settings.version = 13;
  settings.frameSize = 1048576;
  client->closedByPeer = false;
  client->unheard.clear();
  client->endedFor.clear();
  vesmar::WSSessionRef session;
  try {
    auto connecting = vesmar::connect(parsed, std::move(settings));
    session = co_await connecting;
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw RpcTransportError(e.what(), std::current_exception());
  }
  session->idleTimeout = client->idleTimeout;
  client->transport = session;
  client->remote = parsed.hostname + ":" + parsed.port;
  client->loop = processMessages(client);
}

std::string serverClosedText(const vesmar::WSSession& session) {
  if (session.peerCloseCode == vesmar::StatusNoStatus) return "the server closed the connection without a status code";
  std::string text = "the server closed the connection: " + std::to_string(session.peerCloseCode);
  const std::string_view meaning = vesmar::closeMeaning(session.peerCloseCode);
  if (!meaning.empty()) text.append(" ").append(meaning);
  // Its reason, unless it only says the meaning again ("Try Again Later").
  const std::string reason = strelko::shownServerText(session.peerCloseReason, "");
  if (!reason.empty() && utils::toLowerAscii(reason) != meaning) text += " (\"" + reason + "\")";
  return text;
}

namespace {

// The text of a session that has ended: the server's close, or the session's
// own end.
std::string endedText(const vesmar::WSSession& session) {
  return session.peerCloseCode != 0 ? serverClosedText(session) : vesmar::closedText(session);
}

// The bytes of the largest request still waiting on `session`.
size_t largestWaiting(const RpcWebSocketClient& client, const vesmar::WSSession* session) {
  size_t largest = 0;
  for (const auto& [id, sent] : client.sentOn)
    if (sent.session == session && client.pendingRequests.contains(id)) largest = std::max(largest, sent.bytes);
  return largest;
}

// The end of `session`'s receive loop for the requests: those sent on it
// fail with what ended it. A loop that ends late, once a newer connection
// was made (its server's Close waited out), leaves that connection alone:
// its requests, its silence watch and what the client says of its state.
void endRequestsOf(RpcWebSocketClient& client, const vesmar::WSSessionRef& session, std::exception_ptr recorded) {
  const bool current = client.transport == session;
  std::unordered_map<int64_t, Future<ResponseBatchRx>> others;
  for (auto it = client.pendingRequests.begin(); it != client.pendingRequests.end();) {
    auto sent = client.sentOn.find(it->first);
    if (sent == client.sentOn.end() || sent->second.session == session.get()) {
      ++it;
      continue;
    }
    others.insert(std::move(*it));
    it = client.pendingRequests.erase(it);
  }
  if (current) {
    client.transport = nullptr;
    if (session) client.closedByPeer = session->peerCloseCode != 0;
    // A server shedding load is given a moment before it is connected again.
    if (session && (session->peerCloseCode == vesmar::StatusTryAgainLater ||
                    session->peerCloseCode == vesmar::StatusServiceRestart))
      client.connectAfter = orvane::Moment::now() + kTryAgainPause;
    client.unheard.clear();
    if (client.silenceWatch && !client.silenceWatch.finished()) orvane::cancelSoon(client.silenceWatch);
    endConnection(client, std::move(recorded));
  } else {
    const std::exception_ptr kept = client.lastError;
    endConnection(client, std::move(recorded));
    client.lastError = kept;
  }
  client.pendingRequests.merge(others);
}

}  // namespace

Future<void> processMessages(RpcWebSocketClientRef client) {
  const int64_t limit = client->maxMessageSize == 0 ? kDefaultMaxMessageSize : client->maxMessageSize;
  client->lastError = nullptr;
  std::exception_ptr recorded;
  // The loop ended at the server's Close frame.
  bool closedByServer = false;
  vesmar::WSSessionRef session = client->transport;
  // A message is answered in the frame type it came in: a client reading
  // text (as browsers' and most libraries' sockets do) gets text.
  SendMessage replyBinary = [session](std::vector<uint8_t> bytes) {
    return vesmar::send(session, std::move(bytes), vesmar::Opcode::Binary);
  };
  SendMessage replyText = [session](std::vector<uint8_t> bytes) {
    return vesmar::send(session, std::move(bytes), vesmar::Opcode::Text);
  };
  while (session && session->readyState != vesmar::ReadyState::Closed) {
    try {
      if (client->activity) client->activity->waitOnClient();
      auto receiving = vesmar::recvMsg(session, static_cast<int>(std::min<int64_t>(limit, INT32_MAX)));
      std::vector<uint8_t> data = co_await orvane::take(receiving);
      if (client->activity) client->activity->serve();
      auto serving = serveIncoming(client, std::move(data), session->binary ? replyBinary : replyText);
      co_await serving;
    } catch (const RequestDecodeError&) {
      recorded = std::current_exception();
    } catch (const vesmar::WSMaxMessageSizeError&) {
      // The waiting calls learn why: the server's answer, not the link.
      recorded = std::make_exception_ptr(InvalidResponse(answerTooLarge(static_cast<uint64_t>(limit))));
    } catch (const std::exception& e) {
      const std::string why = client->endedFor.empty() ? std::string(e.what()) : client->endedFor;
      recorded = std::make_exception_ptr(RpcTransportError(why, std::current_exception()));
      closedByServer = client->endedFor.empty() && session->peerCloseCode != 0;
    }
    if (recorded) break;
  }
  if (session && (closedByServer || (!recorded && session->peerCloseCode != 0)))
    recorded = std::make_exception_ptr(
        ServerClosedError(serverClosedText(*session), session->peerCloseCode, largestWaiting(*client, session.get())));
  endRequestsOf(*client, session, recorded);
  if (session) co_await orvane::noCancel(vesmar::close(session));
  if (client->onDisconnect) client->onDisconnect();
}

namespace {

std::string limitText(orvane::Duration d) {
  const int64_t ms = orvane::milliseconds(d);
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Ends `session` once a request sent on it has waited the silence limit
// without the server sending a byte since; returns when every request sent
// has been followed by something heard.
Future<void> watchSilence(orvane::Ref<RpcWebSocketClient> client, vesmar::WSSessionRef session) {
  while (client->transport == session && session->readyState == vesmar::ReadyState::Open) {
    auto& unheard = client->unheard;
    while (!unheard.empty() && unheard.front().second != session->heard) unheard.pop_front();
    if (unheard.empty()) co_return;
    const orvane::Moment due = unheard.front().first + client->silenceLimit;
    if (orvane::Moment::now() >= due) {
      client->endedFor =
          "no answer, nor any other frame, within " + limitText(client->silenceLimit) + ": the connection is silent";
      SVP_DEBUG("Leaving a silent connection", topics = "jsonrpc client", ("remote", client->remote),
                ("limit", limitText(client->silenceLimit)));
      // The loop's receive, cancelled, closes the session and fails what
      // waits on it.
      if (client->loop && !client->loop.finished()) orvane::cancelSoon(client->loop);
      co_return;
    }
    co_await orvane::sleepAsync(due - orvane::Moment::now());
  }
}

// Notes a request sent on `session` for the silence watch.
void noteSent(RpcWebSocketClient& client, const vesmar::WSSessionRef& session) {
  if (client.silenceLimit == orvane::InfiniteDuration) return;
  // What was sent before the server was last heard needs no watching.
  if (!client.unheard.empty() && client.unheard.back().second != session->heard) client.unheard.clear();
  client.unheard.emplace_back(orvane::Moment::now(), session->heard);
  // A watch of an older connection (asleep until its due time) watches
  // nothing of this one.
  const bool watching = client.silenceWatch && !client.silenceWatch.finished();
  if (watching && client.silenceWatched == session.get()) return;
  if (watching) orvane::cancelSoon(client.silenceWatch);
  client.silenceWatched = session.get();
  client.silenceWatch = watchSilence(orvane::Ref<RpcWebSocketClient>(&client), session);
}

// Notes the session a request waits on, for as long as it waits.
struct SentOn {
  SentOn(RpcWebSocketClient& client, int64_t id, const vesmar::WSSession* session, size_t bytes)
      : client(client), id(id) {
    client.sentOn[id] = RpcWebSocketClient::Sent{session, bytes};
  }
  SentOn(const SentOn&) = delete;
  SentOn& operator=(const SentOn&) = delete;
  ~SentOn() { client.sentOn.erase(id); }
  RpcWebSocketClient& client;
  int64_t id;
};

// The open session to send on, connecting anew through `reconnect` when
// the last one has ended or is ending. Raises: CancelledError,
// RpcTransportError, RpcConnectionError, AsyncTimeoutError.
Future<vesmar::WSSessionRef> openSession(orvane::Ref<RpcWebSocketClient> client) {
  auto open = [&] { return client->transport && client->transport->readyState == vesmar::ReadyState::Open; };
  if (!open() && client->reconnect) {
    std::exception_ptr unconnected;
    try {
      auto connecting = client->reconnect();
      co_await connecting;
    } catch (const RpcConnectionError&) {
      throw;
    } catch (const JsonRpcError& e) {
      unconnected = std::make_exception_ptr(RpcConnectionError(e.message(), std::current_exception()));
    }
    if (unconnected) std::rethrow_exception(unconnected);
  }
  if (!client->transport) throw RpcTransportError(std::string(kNotInitialised));
  // Nothing is sent on a session that is closing: it would never leave.
  if (!open()) throw RpcConnectionError(endedText(*client->transport));
  co_return client->transport;
}

// Whether a read whose connection the server closed under it (`closed`),
// of `bytes`, may be sent again: not after a close for what was sent (its
// protocol, data or a policy the server refuses), which would meet the
// same refusal, nor after one for a message too big unless a larger one
// waited on that connection (the one refused).
bool replayedAfter(const ServerClosedError& closed, size_t bytes) {
  switch (closed.code) {
    case vesmar::StatusTooLarge: return bytes < closed.largestWaiting;
    case vesmar::StatusProtocolError:
    case vesmar::StatusUnsupportedData:
    case vesmar::StatusDataInconsistent:
    case vesmar::StatusPolicyViolation:
    case vesmar::StatusMandatoryExtension: return false;
    default: return true;
  }
}

}  // namespace

Future<ResponseBatchRx> RpcWebSocketClient::request(int64_t id, std::string reqData, uint64_t, CallRepeat repeat) {
  if (!transport && !reconnect) throw RpcTransportError(std::string(kNotInitialised));
  orvane::Ref<RpcWebSocketClient> self(this);
  for (int replays = 0;; ++replays) {
    auto opening = openSession(self);
    vesmar::WSSessionRef session = co_await opening;
    noteSent(*self, session);
    const SentOn sent(*self, id, session.get(), reqData.size());
    try {
      auto waiting = sendAndWait(orvane::Ref<RpcConnection>(self), id,
                                 [session, data = reqData]() { return sendRequest(session, data); });
      ResponseBatchRx answer = co_await orvane::take(waiting);
      co_return answer;
    } catch (const RpcTransportError& e) {
      // The connection ended before the answer (the server's Close, a
      // reset, silence): a read is asked again on a new one, as the HTTP
      // transport asks a read again when a kept connection ends; a
      // transaction the server may have taken is not, nor a read the
      // server's Close refused.
      const bool ended = session->readyState != vesmar::ReadyState::Open;
      const auto* closed = dynamic_cast<const ServerClosedError*>(&e);
      const bool refused = closed != nullptr && !replayedAfter(*closed, reqData.size());
      if (!ended || refused || repeat != CallRepeat::mayRepeat || !self->reconnect || replays >= kReadReplays) throw;
    }
    SVP_DEBUG("Asking a read again on a new connection", topics = "jsonrpc client", ("id", id),
              ("remote", self->remote), ("closed", endedText(*session)));
  }
}

Future<void> RpcWebSocketClient::close() {
  orvane::Ref<RpcWebSocketClient> self(this);
  if (!loop) co_return;
  auto running = std::move(loop);
  loop = {};
  co_await orvane::cancelAndWait(running);
}

}  // namespace json_rpc
