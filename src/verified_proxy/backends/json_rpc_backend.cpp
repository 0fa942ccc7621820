#include "verified_proxy/backends/json_rpc_backend.hpp"

#include <utility>

#include "orvane/combinators.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "uint256/io.hpp"
#include "web3/eth_api.hpp"

namespace verified_proxy {

using json_rpc::JsonRpcError;
using orvane::Future;

json_rpc::RpcClientRef JsonRpcClient::rpcClient() const {
  if (kind == ClientKind::Http) return json_rpc::RpcClientRef(httpClient.get());
  return json_rpc::RpcClientRef(wsClient.get());
}

std::string shownScheme(const orvane::Uri& uri, std::string_view url, std::string scheme) {
  // What precedes a ":" not followed by "//" may be a user name or a key
  // ("key:secret@host"): the text is shown as a logged URL instead.
  return uri.opaque ? strelko::redactedUrl(url) : scheme;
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
    client->httpClient = json_rpc::newRpcHttpClient(json_rpc::kDefaultMaxMessageSize, nullptr,
                                                    {orvane::HttpClientFlag::Http11Pipeline});
  } else if (scheme == "ws" || scheme == "wss") {
    client->kind = ClientKind::WebSocket;
    client->wsClient = json_rpc::newRpcWebSocketClient();
  } else {
    return results::err(engineError(EngineError::BackendError, "Invalid URL scheme: " + shownScheme(uri, url, scheme)));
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
  co_await client->rpcClient()->close();
}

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
    if (!e.message().empty()) line += " " + e.message();
    return engineError(EngineError::BackendFetchError, line);
  } catch (const json_rpc::RpcResponseError& e) {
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
  if (client->kind != ClientKind::WebSocket || !client->started || client->wsClient->transport) co_return;
  if (!client->reconnecting || client->reconnecting.finished()) {
    client->reconnecting = json_rpc::connect(client->wsClient, client->url);
  }
  auto pending = client->reconnecting;
  co_await pending;
}

template <class T>
using Issue = std::function<Future<T>(json_rpc::RpcClientRef)>;

template <class T>
Future<T> issueConnected(JsonRpcClientRef client, Issue<T> issue) {
  co_await ensureConnected(client);
  T value = co_await issue(client->rpcClient());
  co_return value;
}

// The request through `issue`, bounded by the client's time limit, its
// outcome as an EngineResult.
template <class T>
EngineFuture<T> plainCall(JsonRpcClientRef client, Issue<T> issue) {
  co_await orvane::raises<orvane::CancelledError>();
  std::exception_ptr failure;
  T value{};
  try {
    value = co_await orvane::wait(issueConnected<T>(client, std::move(issue)), client->requestTimeout);
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  if (failure) co_return results::err(backendErrorOf(*client, failure));
  co_return results::ok(std::move(value));
}

// A server found on another chain is asked again after this long: the
// service behind a URL may be changed.
inline constexpr auto kOtherChainRecheck = std::chrono::seconds(60);

void enterState(JsonRpcClient& client, ServerState state, std::string reason, const UInt256* chainId) {
  const bool changed = client.state != state || (state != ServerState::Serving && client.stateReason != reason);
  const ServerState before = client.state;
  client.state = state;
  client.stateReason = std::move(reason);
  if (!changed) return;
  switch (state) {
    case ServerState::Serving:
      if (before != ServerState::Unchecked)
        SVP_NOTICE("Execution server reachable again", topics = "vp_main", ("url", strelko::logUrl(client.url)));
      break;
    case ServerState::Unreachable:
      SVP_WARN("Execution server unreachable", topics = "vp_main", ("url", strelko::logUrl(client.url)),
               ("err", client.stateReason));
      break;
    case ServerState::OtherChain:
      SVP_ERROR("Execution server serves another chain, not used", topics = "vp_main",
                ("url", strelko::logUrl(client.url)), ("chainId", chainId ? uint256::toString(*chainId, 10) : ""),
                ("expectedChainId", uint256::toString(*client.expectedChainId, 10)));
      break;
    case ServerState::Unchecked: break;
  }
}

EngineFuture<void> runChainCheck(JsonRpcClientRef client) {
  auto asking = plainCall<UInt256>(client, [](json_rpc::RpcClientRef c) {
    return web3::completeCall<UInt256>(json_rpc::call(std::move(c), "eth_chainId", {}));
  });
  auto answer = co_await asking;
  client->checkedAt = std::chrono::steady_clock::now();
  if (!answer) {
    const ErrorTuple& e = answer.error();
    if (e.errType == EngineError::BackendFetchError) {
      enterState(*client, ServerState::Unreachable, e.errMsg, nullptr);
      co_return results::err(e);
    }
    // A server that answers but will not say its chain is not used.
    const std::string reason = strelko::redactedUrl(client->url) + " does not say its chain id: " + e.errMsg;
    enterState(*client, ServerState::OtherChain, reason, nullptr);
    co_return results::err(engineError(EngineError::BackendError, reason));
  }
  const UInt256 got = answer.value();
  if (got != *client->expectedChainId) {
    const std::string reason = strelko::redactedUrl(client->url) + " serves chain id " + uint256::toString(got, 10) +
                               ", not " + uint256::toString(*client->expectedChainId, 10);
    enterState(*client, ServerState::OtherChain, reason, &got);
    co_return results::err(engineError(EngineError::BackendError, reason));
  }
  enterState(*client, ServerState::Serving, "", nullptr);
  co_return results::ok();
}

// One backend call: the chain check when one is due, then the request; a
// failure to reach the server marks it for a check when it answers again.
template <class T>
EngineFuture<T> backendCall(JsonRpcClientRef client, Issue<T> issue) {
  co_await orvane::raises<orvane::CancelledError>();
  if (client->expectedChainId && client->state != ServerState::Serving) {
    auto checking = checkChain(client);
    auto checked = co_await checking;
    SVP_CO_TRY(checked);
  }
  auto calling = plainCall<T>(client, std::move(issue));
  auto answer = co_await calling;
  if (!answer && answer.error().errType == EngineError::BackendFetchError && client->expectedChainId)
    enterState(*client, ServerState::Unreachable, answer.error().errMsg, nullptr);
  co_return answer;
}

}  // namespace

EngineFuture<void> checkChain(JsonRpcClientRef client) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!client->expectedChainId) {
    client->state = ServerState::Serving;
    co_return results::ok();
  }
  if (client->state == ServerState::Serving) co_return results::ok();
  if (client->state == ServerState::OtherChain &&
      std::chrono::steady_clock::now() - client->checkedAt < kOtherChainRecheck)
    co_return results::err(engineError(EngineError::BackendError, client->stateReason));
  if (!client->checking || client->checking.finished()) client->checking = runChainCheck(client);
  auto pending = client->checking;
  auto result = co_await pending;
  co_return result;
}

Future<FeeHistoryResult> eth_feeHistory(json_rpc::RpcClientRef client, Quantity blockCount,
                                        RtBlockIdentifier newestBlock, std::vector<double> rewardPercentiles) {
  json_rpc::RequestParamsTx tx;
  tx.positional.push_back(web3::paramText(blockCount));
  tx.positional.push_back(web3::paramText(newestBlock));
  tx.positional.push_back(web3::paramText(rewardPercentiles));
  return web3::completeCall<FeeHistoryResult>(json_rpc::call(std::move(client), "eth_feeHistory", std::move(tx)));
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

  EngineFuture<UInt256> eth_chainId() override {
    return backendCall<UInt256>(client_, [](RpcClientRef c) {
      return web3::completeCall<UInt256>(json_rpc::call(std::move(c), "eth_chainId", {}));
    });
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blkHash, bool fullTransactions) override {
    return backendCall<BlockObjectRef>(
        client_, [=](RpcClientRef c) { return web3::eth_getBlockByHash(std::move(c), blkHash, fullTransactions); });
  }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blkNum, bool fullTransactions) override {
    return backendCall<BlockObjectRef>(
        client_, [=](RpcClientRef c) { return web3::eth_getBlockByNumber(std::move(c), blkNum, fullTransactions); });
  }
  EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> slots,
                                           RtBlockIdentifier blockId) override {
    // Refused as it arrives once it is longer than any valid proof can be.
    return backendCall<ProofResponse>(client_, [=](RpcClientRef c) {
      json_rpc::RequestParamsTx tx;
      tx.positional.push_back(web3::paramText(address));
      tx.positional.push_back(web3::paramText(slots));
      tx.positional.push_back(web3::paramText(blockId));
      return web3::completeCall<ProofResponse>(
          json_rpc::call(std::move(c), "eth_getProof", std::move(tx), proofAnswerCap(slots.size())));
    });
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier blockId) override {
    return backendCall<AccessListResult>(
        client_, [=](RpcClientRef c) { return web3::eth_createAccessList(std::move(c), args, blockId); });
  }
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier blockId) override {
    return backendCall<Bytes>(client_,
                              [=](RpcClientRef c) { return web3::eth_getCode(std::move(c), address, blockId); });
  }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockId) override {
    return backendCall<ReceiptList>(client_,
                                    [=](RpcClientRef c) { return web3::eth_getBlockReceipts(std::move(c), blockId); });
  }
  EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) override {
    return backendCall<ReceiptObjectRef>(
        client_, [=](RpcClientRef c) { return web3::eth_getTransactionReceipt(std::move(c), txHash); });
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) override {
    return backendCall<TransactionObjectRef>(
        client_, [=](RpcClientRef c) { return web3::eth_getTransactionByHash(std::move(c), txHash); });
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
    return backendCall<Hash32>(client_,
                               [=](RpcClientRef c) { return web3::eth_sendRawTransaction(std::move(c), txBytes); });
  }

 private:
  JsonRpcClientRef client_;
};

}  // namespace

ExecutionApiBackendRef getExecutionApiBackend(const JsonRpcClientRef& client) {
  return std::make_shared<JsonRpcExecutionBackend>(client);
}

}  // namespace verified_proxy
