/*
 * Copies the rows of the real frontend's table, makes each one fail, then rebinds some by name to
 * lambdas with fixed answers. Names and parameter types therefore stay those of the real API, and
 * a lambda has to match its row's types. The answers are futures completed before they are
 * returned, so no event loop has to run. The balance and call rows also write to a Calls record
 * shared with the test.
 */
#pragma once
// A verified API of canned values and errors for the frontend tests: the
// API's own method table, answering a few methods and recording the
// arguments it was called with.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy::stub {

// `balance` counts eth_getBalance and `calls` counts eth_call; the other fields hold the arguments
// of the latest such call, each overwriting the one before.
struct Calls {
  int balance = 0;
  Address balanceAddress;
  RtBlockIdentifier balanceBlock;
  bool lastOptimistic = false;
  web3::StateOverrideSet lastOverrides;
  RtBlockIdentifier lastCallBlock;
  int calls = 0;
};

inline Hash32 filled32(uint8_t b) {
  Hash32 h;
  h.data.fill(b);
  return h;
}

// Wraps a result in a future that is finished on return; T is named by the caller, as it cannot be
// deduced from what results::ok or results::err gives.
template <class T>
EngineFuture<T> ready(EngineResult<T> r) {
  auto f = orvane::newFuture<EngineResult<T>>();
  orvane::complete(f, std::move(r));
  return f;
}

// The verified API's own table (names, parameters, answers) over canned
// queries: every method answers "not served by the stub" but those given
// one with `serve`.
struct Unserved : ExecutionApiFrontend {
  VerifiedMethods rows;
  // The null engine and client serve only to obtain the table: every row is replaced by its
  // failing form, and the real queries are not run.
  Unserved() {
    const auto real = getExecutionApiFrontend(nullptr, nullptr);
    for (const auto& m : real->methods())
      rows.push_back(m->failing(ErrorTuple{EngineError::FrontendError, "not served by the stub", -1}));
  }
  const VerifiedMethods& methods() const override { return rows; }

  template <class M>
  struct QueryOf;
  // Reads the result and parameter types off a lambda's call operator: one taking (Address,
  // RtBlockIdentifier) and returning EngineFuture<UInt256> gives TypedVerifiedMethod<UInt256,
  // Address, RtBlockIdentifier>. The operator must be const and not generic, so a mutable lambda
  // does not compile here.
  template <class C, class R, class... A>
  struct QueryOf<EngineFuture<R> (C::*)(A...) const> {
    using Method = TypedVerifiedMethod<R, std::decay_t<A>...>;
  };
  // Answers method `name` by `query`, whose parameters are the method's.
  template <class Query>
  void serve(std::string_view name, Query query) {
    using Method = typename QueryOf<decltype(&Query::operator())>::Method;
    // The first row of that name is replaced in place, keeping the table's order; a name that no
    // row has changes nothing.
    for (auto& m : rows) {
      if (m->name() != name) continue;
      // The cast is to a reference, so a query whose result or parameter types differ from the
      // row's throws std::bad_cast while the stub is being built.
      m = dynamic_cast<const Method&>(*m).rebound(std::move(query));
      return;
    }
  }
};

// The base constructor has filled the table with failing rows before the first `serve` here, so
// methods not named below keep that error.
struct Api : Unserved {
  std::shared_ptr<Calls> calls;
  explicit Api(std::shared_ptr<Calls> c) : calls(std::move(c)) {
    serve("eth_chainId", [] { return ready<UInt256>(results::ok(UInt256(1))); });
    serve("eth_blockNumber", [] { return ready<uint64_t>(results::ok(uint64_t{0x10})); });
    serve("eth_syncing", [] { return ready<SyncingStatus>(results::ok(SyncingStatus{})); });
    // The lambda holds its own reference to the record, not a pointer to this object, so the row
    // does not depend on the Api's lifetime.
    serve("eth_getBalance", [calls = calls](Address address, RtBlockIdentifier block) {
      ++calls->balance;
      calls->balanceAddress = address;
      calls->balanceBlock = block;
      return ready<UInt256>(results::ok(UInt256(1000)));
    });
    serve("eth_getCode", [](Address, RtBlockIdentifier) { return ready<Bytes>(results::ok(Bytes{})); });
    // Whatever block is asked for, the answer is block 16, the same number eth_blockNumber gives
    // as 0x10.
    serve("eth_getBlockByNumber", [](RtBlockIdentifier, bool) {
      auto b = std::make_shared<web3::BlockObject>();
      b->number = Quantity{16};
      b->hash = filled32(0x11);
      b->parentHash = filled32(0x22);
      b->gasLimit = Quantity{30000000};
      b->timestamp = Quantity{1700000000};
      b->baseFeePerGas = results::ok(UInt256(7));
      return ready<BlockObjectRef>(results::ok(std::move(b)));
    });
    // A success holding a null reference: a block that was not found, as distinct from a query
    // that failed.
    serve("eth_getBlockByHash", [](Hash32, bool) { return ready<BlockObjectRef>(results::ok(BlockObjectRef{})); });
    // The filter is ignored; the one log names block 16 and the same hash as the block served
    // above.
    serve("eth_getLogs", [](FilterOptions) {
      LogObject l;
      l.address.data.fill(0xaa);
      l.blockNumber = results::ok(Quantity{16});
      l.blockHash = results::ok(filled32(0x11));
      l.transactionHash = results::ok(filled32(0x99));
      l.transactionIndex = results::ok(Quantity{0});
      l.logIndex = results::ok(Quantity{0});
      l.data = {1};
      return ready<std::vector<LogObject>>(results::ok(std::vector<LogObject>{l}));
    });
    serve("eth_getFilterLogs", [](std::string) {
      return ready<std::vector<LogObject>>(
          results::err(ErrorTuple{EngineError::FrontendError, "Filter doesn't exist", -1}));
    });
    serve("eth_call", [calls = calls](TransactionArgs, RtBlockIdentifier blockTag, web3::StateOverrideSet overrides,
                                      bool optimistic) {
      ++calls->calls;
      calls->lastCallBlock = blockTag;
      calls->lastOverrides = std::move(overrides);
      calls->lastOptimistic = optimistic;
      return ready<Bytes>(results::ok(Bytes{0xde, 0xad}));
    });
    serve("eth_sendRawTransaction", [](Bytes) { return ready<Hash32>(results::ok(filled32(0xab))); });
    serve("eth_getBlockReceipts", [](RtBlockIdentifier) { return noReceipts(); });
    serve("eth_uninstallFilter", [](std::string) { return ready<bool>(results::ok(false)); });
    // An error without an error object, unlike the three rows at the end.
    serve("eth_getTransactionByHash", [](Hash32) {
      return ready<TransactionObjectRef>(
          results::err(ErrorTuple{EngineError::BackendFetchError, "backend unreachable", 2}));
    });
    // Errors that carry the error object to answer with.
    serve("eth_estimateGas", [](TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool) {
      ErrorTuple e{EngineError::FrontendError, "execution reverted: no"};
      // The last field is JSON text, so the quotes belong to it: here it is a JSON string, and in
      // the transaction count row below an object.
      e.setRpcError(results::some(RpcErrorObject{3, "execution reverted: no", R"("0x08c379a0")"}));
      return ready<Quantity>(results::err(std::move(e)));
    });
    serve("eth_getTransactionReceipt", [](Hash32) {
      // The tuple's message and the error object's differ, so a test can tell which of the two
      // reached the client.
      ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
      e.setRpcError(results::some(RpcErrorObject{-32005, "limit exceeded", ""}));
      return ready<ReceiptObjectRef>(results::err(std::move(e)));
    });
    serve("eth_getBlockTransactionCountByHash", [](Hash32) {
      ErrorTuple e{EngineError::BackendDecodingError, "(the server's object as text)", 1};
      e.setRpcError(results::some(RpcErrorObject{-32602, "invalid params", R"({"limit":[1,2]})"}));
      return ready<CountOrNull>(results::err(std::move(e)));
    });
  }
  // GCC 12 sees the empty list inside the absent value as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  static EngineFuture<ReceiptList> noReceipts() {
    // Two layers: the query succeeded, and its value is absent. This is not an empty list of
    // receipts.
    EngineResult<ReceiptList> none = results::ok(results::none());
    return ready<ReceiptList>(std::move(none));
  }
#pragma GCC diagnostic pop
};

// The caller keeps its own reference to `calls` to read what was recorded.
inline ExecutionApiFrontendRef api(std::shared_ptr<Calls> calls) { return std::make_shared<Api>(std::move(calls)); }

}  // namespace verified_proxy::stub
