#pragma once
// The client side of the JSON-RPC library, apart from the transports:
// `RpcClient` (ids and the two operations each transport supplies),
// `RpcConnection` (a long-lived stream on which the peer's messages arrive:
// the pending-request table and the router for requests the peer sends),
// `call`, and the handling of incoming messages.
//
// Every future here fails only with CancelledError or a JsonRpcError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_rpc/errors.hpp"
#include "json_rpc/private/jrpc_sys.hpp"
#include "json_rpc/router.hpp"
#include "orvane/futures.hpp"
#include "orvane/limits.hpp"
#include "orvane/rc.hpp"
#include "results/results.hpp"

namespace json_rpc {

class RpcClient;
using RpcClientRef = orvane::Ref<RpcClient>;

// Extra request headers, asked for anew on every request.
using GetJsonRpcRequestHeaders = std::function<std::vector<std::pair<std::string, std::string>>()>;

inline constexpr int64_t kDefaultMaxMessageSize = 134217728;  // 128 MiB
// The failure of a call answered with a batch.
inline constexpr std::string_view kBatchForSingle = "Received batch but single response was expected";
// Calls in one batch a peer may send to a connection without a router.
inline constexpr size_t kUnroutedBatchCalls = 1000;

// Whether a request may reach its server twice. A read may: the HTTP
// transport sends it again on a new connection when a kept one ends before
// the answer, even after the server may have read it. A transaction is
// sent once, on a connection of its own, so that a server's close of an
// idle connection cannot cross it.
enum class CallRepeat : uint8_t { once, mayRepeat };

class RpcClient : public orvane::RcObject {
 public:
  int64_t lastId = 0;
  std::function<void()> onDisconnect;
  // Called on every incoming message of a connection before it is
  // processed: true passes it on, false drops it, an error text ends the
  // connection with a RequestDecodeError.
  std::function<results::Result<bool, std::string>(RpcClient&, std::string_view)> onProcessMessage;
  std::string remote;
  int64_t maxMessageSize = kDefaultMaxMessageSize;

  // Sends the encoded request `reqData` whose id is `id` and yields the
  // answer, of at most `maxAnswerBytes` (0: the client's own limit) where
  // the transport reads each answer apart (HTTP: refused as it arrives).
  // Fails only with CancelledError or a JsonRpcError.
  virtual orvane::Future<ResponseBatchRx> request(int64_t id, std::string reqData, uint64_t maxAnswerBytes,
                                                  CallRepeat repeat);
  // Releases the transport; never fails.
  virtual orvane::Future<void> close();
};

// A transport whose answers arrive on one long-lived stream.
class RpcConnection : public RpcClient {
 public:
  // Answers the requests the peer sends; "" for nothing to send back.
  std::function<orvane::Future<std::string>(RequestBatchRx)> router;
  std::unordered_map<int64_t, orvane::Future<ResponseBatchRx>> pendingRequests;
  // The error that ended the connection (a JsonRpcError), or none.
  std::exception_ptr lastError;
  // Error answers with a null id that came while several requests waited
  // (the server could not read one of them, and answers every request
  // once): each with the requests that waited then, less those answered
  // since. It is the answer of the last one left.
  struct Unmatched {
    ResponseBatchRx answer;
    std::vector<int64_t> waiting;
  };
  std::vector<Unmatched> unmatched;
  // Calls in one batch the peer may send (0: no limit); the router's own
  // limit, taken over by useRouter. A connection without a router answers
  // every call with method-not-found: a batch larger than its limit gets one
  // -32600 "batch too large" answer instead of one per call.
  size_t maxBatchCalls = kUnroutedBatchCalls;

  // Answers the peer's requests through a copy of `router` (none: unset).
  void useRouter(std::optional<RpcRouter> router);

  // Ends the connection's life for the requests: fails every pending one
  // with `error` and empties the table.
  void failPending(const std::exception_ptr& error);

  // The waiting steps shared by the connection transports: registers `id`,
  // starts `send` (which raises RpcPostError or CancelledError), waits for
  // the answer and unregisters `id` whatever the outcome.
  static orvane::Future<ResponseBatchRx> sendAndWait(orvane::Ref<RpcConnection> self, int64_t id,
                                                     std::function<orvane::Future<void>()> send);
};
using RpcConnectionRef = orvane::Ref<RpcConnection>;

// Sends one request and yields the raw JSON text of its result. An answer
// over `maxAnswerBytes` (0: no limit of its own) fails with InvalidResponse
// "answer too large (over <maxAnswerBytes> bytes)"; the HTTP transport
// refuses it while it arrives, the others once it has. A call is sent once
// unless `repeat` says it may reach the server twice.
// Raises: CancelledError, JsonRpcError (RpcTransportError, RpcPostError,
// RpcConnectionError, ErrorResponse, InvalidResponse, MalformedResponse, an
// RpcResponseError class of the code).
orvane::Future<JsonString> call(RpcClientRef client, std::string name, RequestParamsTx params = {},
                                uint64_t maxAnswerBytes = 0, CallRepeat repeat = CallRepeat::once);

// The bytes of answers the clients of this thread's loop buffer at once,
// across all their requests (none: not bounded beyond each answer's own
// limit). An answer that finds no room within kAnswerRoomWait fails with
// InvalidResponse "answer too large (over <n> bytes), answers in flight
// hold the budget of <limit> bytes".
void setAnswerBudget(orvane::ByteBudgetRef budget);
const orvane::ByteBudgetRef& answerBudget();
inline const orvane::Duration kAnswerRoomWait = orvane::seconds(5);
std::string answerBudgetSpent(uint64_t read, uint64_t limit);

// Handles one complete incoming message; the future's value is the text to
// send back ("" for none) and never fails. A message that cannot be used
// raises a JsonRpcError here, before any future exists.
orvane::Future<std::string> processMessage(RpcConnection& conn, std::string_view line);
// The same for a message `owner` keeps alive: requests borrow their
// parameters from it instead of copying them.
orvane::Future<std::string> processMessage(RpcConnection& conn, std::string_view line,
                                           std::shared_ptr<const void> owner);
// One message received on a connection: the onProcessMessage hook, then
// processMessage, then the reply (if any) written with `send`. Raises what
// ends the connection: RequestDecodeError (the hook refused the message),
// InvalidResponse, a JsonRpcError for a message that is no JSON-RPC message
// (after the -32600 answer was sent), the errors of `send`, CancelledError.
using SendMessage = std::function<orvane::Future<void>(std::vector<uint8_t>)>;
orvane::Future<void> serveIncoming(RpcConnectionRef conn, std::vector<uint8_t> data, SendMessage send);
// The end of a connection's receive loop, after its transport was taken
// away: `failure` is what ended it (none for a clean close, which fails the
// waiting requests with "Connection closed" and leaves lastError unset).
// Sets lastError and fails every pending request with one error object.
void endConnection(RpcConnection& conn, std::exception_ptr failure);

// Completes the pending request that `batch` answers: a single answer's by
// its id (an error object with a null id, the one request waiting's, or,
// while several wait, the one left once the others are answered:
// RpcConnection::unmatched); a batch's, the pending batch whose ids hold
// most of its answers' (an answer with a null id, one whose id was
// rewritten, or the last call left out does not lose the batch).
// Raises: InvalidResponse (a single response without an integer id).
void processMessageResponse(RpcConnection& conn, ResponseBatchRx&& batch);
// Raises: InvalidResponse.
int64_t singleResponseId(const ResponseRx2& response);
// The id of one of our requests that `id` names: the number, or its text,
// as servers that echo every id as a string send it, in the form we write
// them (no sign, no leading zero); none for any other text or null.
std::optional<int64_t> responseIdNumber(const RequestId& id);
// Raises: InvalidResponse, with the body as its payload: MalformedResponse
// for a body that is no JSON-RPC message at all, its words shown without
// the secrets of `url` (the server's).
ResponseBatchRx parseResponse(std::string_view payload, std::string_view url = {});
// The message of an answer refused for its size: "answer too large (over
// <limit> bytes)". The transports raise it as InvalidResponse.
std::string answerTooLarge(uint64_t limit);
// The JSON text of the error object `error` came from.
std::string toJsonError(const RpcResponseError& error);

}  // namespace json_rpc
