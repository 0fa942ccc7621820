#include "verified_proxy/backends/json_rpc_backend.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "json_rpc/batch.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/timer.hpp"
#include "ravelo/client.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "uint256/io.hpp"
#include "utils/asciitext.hpp"
#include "verified_proxy/backends/url_checks.hpp"
#include "verified_proxy/engine/providers_words.hpp"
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

namespace {
void endQueue(CallQueue& q);
}  // namespace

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
  // Reads waiting for a rate limit's window, the pace or a probe are not
  // sent: they fail now.
  if (client->queue) endQueue(*client->queue);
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
  co_return co_await orvane::take(issuing);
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
  const auto began = std::chrono::steady_clock::now();
  try {
    auto waiting = orvane::wait(issueConnected<T>(client, std::move(issue), std::move(written)), timeout);
    out.value = co_await orvane::take(waiting);
    const auto took = std::chrono::steady_clock::now() - began;
    if (!client->quickestAnswer || took < *client->quickestAnswer) client->quickestAnswer = took;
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
  auto attempting = attempt<T>(client, std::move(issue), client->requestTimeout, written);
  Attempt<T> done = co_await orvane::take(attempting);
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

// Whether a failure is a rate limit's refusal that a wait ends: an HTTP
// 429, or an error object a provider words as one (not one that names the
// batch, a limit of its size), but a quota of the day or the month.
bool rateRefusal(const ErrorTuple& e) {
  if (e.cause == FailureCause::HttpStatus)
    return e.httpStatus() == 429 && saidBy(RpcErrorObject{0, e.words(), {}}) != Said::QuotaSpent;
  return e.rpcError() && !json_rpc::namesTheBatch(e.rpcError()->message) &&
         saidBy(e.rpcError().get()) == Said::RateLimited;
}

// A rate limit's refusal met: said once a minute at most, while the
// server goes on refusing.
void noteRateLimit(JsonRpcClient& client, const ErrorTuple& e) {
  const auto now = std::chrono::steady_clock::now();
  if (client.rateLimitSaidAt && now - *client.rateLimitSaidAt < kRateLimitSaidEvery) return;
  client.rateLimitSaidAt = now;
  SVP_NOTICE("Execution server rate-limits calls, asked again once its wait is over", topics = "vp_main",
             ("url", strelko::logUrl(client.url)), ("err", e.errMsg));
}

// Whether a call that failed with `e` leaves its server out of reach: it
// did not answer, or broke, and did not answer a rate limit's refusal
// (which is an answer, its server in reach).
bool unreachedBy(const JsonRpcClient& client, const ErrorTuple& e) {
  if (e.errType != EngineError::BackendFetchError || !client.expectedChainId || rateRefusal(e)) return false;
  // A close for a message too big refused that request for its size.
  if (e.cause == FailureCause::TooLarge) return false;
  // A WebSocket server that closed the connection with a Close frame
  // answered: it is in reach, and the next call connects anew unchecked.
  return !(client.kind == ClientKind::WebSocket && client.wsClient->closedByPeer);
}

// The chain check when one is due, then the request. A call whose check
// failed was not sent.
template <class T>
EngineFuture<T> checkedCall(JsonRpcClientRef client, Issue<T> issue, std::shared_ptr<bool> written = {}) {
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
  co_return co_await orvane::take(calling);
}

// One backend call (checkedCall); a failure to reach the server marks it
// for a check when it answers again.
template <class T>
EngineFuture<T> backendCall(JsonRpcClientRef client, Issue<T> issue, std::shared_ptr<bool> written = {}) {
  co_await orvane::raises<orvane::CancelledError>();
  auto calling = checkedCall<T>(client, std::move(issue), std::move(written));
  auto answer = co_await orvane::take(calling);
  if (!answer && unreachedBy(*client, answer.error()))
    enterState(*client, ServerState::Unreachable, answer.error().errMsg);
  co_return answer;
}

BatchTime batchNow() { return std::chrono::steady_clock::now(); }

orvane::Duration untilThen(BatchTime then) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(then - batchNow());
  return orvane::nanoseconds(std::max<int64_t>(left.count(), 0));
}

// How long a read may wait for a rate limit's window before it fails with
// the refusal instead: a little less than the bound of a check, which is
// the calls' deadline (a refusal told is better than a deadline passed),
// else a request's.
std::chrono::nanoseconds rateWaitBound(const JsonRpcClient& client) {
  const orvane::Duration bound = client.checkTimeout == orvane::InfiniteDuration
                                     ? orvane::seconds(kBackendRequestTimeoutSeconds)
                                     : client.checkTimeout;
  const std::chrono::nanoseconds whole(bound.value);
  return whole > 2 * kRateWindow ? whole - std::chrono::milliseconds(kRateWindow) / 2 : whole / 2;
}

// The wait a rate limit's refusal asks for, kept within kRetryAfterCap.
std::optional<std::chrono::seconds> askedWait(const ErrorTuple& e) {
  if (!e.retryAfter()) return std::nullopt;
  return std::min<std::chrono::seconds>(*e.retryAfter(), kRetryAfterCap);
}

// The most times a batch's refusal sends one read back to the queue
// before the read fails with it: a server whose refusals never end does
// not hold a read for ever.
constexpr int kMostReturns = 12;

// The largest number in `words` below `refused`: the limit a refusal of a
// batch of `refused` calls names ("batch size too large: 25 calls, at most
// 10"); 0 when it names none.
size_t namedLimit(std::string_view words, size_t refused) {
  size_t said = 0;
  for (size_t i = 0; i < words.size();) {
    if (!utils::isDecimalDigit(words[i])) {
      ++i;
      continue;
    }
    size_t n = 0;
    for (; i < words.size() && utils::isDecimalDigit(words[i]); ++i)
      n = std::min<size_t>(n * 10 + (words[i] - '0'), refused);
    if (n >= 1 && n < refused) said = std::max(said, n);
  }
  return said;
}

}  // namespace

// What a read waiting in its server's queue is answered with: to be sent
// apart (alone in its moment, its server takes no batch, or its batch's
// answer named it under no id of ours), its batch's result for it, or its
// failure (the error object its batch answered it with among them).
struct QueuedAnswer {
  enum class Kind : uint8_t { Apart, Answered, Failed };
  Kind kind = Kind::Apart;
  json_rpc::JsonString result;
  ErrorTuple error;
};

struct QueuedRead {
  json_rpc::BatchCall call;
  orvane::Future<QueuedAnswer> answered;
  // The most its answer may take (a proof's), 0 for the client's own
  // limit; a batch of such reads is bounded by their sum.
  uint64_t cap = 0;
  // When it was first queued, how often a refusal sent it back, and how
  // often a rate limit refused it.
  BatchTime since{};
  int returned = 0;
  int limited = 0;
  // What counts its call's waits for the server's pace (null: none), and
  // whether it waits for the pace now.
  PaceHoldRef hold;
  bool held = false;
};
using QueuedReadRef = std::shared_ptr<QueuedRead>;

namespace {

// The read waits for its server's pace from now, or no longer.
void holdRead(QueuedRead& r, BatchTime now) {
  if (r.held || !r.hold) return;
  r.held = true;
  r.hold->hold(now);
}
void releaseRead(QueuedRead& r, BatchTime now) {
  if (!r.held) return;
  r.held = false;
  r.hold->release(now);
}

// The wait of a read asked apart for its server's pace, from its start to
// its end (a scope).
class HeldByPace {
 public:
  explicit HeldByPace(PaceHoldRef hold) : hold_(std::move(hold)) {
    if (hold_) hold_->hold(batchNow());
  }
  HeldByPace(const HeldByPace&) = delete;
  HeldByPace& operator=(const HeldByPace&) = delete;
  ~HeldByPace() {
    if (hold_) hold_->release(batchNow());
  }

 private:
  PaceHoldRef hold_;
};

}  // namespace

struct CallQueue {
  std::vector<QueuedReadRef> waiting;
  bool scheduled = false;
  size_t seen = 0;  // the reads waiting at the last look
  int looks = 0;
  // The batches in flight, held until they end.
  std::vector<Future<void>> sending;
  // A batch of a size not yet answered in flight: the reads waiting go
  // once it is answered.
  bool probing = false;
  // The wait for a rate limit's window or the pace's next, and when it
  // ends; the refusal that set the window, for the reads that cannot wait
  // for its end.
  Future<void> waking;
  bool armed = false;
  BatchTime wakeAt{};
  std::optional<ErrorTuple> pausedBy;
};

namespace {

// A read asked apart from a batch, or not batched at all: it waits for
// the end of a rate limit's window and for the pace of its server (counted
// in `hold`, its call's), and one that a rate limit refuses is asked again
// once its window has passed, while the wait fits the read's bound; past
// it the read fails with the refusal.
template <class T>
EngineFuture<T> pacedRead(JsonRpcClientRef client, Issue<T> issue, PaceHoldRef hold) {
  co_await orvane::raises<orvane::CancelledError>();
  const BatchTime since = batchNow();
  const auto bound = rateWaitBound(*client);
  // The refusal a read that cannot wait until `then` (a rate limit's
  // window, or the pace's next second) fails with, if any.
  const auto tooLate = [&](BatchTime then, bool paused) -> const ErrorTuple* {
    const std::chrono::nanoseconds most = paused ? bound : kMostPaceHold;
    if (then - since <= most || !client->queue || !client->queue->pausedBy) return nullptr;
    return &*client->queue->pausedBy;
  };
  for (int asked = 0;; ++asked) {
    BatchLimits& limits = client->batchLimits;
    BatchTime sentAt{};
    for (BatchTime now = batchNow();; now = batchNow()) {
      const bool paused = limits.pausedUntil() > now;
      if (!paused && limits.allowance(now) > 0) {
        limits.sent(1, now);
        sentAt = now;
        break;
      }
      const BatchTime then = paused ? limits.pausedUntil() : limits.nextWindow(now);
      if (const ErrorTuple* refusal = tooLate(then, paused)) co_return results::err(*refusal);
      HeldByPace held(hold);
      auto waiting = orvane::sleepAsync(untilThen(then));
      co_await waiting;
    }
    auto calling = backendCall<T>(client, issue);
    auto answer = co_await orvane::take(calling);
    if (answer || !rateRefusal(answer.error())) {
      if (answer || answer.error().rpcError()) limits.took(1, batchNow(), sentAt);
      co_return answer;
    }
    noteRateLimit(*client, answer.error());
    const BatchTime until = limits.rateLimited(
        {.calls = 1, .sentAt = sentAt, .again = asked > 0, .wait = askedWait(answer.error())}, batchNow());
    if (!client->queue) client->queue = std::make_shared<CallQueue>();
    client->queue->pausedBy = answer.error();
    if (until - since > bound || !limits.stillAsking() || asked + 1 >= kMostReturns) co_return answer;
  }
}

void answerRead(const QueuedReadRef& read, QueuedAnswer answer) {
  releaseRead(*read, batchNow());
  // A reader that left (its deadline passed) has cancelled its wait.
  if (!read->answered.finished()) orvane::complete(read->answered, std::move(answer));
}

QueuedAnswer failedAnswer(ErrorTuple e) {
  QueuedAnswer a;
  a.kind = QueuedAnswer::Kind::Failed;
  a.error = std::move(e);
  return a;
}

void endQueue(CallQueue& q) {
  if (q.armed) orvane::cancelSoon(q.waking);
  q.armed = false;
  const std::vector<QueuedReadRef> waiting = std::move(q.waiting);
  q.waiting.clear();
  for (const auto& r : waiting)
    answerRead(r, failedAnswer(engineError(EngineError::BackendFetchError, "a download failed")));
}

void enqueue(const JsonRpcClientRef& client, QueuedReadRef read);
void scheduleFlush(const JsonRpcClientRef& client);
void sendWaiting(const JsonRpcClientRef& client);

Future<void> wakeQueue(std::weak_ptr<JsonRpcClient> weak, orvane::Duration after) {
  co_await orvane::sleepAsync(after);
  auto client = weak.lock();
  if (!client || !client->queue) co_return;
  // This look is spent: one it finds due later is armed anew.
  client->queue->armed = false;
  sendWaiting(client);
}

// The waiting reads look again at `then` (or sooner, where an earlier
// look is due).
void wakeAt(const JsonRpcClientRef& client, BatchTime then) {
  CallQueue& q = *client->queue;
  if (q.armed) {
    if (q.wakeAt <= then) return;
    orvane::cancelSoon(q.waking);
  }
  q.armed = true;
  q.wakeAt = then;
  q.waking = wakeQueue(client, untilThen(then));
}

// How a batch's answer for one call is taken.
enum class Fate : uint8_t {
  Answered,   // its result, or the error object that is its own answer
  Sized,      // refused for the batch's size, in words naming the batch
  Limited,    // refused by a rate limit: asked again after its window
  Unanswered  // no answer named it
};

Fate fateOf(const json_rpc::BatchAnswer& a, const ErrorTuple* e) {
  if (!a.answered) return Fate::Unanswered;
  if (!e) return Fate::Answered;
  if (e->rpcError() && json_rpc::namesTheBatch(e->rpcError()->message)) return Fate::Sized;
  if (rateRefusal(*e)) return Fate::Limited;
  return Fate::Answered;
}

// What a batch met, taken read by read: `back` the reads asked again with
// the next batches.
struct BatchOutcome {
  JsonRpcClientRef client;
  std::span<const QueuedReadRef> reads;
  std::vector<QueuedReadRef>& back;
  BatchTime sentAt;

  // The reads wait for the rate limit's window that refused them (`e`,
  // the whole request or each call), and go again together once it is
  // over; a read that cannot wait so long fails with the refusal.
  void limited(std::span<const QueuedReadRef> refused, const ErrorTuple& e, bool whole) const {
    const BatchTime now = batchNow();
    const bool again =
        std::any_of(refused.begin(), refused.end(), [](const QueuedReadRef& r) { return r->limited > 0; });
    const BatchTime until = client->batchLimits.rateLimited({.calls = refused.size(),
                                                             .sentAt = sentAt,
                                                             .whole = whole && refused.size() > 1,
                                                             .again = again,
                                                             .wait = askedWait(e)},
                                                            now);
    for (const auto& r : refused) ++r->limited;
    client->queue->pausedBy = e;
    noteRateLimit(*client, e);
    SVP_DEBUG("A rate limit refused calls of a batch, asked again after its window", topics = "vp_engine",
              ("calls", refused.size()), ("whole", whole),
              ("waitMs", std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()),
              ("pace", client->batchLimits.pace()), ("err", e.errMsg));
    const bool asking = client->batchLimits.stillAsking();
    for (const auto& r : refused) sendBack(r, e, !asking || until - r->since > rateWaitBound(*client));
  }
  // A read refused for the batch's size goes again in a smaller one.
  void sized(std::span<const QueuedReadRef> refused, const ErrorTuple& e) const {
    for (const auto& r : refused) sendBack(r, e, false);
  }
  void sendBack(const QueuedReadRef& r, const ErrorTuple& e, bool tooLate) const {
    if (tooLate || ++r->returned > kMostReturns) answerRead(r, failedAnswer(e));
    else back.push_back(r);
  }
  void failAll(const ErrorTuple& e) const {
    for (const auto& r : reads) answerRead(r, failedAnswer(e));
  }

  // The request failed as a whole.
  void failed(const ErrorTuple& e) const {
    const size_t n = reads.size();
    BatchLimits& limits = client->batchLimits;
    // A client stopped meanwhile sends nothing more.
    if (!client->started) return failAll(e);
    if (rateRefusal(e)) return limited(reads, e, true);
    // A refusal of its size by status: a 413, a 400 whose words name the
    // batch (a plain one is told apart first, refusedBy400), a WebSocket
    // close for a message too big, an answer too large for the client or
    // that is no JSON-RPC answer to a batch.
    const bool bySize = (e.cause == FailureCause::HttpStatus && (e.httpStatus() == 413 || e.httpStatus() == 400)) ||
                        causeOf(e) == FailureCause::TooLarge || causeOf(e) == FailureCause::Undecodable;
    if (bySize) {
      SVP_DEBUG("The server refused a batch for its size", topics = "vp_engine", ("calls", n), ("err", e.errMsg));
      limits.refused(n, namedLimit(e.words(), n), batchNow());
      return sized(reads, e);
    }
    // An answer that broke off (cut, its connection dropped) from a server
    // that answers: asked again in smaller batches; a few calls that break
    // too are the server's outage.
    const bool broke = causeOf(e) == FailureCause::Unreached && e.cause != FailureCause::HttpStatus;
    const bool answers = !client->expectedChainId || client->chainCheck->state == ServerState::Serving;
    if (broke && answers && limits.broke(n, batchNow())) {
      SVP_DEBUG("A batch's answer broke off, asked again smaller", topics = "vp_engine", ("calls", n),
                ("err", e.errMsg));
      return sized(reads, e);
    }
    if (unreachedBy(*client, e)) enterState(*client, ServerState::Unreachable, e.errMsg);
    failAll(e);
  }

  // The server answered the batch with a single answer: a rate limit's
  // window to wait, the server's passing state (those reads' failure), or
  // a refusal of the batch.
  void answeredWhole(const ErrorTuple& e) const {
    const size_t n = reads.size();
    if (rateRefusal(e)) return limited(reads, e, true);
    if (e.rpcError() && !json_rpc::namesTheBatch(e.rpcError()->message) && saidBy(e.rpcError().get()) == Said::Passing)
      return failAll(e);
    SVP_DEBUG("The server refused a batch", topics = "vp_engine", ("calls", n), ("err", e.errMsg));
    client->batchLimits.refused(n, e.rpcError() ? namedLimit(e.rpcError()->message, n) : 0, batchNow());
    sized(reads, e);
  }

  // The server answered call by call.
  void answered(json_rpc::BatchAnswers& got) const {
    const size_t n = reads.size();
    std::vector<std::optional<ErrorTuple>> errors(n);
    std::vector<Fate> fates(n);
    for (size_t i = 0; i < n; ++i) {
      if (got.calls[i].failure)
        errors[i] = backendErrorOf(*client, got.calls[i].failure, {client->requestTimeout, kOwnRequestBound});
      fates[i] = fateOf(got.calls[i], errors[i] ? &*errors[i] : nullptr);
    }
    const size_t first = capOf(fates, errors, got.foreign);
    if (first > 0) {
      SVP_DEBUG("The server answered the first calls of a batch only", topics = "vp_engine", ("calls", n),
                ("answered", first));
      client->batchLimits.capped(first, n, batchNow());
    }
    std::vector<QueuedReadRef> limitedReads;
    std::optional<ErrorTuple> limitedBy;
    const ErrorTuple* sizedBy = nullptr;
    for (size_t i = 0; i < n && !sizedBy; ++i)
      if (fates[i] == Fate::Sized) sizedBy = &*errors[i];
    for (size_t i = 0; i < n; ++i) {
      const QueuedReadRef& r = reads[i];
      if (first > 0 && i >= first) {
        sendBack(r, errors[i] ? *errors[i] : leftOut(), false);
        continue;
      }
      switch (fates[i]) {
        case Fate::Answered: {
          QueuedAnswer a;
          if (errors[i]) {
            a = failedAnswer(std::move(*errors[i]));
          } else {
            a.kind = QueuedAnswer::Kind::Answered;
            a.result = std::move(got.calls[i].result);
          }
          answerRead(r, std::move(a));
          break;
        }
        case Fate::Sized: sendBack(r, *errors[i], false); break;
        case Fate::Limited:
          limitedReads.push_back(r);
          if (!limitedBy) limitedBy = errors[i];
          break;
        // Left out of a batch refused for its size (as geth refuses one,
        // for its first call only): asked again in a smaller one. Else its
        // answer may be one that named no call of ours (an id rewritten, an
        // error object with a null id): asked once more, in the next batch;
        // left unanswered again, it fails.
        case Fate::Unanswered:
          if (sizedBy) sendBack(r, *sizedBy, false);
          else if (r->returned > 0) answerRead(r, failedAnswer(leftOut()));
          else sendBack(r, leftOut(), false);
          break;
      }
    }
    const auto taken = std::count(fates.begin(), fates.end(), Fate::Answered);
    if (taken > 0) client->batchLimits.took(static_cast<size_t>(taken), batchNow(), sentAt);
    if (sizedBy && first == 0) {
      SVP_DEBUG("The server refused calls of a batch for its size", topics = "vp_engine", ("calls", n),
                ("err", sizedBy->errMsg));
      client->batchLimits.refused(n, namedLimit(sizedBy->rpcError()->message, n), batchNow());
    } else if (first == 0) {
      client->batchLimits.answered(n);
    }
    if (!limitedReads.empty()) limited(limitedReads, *limitedBy, false);
  }

  // The count of the first calls answered when the others were refused
  // alike for the batch (left out, nothing answered under another id; or
  // each with one error object that is no rate limit nor the call's own
  // lack, two at least): a cap of that many. 0 when the answer is not so.
  static size_t capOf(const std::vector<Fate>& fates, const std::vector<std::optional<ErrorTuple>>& errors,
                      size_t foreign) {
    const size_t n = fates.size();
    size_t first = 0;
    while (first < n && fates[first] == Fate::Answered && !errors[first]) ++first;
    if (first == 0 || first == n) return 0;
    const bool leftOut = foreign == 0 && std::all_of(fates.begin() + static_cast<ptrdiff_t>(first), fates.end(),
                                                     [](Fate f) { return f == Fate::Unanswered; });
    if (leftOut) return first;
    if (n - first < 2 || !errors[first] || !errors[first]->rpcError()) return 0;
    const RpcErrorObject& o = errors[first]->rpcError().get();
    const Said said = saidBy(o);
    if (said != Said::Other && said != Said::RequestLimited && fates[first] != Fate::Sized) return 0;
    for (size_t i = first; i < n; ++i)
      if (!errors[i] || !errors[i]->rpcError() || errors[i]->rpcError().get() != o) return 0;
    return first;
  }
  static ErrorTuple leftOut() {
    return engineError(EngineError::BackendDecodingError, "the batch left the call unanswered");
  }
};

// The most calls of one batch of a moment's `calls` reads to `client`:
// the size its server takes now (`size`), and on a near server
// (nearServer), for a moment of more than kNearFewReads, no more than
// kNearBatchCalls, the reads spread over kNearBatchSpread requests at
// least.
size_t batchLimit(const JsonRpcClient& client, size_t calls, size_t size) {
  const size_t limit = std::max<size_t>(size, 1);
  if (!nearServer(client) || calls <= kNearFewReads) return limit;
  const size_t spread = std::max<size_t>((calls + kNearBatchSpread - 1) / kNearBatchSpread, 1);
  return std::min({limit, kNearBatchCalls, spread});
}

// Reads left unanswered by a cancelled send are told so, never left
// waiting.
struct FailsUnanswered {
  std::vector<QueuedReadRef>* reads;
  ~FailsUnanswered() {
    for (const auto& r : *reads)
      answerRead(r, failedAnswer(engineError(EngineError::BackendFetchError, "a download failed")));
  }
};

// The batch of `reads` (none of them capped, or all), sent to `client`.
EngineFuture<json_rpc::BatchAnswers> sendBatch(const JsonRpcClientRef& client, std::span<const QueuedReadRef> reads) {
  std::vector<json_rpc::BatchCall> part;
  part.reserve(reads.size());
  uint64_t cap = 0;
  for (const auto& r : reads) {
    part.push_back(r->call);
    cap = r->cap > UINT64_MAX - cap ? UINT64_MAX : cap + r->cap;
  }
  return checkedCall<json_rpc::BatchAnswers>(client, [part = std::move(part), cap](json_rpc::RpcClientRef c) {
    return json_rpc::callBatch(std::move(c), part, cap, kRead);
  });
}

// A plain HTTP 400 to a batch of several calls: refused for its size, or
// for one of its calls the server cannot take (a strict server answers a
// batch holding a call it cannot read with 400, and that call alone too).
// Which one it was is told by the same reads in smaller batches
// (refusedBy400) before the size learns anything of it.
bool unclear400(const ErrorTuple& e, size_t calls) {
  return calls > 1 && e.cause == FailureCause::HttpStatus && e.httpStatus() == 400 &&
         !json_rpc::namesTheBatch(e.words());
}

Future<bool> answerBatch(JsonRpcClientRef client, std::vector<QueuedReadRef> reads,
                         EngineFuture<json_rpc::BatchAnswers> sending, BatchTime sentAt,
                         std::shared_ptr<std::vector<QueuedReadRef>> back);

// A read of a batch refused with a plain 400, asked alone: answered with
// its result, or with the error object that is its answer; a 400 alone
// fails it with the server's words (whether that was the batch's refusal).
// Any other failure leaves it to its reader, asked apart at the pace of its
// server. Raises: CancelledError.
Future<bool> answerLone(JsonRpcClientRef client, QueuedReadRef read) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<QueuedReadRef> lone{read};
  const FailsUnanswered unanswered{&lone};
  const json_rpc::BatchCall& call = read->call;
  auto asking = checkedCall<json_rpc::JsonString>(
      client, [name = call.name, params = call.params, cap = read->cap](json_rpc::RpcClientRef c) {
        return json_rpc::call(std::move(c), name, params, cap, kRead);
      });
  auto got = co_await orvane::take(asking);
  if (got) {
    QueuedAnswer a;
    a.kind = QueuedAnswer::Kind::Answered;
    a.result = std::move(*got);
    answerRead(read, std::move(a));
    co_return false;
  }
  const ErrorTuple& e = got.error();
  const bool refused = e.cause == FailureCause::HttpStatus && e.httpStatus() == 400;
  if (refused || (e.rpcError() && !rateRefusal(e))) answerRead(read, failedAnswer(e));
  else answerRead(read, QueuedAnswer{});
  co_return refused;
}

// The reads of a batch refused with a plain 400 (`e`), asked again in two
// halves at once, a lone read alone (answerLone), a half refused so again
// halved in turn: whether a call of them was refused alone. When none was,
// every call was answered in a smaller batch, and the 400 refused the
// batch's size: the size learns it. The size is kept otherwise (a 400 to
// one call says nothing of the size), and the other reads are answered.
// Raises: CancelledError.
Future<bool> refusedBy400(JsonRpcClientRef client, std::vector<QueuedReadRef> reads, ErrorTuple e,
                          std::shared_ptr<std::vector<QueuedReadRef>> back) {
  co_await orvane::raises<orvane::CancelledError>();
  const size_t n = reads.size();
  SVP_DEBUG("The server refused a batch with HTTP 400, asked again in halves", topics = "vp_engine", ("calls", n),
            ("err", e.errMsg));
  const std::span<const QueuedReadRef> all(reads);
  std::vector<Future<bool>> halves;
  const BatchTime sentAt = batchNow();
  // Its calls go again: the pace counts them again.
  client->batchLimits.sent(n, sentAt);
  for (const auto half : {all.first(n / 2), all.subspan(n / 2)}) {
    if (half.size() == 1) halves.push_back(answerLone(client, half.front()));
    else halves.push_back(answerBatch(client, {half.begin(), half.end()}, sendBatch(client, half), sentAt, back));
  }
  co_await orvane::allFutures(halves);
  // A half cancelled, or that raised, found nothing of its calls: no
  // call refused alone either.
  const bool byACall =
      std::any_of(halves.begin(), halves.end(), [](const Future<bool>& f) { return f.completed() && f.value(); });
  if (!byACall) {
    SVP_DEBUG("The server refused a batch for its size", topics = "vp_engine", ("calls", n), ("err", e.errMsg));
    client->batchLimits.refused(n, namedLimit(e.words(), n), batchNow());
  }
  co_return byACall;
}

// What the batch of `reads` sent at `sentAt` met, taken by its reads
// (BatchOutcome) as soon as its request ends, whatever the other batches
// of their moment are still waiting for: a read of a quick batch (a walk's
// blocks) is not held by a slow one beside it (whole blocks). The reads it
// sends back go in `back`. Whether a call of them was refused alone with
// HTTP 400, where a plain 400 refused the batch (refusedBy400). Raises:
// CancelledError.
Future<bool> answerBatch(JsonRpcClientRef client, std::vector<QueuedReadRef> reads,
                         EngineFuture<json_rpc::BatchAnswers> sending, BatchTime sentAt,
                         std::shared_ptr<std::vector<QueuedReadRef>> back) {
  co_await orvane::raises<orvane::CancelledError>();
  const FailsUnanswered unanswered{&reads};
  co_await orvane::join(sending);
  const BatchOutcome outcome{client, reads, *back, sentAt};
  std::optional<ErrorTuple> refused400;
  if (!sending.completed()) {
    outcome.failAll(engineError(EngineError::BackendFetchError, "a download failed"));
  } else if (auto& got = sending.value(); !got) {
    if (client->started && unclear400(got.error(), reads.size())) refused400 = std::move(got).error();
    else outcome.failed(got.error());
  } else if (got->whole) {
    outcome.answeredWhole(backendErrorOf(*client, got->whole, {client->requestTimeout, kOwnRequestBound}));
  } else {
    outcome.answered(*got);
  }
  // The reads are the halves' now; a cancelled wait for them leaves them to
  // the halves' own ends.
  std::vector<QueuedReadRef> halved;
  if (refused400) halved = std::move(reads);
  reads.clear();
  if (!refused400) co_return false;
  auto halving = refusedBy400(client, std::move(halved), std::move(*refused400), back);
  co_return co_await orvane::take(halving);
}

// The batches of `reads`, at most batchLimit's calls each, all at once (one
// alone when it is a probe of a size not yet answered, of that size;
// `busy`: batches sent before are still waiting for their answers), each
// taken by its reads as it ends (answerBatch): those refused for the
// batch's size, or by a rate limit, go back to the queue once every batch
// has ended, for batches of the size that comes of it or for the window's
// end.
Future<void> sendQueued(JsonRpcClientRef client, std::vector<QueuedReadRef> reads, bool probe, bool busy) {
  co_await orvane::raises<orvane::CancelledError>();
  // A probe that ends lets the reads waiting for it go.
  struct ProbeEnds {
    JsonRpcClientRef client;
    bool probe;
    ~ProbeEnds() {
      if (probe && client->queue) client->queue->probing = false;
    }
  } probeEnds{client, probe};
  const size_t n = reads.size();
  const BatchTime sentAt = batchNow();
  const size_t size = client->batchLimits.size(sentAt);
  const size_t limit = probe ? std::max<size_t>(size, 1) : batchLimit(*client, n, size);
  // A near server's proofs go one per request while batches sent before
  // are still on their way to it, or in a moment of more than a few reads
  // (see kNearServerAnswer); a probe keeps its size.
  const bool proofsApart = nearServer(*client) && !probe && (busy || n > kNearFewReads);
  const size_t cappedLimit = proofsApart ? 1 : limit;
  auto back = std::make_shared<std::vector<QueuedReadRef>>();
  std::vector<Future<bool>> answering;
  // Reads bounded by a cap of their own (proofs) go in batches of their
  // own, bounded by the caps' sum; the others within the client's own limit.
  std::stable_partition(reads.begin(), reads.end(), [](const QueuedReadRef& r) { return r->cap == 0; });
  for (size_t at = 0; at < n;) {
    const bool capped = reads[at]->cap != 0;
    const size_t most = capped ? cappedLimit : limit;
    size_t end = at;
    while (end < n && end - at < most && (reads[end]->cap != 0) == capped) ++end;
    const std::span<const QueuedReadRef> part(reads.begin() + static_cast<ptrdiff_t>(at),
                                              reads.begin() + static_cast<ptrdiff_t>(end));
    answering.push_back(answerBatch(client, {part.begin(), part.end()}, sendBatch(client, part), sentAt, back));
    at = end;
  }
  reads.clear();
  co_await orvane::allFutures(answering);
  if (probe) client->queue->probing = false;
  probeEnds.probe = false;
  // The reads sent back go ahead of those queued since: the oldest first.
  CallQueue& q = *client->queue;
  q.waiting.insert(q.waiting.begin(), back->begin(), back->end());
  if (!q.waiting.empty()) scheduleFlush(client);
}

// The waiting reads wait for their server's pace until `then` (its rate
// limit's window, `paused`, or the pace's next second): held so
// (holdRead), but those that cannot wait so long (rateWaitBound for a
// window, kMostPaceHold for the pace) fail with the refusal that set it.
void waitForPace(const JsonRpcClientRef& client, BatchTime then, BatchTime now, bool paused) {
  CallQueue& q = *client->queue;
  if (q.pausedBy) {
    const std::chrono::nanoseconds bound = paused ? rateWaitBound(*client) : kMostPaceHold;
    std::erase_if(q.waiting, [&](const QueuedReadRef& r) {
      if (then - r->since <= bound) return false;
      answerRead(r, failedAnswer(*q.pausedBy));
      return true;
    });
  }
  for (const auto& r : q.waiting) holdRead(*r, now);
  if (!q.waiting.empty()) wakeAt(client, then);
}

// The reads waiting go, as many as the server's limits let go now: none
// before a rate limit's window ends, as many as the pace leaves of the
// second, and only one batch while a size not yet answered is probed; the
// others wait for the window, the next second (waitForPace) or the probe.
void sendWaiting(const JsonRpcClientRef& client) {
  CallQueue& q = *client->queue;
  std::erase_if(q.waiting, [](const QueuedReadRef& r) {
    if (!r->answered.finished()) return false;
    releaseRead(*r, batchNow());
    return true;
  });
  if (q.waiting.empty()) return;
  const BatchTime now = batchNow();
  BatchLimits& limits = client->batchLimits;
  if (limits.pausedUntil() > now) return waitForPace(client, limits.pausedUntil(), now, true);
  if (q.probing) {
    for (const auto& r : q.waiting) releaseRead(*r, now);
    return;
  }
  const size_t room = limits.allowance(now, q.waiting.size());
  if (room == 0) return waitForPace(client, limits.nextWindow(now, q.waiting.size()), now, false);
  const size_t size = limits.size(now);
  size_t take = std::min(room, q.waiting.size());
  bool probe = limits.probing() && size > 1;
  if (probe) take = std::min(take, size);
  // A higher pace tried: the calls within the pace that held go first,
  // the others once they are answered.
  if (const size_t first = limits.beforeTheTry(now); first > 0 && first < take) {
    take = first;
    probe = true;
  }
  std::vector<QueuedReadRef> reads(q.waiting.begin(), q.waiting.begin() + static_cast<ptrdiff_t>(take));
  q.waiting.erase(q.waiting.begin(), q.waiting.begin() + static_cast<ptrdiff_t>(take));
  for (const auto& r : reads) releaseRead(*r, now);
  // Those the pace leaves wait for it; those a probe leaves, for the
  // server's answer.
  const bool paced = take == room && !q.waiting.empty();
  for (const auto& r : q.waiting) paced ? holdRead(*r, now) : releaseRead(*r, now);
  // Asked apart, each through the pace itself: no batch of them to wait
  // for, so the others wait for the pace's next second.
  const bool apart = reads.size() <= 1 || size <= 1;
  if (apart) probe = false;
  if (!apart) limits.sent(reads.size(), now);
  if (!q.waiting.empty() && !probe) wakeAt(client, limits.nextWindow(now, q.waiting.size()));
  if (apart) {
    for (const auto& r : reads) answerRead(r, QueuedAnswer{});
    return;
  }
  q.probing = probe;
  std::erase_if(q.sending, [](const Future<void>& f) { return f.finished(); });
  const bool busy = !q.sending.empty();
  q.sending.push_back(sendQueued(client, std::move(reads), probe, busy));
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
  sendWaiting(client);
}

void scheduleFlush(const JsonRpcClientRef& client) {
  CallQueue& q = *client->queue;
  if (q.scheduled) return;
  q.scheduled = true;
  orvane::callSoon(&flushQueue, new std::weak_ptr<JsonRpcClient>(client));
}

void enqueue(const JsonRpcClientRef& client, QueuedReadRef read) {
  if (!client->queue) client->queue = std::make_shared<CallQueue>();
  client->queue->waiting.push_back(std::move(read));
  scheduleFlush(client);
}

// A read that goes with the others of its moment (the client's queue): its
// answer decoded from its batch's, or asked apart through `issue` where it
// went alone, its server takes no batch, or its batch's answer named it
// under no id of ours. An error object its batch answered it with is its
// answer, as it would be apart (state the server has pruned among them):
// it is not asked again.
// The issue of a read asked apart is made only then (`makeIssue()`): most
// reads go in a batch, and an issue's closure costs an allocation.
template <class T, class MakeIssue>
EngineFuture<T> queuedCallMade(JsonRpcClientRef client, json_rpc::BatchCall call, MakeIssue makeIssue,
                               uint64_t cap = 0) {
  co_await orvane::raises<orvane::CancelledError>();
  PaceHoldRef hold = heldPace();
  QueuedAnswer got;
  if (client->batchLimits.size(batchNow()) > 1) {
    auto read = std::make_shared<QueuedRead>();
    read->call = std::move(call);
    read->cap = cap;
    read->since = batchNow();
    read->hold = hold;
    read->answered = orvane::newFuture<QueuedAnswer>();
    auto waiting = read->answered;
    enqueue(client, std::move(read));
    got = co_await orvane::take(waiting);
  }
  if (got.kind == QueuedAnswer::Kind::Failed) co_return results::err(std::move(got.error));
  if (got.kind == QueuedAnswer::Kind::Apart) {
    auto calling = pacedRead<T>(client, makeIssue(), std::move(hold));
    co_return co_await orvane::take(calling);
  }
  std::exception_ptr failure;
  T value{};
  try {
    value = web3::decodeResult<T>(std::move(got.result));
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) co_return results::err(backendErrorOf(*client, failure, {client->requestTimeout, kOwnRequestBound}));
  co_return results::ok(std::move(value));
}

template <class T>
EngineFuture<T> queuedCall(JsonRpcClientRef client, json_rpc::BatchCall call, Issue<T> issue, uint64_t cap = 0) {
  return queuedCallMade<T>(
      std::move(client), std::move(call), [issue = std::move(issue)]() mutable { return std::move(issue); }, cap);
}

// `queuedCall` of each of `calls`: their values in that order, or the
// first failure.
template <class T>
EngineFuture<std::vector<T>> queuedCalls(JsonRpcClientRef client, std::vector<json_rpc::BatchCall> calls,
                                         std::function<Issue<T>(size_t)> issueOf) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<EngineFuture<T>> asked;
  asked.reserve(calls.size());
  const auto issues = std::make_shared<const std::function<Issue<T>(size_t)>>(std::move(issueOf));
  for (size_t i = 0; i < calls.size(); ++i)
    asked.push_back(queuedCallMade<T>(client, std::move(calls[i]), [issues, i] { return (*issues)(i); }));
  co_await orvane::allFutures(asked);
  std::vector<T> out;
  out.reserve(asked.size());
  for (auto& f : asked) {
    if (!f.completed()) co_return results::err(engineError(EngineError::BackendFetchError, "a download failed"));
    auto got = std::move(f.value());
    SVP_CO_TRY(got);
    out.push_back(std::move(*got));
  }
  co_return results::ok(std::move(out));
}

// The batch call of `name` with `params`, moved in (a braced list would
// copy each parameter's text).
template <class... P>
json_rpc::BatchCall batchCall(std::string name, P&&... params) {
  json_rpc::BatchCall c;
  c.name = std::move(name);
  c.params.positional.reserve(sizeof...(P));
  (c.params.positional.push_back(std::forward<P>(params)), ...);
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

  bool pacesReads() const override { return true; }

  EngineFuture<UInt256> eth_chainId() override { return backendCall<UInt256>(client_, kAskChainId); }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blkHash, bool fullTransactions) override {
    return getBlock(byHash(blkHash), fullTransactions);
  }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blkNum, bool fullTransactions) override {
    return getBlock(std::move(blkNum), fullTransactions);
  }
  EngineFuture<BlockObjectRef> eth_getUncleByBlockHashAndIndex(Hash32 blkHash, Quantity index) override {
    return queuedCall<BlockObjectRef>(
        client_, batchCall("eth_getUncleByBlockHashAndIndex", web3::paramText(blkHash), web3::paramText(index)),
        [=](RpcClientRef c) { return web3::eth_getUncleByBlockHashAndIndex(std::move(c), blkHash, index); });
  }
  EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId) override {
    // Refused as it arrives once it is longer than any valid proof can be
    // (a batch of proofs, than theirs together). The proofs of one moment
    // go as one batch, on one connection; to a near server busy with other
    // reads, or in a moment of many reads, each as a request of its own.
    const uint64_t cap = proofAnswerCap(slots.size());
    return queuedCall<ProofResponse>(
        client_, batchCall("eth_getProof", web3::paramText(address), web3::paramText(slots), web3::paramText(blockId)),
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
    return pacedRead<AccessListResult>(
        client_, [=](RpcClientRef c) { return web3::eth_createAccessList(std::move(c), args, blockId); }, heldPace());
  }
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier blockId) override {
    return queuedCall<Bytes>(client_, batchCall("eth_getCode", web3::paramText(address), web3::paramText(blockId)),
                             [=](RpcClientRef c) { return web3::eth_getCode(std::move(c), address, blockId); });
  }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockId) override {
    return getReceipts(std::move(blockId));
  }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) override {
    return queuedCall<ReceiptObjectRef>(
        client_, batchCall("eth_getTransactionReceipt", web3::paramText(txHash)),
        [=](RpcClientRef c) { return web3::eth_getTransactionReceipt(std::move(c), txHash); });
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) override {
    return queuedCall<TransactionObjectRef>(
        client_, batchCall("eth_getTransactionByHash", web3::paramText(txHash)),
        [=](RpcClientRef c) { return web3::eth_getTransactionByHash(std::move(c), txHash); });
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filterOptions) override {
    return pacedRead<std::vector<LogObject>>(
        client_, [=](RpcClientRef c) { return web3::eth_getLogs(std::move(c), filterOptions); }, heldPace());
  }
  EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity blockCount, RtBlockIdentifier newestBlock,
                                                std::vector<double> percentiles) override {
    return pacedRead<FeeHistoryResult>(
        client_,
        [=](RpcClientRef c) {
          return verified_proxy::eth_feeHistory(std::move(c), blockCount, newestBlock, percentiles);
        },
        heldPace());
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
  EngineFuture<std::vector<ReceiptContentList>> getBlocksReceiptContents(std::vector<RtBlockIdentifier> ids) override {
    std::vector<json_rpc::BatchCall> calls;
    calls.reserve(ids.size());
    for (const auto& id : ids) calls.push_back(receiptsCall(id));
    return queuedCalls<ReceiptContentList>(client_, std::move(calls), [ids](size_t i) {
      return [id = ids[i]](RpcClientRef c) { return web3::blockReceiptContents(std::move(c), id); };
    });
  }
  EngineFuture<std::vector<BlockTransactionsRef>> getBlocksTransactions(std::vector<RtBlockIdentifier> ids) override {
    std::vector<json_rpc::BatchCall> calls;
    calls.reserve(ids.size());
    for (const auto& id : ids) calls.push_back(blockCall(id, true));
    return queuedCalls<BlockTransactionsRef>(client_, std::move(calls), [ids](size_t i) {
      return [id = ids[i]](RpcClientRef c) {
        return id.kind == web3::BlockIdentifierKind::bidHash ? web3::blockTransactionsByHash(std::move(c), id.hash)
                                                             : web3::blockTransactionsByNumber(std::move(c), id);
      };
    });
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
                     hashed ? web3::paramText(id.hash) : web3::paramText(id), web3::paramText(fullTransactions));
  }
  static Issue<BlockObjectRef> blockIssue(RtBlockIdentifier id, bool fullTransactions) {
    return [id = std::move(id), fullTransactions](RpcClientRef c) {
      return id.kind == web3::BlockIdentifierKind::bidHash
                 ? web3::eth_getBlockByHash(std::move(c), id.hash, fullTransactions)
                 : web3::eth_getBlockByNumber(std::move(c), id, fullTransactions);
    };
  }
  static json_rpc::BatchCall receiptsCall(const RtBlockIdentifier& id) {
    return batchCall("eth_getBlockReceipts", web3::paramText(id));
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

bool nearServer(const JsonRpcClient& client) noexcept {
  return client.quickestAnswer && *client.quickestAnswer < client.nearWithin;
}

ExecutionApiBackendRef getExecutionApiBackend(const JsonRpcClientRef& client) {
  return std::make_shared<JsonRpcExecutionBackend>(client);
}

}  // namespace verified_proxy
