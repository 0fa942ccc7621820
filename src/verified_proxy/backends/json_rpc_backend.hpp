#pragma once
// The connection to one untrusted execution-layer JSON-RPC server and the
// backend record the engine calls it through.
//
// Every backend call turns its outcome into an EngineResult with backend
// index -1: the decoded answer unchanged, or the failure's kind:
//   - the connection cannot be made, breaks, or the server answers an HTTP
//     error status ("HTTP <code> <reason>", then ": " and what its body
//     said, shown safely), or a body that is no JSON-RPC answer at all
//     ("answered an HTML page", "answered JSON cut short at byte 1184"),
//     or the call outlives `requestTimeout` ("request timed out"):
//     BackendFetchError. A connection that could not be made, and a call
//     whose chain check failed, are `unsent`: none of the request was
//     written;
//   - an answer over the client's message limit, or an eth_getProof answer
//     longer than any valid proof (proofAnswerCap), refused unread when its
//     length is announced and as it arrives otherwise ("answer too large
//     (over <limit> bytes)"); an answer for which the process's answer
//     budget has no room ("..., answers in flight hold the budget of
//     <limit> bytes"); a proof longer than any path of a trie:
//     BackendDecodingError;
//   - a JSON-RPC error object: BackendDecodingError with its compact JSON
//     text, carrying the object itself as the error's `rpcError`, so that
//     it reaches the client as the server gave it; any other failure of
//     the JSON-RPC library (a JSON-RPC answer that fails in its details, a
//     result that does not decode as its type, a client that was never
//     started or was stopped): BackendDecodingError with the error's
//     message;
//   - anything else recoverable: BackendError.
// A null answer is a value (no such block, transaction or receipt): what it
// means is for the engine to judge. Only cancellation leaves a call as a
// raised error.
//
// A WebSocket client whose connection has ended, or is ending, connects
// anew on its next call, the attempt bounded by `checkTimeout`; its
// connection is pinged when the server is silent half that bound, and ends
// when it stays silent the whole bound (a flow a NAT forgot). A read whose
// connection ends under it (a Close frame, a reset) is sent again on a new
// one by the WebSocket client, a transaction never; a server that closed
// with a Close frame answered, and is not put out of reach for it. A read
// refused by a rate limit (an HTTP 429, an error object of one) waits for
// its window and is asked again while the server answers calls between its
// refusals; it leaves the server in reach. No other request is sent again
// by the calls themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_rpc/clients/httpclient.hpp"
#include "json_rpc/clients/websocketclient.hpp"
#include "orvane/time.hpp"
#include "verified_proxy/backends/batch_limits.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

enum class ClientKind : uint8_t { Http = 0, WebSocket = 1 };

// The overall limit of one backend call: a stalled server never holds a
// client's request for ever.
inline constexpr int64_t kBackendRequestTimeoutSeconds = 30;
// A request's own bound, named as such where no option sets a shorter one
// (--backend-timeout=0 sets none).
inline constexpr std::string_view kOwnRequestBound = "a request's own bound; --backend-timeout=0 sets none";

// A server whose quickest answer came within this is near (the same host
// or network): a round trip to it costs less than its own work on a few
// calls, and it answers separate requests side by side but the calls of one
// batch one after another. So a moment of more than kNearFewReads reads
// goes to it in batches of at most kNearBatchCalls, spread over
// kNearBatchSpread requests at least: its calls run side by side where one
// large batch would hold each read until the batch's last call is done (a
// cold 100-block eth_getLogs took twice as long on anvil over loopback). A
// moment of a few reads goes as one batch, whatever the server's distance:
// running so few side by side gains less than the requests cost. A server
// farther away gets batches of the size it takes (batch_limits.hpp), which
// save it round trips.
// Proofs are the exception: one costs a near server more of its own work
// than a request costs (anvil: about 1.3 ms of a core for an account's
// proof on a chain of a thousand blocks), so while batches sent before are
// still on their way (many readers at once), and in a moment of more than
// kNearFewReads reads, a moment's proofs go to it one per request, each on
// a core of its own: a batch of a few proofs of as many readers held each
// until the last was proved, and left the server's other cores idle (64
// readers of a balance each: 0.87 of the rate of one request per proof).
// The few proofs of a lone reader, and those to a server farther away, go
// in one batch.
inline constexpr std::chrono::milliseconds kNearServerAnswer{5};
inline constexpr size_t kNearBatchCalls = 25;
inline constexpr size_t kNearBatchSpread = 4;
inline constexpr size_t kNearFewReads = 8;

// The reads waiting to go to a server together (json_rpc_backend.cpp).
struct CallQueue;

// How often a server's rate limit is logged while it goes on refusing.
inline constexpr std::chrono::minutes kRateLimitSaidEvery{1};

struct JsonRpcClient {
  std::string url;  // as configured, never rewritten
  // The chain the server must serve, asked with eth_chainId before its first
  // call and again after it was out of reach; none: not checked.
  std::optional<UInt256> expectedChainId;
  // What the chain check found of the server: the client's own until a
  // registry holds its backend, whose record of the server then holds this
  // same value (registerBackend), so that there is one of it.
  ChainCheckRef chainCheck = std::make_shared<ChainCheck>();
  // The check in progress, shared by the calls that wait for it.
  orvane::Future<EngineResult<void>> checking;
  ClientKind kind = ClientKind::Http;
  json_rpc::RpcHttpClientRef httpClient;     // kind Http
  json_rpc::RpcWebSocketClientRef wsClient;  // kind WebSocket
  orvane::Duration requestTimeout = orvane::seconds(kBackendRequestTimeoutSeconds);
  // The limit of the chain check's requests, shorter where the calls have
  // a shorter deadline (the proxy sets it so): a check begun on a server
  // that hangs ends within one deadline, and calls that come once the
  // server answers again do not join it.
  orvane::Duration checkTimeout = orvane::seconds(kBackendRequestTimeoutSeconds);
  // What sets checkTimeout, as a text past its deadline names it: the
  // option where the proxy shortened it to the calls' deadline.
  std::string checkBound = std::string(kOwnRequestBound);
  // What the server takes in one batch, and the pace and windows of its
  // rate limit (batch_limits.hpp): learned from its refusals of batches
  // (413, a 400, words naming the batch, the first calls answered only, an
  // answer that broke off, a WebSocket close for a message too big) and of
  // calls (429, -32005); at a size of 1 every call goes apart.
  BatchLimits batchLimits;
  // When a rate limit's refusal was last logged.
  std::optional<std::chrono::steady_clock::time_point> rateLimitSaidAt;
  // The shortest time a request to the server has taken to be answered
  // (none before the first answer, the chain check's as a rule): no
  // shorter than a round trip to it.
  std::optional<std::chrono::steady_clock::duration> quickestAnswer;
  // Below which quickest answer the server is near (nearServer); zero: no
  // server is (a test of the batches a distant server gets).
  std::chrono::steady_clock::duration nearWithin = kNearServerAnswer;
  // Between a successful start and stop.
  bool started = false;
  // A reconnection of the WebSocket client in progress, shared by the calls
  // that find the connection gone.
  orvane::Future<void> reconnecting;
  // The reads made in the same moment (one level of a read: those asked
  // before any of them is answered), sent together as batches of at most
  // the size `batchLimits` keeps once the moment's calls are all made; one
  // alone goes as a call of its own. The calls of a batch refused for its
  // size go again in smaller ones; those a rate limit refused, together
  // once its window is over; a call its answer named under no id of ours,
  // once more. An error object answered to one call is that call's answer.
  std::shared_ptr<CallQueue> queue;

  json_rpc::RpcClientRef rpcClient() const;
};
using JsonRpcClientRef = std::shared_ptr<JsonRpcClient>;

// The client for `url`, by its scheme (http, https, ws, wss in any letter
// case); (BackendError, "Invalid URL scheme: <lower-cased scheme> (the URL
// needs http://, https://, ws:// or wss://)") else (invalidSchemeText).
// Opens nothing.
EngineResult<JsonRpcClientRef> init(const std::string& url);
// Connects: for HTTP only the session and the address (the server is first
// reached by a call), for WebSocket the connection and the handshake.
// Failures are (BackendError, <message>). Raises: CancelledError.
orvane::Future<EngineResult<void>> start(JsonRpcClientRef client);
// Ends the reconnection and the chain check in progress, then closes the
// connection; never fails, also when never started.
orvane::Future<void> stop(JsonRpcClientRef client);

ExecutionApiBackendRef getExecutionApiBackend(const JsonRpcClientRef& client);

// Whether the client's server is near: its quickest answer came within
// `nearWithin`.
bool nearServer(const JsonRpcClient& client) noexcept;

// Asks the server for its chain (a client without an expected chain is
// Serving at once), each request bounded by `checkTimeout`, and logs the
// server's state when it changes: out of reach with the reason, serving
// another chain with both ids, not serving eth_chainId or not answering it
// with a chain id, no JSON-RPC server, or no TLS server. The result is the
// state's error for a call: (BackendFetchError, reason) out of reach, also
// for an error object answered to eth_chainId ("answered eth_chainId with
// an error: <object>", without the object as `rpcError`: a rate-limited or
// busy server is paid for as one out of reach, and asked again on the next
// call); (BackendError, "<url> serves chain id <id>, not <expected>") for
// another chain; (BackendError, "<url> does not say its chain id:
// <error>") for a server that does not serve the method (error -32601) or
// answers no chain id; (BackendError, "<url> is not a JSON-RPC server (it
// answers an HTML page)") for a web page from a server that has not served
// the chain since the start (one that has is behind a gateway that
// answers for it: out of reach, its page's words as the reason), and
// "(it is a beacon REST server: give it as --beacon-api-url)" for a server
// that answers the POST with 404 or 405 and the beacon REST API's genesis
// request with a genesis, (BackendError, notTlsText) for a TLS URL whose
// server answered without TLS, (BackendError, notWebSocketText) for a
// WebSocket URL whose server answered the upgrade as plain HTTP
// (answersPlainHttp).
// Calls that come while a check runs wait for the same one; one that
// leaves early does not end it for the others. What it finds is written
// in `chainCheck`. Raises: CancelledError.
EngineFuture<void> checkChain(JsonRpcClientRef client);

// The fee history of `blockCount` blocks up to `newestBlock`.
// Raises: CancelledError, JsonRpcError (ResultDecodeError included).
orvane::Future<FeeHistoryResult> eth_feeHistory(json_rpc::RpcClientRef client, Quantity blockCount,
                                                RtBlockIdentifier newestBlock, std::vector<double> rewardPercentiles);

// The longest text a valid eth_getProof answer for `slots` storage slots
// can be: every proof (the account's and each slot's) of at most
// kMaxProofNodes nodes of at most kMaxProofNodeBytes bytes, and the fixed
// fields. A longer answer is refused while it arrives.
uint64_t proofAnswerCap(size_t slots);

// The engine error for a failure of a call on `client`.
// `bound`: the limit the request was given, and what set it, named when
// it passed ("no answer within 2 s (--backend-timeout)").
struct RequestBound {
  orvane::Duration limit;
  std::string_view setBy;
};
ErrorTuple backendErrorOf(const JsonRpcClient& client, const std::exception_ptr& failure, RequestBound bound);

}  // namespace verified_proxy
