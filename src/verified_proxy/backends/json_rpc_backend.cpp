#include "verified_proxy/backends/json_rpc_backend.hpp"

#include <utility>

#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "json_rpc/batch.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "ravelo/client.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "uint256/io.hpp"
#include "utils/asciitext.hpp"
#include "verified_proxy/backends/url_checks.hpp"
#include "vesmar/ws_types.hpp"
#include "web3/eth_api.hpp"

namespace verified_proxy {

using json_rpc::JsonRpcError;
using orvane::Future;

// Every call but a transaction is a read, which may reach its server twice.
constexpr json_rpc::CallRepeat kRead = json_rpc::CallRepeat::mayRepeat;

json_rpc::RpcClientRef JsonRpcClient::rpcClient() const {
  if (kind == ClientKind::Http) return json_rpc::RpcClientRef(httpClient.get());
  return json_rpc::RpcClientRef(wsClient.get());
}

EngineResult<JsonRpcClientRef> init(const std::string& url) {
  const orvane::Uri uri = orvane::parseUri(url);
  std::string scheme = orvane::toLowerAscii(uri.scheme);
  auto client = std::make_shared<JsonRpcClient>();
  client->url = url;
  if (scheme == "http" || scheme == "https") {
    client->kind = ClientKind::Http;
    // Connections to the server are kept and reused: every verified answer
    // costs one or more backend calls, each of which would otherwise open
    // its own connection.
    client->httpClient =
        json_rpc::newRpcHttpClient(json_rpc::kDefaultMaxMessageSize, nullptr, {orvane::HttpClientFlag::Http11Pipeline});
  } else if (scheme == "ws" || scheme == "wss") {
    client->kind = ClientKind::WebSocket;
    client->wsClient = json_rpc::newRpcWebSocketClient();
  } else {
    return results::err(
        engineError(EngineError::BackendError, invalidSchemeText(uri, url, scheme, kExecutionUrlSchemes)));
  }
  return results::ok(std::move(client));
}

namespace {

Future<void> ensureConnected(JsonRpcClientRef client);

// The reconnection of a client still in use.
Future<void> reconnectAlive(std::weak_ptr<JsonRpcClient> weak) {
  if (auto client = weak.lock()) co_await ensureConnected(std::move(client));
}

// A WebSocket client's connection is kept alive and watched: a server
// silent half a check's bound (the call deadline) is pinged, and its
// connection ends once silent the whole bound, or once a call sent on it
// has waited the bound with nothing at all heard since (the server stalled
// inside a frame), so that a connection a NAT or a balancer forgot ends by
// a call's deadline and the next call, or the chain check, connects anew. Its reads connect anew through
// ensureConnected when their connection ends under them.
void watchConnection(const JsonRpcClientRef& client) {
  const orvane::Duration bound = client->checkTimeout;
  client->wsClient->idleTimeout = bound == orvane::InfiniteDuration ? bound : bound / 2;
  client->wsClient->silenceLimit = bound;
  client->wsClient->reconnect = [weak = std::weak_ptr<JsonRpcClient>(client)] { return reconnectAlive(weak); };
}

Future<void> connectClient(JsonRpcClientRef client) {
  if (client->kind == ClientKind::Http) {
    co_await json_rpc::connect(client->httpClient, client->url);
  } else {
    watchConnection(client);
    co_await json_rpc::connect(client->wsClient, client->url);
  }
}

}  // namespace

Future<EngineResult<void>> start(JsonRpcClientRef client) {
  co_await orvane::raises<orvane::CancelledError>();
  std::string failure;
  try {
    co_await connectClient(client);
  } catch (const JsonRpcError& e) {
    failure = e.message();
  }
  if (!failure.empty()) co_return results::err(engineError(EngineError::BackendError, failure));
  client->started = true;
  co_return results::ok();
}

Future<void> stop(JsonRpcClientRef client) {
  client->started = false;
  // A reconnection still waiting on a host gone dark ends with the client,
  // not at its own bound after the stop.
  if (client->reconnecting && !client->reconnecting.finished()) {
    auto reconnecting = client->reconnecting;
    co_await orvane::cancelAndWait(reconnecting);
  }
  // So is a chain check: left to fail on the closed connection, it would
  // write that failure in the server's record as what it found.
  if (client->checking && !client->checking.finished()) {
    auto checking = client->checking;
    co_await orvane::cancelAndWait(checking);
  }
  co_await client->rpcClient()->close();
}

ErrorTuple backendErrorOf(const JsonRpcClient& client, const std::exception_ptr& failure, RequestBound bound) {
  const auto met = [](EngineError kind, std::string text, FailureCause cause) {
    ErrorTuple e = engineError(kind, std::move(text));
    e.cause = cause;
    return e;
  };
  try {
    std::rethrow_exception(failure);
  } catch (const orvane::AsyncTimeoutError&) {
    return met(EngineError::BackendFetchError, noAnswerWithin(std::chrono::nanoseconds(bound.limit.value), bound.setBy),
               FailureCause::PastDeadline);
  } catch (const json_rpc::RpcConnectionError& e) {
    return met(EngineError::BackendFetchError, e.message(), FailureCause::Unsent);
  } catch (const json_rpc::RpcPostError& e) {
    // Our request texts always encode: a failed send is a connection that
    // could not be made or broke.
    return met(EngineError::BackendFetchError, e.message(), FailureCause::Unreached);
  } catch (const json_rpc::ErrorResponse& e) {
    // A redirect names where it points: the URL to give instead.
    std::string reason = e.message();
    if (json_rpc::redirectStatus(e.status))
      reason += e.location.empty() ? std::string(" (no Location)") : " to " + e.location;
    return httpStatusFailure(e.status, reason, e.words, e.retryAfter ? results::some(*e.retryAfter) : results::none());
  } catch (const json_rpc::MalformedResponse& e) {
    // No JSON-RPC answer at all (a gateway's page, JSON cut short): the
    // server did not answer the call, as after an HTTP 502.
    return met(EngineError::BackendFetchError, e.message(), FailureCause::Unreached);
  } catch (const json_rpc::RpcResponseError& e) {
    ErrorTuple answered = met(EngineError::BackendDecodingError, json_rpc::toJsonError(e), FailureCause::ErrorObject);
    answered.setRpcError(results::some(RpcErrorObject{e.code, e.message(), e.data.text}));
    return answered;
  } catch (const json_rpc::ServerClosedError& e) {
    // A close for a message too big is a limit of this request; any other
    // Close ended the connection under the call.
    const bool tooLarge = e.code == vesmar::StatusTooLarge;
    return met(EngineError::BackendFetchError, e.message(),
               tooLarge ? FailureCause::TooLarge : FailureCause::Unreached);
  } catch (const json_rpc::RpcTransportError& e) {
    // On a started client the transport failed under the call; otherwise
    // the client was never connected or has been stopped.
    if (client.started) return met(EngineError::BackendFetchError, e.message(), FailureCause::Unreached);
    return met(EngineError::BackendDecodingError, e.message(), FailureCause::Undecodable);
  } catch (const json_rpc::BatchRefusedError& e) {
    ErrorTuple refused = met(EngineError::BackendDecodingError, e.message(), FailureCause::Undecodable);
    refused.setWords(e.words);
    return refused;
  } catch (const JsonRpcError& e) {
    return met(EngineError::BackendDecodingError, e.message(), FailureCause::Undecodable);
  } catch (const results::CatchableError& e) {
    return met(EngineError::BackendError, e.message(), FailureCause::ClientOwn);
  }
}

namespace {

// A connection that has ended, or is ending (the server's Close, or found
// silent), lets its receive loop end, which fails what still waits on it,
// before a new one is made.
Future<void> connectAgain(JsonRpcClientRef client) {
  auto ending = client->wsClient->loop;
  if (ending && !ending.finished()) co_await orvane::join(ending);
  co_await json_rpc::connect(client->wsClient, client->url);
}

// A WebSocket client whose connection has ended or is ending connects
// again; calls that arrive meanwhile wait for the same attempt.
Future<void> ensureConnected(JsonRpcClientRef client) {
  if (client->kind != ClientKind::WebSocket || !client->started) co_return;
  const auto& transport = client->wsClient->transport;
  if (transport && transport->readyState == vesmar::ReadyState::Open) co_return;
  if (!client->reconnecting || client->reconnecting.finished()) {
    // A server that accepts and never answers the upgrade holds no later
    // call past the check's bound, as one that never answers a call.
    auto connecting = connectAgain(client);
    client->reconnecting = orvane::wait(connecting, client->checkTimeout);
  }
  // A waiter that leaves (its deadline passed) leaves the attempt running
  // for the others.
  auto pending = client->reconnecting;
  co_await orvane::join(pending);
  pending.read();
}

template <class T>
using Issue = std::function<Future<T>(json_rpc::RpcClientRef)>;

// A reconnection that failed sent nothing of the request. `written` (none:
// not noted) is set once a byte of the request may have gone to the
// server: on HTTP as the request's head goes to its connection, once that
// is made; on a WebSocket connection as the call is issued on it.
template <class T>
Future<T> issueConnected(JsonRpcClientRef client, Issue<T> issue, std::shared_ptr<bool> written) {
  std::exception_ptr unconnected;
  try {
    co_await ensureConnected(client);
  } catch (const JsonRpcError& e) {
    unconnected = std::make_exception_ptr(json_rpc::RpcConnectionError(e.message(), std::current_exception()));
  }
  if (unconnected) std::rethrow_exception(unconnected);
  if (written && client->kind == ClientKind::Http) client->httpClient->nextWriteMark = written;
  else if (written) *written = true;
  // The request takes the mark before it waits for anything.
  auto issuing = issue(client->rpcClient());
  if (client->kind == ClientKind::Http) client->httpClient->nextWriteMark = nullptr;
  T value = co_await issuing;
  co_return value;
}

// What a request gave: its value, or the error it raised.
template <class T>
struct Attempt {
  T value{};
  std::exception_ptr failure;
};

// The request through `issue`, bounded by `timeout`. Raises:
// CancelledError.
template <class T>
Future<Attempt<T>> attempt(JsonRpcClientRef client, Issue<T> issue, orvane::Duration timeout,
                           std::shared_ptr<bool> written = {}) {
  Attempt<T> out;
  try {
    out.value = co_await orvane::wait(issueConnected<T>(client, std::move(issue), std::move(written)), timeout);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError&) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// The request's outcome as an EngineResult. A request noted in `written`
// that failed to reach its server before a byte of it was written (its
// connection not made within the client's limit) was not sent.
template <class T>
EngineFuture<T> plainCall(JsonRpcClientRef client, Issue<T> issue, std::shared_ptr<bool> written = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  Attempt<T> done = co_await attempt<T>(client, std::move(issue), client->requestTimeout, written);
  if (done.failure) {
    ErrorTuple e = backendErrorOf(*client, done.failure, {client->requestTimeout, kOwnRequestBound});
    if (written && !*written && e.errType == EngineError::BackendFetchError && !e.rpcError())
      e.cause = FailureCause::Unsent;
    co_return results::err(std::move(e));
  }
  co_return results::ok(std::move(done.value));
}

// What a server answered that is no JSON-RPC answer at all (a web page, a
// text, JSON of another protocol, a redirect elsewhere), said in a few words; none for an answer
// that is JSON-RPC, one cut short or empty, or any other failure.
std::optional<std::string> foreignAnswer(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const json_rpc::ErrorResponse& e) {
    // A URL the server has moved from (or http:// given for https://):
    // the URL to give is the one it names.
    if (!json_rpc::redirectStatus(e.status)) return std::nullopt;
    std::string what = "it redirects with HTTP " + std::to_string(e.status);
    if (!e.message().empty()) what += " " + e.message();
    if (e.location.empty()) return what + ", naming no Location";
    return what + " to " + e.location + ": give that URL";
  } catch (const json_rpc::MalformedResponse& e) {
    switch (e.shape) {
      case json_rpc::AnswerShape::html: return std::string("it answers an HTML page");
      case json_rpc::AnswerShape::text: return std::string("it answers a text");
      case json_rpc::AnswerShape::foreignJson: return std::string("it answers JSON without \"jsonrpc\"");
      default: return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

// What the chain check found of a server set aside as OtherChain: the chain
// it serves, or, with none, that it does not serve eth_chainId at all or
// does not answer it with a chain id.
struct OtherChainFound {
  const UInt256* chainId = nullptr;
  bool noMethod = false;
};

// Whether what the server's check found sets it aside now.
bool setAsideNow(const JsonRpcClient& client) { return client.chainCheck->asideAt(std::chrono::steady_clock::now()); }

// Writes what was found in the server's one value (the registry's record
// of it, once registered), and logs a change.
void enterState(JsonRpcClient& client, ServerState state, std::string reason, OtherChainFound found = {}) {
  ChainCheck& check = *client.chainCheck;
  const bool changed = check.state != state || (state != ServerState::Serving && check.reason != reason);
  const ServerState before = check.state;
  check.state = state;
  check.reason = std::move(reason);
  check.noChainIdMethod = state == ServerState::OtherChain && found.noMethod;
  check.namedOtherChain = state == ServerState::OtherChain && found.chainId != nullptr;
  check.authRefused.clear();
  if (!changed) return;
  switch (state) {
    case ServerState::Serving:
      check.unreachableSaid.clear();
      if (before != ServerState::Unchecked)
        SVP_NOTICE("Execution server reachable again", topics = "vp_main", ("url", strelko::logUrl(client.url)));
      break;
    case ServerState::Unreachable:
      if (check.unreachableSaid == check.reason) break;
      check.unreachableSaid = check.reason;
      SVP_WARN("Execution server unreachable", topics = "vp_main", ("url", strelko::logUrl(client.url)),
               ("err", check.reason));
      break;
    case ServerState::OtherChain:
      if (found.chainId) {
        SVP_ERROR("Execution server serves another chain, not used", topics = "vp_main",
                  ("url", strelko::logUrl(client.url)), ("chainId", uint256::toString(*found.chainId, 10)),
                  ("expectedChainId", uint256::toString(*client.expectedChainId, 10)));
      } else if (found.noMethod) {
        SVP_ERROR("Execution server does not serve eth_chainId, not used", topics = "vp_main",
                  ("url", strelko::logUrl(client.url)), ("err", check.reason));
      } else {
        SVP_ERROR("Execution server does not say its chain id, not used", topics = "vp_main",
                  ("url", strelko::logUrl(client.url)), ("err", check.reason));
      }
      break;
    case ServerState::NotJsonRpc:
      SVP_ERROR("Execution server is not a JSON-RPC server, not used", topics = "vp_main",
                ("url", strelko::logUrl(client.url)), ("err", check.reason));
      break;
    case ServerState::NoTls:
      SVP_ERROR("Execution server did not answer TLS, not used", topics = "vp_main",
                ("url", strelko::logUrl(client.url)), ("err", check.reason));
      break;
    case ServerState::Untrusted:
      SVP_ERROR("Execution server's certificate is not trusted, not used", topics = "vp_main",
                ("url", strelko::logUrl(client.url)), ("err", check.reason));
      break;
    case ServerState::NoWebSocket:
      SVP_ERROR("Execution server did not answer WebSocket, not used", topics = "vp_main",
                ("url", strelko::logUrl(client.url)), ("err", check.reason));
      break;
    case ServerState::Unchecked: break;
  }
}

// The JSON-RPC code of a method the server does not serve.
inline constexpr int64_t kMethodNotFound = -32601;
// The HTTP status of a request refused for want of authorization.
inline constexpr int kUnauthorized = 401;

const Issue<UInt256> kAskChainId = [](json_rpc::RpcClientRef c) {
  return web3::completeCall<UInt256>(json_rpc::call(std::move(c), "eth_chainId", {}, 0, kRead));
};

// Whether an HTTP server that answered the chain check's POST with 404 or
// 405, as beacon nodes answer a path they do not serve, is a beacon node:
// it is asked the beacon REST API's genesis, a GET every beacon node
// answers, and names one. Raises: CancelledError.
orvane::Future<bool> isBeaconServer(JsonRpcClientRef client, std::exception_ptr failure) {
  int status = 0;
  try {
    std::rethrow_exception(failure);
  } catch (const json_rpc::ErrorResponse& e) {
    status = e.status;
  } catch (...) {
  }
  if (client->kind != ClientKind::Http || (status != 404 && status != 405)) co_return false;
  auto made = ravelo::newRestClient(client->url);
  if (!made) co_return false;
  bool named = false;
  std::exception_ptr cancelled;
  try {
    co_await beacon_chain::getGenesis(made.value(), client->checkTimeout);
    named = true;
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const results::CatchableError&) {
    // No genesis: not a beacon node, or none that can tell.
  }
  co_await orvane::noCancel(ravelo::closeWait(made.value()));
  if (cancelled) std::rethrow_exception(cancelled);
  co_return named;
}

// The status a WebSocket server answered the upgrade with when it was no
// 101 (vesmar::WSUpgradeRefusedError, under the connection's transport
// error); 0 for any other failure.
int refusedUpgradeStatus(const std::exception_ptr& failure) {
  std::exception_ptr at = failure;
  // The connection's error holds the upgrade's as its parent.
  for (int depth = 0; at && depth < 4; ++depth) {
    try {
      std::rethrow_exception(at);
    } catch (const vesmar::WSUpgradeRefusedError& e) {
      return e.status;
    } catch (const results::CatchableError& e) {
      at = e.parent();
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

EngineFuture<void> runChainCheck(JsonRpcClientRef client) {
  co_await orvane::raises<orvane::CancelledError>();
  Attempt<UInt256> asked = co_await attempt<UInt256>(client, kAskChainId, client->checkTimeout);
  client->chainCheck->checkedAt = std::chrono::steady_clock::now();
  if (asked.failure) {
    std::optional<std::string> what = foreignAnswer(asked.failure);
    if (!what) {
      const bool beacon = co_await isBeaconServer(client, asked.failure);
      if (beacon) what = "it is a beacon REST server: give it as --beacon-api-url";
    }
    // A server that has served the chain and now answers a page is behind
    // a gateway that answers for it (a 200 of a page of its own): out of
    // reach for now, as after a 502. A page from the first check is a URL
    // that names no JSON-RPC server.
    if (what && client->chainCheck->served) {
      const ErrorTuple e = backendErrorOf(*client, asked.failure, {client->checkTimeout, client->checkBound});
      enterState(*client, ServerState::Unreachable, e.errMsg);
      co_return results::err(e);
    }
    if (what) {
      const std::string reason = strelko::redactedUrl(client->url) + " is not a JSON-RPC server (" + *what + ")";
      enterState(*client, ServerState::NotJsonRpc, reason);
      co_return results::err(engineError(EngineError::BackendError, reason));
    }
    const int upgradeStatus = refusedUpgradeStatus(asked.failure);
    if (answersPlainHttp(upgradeStatus)) {
      const std::string reason = notWebSocketText(client->url, upgradeStatus);
      enterState(*client, ServerState::NoWebSocket, reason);
      co_return results::err(engineError(EngineError::BackendError, reason));
    }
    const ErrorTuple e = backendErrorOf(*client, asked.failure, {client->checkTimeout, client->checkBound});
    if (orvane::serverAnsweredWithoutTls(asked.failure)) {
      const std::string reason = notTlsText(client->url);
      enterState(*client, ServerState::NoTls, reason);
      co_return results::err(engineError(EngineError::BackendError, reason));
    }
    if (const orvane::TLSCertificateError* refusal = orvane::certificateRefusal(asked.failure)) {
      const std::string reason = untrustedText(client->url, *refusal);
      enterState(*client, ServerState::Untrusted, reason);
      co_return results::err(engineError(EngineError::BackendError, reason));
    }
    // A 401 may be a key the provider takes again later (a plan renewed):
    // out of reach, as any refusal, with the fix kept for a start that
    // finds no other server.
    if (e.httpStatus() == kUnauthorized || upgradeStatus == kUnauthorized) {
      enterState(*client, ServerState::Unreachable, e.errMsg);
      client->chainCheck->authRefused = authRefusedText(client->url, e.words());
      co_return results::err(e);
    }
    if (e.errType == EngineError::BackendFetchError && !e.rpcError()) {
      enterState(*client, ServerState::Unreachable, e.errMsg);
      co_return results::err(e);
    }
    // An error object is a server that cannot answer for now (rate
    // limited, overloaded, its node syncing), paid for as one out of reach
    // and asked again on the next call: only one that does not serve the
    // method will not say its chain later.
    const bool noMethod = e.rpcError() && e.rpcError().get().code == kMethodNotFound;
    if (e.rpcError() && !noMethod) {
      const std::string why = "answered eth_chainId with an error: " + e.errMsg;
      enterState(*client, ServerState::Unreachable, why);
      co_return results::err(engineError(EngineError::BackendFetchError, why));
    }
    // A server that answers but will not say its chain is not used.
    const std::string reason = strelko::redactedUrl(client->url) + " does not say its chain id: " + e.errMsg;
    enterState(*client, ServerState::OtherChain, reason, {.noMethod = noMethod});
    co_return results::err(engineError(EngineError::BackendError, reason));
  }
  const UInt256 got = asked.value;
  if (got != *client->expectedChainId) {
    const std::string reason = strelko::redactedUrl(client->url) + " serves chain id " + uint256::toString(got, 10) +
                               ", not " + uint256::toString(*client->expectedChainId, 10);
    enterState(*client, ServerState::OtherChain, reason, {.chainId = &got});
    co_return results::err(engineError(EngineError::BackendError, reason));
  }
  enterState(*client, ServerState::Serving, "");
  client->chainCheck->served = true;
  co_return results::ok();
}

// One backend call: the chain check when one is due, then the request; a
// failure to reach the server marks it for a check when it answers again.
// A call whose check failed was not sent.
template <class T>
EngineFuture<T> backendCall(JsonRpcClientRef client, Issue<T> issue, std::shared_ptr<bool> written = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  if (client->expectedChainId && client->chainCheck->state != ServerState::Serving) {
    auto checking = checkChain(client);
    auto checked = co_await checking;
    if (!checked) {
      ErrorTuple e = std::move(checked).error();
      e.cause = setAsideNow(*client) ? FailureCause::SetAside : FailureCause::Unsent;
      co_return results::err(std::move(e));
    }
  }
  auto calling = plainCall<T>(client, std::move(issue), std::move(written));
  auto answer = co_await calling;
  // A WebSocket server that closed the connection with a Close frame
  // answered: it is in reach, and the next call connects anew unchecked.
  const bool closedByServer = (client->kind == ClientKind::WebSocket && client->wsClient->closedByPeer) ||
                              (!answer && answer.error().cause == FailureCause::TooLarge);
  if (!answer && answer.error().errType == EngineError::BackendFetchError && client->expectedChainId && !closedByServer)
    enterState(*client, ServerState::Unreachable, answer.error().errMsg);
  co_return answer;
}

// Whether a failed batch is one the server refused for what it is (a
// batch, or one this large) rather than a server out of reach: it answered,
// but not with answers to the calls. A rate limit (429) is no refusal of
// the batch: smaller ones would only cost more requests.
bool batchRefused(const ErrorTuple& e) {
  const FailureCause cause = causeOf(e);
  return cause == FailureCause::ErrorObject || cause == FailureCause::Undecodable || cause == FailureCause::TooLarge ||
         (refusedByHttpStatus(e) && e.httpStatus() != 429);
}

// The size of batch to ask for after the server refused one of `refused`
// calls for its size: the limit its error object's words give (the
// largest number in its message below `refused`: "batch size too large: 25
// calls, at most 10"), or half as many.
size_t smallerBatch(const ErrorTuple& e, size_t refused) {
  const std::string_view message = e.rpcError()                              ? std::string_view(e.rpcError()->message)
                                   : causeOf(e) == FailureCause::Undecodable ? std::string_view(e.words())
                                                                             : std::string_view();
  size_t said = 0;
  for (size_t i = 0; i < message.size();) {
    if (!utils::isDecimalDigit(message[i])) {
      ++i;
      continue;
    }
    size_t n = 0;
    for (; i < message.size() && utils::isDecimalDigit(message[i]); ++i)
      n = std::min<size_t>(n * 10 + (message[i] - '0'), refused);
    if (n >= 1 && n < refused) said = std::max(said, n);
  }
  return said > 0 ? said : std::max<size_t>(refused / 2, 1);
}

}  // namespace

// What a read waiting in its server's queue is answered with: to be sent
// apart (alone in its moment, or its server takes no batch), its batch's
// answer for it, or the failure of its batch's request.
struct QueuedAnswer {
  enum class Kind : uint8_t { Apart, Answered, Failed };
  Kind kind = Kind::Apart;
  json_rpc::BatchAnswer answer;
  ErrorTuple error;
};

struct QueuedRead {
  json_rpc::BatchCall call;
  orvane::Future<QueuedAnswer> answered;
  // The most its answer may take (a proof's), 0 for the client's own
  // limit; a batch of such reads is bounded by their sum.
  uint64_t cap = 0;
};
using QueuedReadRef = std::shared_ptr<QueuedRead>;

struct CallQueue {
  std::vector<QueuedReadRef> waiting;
  bool scheduled = false;
  size_t seen = 0;  // the reads waiting at the last look
  int looks = 0;
  // The batches in flight, held until they end.
  std::vector<Future<void>> sending;
};

namespace {

void answerRead(const QueuedReadRef& read, QueuedAnswer answer) {
  // A reader that left (its deadline passed) has cancelled its wait.
  if (!read->answered.finished()) orvane::complete(read->answered, std::move(answer));
}

QueuedAnswer failedAnswer(ErrorTuple e) {
  QueuedAnswer a;
  a.kind = QueuedAnswer::Kind::Failed;
  a.error = std::move(e);
  return a;
}

void enqueue(const JsonRpcClientRef& client, QueuedReadRef read);

// The batches of `reads`, at most the client's batch size each, all at
// once. A batch the server refuses for what it is lowers the batch size
// (smallerBatch), and its reads wait again, for batches of that size, down
// to calls apart.
Future<void> sendQueued(JsonRpcClientRef client, std::vector<QueuedReadRef> reads) {
  co_await orvane::raises<orvane::CancelledError>();
  // Reads left unanswered by a cancelled send are told so, never left waiting.
  struct Unanswered {
    std::vector<QueuedReadRef>* reads;
    ~Unanswered() {
      for (const auto& r : *reads)
        answerRead(r, failedAnswer(engineError(EngineError::BackendFetchError, "a download failed")));
    }
  } unanswered{&reads};
  const size_t n = reads.size();
  const size_t limit = std::max<size_t>(client->batchCalls, 1);
  using Answers = std::vector<json_rpc::BatchAnswer>;
  std::vector<EngineFuture<Answers>> sent;
  std::vector<std::pair<size_t, size_t>> spans;
  // Reads bounded by a cap of their own go in batches of their own, bounded
  // by the caps' sum; the others within the client's own limit.
  std::stable_partition(reads.begin(), reads.end(), [](const QueuedReadRef& r) { return r->cap == 0; });
  for (size_t at = 0; at < n;) {
    size_t end = at;
    uint64_t cap = 0;
    while (end < n && end - at < limit && (reads[end]->cap == 0) == (reads[at]->cap == 0)) {
      cap = reads[end]->cap > UINT64_MAX - cap ? UINT64_MAX : cap + reads[end]->cap;
      ++end;
    }
    std::vector<json_rpc::BatchCall> part;
    part.reserve(end - at);
    for (size_t i = at; i < end; ++i) part.push_back(reads[i]->call);
    spans.emplace_back(at, end);
    sent.push_back(backendCall<Answers>(client, [part = std::move(part), cap](json_rpc::RpcClientRef c) {
      return json_rpc::callBatch(std::move(c), part, cap, kRead);
    }));
    at = end;
  }
  co_await orvane::allFutures(sent);
  std::vector<QueuedReadRef> refused;
  for (size_t k = 0; k < sent.size(); ++k) {
    // Named apart, not as a structured binding: the log macro's lambda
    // captures them, which clang before 16 does not compile.
    const size_t at = spans[k].first;
    const size_t end = spans[k].second;
    if (!sent[k].completed()) {
      for (size_t i = at; i < end; ++i)
        answerRead(reads[i], failedAnswer(engineError(EngineError::BackendFetchError, "a download failed")));
      continue;
    }
    auto answers = sent[k].value();
    if (!answers) {
      if (!batchRefused(answers.error())) {
        for (size_t i = at; i < end; ++i) answerRead(reads[i], failedAnswer(answers.error()));
        continue;
      }
      SVP_DEBUG("The server refused a batch", topics = "vp_engine", ("calls", end - at),
                ("err", answers.error().errMsg));
      client->batchCalls = std::min(client->batchCalls, smallerBatch(answers.error(), end - at));
      for (size_t i = at; i < end; ++i) refused.push_back(reads[i]);
      continue;
    }
    for (size_t i = at; i < end; ++i) {
      QueuedAnswer a;
      a.kind = QueuedAnswer::Kind::Answered;
      a.answer = std::move((*answers)[i - at]);
      answerRead(reads[i], std::move(a));
    }
  }
  for (auto& r : refused) enqueue(client, std::move(r));
  reads.clear();
}

// Once the calls of the moment are made: the reads waiting go, together.
// A look that finds more waiting than the last one waits a turn more (a
// read's layers may take a few to reach its call), a few times at most.
void flushQueue(orvane::RcObject*, void* udata) {
  std::unique_ptr<std::weak_ptr<JsonRpcClient>> held(static_cast<std::weak_ptr<JsonRpcClient>*>(udata));
  JsonRpcClientRef client = held->lock();
  if (!client || !client->queue) return;
  CallQueue& q = *client->queue;
  if (q.waiting.size() != q.seen && q.looks < 4) {
    q.seen = q.waiting.size();
    ++q.looks;
    orvane::callSoon(&flushQueue, held.release());
    return;
  }
  q.scheduled = false;
  q.seen = 0;
  q.looks = 0;
  std::vector<QueuedReadRef> reads = std::move(q.waiting);
  q.waiting.clear();
  std::erase_if(reads, [](const QueuedReadRef& r) { return r->answered.finished(); });
  if (reads.size() <= 1 || client->batchCalls <= 1) {
    for (const auto& r : reads) answerRead(r, QueuedAnswer{});
    return;
  }
  std::erase_if(q.sending, [](const Future<void>& f) { return f.finished(); });
  q.sending.push_back(sendQueued(client, std::move(reads)));
}

void enqueue(const JsonRpcClientRef& client, QueuedReadRef read) {
  if (!client->queue) client->queue = std::make_shared<CallQueue>();
  CallQueue& q = *client->queue;
  q.waiting.push_back(std::move(read));
  if (q.scheduled) return;
  q.scheduled = true;
  orvane::callSoon(&flushQueue, new std::weak_ptr<JsonRpcClient>(client));
}

// A read that goes with the others of its moment (the client's queue): its
// answer decoded from its batch's, or asked apart through `issue` where it
// went alone, its server takes no batch, or its batch answered it with an
// error (which yields the server's own answer for it) other than that it
// has pruned the state asked.
template <class T>
EngineFuture<T> queuedCall(JsonRpcClientRef client, json_rpc::BatchCall call, Issue<T> issue, uint64_t cap = 0) {
  co_await orvane::raises<orvane::CancelledError>();
  QueuedAnswer got;
  if (client->batchCalls > 1) {
    auto read = std::make_shared<QueuedRead>();
    read->call = std::move(call);
    read->cap = cap;
    read->answered = orvane::newFuture<QueuedAnswer>();
    auto waiting = read->answered;
    enqueue(client, std::move(read));
    got = co_await waiting;
  }
  if (got.kind == QueuedAnswer::Kind::Failed) co_return results::err(std::move(got.error));
  // State the server has pruned, said inside a batch, is its answer as it
  // would be apart: it is not asked again.
  if (got.kind == QueuedAnswer::Kind::Answered && got.answer.failure) {
    ErrorTuple e = backendErrorOf(*client, got.answer.failure, {client->requestTimeout, kOwnRequestBound});
    if (serverLacksState(e)) co_return results::err(std::move(e));
  }
  if (got.kind == QueuedAnswer::Kind::Apart || got.answer.failure) {
    auto calling = backendCall<T>(client, std::move(issue));
    co_return co_await calling;
  }
  std::exception_ptr failure;
  T value{};
  try {
    value = web3::decodeResult<T>(std::move(got.answer.result));
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) co_return results::err(backendErrorOf(*client, failure, {client->requestTimeout, kOwnRequestBound}));
  co_return results::ok(std::move(value));
}

// `queuedCall` of each of `calls`: their values in that order, or the
// first failure.
template <class T>
EngineFuture<std::vector<T>> queuedCalls(JsonRpcClientRef client, std::vector<json_rpc::BatchCall> calls,
                                         std::function<Issue<T>(size_t)> issueOf) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<EngineFuture<T>> asked;
  asked.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) asked.push_back(queuedCall<T>(client, std::move(calls[i]), issueOf(i)));
  co_await orvane::allFutures(asked);
  std::vector<T> out;
  out.reserve(asked.size());
  for (auto& f : asked) {
    if (!f.completed()) co_return results::err(engineError(EngineError::BackendFetchError, "a download failed"));
    auto got = f.value();
    SVP_CO_TRY(got);
    out.push_back(std::move(*got));
  }
  co_return results::ok(std::move(out));
}

// The batch call of `name` with `params`.
json_rpc::BatchCall batchCall(std::string name, std::vector<json_rpc::JsonString> params) {
  json_rpc::BatchCall c;
  c.name = std::move(name);
  c.params.positional = std::move(params);
  return c;
}

}  // namespace

EngineFuture<void> checkChain(JsonRpcClientRef client) {
  co_await orvane::raises<orvane::CancelledError>();
  ChainCheck& check = *client->chainCheck;
  if (!client->expectedChainId) {
    check.state = ServerState::Serving;
    co_return results::ok();
  }
  if (check.state == ServerState::Serving) co_return results::ok();
  if (setAsideNow(*client)) co_return results::err(engineError(EngineError::BackendError, check.reason));
  if (!client->checking || client->checking.finished()) client->checking = runChainCheck(client);
  // One check for every call that waits: a caller that leaves (its deadline
  // passed) leaves it running for the others, which get its outcome.
  auto pending = client->checking;
  co_await orvane::join(pending);
  if (!pending.completed())
    co_return results::err(engineError(EngineError::BackendFetchError, "the chain check did not end"));
  co_return pending.value();
}

Future<FeeHistoryResult> eth_feeHistory(json_rpc::RpcClientRef client, Quantity blockCount,
                                        RtBlockIdentifier newestBlock, std::vector<double> rewardPercentiles) {
  json_rpc::RequestParamsTx tx;
  tx.positional.push_back(web3::paramText(blockCount));
  tx.positional.push_back(web3::paramText(newestBlock));
  tx.positional.push_back(web3::paramText(rewardPercentiles));
  return web3::completeCall<FeeHistoryResult>(
      json_rpc::call(std::move(client), "eth_feeHistory", std::move(tx), 0, json_rpc::CallRepeat::mayRepeat));
}

uint64_t proofAnswerCap(size_t slots) {
  // A node as a JSON string with its separator, and room for a server that
  // puts each on a line of its own, indented.
  constexpr uint64_t nodeText = 2 * web3::kMaxProofNodeBytes + 2 + 2 + 1 + 32;
  constexpr uint64_t proofText = web3::kMaxProofNodes * nodeText + 64;
  // The envelope and the account's fields; a slot's key, value and names.
  constexpr uint64_t fixedText = 4096;
  constexpr uint64_t slotText = 512;
  return fixedText + (1 + slots) * proofText + slots * slotText;
}

namespace {

using json_rpc::RpcClientRef;

// The calls of one execution server, over its JSON-RPC client.
class JsonRpcExecutionBackend final : public ExecutionApiBackend {
 public:
  explicit JsonRpcExecutionBackend(JsonRpcClientRef client) : client_(std::move(client)) {}

  EngineFuture<UInt256> eth_chainId() override { return backendCall<UInt256>(client_, kAskChainId); }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blkHash, bool fullTransactions) override {
    return getBlock(byHash(blkHash), fullTransactions);
  }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blkNum, bool fullTransactions) override {
    return getBlock(std::move(blkNum), fullTransactions);
  }
  EngineFuture<BlockObjectRef> eth_getUncleByBlockHashAndIndex(Hash32 blkHash, Quantity index) override {
    return queuedCall<BlockObjectRef>(
        client_, batchCall("eth_getUncleByBlockHashAndIndex", {web3::paramText(blkHash), web3::paramText(index)}),
        [=](RpcClientRef c) { return web3::eth_getUncleByBlockHashAndIndex(std::move(c), blkHash, index); });
  }
  EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId) override {
    // Refused as it arrives once it is longer than any valid proof can be
    // (a batch of proofs, than theirs together). The proofs of one moment
    // go as one batch, on one connection.
    const uint64_t cap = proofAnswerCap(slots.size());
    return queuedCall<ProofResponse>(
        client_,
        batchCall("eth_getProof", {web3::paramText(address), web3::paramText(slots), web3::paramText(blockId)}),
        [=](RpcClientRef c) {
          json_rpc::RequestParamsTx tx;
          tx.positional.push_back(web3::paramText(address));
          tx.positional.push_back(web3::paramText(slots));
          tx.positional.push_back(web3::paramText(blockId));
          return web3::completeCall<ProofResponse>(
              json_rpc::call(std::move(c), "eth_getProof", std::move(tx), cap, kRead));
        },
        cap);
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier blockId) override {
    return backendCall<AccessListResult>(
        client_, [=](RpcClientRef c) { return web3::eth_createAccessList(std::move(c), args, blockId); });
  }
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier blockId) override {
    return queuedCall<Bytes>(client_, batchCall("eth_getCode", {web3::paramText(address), web3::paramText(blockId)}),
                             [=](RpcClientRef c) { return web3::eth_getCode(std::move(c), address, blockId); });
  }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockId) override {
    return getReceipts(std::move(blockId));
  }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) override {
    return queuedCall<ReceiptObjectRef>(
        client_, batchCall("eth_getTransactionReceipt", {web3::paramText(txHash)}),
        [=](RpcClientRef c) { return web3::eth_getTransactionReceipt(std::move(c), txHash); });
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) override {
    return queuedCall<TransactionObjectRef>(
        client_, batchCall("eth_getTransactionByHash", {web3::paramText(txHash)}),
        [=](RpcClientRef c) { return web3::eth_getTransactionByHash(std::move(c), txHash); });
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filterOptions) override {
    return backendCall<std::vector<LogObject>>(
        client_, [=](RpcClientRef c) { return web3::eth_getLogs(std::move(c), filterOptions); });
  }
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity blockCount, RtBlockIdentifier newestBlock,
                                                std::vector<double> percentiles) override {
    return backendCall<FeeHistoryResult>(client_, [=](RpcClientRef c) {
      return verified_proxy::eth_feeHistory(std::move(c), blockCount, newestBlock, percentiles);
    });
  }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes txBytes) override {
    return sendRawTransactionNoting(std::move(txBytes), std::make_shared<bool>(false));
  }
  EngineFuture<Hash32> sendRawTransactionNoting(Bytes txBytes, std::shared_ptr<bool> written) override {
    return backendCall<Hash32>(
        client_, [=](RpcClientRef c) { return web3::eth_sendRawTransaction(std::move(c), txBytes); },
        std::move(written));
  }
  // Each block or receipt list as a read of its own, which the client's
  // queue sends in batches with the others of the moment.
  EngineFuture<std::vector<BlockObjectRef>> getBlocks(std::vector<RtBlockIdentifier> ids,
                                                      bool fullTransactions) override {
    std::vector<json_rpc::BatchCall> calls;
    calls.reserve(ids.size());
    for (const auto& id : ids) calls.push_back(blockCall(id, fullTransactions));
    return queuedCalls<BlockObjectRef>(
        client_, std::move(calls), [ids, fullTransactions](size_t i) { return blockIssue(ids[i], fullTransactions); });
  }
  EngineFuture<std::vector<ReceiptList>> getBlocksReceipts(std::vector<RtBlockIdentifier> ids) override {
    std::vector<json_rpc::BatchCall> calls;
    calls.reserve(ids.size());
    for (const auto& id : ids) calls.push_back(receiptsCall(id));
    return queuedCalls<ReceiptList>(client_, std::move(calls), [ids](size_t i) { return receiptsIssue(ids[i]); });
  }
  ChainCheckRef chainCheck() const override { return client_->chainCheck; }
  std::string logName() const override { return strelko::redactedUrl(client_->url); }

 private:
  static RtBlockIdentifier byHash(const Hash32& hash) {
    RtBlockIdentifier id;
    id.kind = web3::BlockIdentifierKind::bidHash;
    id.hash = hash;
    return id;
  }
  static json_rpc::BatchCall blockCall(const RtBlockIdentifier& id, bool fullTransactions) {
    const bool hashed = id.kind == web3::BlockIdentifierKind::bidHash;
    return batchCall(hashed ? "eth_getBlockByHash" : "eth_getBlockByNumber",
                     {hashed ? web3::paramText(id.hash) : web3::paramText(id), web3::paramText(fullTransactions)});
  }
  static Issue<BlockObjectRef> blockIssue(RtBlockIdentifier id, bool fullTransactions) {
    return [id = std::move(id), fullTransactions](RpcClientRef c) {
      return id.kind == web3::BlockIdentifierKind::bidHash
                 ? web3::eth_getBlockByHash(std::move(c), id.hash, fullTransactions)
                 : web3::eth_getBlockByNumber(std::move(c), id, fullTransactions);
    };
  }
  static json_rpc::BatchCall receiptsCall(const RtBlockIdentifier& id) {
    return batchCall("eth_getBlockReceipts", {web3::paramText(id)});
  }
  static Issue<ReceiptList> receiptsIssue(RtBlockIdentifier id) {
    return [id = std::move(id)](RpcClientRef c) { return web3::eth_getBlockReceipts(std::move(c), id); };
  }
  EngineFuture<BlockObjectRef> getBlock(RtBlockIdentifier id, bool fullTransactions) {
    auto call = blockCall(id, fullTransactions);
    return queuedCall<BlockObjectRef>(client_, std::move(call), blockIssue(std::move(id), fullTransactions));
  }
  EngineFuture<ReceiptList> getReceipts(RtBlockIdentifier id) {
    auto call = receiptsCall(id);
    return queuedCall<ReceiptList>(client_, std::move(call), receiptsIssue(std::move(id)));
  }

  JsonRpcClientRef client_;
};

}  // namespace

ExecutionApiBackendRef getExecutionApiBackend(const JsonRpcClientRef& client) {
  return std::make_shared<JsonRpcExecutionBackend>(client);
}

}  // namespace verified_proxy
