// The served methods of the frontend: one wrapper per method (parameter
// count, decoding, result text) around one handler per method (the query,
// its log line, the engine error as a ValueError or the error object it
// carries).

#include <array>
#include <tuple>
#include <type_traits>

#include "json_rpc/errors.hpp"
#include "serialization/errors.hpp"
#include "strelko/log.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/json_rpc_frontend.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {
namespace {

using json_rpc::JsonString;
using json_rpc::ParamsMismatchError;
using json_rpc::RequestParamKind;
using json_rpc::RequestParamsRx;
using orvane::Future;

// The type names parameter errors show.
template <class T>
constexpr const char* paramTypeName() {
  // These texts reach clients inside error messages and need not match the C++ names: `Bytes`
  // shows as "seq[byte]". The final assertion depends on `T`, so it stops the build only when a
  // method uses a parameter type that has no name here.
  if constexpr (std::is_same_v<T, Address>) return "Address";
  else if constexpr (std::is_same_v<T, UInt256>) return "UInt256";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, TransactionArgs>) return "TransactionArgs";
  else if constexpr (std::is_same_v<T, results::Opt<bool>>) return "Opt[system.bool]";
  else if constexpr (std::is_same_v<T, results::Opt<RtBlockIdentifier>>) return "Opt[RtBlockIdentifier]";
  else if constexpr (std::is_same_v<T, FilterOptions>) return "FilterOptions";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, std::vector<double>>) return "seq[float64]";
  else if constexpr (std::is_same_v<T, Bytes>) return "seq[byte]";
  else if constexpr (std::is_same_v<T, RtBlockIdentifier>) return "RtBlockIdentifier";
  else if constexpr (std::is_same_v<T, Hash32>) return "Hash32";
  else if constexpr (std::is_same_v<T, Quantity>) return "Quantity";
  else static_assert(sizeof(T) == 0, "no parameter type name");
}

// Decides how many parameters a method requires, whether a positional null may stand for an absent
// value, and which named parameters may be missing. Another `Opt` type counts as required until it
// is listed here.
template <class T>
constexpr bool isOptionalParam =
    std::is_same_v<T, results::Opt<bool>> || std::is_same_v<T, results::Opt<RtBlockIdentifier>>;

// One parameter from its JSON text. Raises: ParamsMismatchError.
template <class T>
T unpackArg(std::string_view text, std::string_view name) {
  // Only decoding errors are reworded, with the parameter's name and type added; other exceptions
  // pass unchanged.
  try {
    return web3::decodeEth<T>(text);
  } catch (const serialization::SerializationError& e) {
    throw ParamsMismatchError("Parameter [" + std::string(name) + "] of type '" + paramTypeName<T>() +
                              "' could not be decoded: " + e.message());
  }
}

// The query's value, or its error: the error object the query answers
// with as it stands (a server's own answer, a reverted call), otherwise a
// ValueError naming the engine error.
// Raises: ApplicationError (a JsonRpcError), ValueError, CancelledError.
template <class R>
Future<R> runHandler(EngineFuture<R> query) {
  co_await orvane::raises<json_rpc::JsonRpcError, results::ValueError, orvane::CancelledError>();
  EngineResult<R> r = co_await query;
  if (r.isErr()) {
    const ErrorTuple& e = r.error();
    SVP_DEBUG("Query failed", topics = "vp_frontend", ("errType", std::string_view(enumName(e.errType))),
              ("err", e.errMsg));
    // An error object takes precedence over the engine's own wording. If a server answered code
    // -32000 with "header not found", the client gets that code and that message, with no engine
    // error name in front.
    if (e.rpcError) {
      const RpcErrorObject& o = e.rpcError.get();
      std::optional<JsonString> data;
      // Empty text is not a JSON value, so an error without data is raised with no data at all.
      if (!o.data.empty()) data = JsonString{o.data};
      throw json_rpc::ApplicationError(o.message, o.code, std::move(data));
    }
    // No error object exists here, so the client gets only text: the engine error's name, an arrow
    // and its message.
    throw results::ValueError(std::string(enumName(e.errType)) + " -> " + e.errMsg);
  }
  SVP_TRACE("Query completed", topics = "vp_frontend", ("response", safeEncode(r.get())));
  co_return std::move(r).get();
}

// What a wrapper needs to serve one method. `names[K]` belongs to the K-th type of `A`, and the
// array's length is tied to the number of types. The operations are held by shared pointer, so all
// methods of one registration use the same table and a running call keeps it alive.
template <class R, class... A>
struct Method {
  using Call = std::function<EngineFuture<R>(const ExecutionApiFrontend&, A...)>;
  std::shared_ptr<const ExecutionApiFrontend> api;
  std::array<std::string_view, sizeof...(A)> names;
  Call call;
};

// `n` counts all parameters and `m` the required ones. `eth_getBalance` has n = m = 2, so one
// argument gives "Expected 2 JSON parameter(s) but got 1". `eth_call` has n = 3 and m = 1, so an
// empty list gives "Expected at least 1 and maximum 3 Json parameter(s) but got 0".
template <class... A>
std::string countMessage(size_t count) {
  constexpr size_t n = sizeof...(A);
  constexpr size_t m = (0 + ... + (isOptionalParam<A> ? 0 : 1));
  if constexpr (m == n) {
    return "Expected " + std::to_string(n) + " JSON parameter(s) but got " + std::to_string(count);
  } else {
    return "Expected at least " + std::to_string(m) + " and maximum " + std::to_string(n) +
           " Json parameter(s) but got " + std::to_string(count);
  }
}

// Fills `vars` from the request. A required parameter must be given: a
// missing one is a count error, and a null one goes to its decoder, so no
// query ever runs on a zero address or block 0 the client did not ask for.
template <class R, class... A, size_t... I>
void decodeParams(const Method<R, A...>& m, const RequestParamsRx& params, std::tuple<A...>& vars,
                  std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(A);
  constexpr size_t required = (0 + ... + (isOptionalParam<A> ? 0 : 1));
  if (params.kind == RequestParamKind::rpPositional) {
    const size_t count = params.positional.size();
    // Checked before anything is decoded, so a wrong count is reported as such even if a value is
    // malformed too. For `eth_estimateGas`, one to three parameters pass.
    if (count < required || count > n) throw ParamsMismatchError(countMessage<A...>(count));
    // Called once for each index K. The index travels as a type, since `std::get<K>` and the
    // parameter's type must be known at compile time. A method without parameters never calls it,
    // hence the attribute.
    [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      using T = std::tuple_element_t<K, std::tuple<A...>>;
      // Only optional parameters can be left over here, because the count check has passed; they
      // keep their empty default.
      if (K >= count) return;
      const auto& p = params.positional[K];
      // A null holds the place of an omitted optional value: in `[tx, null, false]` the block tag
      // stays empty while the flag after it is still read.
      if (isOptionalParam<T> && p.kind == json_serialization::JsonValueKind::Null) return;
      std::get<K>(vars) = unpackArg<T>(p.param.text(), m.names[K]);
    };
    (one(std::integral_constant<size_t, I>{}), ...);
    return;
  }
  // Named parameters may come in any order, so the ones found are marked by index. An entry whose
  // name matches none is skipped, and if a name is repeated the later value overwrites the earlier
  // one.
  std::array<bool, n> seen{};
  for (const auto& entry : params.named) {
    [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      if (entry.name != m.names[K]) return;
      using T = std::tuple_element_t<K, std::tuple<A...>>;
      std::get<K>(vars) = unpackArg<T>(entry.value.text, m.names[K]);
      seen[K] = true;
    };
    (one(std::integral_constant<size_t, I>{}), ...);
  }
  // Counts the method's parameters that were found, not the entries sent. For `eth_getBalance`, an
  // object with `address` and an unknown `foo` gives 1, so the error says "Expected 2 JSON
  // parameter(s) but got 1".
  size_t given = 0;
  bool missing = false;
  [[maybe_unused]] auto tally = [&]<size_t K>(std::integral_constant<size_t, K>) {
    using T = std::tuple_element_t<K, std::tuple<A...>>;
    given += seen[K] ? 1 : 0;
    missing = missing || (!seen[K] && !isOptionalParam<T>);
  };
  (tally(std::integral_constant<size_t, I>{}), ...);
  // The decision rests on `missing`, not on the count: an optional parameter could raise the count
  // while a required one is absent.
  if (missing) throw ParamsMismatchError(countMessage<A...>(given));
}

// The wrapper of one method. Raises: ParamsMismatchError, ValueError,
// CancelledError.
template <class R, class... A>
Future<JsonString> runWrapper(Method<R, A...> m, RequestParamsRx params) {
  // `m` and `params` are taken by value because this is a coroutine: its frame has to own them
  // while the query is suspended. `vars` starts with default values, and `decodeParams` throws
  // before any query starts if a required one was not given.
  std::tuple<A...> vars{};
  decodeParams(m, params, vars, std::index_sequence_for<A...>{});
  // Spreads the tuple into the call's arguments. The values are moved out, so `vars` must not be
  // read after this line.
  auto handler = std::apply([&](A&... a) { return runHandler<R>(m.call(*m.api, std::move(a)...)); }, vars);
  R value = co_await handler;
  co_return JsonString{web3::encodeEth(value)};
}

template <class R, class... A>
void add(json_rpc::RpcRouter& router, std::vector<std::string>* names,
         const std::shared_ptr<const ExecutionApiFrontend>& api, std::string method,
         std::array<std::string_view, sizeof...(A)> paramNames, typename Method<R, A...>::Call call) {
  Method<R, A...> m{api, paramNames, std::move(call)};
  // Has to come before the registration, which moves `method` away. `names` is null when only the
  // router is to be filled.
  if (names) names->push_back(method);
  // The handler keeps its own `m` and gives each request a copy, so concurrent requests share
  // nothing but the constant operations table.
  json_rpc::register_(router, std::move(method),
                      [m](RequestParamsRx params) { return runWrapper<R, A...>(m, std::move(params)); });
}

// A frontend operation taken as it is.
template <class R, class... A>
auto field(std::function<EngineFuture<R>(A...)> ExecutionApiFrontend::*f) {
  // Keeps the pointer to the member and looks the operation up when a request arrives. Registering
  // therefore never touches the operation, which lets `servedMethods` work with a table of empty
  // functions.
  return [f](const ExecutionApiFrontend& api, A... a) { return (api.*f)(std::move(a)...); };
}

// The three call methods: an absent optimistic-state flag means true, and
// an absent block tag means "latest" (wallets send eth_estimateGas with the
// transaction alone).
template <class R>
auto callLike(std::function<EngineFuture<R>(TransactionArgs, RtBlockIdentifier, bool)> ExecutionApiFrontend::*f) {
  // The method's parameter types are the optional ones, while the operation behind it wants plain
  // values; the defaults are filled in here. `[tx]` alone runs as (tx, "latest", true), and `[tx,
  // null, false]` as (tx, "latest", false).
  return [f](const ExecutionApiFrontend& api, TransactionArgs tx, results::Opt<RtBlockIdentifier> blockTag,
             results::Opt<bool> optimisticStateFetch) {
    RtBlockIdentifier tag = blockTag ? std::move(*blockTag) : web3::blockId("latest");
    return (api.*f)(std::move(tx), std::move(tag), optimisticStateFetch.get(true));
  };
}

using F = ExecutionApiFrontend;
using OptBool = results::Opt<bool>;
using OptBlockId = results::Opt<RtBlockIdentifier>;
using Logs = std::vector<LogObject>;

// The single list of methods, used both to serve them and to name them in `servedMethods`, so the
// two cannot drift apart. The names in braces must follow the order of the parameter types:
// swapping two of them still compiles, but named requests would then decode each value as the
// other's type.
void registerAll(json_rpc::RpcRouter& r, std::vector<std::string>* names, std::shared_ptr<const F> api) {
  // With an empty name list both counts are 0, so a positional request that carries any parameter
  // is refused with "Expected 0 JSON parameter(s) but got 1" or the like.
  add<UInt256>(r, names, api, "eth_chainId", {}, field(&F::eth_chainId));
  add<uint64_t>(r, names, api, "eth_blockNumber", {}, field(&F::eth_blockNumber));
  add<SyncingStatus>(r, names, api, "eth_syncing", {}, field(&F::eth_syncing));
  // The block tag is a plain type here, so it is required: an address alone is a count error and
  // is not read as "latest".
  add<UInt256, Address, RtBlockIdentifier>(r, names, api, "eth_getBalance", {"address", "quantityTag"},
                                           field(&F::eth_getBalance));
  add<Bytes32, Address, UInt256, RtBlockIdentifier>(r, names, api, "eth_getStorageAt",
                                                    {"address", "slot", "quantityTag"}, field(&F::eth_getStorageAt));
  add<Quantity, Address, RtBlockIdentifier>(r, names, api, "eth_getTransactionCount", {"address", "quantityTag"},
                                            field(&F::eth_getTransactionCount));
  add<Bytes, Address, RtBlockIdentifier>(r, names, api, "eth_getCode", {"address", "quantityTag"},
                                         field(&F::eth_getCode));
  add<BlockObjectRef, Hash32, bool>(r, names, api, "eth_getBlockByHash", {"blockHash", "fullTransactions"},
                                    field(&F::eth_getBlockByHash));
  add<BlockObjectRef, RtBlockIdentifier, bool>(r, names, api, "eth_getBlockByNumber", {"blockTag", "fullTransactions"},
                                               field(&F::eth_getBlockByNumber));
  add<Quantity, RtBlockIdentifier>(r, names, api, "eth_getUncleCountByBlockNumber", {"blockTag"},
                                   field(&F::eth_getUncleCountByBlockNumber));
  add<Quantity, Hash32>(r, names, api, "eth_getUncleCountByBlockHash", {"blockHash"},
                        field(&F::eth_getUncleCountByBlockHash));
  add<Quantity, RtBlockIdentifier>(r, names, api, "eth_getBlockTransactionCountByNumber", {"blockTag"},
                                   field(&F::eth_getBlockTransactionCountByNumber));
  add<Quantity, Hash32>(r, names, api, "eth_getBlockTransactionCountByHash", {"blockHash"},
                        field(&F::eth_getBlockTransactionCountByHash));
  add<TransactionObjectRef, RtBlockIdentifier, Quantity>(r, names, api, "eth_getTransactionByBlockNumberAndIndex",
                                                         {"blockTag", "index"},
                                                         field(&F::eth_getTransactionByBlockNumberAndIndex));
  add<TransactionObjectRef, Hash32, Quantity>(r, names, api, "eth_getTransactionByBlockHashAndIndex",
                                              {"blockHash", "index"}, field(&F::eth_getTransactionByBlockHashAndIndex));
  // The optional types listed here make the last two parameters omissible; they must match the
  // ones that `callLike` takes.
  add<Bytes, TransactionArgs, OptBlockId, OptBool>(r, names, api, "eth_call",
                                                          {"tx", "blockTag", "optimisticStateFetch"},
                                                          callLike(&F::eth_call));
  add<AccessListResult, TransactionArgs, OptBlockId, OptBool>(
      r, names, api, "eth_createAccessList", {"tx", "blockTag", "optimisticStateFetch"},
      callLike(&F::eth_createAccessList));
  add<Quantity, TransactionArgs, OptBlockId, OptBool>(r, names, api, "eth_estimateGas",
                                                             {"tx", "blockTag", "optimisticStateFetch"},
                                                             callLike(&F::eth_estimateGas));
  add<TransactionObjectRef, Hash32>(r, names, api, "eth_getTransactionByHash", {"txHash"},
                                    field(&F::eth_getTransactionByHash));
  add<ReceiptList, RtBlockIdentifier>(r, names, api, "eth_getBlockReceipts", {"blockTag"},
                                      field(&F::eth_getBlockReceipts));
  add<ReceiptObjectRef, Hash32>(r, names, api, "eth_getTransactionReceipt", {"txHash"},
                                field(&F::eth_getTransactionReceipt));
  add<Logs, FilterOptions>(r, names, api, "eth_getLogs", {"filterOptions"}, field(&F::eth_getLogs));
  // `injectSubscriptions` binds `eth_newFilter`, `eth_uninstallFilter` and `eth_getFilterChanges`
  // to their caller over these rows, so the rows have to be registered first.
  add<std::string, FilterOptions>(r, names, api, "eth_newFilter", {"filterOptions"}, field(&F::eth_newFilter));
  add<bool, std::string>(r, names, api, "eth_uninstallFilter", {"filterId"}, field(&F::eth_uninstallFilter));
  add<Logs, std::string>(r, names, api, "eth_getFilterLogs", {"filterId"}, field(&F::eth_getFilterLogs));
  add<Logs, std::string>(r, names, api, "eth_getFilterChanges", {"filterId"}, field(&F::eth_getFilterChanges));
  add<UInt256>(r, names, api, "eth_blobBaseFee", {}, field(&F::eth_blobBaseFee));
  add<Quantity>(r, names, api, "eth_gasPrice", {}, field(&F::eth_gasPrice));
  add<Quantity>(r, names, api, "eth_maxPriorityFeePerGas", {}, field(&F::eth_maxPriorityFeePerGas));
  // All three parameters are required, the percentiles too; a client that wants none has to send
  // an empty array.
  add<FeeHistoryResult, Quantity, RtBlockIdentifier, std::vector<double>>(
      r, names, api, "eth_feeHistory", {"blockCount", "newestBlock", "rewardPercentiles"}, field(&F::eth_feeHistory));
  add<Hash32, Bytes>(r, names, api, "eth_sendRawTransaction", {"txBytes"}, field(&F::eth_sendRawTransaction));
}

}  // namespace

// The operations are moved into one shared constant table that the registered handlers own
// together, so the caller need not keep `frontend`.
void injectEngineFrontend(json_rpc::RpcRouter& router, ExecutionApiFrontend frontend) {
  registerAll(router, nullptr, std::make_shared<const ExecutionApiFrontend>(std::move(frontend)));
}

void injectEngineFrontend(const JsonRpcServerRef& server, ExecutionApiFrontend frontend) {
  injectEngineFrontend(server->router(), std::move(frontend));
}

const std::vector<std::string>& servedMethods() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. The names stand in registration order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    json_rpc::RpcRouter scratch;
    // Exists only to run the registration and is dropped afterwards. The operations table passed
    // along is empty, which works because no handler is ever called through this router.
    registerAll(scratch, &out, std::make_shared<const ExecutionApiFrontend>());
    return out;
  }();
  return names;
}

}  // namespace verified_proxy
