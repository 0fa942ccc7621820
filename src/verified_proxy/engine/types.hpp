#pragma once
// The verification engine's shared vocabulary: the error kinds and the
// result form every backend and the verified API report through, and the
// interfaces of asynchronous operations by which the engine reaches its
// execution backends (ExecutionApiBackend), and the table of methods by
// which the frontend serves the verified API (ExecutionApiFrontend).
//
// Every operation of these interfaces returns a future that fails only by
// cancellation: every other failure is an error inside the EngineResult.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "verified_proxy/engine/chain_check.hpp"
#include "web3/eth_api_types.hpp"

namespace json_serialization {
struct JsonString;
}
namespace json_rpc {
struct RequestParamsRx;
}

namespace verified_proxy {

// Whose fault a failed query is, in the order the engine ranks them.
enum class EngineError : uint8_t {
  BackendEncodingError = 0,  // the request could not be sent to the backend
  BackendFetchError = 1,     // the backend could not be reached or answered an HTTP error
  BackendDecodingError = 2,  // the backend's answer was an error object or did not decode
  BackendError = 3,          // any other backend failure
  FrontendError = 4,         // the client's request cannot be served
  UnavailableDataError = 5,  // the data is not available (yet), here or at the backend
  InvalidDataError = 6,      // the backend's data is inconsistent
  VerificationError = 7,     // the backend's data failed verification
};
// The kind's name exactly as declared ("BackendFetchError").
const char* enumName(EngineError e) noexcept;

// A JSON-RPC error object: its code, message and "data" as raw JSON text
// (empty when the object has none).
struct RpcErrorObject {
  int64_t code = 0;
  std::string message;
  std::string data;
  friend bool operator==(const RpcErrorObject&, const RpcErrorObject&) = default;
};

// Where a failure was met, as the client that met it says: the step judges
// a failure by its cause (outcomeOf), never by its text.
enum class FailureCause : uint8_t {
  // Made by the engine, not by a client: judged by its kind and whether it
  // carries an error object (causeOf).
  Unclassified = 0,
  Unsent,        // no byte of the request reached the server
  SetAside,      // refused unsent: the server is set aside (its chain, its protocol)
  Unreached,     // the server could not be reached, or its transport broke under the call
  PastDeadline,  // no answer within the deadline
  HttpStatus,    // an HTTP error status (`httpStatus`, the server's words in `words`)
  // The server refused the request unread for its size (a WebSocket close
  // 1009, message too big): a limit of this request, no fault of the
  // server's; another server's may be larger, and a batch of it may fit
  // in smaller ones.
  TooLarge,
  ErrorObject,   // a JSON-RPC error object (`rpcError`)
  Undecodable,   // an answer that does not decode, or that the proxy cannot hold
  WrongAnswer,   // an answer that failed its check
  Lacking,       // the server lacks what was asked, no fault of its own
  NoSuchBlock,   // no server asked had the block
  NoneEligible,  // the selection found no server that may be asked now
  ClientOwn,     // the client's own error, or the proxy's refusal of it
};
const char* enumName(FailureCause c) noexcept;

// One failure: its kind, its message and the index of the backend it came
// from; -1 until the engine attributes it to the backend it called.
//
// `cause` is where it was met (FailureCause); `httpStatus()` the status of
// an HTTP error answer and `words()` what its body said, or, of a batch the
// server refused, the message of the error object it refused it with
// (empty for any other), so that what a failure is never has to be read back from
// `errMsg`, which is only what the client and the logs are told.
//
// `rpcError()` is the answer the client gets in place of a result, as it
// stands: the error object a server answered a well-formed request with
// (invalid params, a limit, "header not found"), which is the server's
// answer to the user and no fault of the server's, or the answer of an
// execution that reverted. Absent for every other failure, which the
// client sees by kind and message.
//
// `retryAfter()` is how long the server asked to be left alone (the
// Retry-After of an HTTP 429 or 503, in seconds, as it stood); none when it
// said nothing.
//
// `askedAt()` is when the call that failed began (the call step sets it): a
// server that answered another call since then is still answering, and
// not out of reach for this one's failure.
//
// `request()` is what the backend was asking its server when the call
// failed, where it names it (a beacon server's request path: the genesis
// check's, or the call's own), for the line that says the server fails.
//
// `penalized` marks an error whose backend has paid for it already, so
// that however many layers it passes, it lowers the scores once. The
// cause and these are bookkeeping, not part of what the error says, and
// equality ignores them.
//
// The fields set on few failures live behind one pointer, made by the
// first setter that gives one a value: every result of the engine holds
// room for an error, and the one a success carries is small and cheap to
// move and to end.
struct ErrorTuple {
  // The fields few failures set.
  struct Details {
    results::Opt<RpcErrorObject> rpcError;
    int httpStatus = 0;
    std::string words;
    results::Opt<std::chrono::seconds> retryAfter;
    results::Opt<std::chrono::steady_clock::time_point> askedAt;
    std::string request;
  };

  ErrorTuple() = default;
  ErrorTuple(EngineError errType, std::string errMsg, int64_t backendIdx = -1)
      : errType(errType), errMsg(std::move(errMsg)), backendIdx(backendIdx) {}
  ErrorTuple(const ErrorTuple& o)
      : errType(o.errType),
        cause(o.cause),
        penalized(o.penalized),
        errMsg(o.errMsg),
        backendIdx(o.backendIdx),
        details_(o.details_ ? std::make_unique<Details>(*o.details_) : nullptr) {}
  ErrorTuple(ErrorTuple&&) noexcept = default;
  ErrorTuple& operator=(const ErrorTuple& o) {
    if (this != &o) *this = ErrorTuple(o);
    return *this;
  }
  ErrorTuple& operator=(ErrorTuple&&) noexcept = default;
  ~ErrorTuple() = default;

  EngineError errType = EngineError::BackendError;
  FailureCause cause = FailureCause::Unclassified;
  bool penalized = false;
  std::string errMsg;
  int64_t backendIdx = -1;

  const results::Opt<RpcErrorObject>& rpcError() const noexcept { return details().rpcError; }
  int httpStatus() const noexcept { return details().httpStatus; }
  const std::string& words() const noexcept { return details().words; }
  const results::Opt<std::chrono::seconds>& retryAfter() const noexcept { return details().retryAfter; }
  const results::Opt<std::chrono::steady_clock::time_point>& askedAt() const noexcept { return details().askedAt; }
  const std::string& request() const noexcept { return details().request; }

  // A setter given what a failure without it holds already makes nothing.
  void setRpcError(results::Opt<RpcErrorObject> v) {
    if (v || details_) made().rpcError = std::move(v);
  }
  void setHttpStatus(int v) {
    if (v != 0 || details_) made().httpStatus = v;
  }
  void setWords(std::string v) {
    if (!v.empty() || details_) made().words = std::move(v);
  }
  void setRetryAfter(results::Opt<std::chrono::seconds> v) {
    if (v || details_) made().retryAfter = v;
  }
  void setAskedAt(results::Opt<std::chrono::steady_clock::time_point> v) {
    if (v || details_) made().askedAt = v;
  }
  void setRequest(std::string v) {
    if (!v.empty() || details_) made().request = std::move(v);
  }

  // Whether no byte of the request reached the server (its connection was
  // refused, its name did not resolve, its TLS failed before the request
  // was written, its server was set aside): a transaction so failed may go
  // to another server, as one that was never sent.
  bool unsent() const noexcept { return cause == FailureCause::Unsent || cause == FailureCause::SetAside; }
  friend bool operator==(const ErrorTuple& a, const ErrorTuple& b) {
    return a.errType == b.errType && a.errMsg == b.errMsg && a.backendIdx == b.backendIdx &&
           a.rpcError() == b.rpcError();
  }

 private:
  static const Details& noDetails() noexcept;
  const Details& details() const noexcept { return details_ ? *details_ : noDetails(); }
  Details& made() {
    if (!details_) details_ = std::make_unique<Details>();
    return *details_;
  }
  std::unique_ptr<Details> details_;
};

// The cause of `e`: its own, or for one the engine made, what its kind
// says (an error object for a decoding error that carries one).
FailureCause causeOf(const ErrorTuple& e) noexcept;

// The longest a server's Retry-After is heeded: one that asks for longer (a
// day, by mistake or by a plan's limit) is asked again after this, so that
// a lone server's word cannot stop the proxy for longer than an operator
// would look at it.
inline constexpr std::chrono::seconds kRetryAfterCap{300};

template <class T>
using EngineResult = results::Result<T, ErrorTuple>;

// A backend's answer and the index of the backend that gave it, as the call
// step (call_step.hpp) hands it on.
template <class T>
struct Attributed {
  T value;
  int64_t backendIdx = -1;
};

// An error not yet attributed to a backend.
inline ErrorTuple engineError(EngineError kind, std::string message) {
  return ErrorTuple{kind, std::move(message), -1};
}

// A failure of `kind` that the client gets as the error object `code`,
// `message`, with the data every failure carries ("<kind> -> <reason>").
ErrorTuple errorAnswered(EngineError kind, std::string reason, int64_t code, std::string message);

// Whether `e` is an execution server's error object saying that it does not
// have the block a call named ("header not found", "unknown block", -39001:
// the providers' words table in call_step.cpp): a node behind its peers, or
// still syncing, not a fault of the call's. Of a block the proxy has
// verified, the server lacks it, as one that answers the block null does.
bool serverLacksBlock(const ErrorTuple& e);
// Whether `e` is an execution server's error object saying that it does not
// have the state of the block a call named ("missing trie node"): a full
// node keeps the state of recent blocks only.
bool serverLacksState(const ErrorTuple& e);

// Whether `e` is an HTTP 4xx answer of a server ("HTTP 429 Too Many
// Requests: <its words>"): it refused the request as it came, so it did
// not act on it.
bool refusedByHttpStatus(const ErrorTuple& e) noexcept;

// The failure of an HTTP error answer: its status, the reason phrase as the
// server sent it, its body's words and Retry-After, in the text the client
// is told ("HTTP 429 Too Many Requests: slow down").
ErrorTuple httpStatusFailure(int status, std::string_view reason, std::string words,
                             results::Opt<std::chrono::seconds> retryAfter);

// The failure of a server that passed the deadline `option` sets, in the
// same words for every kind of server: "no answer within 10 s
// (--backend-timeout)", in milliseconds where the deadline is no whole
// second.
std::string noAnswerWithin(std::chrono::steady_clock::duration deadline, std::string_view option = {});

// The JSON-RPC code of a request whose parameters are refused, as execution
// servers refuse them.
inline constexpr int64_t kInvalidParamsCode = -32602;
// The JSON-RPC code of a request refused by a bound of this proxy (a count,
// a range, a size), as execution servers answer theirs.
inline constexpr int64_t kLimitExceededCode = -32005;
// A client's request refused by one of this proxy's bounds: a
// FrontendError that answers kLimitExceededCode, "limit exceeded: <reason>".
ErrorTuple limitError(std::string reason);

// "false" when not syncing, otherwise the three block numbers.
struct SyncingStatus {
  bool syncing = false;
  web3::Quantity startingBlock{};
  web3::Quantity currentBlock{};
  web3::Quantity highestBlock{};
};

using uint256::UInt256;
using web3::AccessListResult;
using web3::Address;
using web3::BlockObjectRef;
using web3::BlockTransactions;
using web3::BlockTransactionsRef;
using web3::Bytes;
using web3::Bytes32;
using web3::FeeHistoryResult;
using web3::FilterOptions;
using web3::Hash32;
using web3::LogObject;
using web3::ProofResponse;
using web3::Quantity;
using web3::ReceiptObjectRef;
using web3::RtBlockIdentifier;
using web3::TransactionArgs;
using web3::TransactionObjectRef;

// A served eth_getProof answer, every field proved against the state root
// of a verified header: the account's fields from the account proof, each
// slot's value from its storage proof, the address and keys as the client
// asked them, and the node lists exactly the paths that prove them.
struct ProvedStorageProof {
  web3::StorageKey key;
  UInt256 value;
  web3::MptProof proof;
};
SVP_RECORD(ProvedStorageProof, field("key", &ProvedStorageProof::key), field("value", &ProvedStorageProof::value),
           field("proof", &ProvedStorageProof::proof));

struct ProvedProofResponse {
  Address address;
  web3::MptProof accountProof;
  UInt256 balance;
  Hash32 codeHash;
  Quantity nonce{};
  Hash32 storageHash;
  std::vector<ProvedStorageProof> storageProof;
};
SVP_RECORD(ProvedProofResponse, field("address", &ProvedProofResponse::address),
           field("accountProof", &ProvedProofResponse::accountProof), field("balance", &ProvedProofResponse::balance),
           field("codeHash", &ProvedProofResponse::codeHash), field("nonce", &ProvedProofResponse::nonce),
           field("storageHash", &ProvedProofResponse::storageHash),
           field("storageProof", &ProvedProofResponse::storageProof));

template <class T>
using EngineFuture = orvane::Future<EngineResult<T>>;
// A future that has ended already, with `r`.
template <class T>
EngineFuture<T> settledFuture(EngineResult<T> r) {
  auto f = orvane::newFuture<EngineResult<T>>();
  orvane::complete(f, std::move(r));
  return f;
}
// How long the reads of one backend call have been held by their server's
// own pace (a rate limit's window, the calls a second its budget takes)
// before they were sent: the proxy's wait to fit what the server said it
// takes, which neither the call's deadline nor its server's latency counts.
// Reads of one call held side by side count once. The call step gives a
// call its hold as the value that the call's work carries (heldPace), for
// the reads it starts at once and those it starts later alike; the backend
// holds and releases each read, and the call step reads the time held.
class PaceHold final : public orvane::TaskLocal {
 public:
  using Clock = std::chrono::steady_clock;
  void hold(Clock::time_point now) noexcept {
    if (holding_++ == 0) since_ = now;
  }
  void release(Clock::time_point now) noexcept {
    if (holding_ > 0 && --holding_ == 0) total_ += now - since_;
  }
  // The time held until `now`, a hold under way included.
  Clock::duration held(Clock::time_point now) const noexcept { return holding_ > 0 ? total_ + (now - since_) : total_; }

 private:
  int holding_ = 0;
  Clock::time_point since_{};
  Clock::duration total_{};
};
using PaceHoldRef = orvane::Ref<PaceHold>;
// The hold of the call whose work runs now, which a read started now counts
// its waits for its server's pace in (null: none).
inline PaceHoldRef heldPace() { return PaceHoldRef(dynamic_cast<PaceHold*>(orvane::taskLocal())); }
// The longest a backend holds a read for its server's pace (the calls a
// second its budget takes), and the most of it the call step leaves out of
// a call's deadline: a budget served in turn answers every read, slowly; a
// read that would wait longer fails with the server's refusal.
inline constexpr std::chrono::seconds kMostPaceHold{30};

using ReceiptList = results::Opt<std::vector<ReceiptObjectRef>>;
// A block's receipts read for what its receipts root covers (a null entry:
// none), as getBlocksReceiptContents reads them.
using ReceiptContentList = results::Opt<std::vector<results::Opt<web3::ReceiptContent>>>;
// A block's count of transactions or uncles; none (JSON null) for a block
// above the verified head or one the servers do not have.
using CountOrNull = results::Opt<Quantity>;

// One untrusted execution-layer server, as thirteen remote calls. The
// JSON-RPC client (backends/json_rpc_backend.hpp) implements it.
class ExecutionApiBackend {
 public:
  virtual ~ExecutionApiBackend() = default;

  virtual EngineFuture<UInt256> eth_chainId() = 0;
  virtual EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blkHash, bool fullTransactions) = 0;
  virtual EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blkNum, bool fullTransactions) = 0;
  // The header of uncle `index` of the block `blkHash`, as a block object
  // without transactions; none when the server has no such uncle.
  virtual EngineFuture<BlockObjectRef> eth_getUncleByBlockHashAndIndex(Hash32 blkHash, Quantity index) = 0;
  virtual EngineFuture<ProofResponse> eth_getProof(Address address, std::vector<Bytes32> slots,
                                                   RtBlockIdentifier blockId) = 0;
  virtual EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier blockId) = 0;
  virtual EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier blockId) = 0;
  virtual EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockId) = 0;
  virtual EngineFuture<ReceiptObjectRef> eth_getTransactionReceipt(Hash32 txHash) = 0;
  virtual EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 txHash) = 0;
  virtual EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filterOptions) = 0;
  virtual EngineFuture<FeeHistoryResult> eth_feeHistory(Quantity blockCount, RtBlockIdentifier newestBlock,
                                                        std::vector<double> rewardPercentiles) = 0;
  virtual EngineFuture<Hash32> eth_sendRawTransaction(Bytes txBytes) = 0;
  // eth_sendRawTransaction, setting `written` once a byte of the request
  // may have reached the server: a send that ends before that (cut at a
  // deadline while it connects) sent nothing. One that cannot tell sets it
  // at once.
  virtual EngineFuture<Hash32> sendRawTransactionNoting(Bytes txBytes, std::shared_ptr<bool> written) {
    *written = true;
    return eth_sendRawTransaction(std::move(txBytes));
  }
  // Many blocks (by number or by hash), or their receipts, in one go: one
  // answer per identifier, in their order; any failure fails the whole. A
  // server that takes batches is asked in few messages; the default asks
  // for each apart, all at once.
  virtual EngineFuture<std::vector<BlockObjectRef>> getBlocks(std::vector<RtBlockIdentifier> ids,
                                                              bool fullTransactions);
  virtual EngineFuture<std::vector<ReceiptList>> getBlocksReceipts(std::vector<RtBlockIdentifier> ids);
  // The full transactions of the blocks `ids`, as getBlocks with full
  // transactions asks them, read for those alone (null for a block the
  // server lacks); the default takes them from getBlocks.
  virtual EngineFuture<std::vector<BlockTransactionsRef>> getBlocksTransactions(std::vector<RtBlockIdentifier> ids);
  // The receipts of the blocks `ids`, as getBlocksReceipts asks them, read
  // for what each block's receipts root covers; the default takes them from
  // getBlocksReceipts.
  virtual EngineFuture<std::vector<ReceiptContentList>> getBlocksReceiptContents(std::vector<RtBlockIdentifier> ids);
  // Whether its reads may wait for their server's own pace: only the calls
  // of a backend that paces them are given a hold (PaceHold), which each
  // read takes as it starts (heldPace), whenever the call starts it.
  virtual bool pacesReads() const { return false; }
  // What its chain check found, the value the registry's record of the
  // server holds once it is registered; none for a server without a check
  // of its own (the record keeps one all the same).
  virtual ChainCheckRef chainCheck() const { return nullptr; }
  // The server as log lines and clients are told of it (its URL without
  // what may hold a key); empty for one without a name.
  virtual std::string logName() const { return {}; }
};
using ExecutionApiBackendRef = std::shared_ptr<ExecutionApiBackend>;

// One method the frontend serves: its wire name and the serving of one
// request (its parameters decoded, its query run, its answer encoded).
// Rows are made by servedMethod (api/method_rows.hpp).
class VerifiedMethod {
 public:
  explicit VerifiedMethod(std::string_view name) : name_(name) {}
  virtual ~VerifiedMethod() = default;
  std::string_view name() const { return name_; }
  // Raises: ApplicationError (the error the request answers),
  // CancelledError.
  virtual orvane::Future<json_serialization::JsonString> serve(json_rpc::RequestParamsRx params) const = 0;
  // The same method, answering `error` to every query.
  virtual std::shared_ptr<const VerifiedMethod> failing(ErrorTuple error) const = 0;

 private:
  std::string_view name_;  // a literal of the table
};
using VerifiedMethodRef = std::shared_ptr<const VerifiedMethod>;
using VerifiedMethods = std::vector<VerifiedMethodRef>;

// A method's query, with the parameters in the types it runs on.
template <class R, class... A>
class TypedVerifiedMethod : public VerifiedMethod {
 public:
  using Query = std::function<EngineFuture<R>(A...)>;
  using VerifiedMethod::VerifiedMethod;
  virtual EngineFuture<R> query(A... args) const = 0;
  // The same method (name, parameters, answer) over another query.
  virtual VerifiedMethodRef rebound(Query query) const = 0;
};

// The verified API: its table of served methods. The L1 API
// (api/verified_api.hpp) and the OP-stack API (op/op_frontend.hpp) make
// it; the frontend registers every row.
class ExecutionApiFrontend {
 public:
  virtual ~ExecutionApiFrontend() = default;

  // The served methods, in registration order.
  virtual const VerifiedMethods& methods() const = 0;
  // The row served as `name`; none (nullptr) when there is none.
  const VerifiedMethod* method(std::string_view name) const;

  // The query of method `name` on typed parameters. A method not served,
  // or not with these types, answers FrontendError "<name> is not served
  // with these parameter types".
  template <class R, class... A>
  EngineFuture<R> query(std::string_view name, A... args) const {
    if (auto* m = dynamic_cast<const TypedVerifiedMethod<R, A...>*>(method(name))) return m->query(std::move(args)...);
    return failedQuery<R>(name);
  }

  // Typed doors for the C++ callers of a few methods (subscriptions,
  // tests): a method needs none to be served.
  EngineFuture<UInt256> eth_chainId() const { return query<UInt256>("eth_chainId"); }
  EngineFuture<uint64_t> eth_blockNumber() const { return query<uint64_t>("eth_blockNumber"); }
  EngineFuture<SyncingStatus> eth_syncing() const { return query<SyncingStatus>("eth_syncing"); }
  EngineFuture<UInt256> eth_getBalance(Address address, RtBlockIdentifier quantityTag) const {
    return query<UInt256>("eth_getBalance", address, std::move(quantityTag));
  }
  EngineFuture<Bytes32> eth_getStorageAt(Address address, UInt256 slot, RtBlockIdentifier quantityTag) const {
    return query<Bytes32>("eth_getStorageAt", address, slot, std::move(quantityTag));
  }
  EngineFuture<Quantity> eth_getTransactionCount(Address address, RtBlockIdentifier quantityTag) const {
    return query<Quantity>("eth_getTransactionCount", address, std::move(quantityTag));
  }
  EngineFuture<Bytes> eth_getCode(Address address, RtBlockIdentifier quantityTag) const {
    return query<Bytes>("eth_getCode", address, std::move(quantityTag));
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 blockHash, bool fullTransactions) const {
    return query<BlockObjectRef>("eth_getBlockByHash", blockHash, fullTransactions);
  }
  EngineFuture<BlockObjectRef> eth_getBlockByNumber(RtBlockIdentifier blockTag, bool fullTransactions) const {
    return query<BlockObjectRef>("eth_getBlockByNumber", std::move(blockTag), fullTransactions);
  }
  EngineFuture<CountOrNull> eth_getBlockTransactionCountByHash(Hash32 blockHash) const {
    return query<CountOrNull>("eth_getBlockTransactionCountByHash", blockHash);
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByBlockHashAndIndex(Hash32 blockHash, Quantity index) const {
    return query<TransactionObjectRef>("eth_getTransactionByBlockHashAndIndex", blockHash, index);
  }
  // The call methods run `tx` on the state at `blockTag` changed by
  // `stateOverrides` (empty: none).
  EngineFuture<Bytes> eth_call(TransactionArgs tx, RtBlockIdentifier blockTag, web3::StateOverrideSet stateOverrides,
                               bool optimisticStateFetch) const {
    return query<Bytes>("eth_call", std::move(tx), std::move(blockTag), std::move(stateOverrides),
                        optimisticStateFetch);
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs tx, RtBlockIdentifier blockTag,
                                                      web3::StateOverrideSet stateOverrides,
                                                      bool optimisticStateFetch) const {
    return query<AccessListResult>("eth_createAccessList", std::move(tx), std::move(blockTag),
                                   std::move(stateOverrides), optimisticStateFetch);
  }
  EngineFuture<Quantity> eth_estimateGas(TransactionArgs tx, RtBlockIdentifier blockTag,
                                         web3::StateOverrideSet stateOverrides, bool optimisticStateFetch) const {
    return query<Quantity>("eth_estimateGas", std::move(tx), std::move(blockTag), std::move(stateOverrides),
                           optimisticStateFetch);
  }
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier blockTag) const {
    return query<ReceiptList>("eth_getBlockReceipts", std::move(blockTag));
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions filterOptions) const {
    return query<std::vector<LogObject>>("eth_getLogs", std::move(filterOptions));
  }
  EngineFuture<std::string> eth_newFilter(FilterOptions filterOptions) const {
    return query<std::string>("eth_newFilter", std::move(filterOptions));
  }
  EngineFuture<bool> eth_uninstallFilter(std::string filterId) const {
    return query<bool>("eth_uninstallFilter", std::move(filterId));
  }
  EngineFuture<std::vector<LogObject>> eth_getFilterLogs(std::string filterId) const {
    return query<std::vector<LogObject>>("eth_getFilterLogs", std::move(filterId));
  }
  EngineFuture<std::vector<LogObject>> eth_getFilterChanges(std::string filterId) const {
    return query<std::vector<LogObject>>("eth_getFilterChanges", std::move(filterId));
  }
  EngineFuture<UInt256> eth_blobBaseFee() const { return query<UInt256>("eth_blobBaseFee"); }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes txBytes) const {
    return query<Hash32>("eth_sendRawTransaction", std::move(txBytes));
  }

  // eth_newFilter for one client: counted against the share of its party
  // (its source host), and ended with its `session` (empty: none); an API
  // without shares installs it as eth_newFilter does.
  virtual EngineFuture<std::string> newFilterFor(std::string party, std::string session, FilterOptions filterOptions) {
    (void)party;
    (void)session;
    return eth_newFilter(std::move(filterOptions));
  }
  // Uninstalls the filters of `session`, whose connection has closed.
  virtual void dropClientFilters(const std::string& session) { (void)session; }

 private:
  template <class R>
  static EngineFuture<R> failedQuery(std::string_view name) {
    return settledFuture(EngineResult<R>(results::err(notServedError(name))));
  }
  static ErrorTuple notServedError(std::string_view name);
};
using ExecutionApiFrontendRef = std::shared_ptr<ExecutionApiFrontend>;

}  // namespace verified_proxy
