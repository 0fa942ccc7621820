/*
 * Builds a JSON-RPC client for an HTTP or WebSocket URL and wraps it as a table of `eth_*`
 * functions. The entries run through `backendCall`, which reconnects a dropped WebSocket, sends
 * the request under a time limit and has `backendErrorOf` turn a thrown error into an
 * `EngineResult`. `init` only builds the client; `start` connects it and sets the `started` flag,
 * which `stop` clears. Reconnection and the classing of transport errors both read that flag.
 */
#include "verified_proxy/json_rpc_backend.hpp"

#include <utility>

#include "orvane/combinators.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "web3/eth_api.hpp"

namespace verified_proxy {

using json_rpc::JsonRpcError;
using orvane::Future;

// `init` creates only the client that matches `kind`, so code that serves both transports has to
// come through here instead of picking a pointer itself.
json_rpc::RpcClientRef JsonRpcClient::rpcClient() const {
  if (kind == ClientKind::Http) return json_rpc::RpcClientRef(httpClient.get());
  return json_rpc::RpcClientRef(wsClient.get());
}

EngineResult<JsonRpcClientRef> init(const std::string& url) {
  // The comparison below is against lower-case names, so "WSS" in a URL still selects the
  // WebSocket client.
  std::string scheme = orvane::toLowerAscii(orvane::parseUri(url).scheme);
  auto client = std::make_shared<JsonRpcClient>();
  client->url = url;
  if (scheme == "http" || scheme == "https") {
    client->kind = ClientKind::Http;
    // Connections to the server are kept and reused: every verified answer
    // costs one or more backend calls, each of which would otherwise open
    // its own connection.
    client->httpClient = json_rpc::newRpcHttpClient(json_rpc::kDefaultMaxMessageSize, nullptr,
                                                    {orvane::HttpClientFlag::Http11Pipeline});
  } else if (scheme == "ws" || scheme == "wss") {
    client->kind = ClientKind::WebSocket;
    client->wsClient = json_rpc::newRpcWebSocketClient();
  } else {
    return results::err(engineError(EngineError::BackendError, "Invalid URL scheme: " + scheme));
  }
  return results::ok(std::move(client));
}

namespace {

Future<void> connectClient(JsonRpcClientRef client) {
  if (client->kind == ClientKind::Http) {
    co_await json_rpc::connect(client->httpClient, client->url);
  } else {
    co_await json_rpc::connect(client->wsClient, client->url);
  }
}

}  // namespace

// A failed connection comes back as a `BackendError` result, while a cancellation passes through
// as an exception. `started` is set only after the connection stands, so a client whose start
// failed is not reconnected by later calls.
Future<EngineResult<void>> start(JsonRpcClientRef client) {
  co_await orvane::raises<orvane::CancelledError>();
  std::string failure;
  try {
    auto connecting = connectClient(client);
    co_await connecting;
  } catch (const JsonRpcError& e) {
    failure = e.message();
  }
  if (!failure.empty()) co_return results::err(engineError(EngineError::BackendError, failure));
  client->started = true;
  co_return results::ok();
}

Future<void> stop(JsonRpcClientRef client) {
  // Cleared before the close is awaited: a call that arrives while the connection is closing then
  // finds the client stopped, and `ensureConnected` does not open it again.
  client->started = false;
  auto closing = client->rpcClient()->close();
  co_await closing;
}

// Sorts a failure by rethrowing it. Handlers are tried from top to bottom, so the specific types
// must stay above `JsonRpcError` and `CatchableError`. `backendCall` passes in nothing but
// `CatchableError`s, so the last handler takes whatever the others leave.
ErrorTuple backendErrorOf(const JsonRpcClient& client, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const orvane::AsyncTimeoutError&) {
    return engineError(EngineError::BackendFetchError, "request timed out");
  } catch (const json_rpc::RpcPostError& e) {
    // Our request texts always encode: a failed send is a connection that
    // could not be made or broke.
    return engineError(EngineError::BackendFetchError, e.message());
  } catch (const json_rpc::ErrorResponse& e) {
    // The status line as the server sent it: a reason phrase alone ("Bad
    // Gateway", or nothing at all) hides the code a user looks up.
    std::string line = "HTTP " + std::to_string(e.status);
    // Status 502 with the phrase "Bad Gateway" reads "HTTP 502 Bad Gateway"; with an empty phrase
    // it reads "HTTP 502", without a trailing space.
    if (!e.message().empty()) line += " " + e.message();
    return engineError(EngineError::BackendFetchError, line);
  } catch (const json_rpc::RpcResponseError& e) {
    // The server did answer, with an error of its own. It is kept in two forms: as JSON text in
    // the message, and as code, message and data in `rpcError`, from which `runHandler` can give
    // the client the same error object.
    ErrorTuple answered = engineError(EngineError::BackendDecodingError, json_rpc::toJsonError(e));
    answered.rpcError = results::some(RpcErrorObject{e.code, e.message(), e.data.text});
    return answered;
  } catch (const json_rpc::RpcTransportError& e) {
    // On a started client the transport failed under the call; otherwise
    // the client was never connected or has been stopped.
    return engineError(client.started ? EngineError::BackendFetchError : EngineError::BackendDecodingError,
                       e.message());
  } catch (const JsonRpcError& e) {
    return engineError(EngineError::BackendDecodingError, e.message());
  } catch (const results::CatchableError& e) {
    return engineError(EngineError::BackendError, e.message());
  }
}

namespace {

// A WebSocket client whose receive loop has ended connects again; calls
// that arrive meanwhile wait for the same attempt.
Future<void> ensureConnected(JsonRpcClientRef client) {
  // A null `transport` is the sign of a lost connection. HTTP clients and clients that are not
  // started pass straight through.
  if (client->kind != ClientKind::WebSocket || !client->started || client->wsClient->transport) co_return;
  // A finished attempt, whether it succeeded or failed, may be followed by a new one; an
  // unfinished one is shared. Two calls arriving during one reconnection therefore cause one
  // connect, and the next call after a failed attempt tries again.
  if (!client->reconnecting || client->reconnecting.finished()) {
    client->reconnecting = json_rpc::connect(client->wsClient, client->url);
  }
  // A local copy, because another call may put a new attempt into `client->reconnecting` while
  // this one is suspended.
  auto pending = client->reconnecting;
  co_await pending;
}

template <class T>
using Issue = std::function<Future<T>(json_rpc::RpcClientRef)>;

// The request is passed as a function so that it is made only once the connection is up; a request
// created by the caller would start before the reconnection.
template <class T>
Future<T> issueConnected(JsonRpcClientRef client, Issue<T> issue) {
  auto connecting = ensureConnected(client);
  co_await connecting;
  auto pending = issue(client->rpcClient());
  T value = co_await pending;
  co_return value;
}

// One backend call: the request through `issue`, bounded by the client's
// time limit, its outcome as an EngineResult.
template <class T>
EngineFuture<T> backendCall(JsonRpcClientRef client, Issue<T> issue) {
  co_await orvane::raises<orvane::CancelledError>();
  std::exception_ptr failure;
  T value{};
  try {
    // The limit covers reconnecting and the call together, so a slow reconnection leaves less time
    // for the answer. Running out of it ends as "request timed out".
    auto limited = orvane::wait(issueConnected<T>(client, std::move(issue)), client->requestTimeout);
    value = co_await limited;
  } catch (const orvane::CancelledError&) {
    // A cancelled caller must see its cancellation, not a backend error that might be taken for a
    // failed server.
    throw;
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) co_return results::err(backendErrorOf(*client, failure));
  co_return results::ok(std::move(value));
}

}  // namespace

// The server reads these parameters by position, so the order of the three pushes is part of the
// request.
Future<FeeHistoryResult> eth_feeHistory(json_rpc::RpcClientRef client, Quantity blockCount,
                                        RtBlockIdentifier newestBlock, std::vector<double> rewardPercentiles) {
  json_rpc::RequestParamsTx tx;
  tx.positional.push_back(web3::paramText(blockCount));
  tx.positional.push_back(web3::paramText(newestBlock));
  tx.positional.push_back(web3::paramText(rewardPercentiles));
  return web3::completeCall<FeeHistoryResult>(json_rpc::call(std::move(client), "eth_feeHistory", std::move(tx)));
}

// Each entry holds the client by shared pointer, so the table keeps it alive. The inner lambdas
// copy their arguments because the request may be made only after a reconnection, when the entry's
// own parameters are gone.
ExecutionApiBackend getExecutionApiBackend(const JsonRpcClientRef& client) {
  using json_rpc::RpcClientRef;
  ExecutionApiBackend b;
  b.eth_chainId = [client]() {
    return backendCall<UInt256>(client, [](RpcClientRef c) {
      return web3::completeCall<UInt256>(json_rpc::call(std::move(c), "eth_chainId", {}));
    });
  };
  b.eth_getBlockByHash = [client](Hash32 blkHash, bool fullTransactions) {
    return backendCall<BlockObjectRef>(
        client, [=](RpcClientRef c) { return web3::eth_getBlockByHash(std::move(c), blkHash, fullTransactions); });
  };
  b.eth_getBlockByNumber = [client](RtBlockIdentifier blkNum, bool fullTransactions) {
    return backendCall<BlockObjectRef>(
        client, [=](RpcClientRef c) { return web3::eth_getBlockByNumber(std::move(c), blkNum, fullTransactions); });
  };
  b.eth_getProof = [client](Address address, std::vector<Bytes32> slots, RtBlockIdentifier blockId) {
    return backendCall<ProofResponse>(client, [=](RpcClientRef c) {
      return web3::eth_getProof(std::move(c), address, slots, blockId);
    });
  };
  b.eth_createAccessList = [client](TransactionArgs args, RtBlockIdentifier blockId) {
    return backendCall<AccessListResult>(
        client, [=](RpcClientRef c) { return web3::eth_createAccessList(std::move(c), args, blockId); });
  };
  b.eth_getCode = [client](Address address, RtBlockIdentifier blockId) {
    return backendCall<Bytes>(client,
                              [=](RpcClientRef c) { return web3::eth_getCode(std::move(c), address, blockId); });
  };
  b.eth_getBlockReceipts = [client](RtBlockIdentifier blockId) {
    return backendCall<ReceiptList>(client,
                                    [=](RpcClientRef c) { return web3::eth_getBlockReceipts(std::move(c), blockId); });
  };
  b.eth_getTransactionReceipt = [client](Hash32 txHash) {
    return backendCall<ReceiptObjectRef>(
        client, [=](RpcClientRef c) { return web3::eth_getTransactionReceipt(std::move(c), txHash); });
  };
  b.eth_getTransactionByHash = [client](Hash32 txHash) {
    return backendCall<TransactionObjectRef>(
        client, [=](RpcClientRef c) { return web3::eth_getTransactionByHash(std::move(c), txHash); });
  };
  b.eth_getLogs = [client](FilterOptions filterOptions) {
    return backendCall<std::vector<LogObject>>(
        client, [=](RpcClientRef c) { return web3::eth_getLogs(std::move(c), filterOptions); });
  };
  b.eth_feeHistory = [client](Quantity blockCount, RtBlockIdentifier newestBlock, std::vector<double> percentiles) {
    return backendCall<FeeHistoryResult>(client, [=](RpcClientRef c) {
      return eth_feeHistory(std::move(c), blockCount, newestBlock, percentiles);
    });
  };
  // After a timeout it is open whether the server took the transaction: the limit ends the waiting
  // here, not the work there.
  b.eth_sendRawTransaction = [client](Bytes txBytes) {
    return backendCall<Hash32>(client,
                               [=](RpcClientRef c) { return web3::eth_sendRawTransaction(std::move(c), txBytes); });
  };
  return b;
}

}  // namespace verified_proxy
