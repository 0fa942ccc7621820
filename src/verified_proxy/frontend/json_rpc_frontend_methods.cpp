// The served methods of the frontend: one wrapper per method (parameter
// count, decoding, result text) around one handler per method (the query,
// its log line, the engine error as the JSON-RPC error it answers).

#include <array>
#include <tuple>
#include <type_traits>

#include "eth/keccak/keccak.hpp"
#include "json_rpc/errors.hpp"
#include "json_serialization/reader.hpp"
#include "results/try.hpp"
#include "serialization/errors.hpp"
#include "strelko/log.hpp"
#include "uint256/io.hpp"
#include "utils/base10.hpp"
#include "utils/version.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {
namespace {

using json_rpc::JsonString;
using json_rpc::ParamsMismatchError;
using json_rpc::RequestParamKind;
using json_rpc::RequestParamsRx;
using orvane::Future;

// eth_feeHistory's block count, decoded from every form servers take.
struct BlockCountParam {
  Quantity value{};
};

// The block override set execution servers take after the state override
// set. The proxy runs calls on the verified header's block values only: an
// empty set is taken, any other is refused, never silently ignored.
struct BlockOverridesParam {};

// The type names parameter errors show.
template <class T>
constexpr const char* paramTypeName() {
  if constexpr (std::is_same_v<T, Address>) return "Address";
  else if constexpr (std::is_same_v<T, UInt256>) return "UInt256";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, TransactionArgs>) return "TransactionArgs";
  else if constexpr (std::is_same_v<T, results::Opt<bool>>) return "Opt[system.bool]";
  else if constexpr (std::is_same_v<T, results::Opt<web3::StateOverrideSet>>) return "StateOverrideSet";
  else if constexpr (std::is_same_v<T, results::Opt<BlockOverridesParam>>) return "BlockOverrides";
  else if constexpr (std::is_same_v<T, results::Opt<RtBlockIdentifier>>) return "Opt[RtBlockIdentifier]";
  else if constexpr (std::is_same_v<T, FilterOptions>) return "FilterOptions";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, std::vector<double>>) return "seq[float64]";
  else if constexpr (std::is_same_v<T, results::Opt<std::vector<double>>>) return "Opt[seq[float64]]";
  else if constexpr (std::is_same_v<T, BlockCountParam>) return "Quantity";
  else if constexpr (std::is_same_v<T, Bytes>) return "seq[byte]";
  else if constexpr (std::is_same_v<T, RtBlockIdentifier>) return "RtBlockIdentifier";
  else if constexpr (std::is_same_v<T, Hash32>) return "Hash32";
  else if constexpr (std::is_same_v<T, Quantity>) return "Quantity";
  else if constexpr (std::is_same_v<T, std::vector<web3::StorageKey>>) return "seq[StorageKey]";
  else static_assert(sizeof(T) == 0, "no parameter type name");
}

template <class T>
constexpr bool isOptionalParam =
    std::is_same_v<T, results::Opt<bool>> || std::is_same_v<T, results::Opt<web3::StateOverrideSet>> ||
    std::is_same_v<T, results::Opt<BlockOverridesParam>> || std::is_same_v<T, results::Opt<RtBlockIdentifier>> ||
    std::is_same_v<T, results::Opt<std::vector<double>>>;

// A fee history's block count as execution servers take it: a hex quantity,
// or a decimal number, bare or quoted.
BlockCountParam decodeBlockCount(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') digits = digits.substr(1, digits.size() - 2);
  if (digits.starts_with("0x") || digits.starts_with("0X")) return BlockCountParam{web3::decodeEth<Quantity>(text)};
  auto n = utils::Base10::decode<uint64_t>(digits);
  if (!n) {
    throw serialization::SerializationError("block count is no hex quantity nor decimal number: " +
                                            std::string(utils::errorText(n.error())));
  }
  return BlockCountParam{Quantity{*n}};
}

// A block override set: null or an empty object.
results::Opt<BlockOverridesParam> decodeBlockOverrides(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text == "null") return results::none();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    throw serialization::SerializationError("a block override set is an object");
  for (char c : text.substr(1, text.size() - 2))
    if (!blank(c)) throw serialization::SerializationError("block overrides are not supported by this proxy");
  return results::some(BlockOverridesParam{});
}

// One parameter from its JSON text. Raises: ParamsMismatchError.
template <class T>
T unpackArg(std::string_view text, std::string_view name) {
  try {
    if constexpr (std::is_same_v<T, BlockCountParam>) return decodeBlockCount(text);
    else if constexpr (std::is_same_v<T, results::Opt<BlockOverridesParam>>) return decodeBlockOverrides(text);
    else return web3::decodeEth<T>(text);
  } catch (const serialization::SerializationError& e) {
    throw ParamsMismatchError("Parameter [" + std::string(name) + "] of type '" + paramTypeName<T>() +
                              "' could not be decoded: " + e.message());
  }
}

// A request whose parameters do not fit the method.
json_rpc::ApplicationError invalidParams(const std::string& reason) {
  JsonString data;
  json_serialization::addEscapedJson(data.text, reason);
  return json_rpc::ApplicationError("invalid params: " + reason, kInvalidParamsCode, std::move(data));
}

// The query's value, or its error as the JSON-RPC error it answers.
// Raises: ApplicationError (a JsonRpcError), CancelledError.
template <class R>
Future<R> runHandler(std::string_view method, EngineFuture<R> query) {
  co_await orvane::raises<json_rpc::JsonRpcError, orvane::CancelledError>();
  EngineResult<R> r = co_await query;
  if (r.isErr()) {
    const ErrorTuple& e = r.error();
    SVP_DEBUG("Query failed", topics = "vp_frontend", ("errType", std::string_view(enumName(e.errType))),
              ("err", e.errMsg));
    RpcErrorObject o = rpcErrorOf(method, e);
    std::optional<JsonString> data;
    if (!o.data.empty()) data = JsonString{std::move(o.data)};
    throw json_rpc::ApplicationError(std::move(o.message), o.code, std::move(data));
  }
  SVP_TRACE("Query completed", topics = "vp_frontend", ("response", safeEncode(r.get())));
  co_return std::move(r).get();
}

using F = ExecutionApiFrontend;

// One served method: its wire name, the API it runs on, its parameters'
// names and the call that runs it with the decoded parameters.
template <class R, class Call, class... A>
struct Method {
  std::string_view name;  // a literal of the method table
  ExecutionApiFrontendRef api;
  std::array<std::string_view, sizeof...(A)> names;
  Call call;
};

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
template <class R, class Call, class... A, size_t... I>
void decodeParams(const Method<R, Call, A...>& m, const RequestParamsRx& params, std::tuple<A...>& vars,
                  std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(A);
  constexpr size_t required = (0 + ... + (isOptionalParam<A> ? 0 : 1));
  if (params.kind == RequestParamKind::rpPositional) {
    const size_t count = params.positional.size();
    if (count < required || count > n) throw ParamsMismatchError(countMessage<A...>(count));
    [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      using T = std::tuple_element_t<K, std::tuple<A...>>;
      if (K >= count) return;
      const auto& p = params.positional[K];
      if (isOptionalParam<T> && p.kind == json_serialization::JsonValueKind::Null) return;
      std::get<K>(vars) = unpackArg<T>(p.param.text(), m.names[K]);
    };
    (one(std::integral_constant<size_t, I>{}), ...);
    return;
  }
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
  size_t given = 0;
  bool missing = false;
  [[maybe_unused]] auto tally = [&]<size_t K>(std::integral_constant<size_t, K>) {
    using T = std::tuple_element_t<K, std::tuple<A...>>;
    given += seen[K] ? 1 : 0;
    missing = missing || (!seen[K] && !isOptionalParam<T>);
  };
  (tally(std::integral_constant<size_t, I>{}), ...);
  if (missing) throw ParamsMismatchError(countMessage<A...>(given));
}

// The wrapper of one method. Raises: ApplicationError,
// CancelledError.
template <class R, class Call, class... A>
Future<JsonString> runWrapper(Method<R, Call, A...> m, RequestParamsRx params) {
  std::tuple<A...> vars{};
  try {
    decodeParams(m, params, vars, std::index_sequence_for<A...>{});
  } catch (const ParamsMismatchError& e) {
    throw invalidParams(e.message());
  }
  auto handler = std::apply([&](A&... a) { return runHandler<R>(m.name, m.call(*m.api, std::move(a)...)); }, vars);
  R value = co_await handler;
  co_return JsonString{web3::encodeEth(value)};
}

template <class R, class Call, class... A>
void registerMethod(json_rpc::RpcRouter& router, Method<R, Call, A...> m) {
  json_rpc::register_(router, std::string(m.name),
                      [m](RequestParamsRx params) { return runWrapper<R, Call, A...>(m, std::move(params)); });
}

// A method whose parameters are the operation's own.
template <class R, class... A, class... N>
void add(json_rpc::RpcRouter& router, const ExecutionApiFrontendRef& api, std::string_view name,
         EngineFuture<R> (F::*op)(A...), N... paramNames) {
  static_assert(sizeof...(N) == sizeof...(A), "one name per parameter");
  auto call = [op](F& f, A... a) { return (f.*op)(std::move(a)...); };
  registerMethod(router, Method<R, decltype(call), A...>{name, api, {paramNames...}, call});
}

// The three call methods take the parameters execution servers take (the
// transaction, the block tag, the state override set, the block override
// set), then the proxy's own: an absent block tag means "latest" (wallets
// send eth_estimateGas with the transaction alone), an absent override set
// none, and an absent optimistic-state flag true.
template <class R, class... N>
void add(json_rpc::RpcRouter& router, const ExecutionApiFrontendRef& api, std::string_view name,
         EngineFuture<R> (F::*op)(TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool), N... paramNames) {
  static_assert(sizeof...(N) == 5, "one name per parameter");
  auto call = [op](F& f, TransactionArgs tx, results::Opt<RtBlockIdentifier> blockTag,
                   results::Opt<web3::StateOverrideSet> overrides, results::Opt<BlockOverridesParam>,
                   results::Opt<bool> optimisticStateFetch) {
    RtBlockIdentifier tag = blockTag ? std::move(*blockTag) : web3::blockId("latest");
    web3::StateOverrideSet set = overrides ? std::move(*overrides) : web3::StateOverrideSet{};
    return (f.*op)(std::move(tx), std::move(tag), std::move(set), optimisticStateFetch.get(true));
  };
  registerMethod(
      router,
      Method<R, decltype(call), TransactionArgs, results::Opt<RtBlockIdentifier>, results::Opt<web3::StateOverrideSet>,
             results::Opt<BlockOverridesParam>, results::Opt<bool>>{name, api, {paramNames...}, call});
}

// eth_feeHistory: the block count may be decimal and the percentiles may be
// left out (no rewards), as execution servers take them.
template <class R, class... N>
void add(json_rpc::RpcRouter& router, const ExecutionApiFrontendRef& api, std::string_view name,
         EngineFuture<R> (F::*op)(Quantity, RtBlockIdentifier, std::vector<double>), N... paramNames) {
  static_assert(sizeof...(N) == 3, "one name per parameter");
  auto call = [op](F& f, BlockCountParam count, RtBlockIdentifier newest,
                   results::Opt<std::vector<double>> percentiles) {
    return (f.*op)(count.value, std::move(newest), percentiles ? std::move(*percentiles) : std::vector<double>{});
  };
  registerMethod(router,
                 Method<R, decltype(call), BlockCountParam, RtBlockIdentifier, results::Opt<std::vector<double>>>{
                     name, api, {paramNames...}, call});
}

// The served methods in registration order: wire name, operation,
// parameter names. `row` is called once per method.
template <class Row>
void forEachServedMethod(Row&& row) {
  row("eth_chainId", &F::eth_chainId);
  row("eth_blockNumber", &F::eth_blockNumber);
  row("eth_syncing", &F::eth_syncing);
  row("eth_getBalance", &F::eth_getBalance, "address", "quantityTag");
  row("eth_getStorageAt", &F::eth_getStorageAt, "address", "slot", "quantityTag");
  row("eth_getTransactionCount", &F::eth_getTransactionCount, "address", "quantityTag");
  row("eth_getCode", &F::eth_getCode, "address", "quantityTag");
  row("eth_getProof", &F::eth_getProof, "address", "storageKeys", "quantityTag");
  row("eth_getBlockByHash", &F::eth_getBlockByHash, "blockHash", "fullTransactions");
  row("eth_getBlockByNumber", &F::eth_getBlockByNumber, "blockTag", "fullTransactions");
  row("eth_getUncleCountByBlockNumber", &F::eth_getUncleCountByBlockNumber, "blockTag");
  row("eth_getUncleCountByBlockHash", &F::eth_getUncleCountByBlockHash, "blockHash");
  row("eth_getBlockTransactionCountByNumber", &F::eth_getBlockTransactionCountByNumber, "blockTag");
  row("eth_getBlockTransactionCountByHash", &F::eth_getBlockTransactionCountByHash, "blockHash");
  row("eth_getTransactionByBlockNumberAndIndex", &F::eth_getTransactionByBlockNumberAndIndex, "blockTag", "index");
  row("eth_getTransactionByBlockHashAndIndex", &F::eth_getTransactionByBlockHashAndIndex, "blockHash", "index");
  row("eth_call", &F::eth_call, "tx", "blockTag", "stateOverrides", "blockOverrides", "optimisticStateFetch");
  row("eth_createAccessList", &F::eth_createAccessList, "tx", "blockTag", "stateOverrides", "blockOverrides",
      "optimisticStateFetch");
  row("eth_estimateGas", &F::eth_estimateGas, "tx", "blockTag", "stateOverrides", "blockOverrides",
      "optimisticStateFetch");
  row("eth_getTransactionByHash", &F::eth_getTransactionByHash, "txHash");
  row("eth_getBlockReceipts", &F::eth_getBlockReceipts, "blockTag");
  row("eth_getTransactionReceipt", &F::eth_getTransactionReceipt, "txHash");
  row("eth_getLogs", &F::eth_getLogs, "filterOptions");
  row("eth_newFilter", &F::eth_newFilter, "filterOptions");
  row("eth_uninstallFilter", &F::eth_uninstallFilter, "filterId");
  row("eth_getFilterLogs", &F::eth_getFilterLogs, "filterId");
  row("eth_getFilterChanges", &F::eth_getFilterChanges, "filterId");
  row("eth_blobBaseFee", &F::eth_blobBaseFee);
  row("eth_gasPrice", &F::eth_gasPrice);
  row("eth_maxPriorityFeePerGas", &F::eth_maxPriorityFeePerGas);
  row("eth_feeHistory", &F::eth_feeHistory, "blockCount", "newestBlock", "rewardPercentiles");
  row("eth_sendRawTransaction", &F::eth_sendRawTransaction, "txBytes");
}

// ---- the methods answered without the verified API's data ----

template <class T>
EngineFuture<T> readyValue(T value) {
  co_return results::ok(std::move(value));
}

// The network's chain id in decimal, as net_version answers it.
EngineFuture<std::string> decimalChainId(EngineFuture<UInt256> chainId) {
  co_await orvane::raises<orvane::CancelledError>();
  EngineResult<UInt256> id = co_await chainId;
  SVP_CO_TRY(id);
  co_return results::ok(uint256::toString(id.get()));
}

// The methods that identify the node and the network, hash data or list
// the accounts a node would sign for (none: the proxy holds no keys).
template <class Row>
void forEachLocalMethod(Row&& row) {
  row("net_version", [](F& f) { return decimalChainId(f.eth_chainId()); });
  row("net_listening", [](F&) { return readyValue(true); });
  row("web3_clientVersion", [](F&) { return readyValue(utils::versionLine()); });
  row(
      "web3_sha3", [](F&, Bytes data) { return readyValue(eth::keccak256(std::span<const uint8_t>(data))); }, "data");
  row("eth_accounts", [](F&) { return readyValue(std::vector<Address>{}); });
}

// The result and parameter types of a local method, from its call.
template <class M>
struct LocalCall;
template <class C, class R, class... A>
struct LocalCall<EngineFuture<R> (C::*)(F&, A...) const> {
  template <class Call, class... N>
  static void add(json_rpc::RpcRouter& router, const ExecutionApiFrontendRef& api, std::string_view name, Call call,
                  N... paramNames) {
    static_assert(sizeof...(N) == sizeof...(A), "one name per parameter");
    registerMethod(router, Method<R, Call, A...>{name, api, {std::string_view(paramNames)...}, call});
  }
};

// What the message of a failed query that carries no error object starts
// with, by its kind.
std::string_view queryFailurePrefix(EngineError kind) noexcept {
  switch (kind) {
    case EngineError::FrontendError: return "invalid params: ";
    case EngineError::VerificationError:
    case EngineError::InvalidDataError: return "verification failed: ";
    case EngineError::BackendEncodingError:
    case EngineError::BackendFetchError:
    case EngineError::BackendDecodingError:
    case EngineError::BackendError: return "no execution server available: ";
    case EngineError::UnavailableDataError: return "";
  }
  return "";
}

}  // namespace

RpcErrorObject rpcErrorOf(std::string_view /*method*/, const ErrorTuple& error) {
  if (error.rpcError) return error.rpcError.get();
  RpcErrorObject o;
  o.code = error.errType == EngineError::FrontendError ? kInvalidParamsCode : kQueryFailedCode;
  o.message = std::string(queryFailurePrefix(error.errType)) + error.errMsg;
  json_serialization::addEscapedJson(o.data, std::string(enumName(error.errType)) + " -> " + error.errMsg);
  return o;
}

void injectEngineFrontend(json_rpc::RpcRouter& router, ExecutionApiFrontendRef frontend) {
  forEachServedMethod([&](std::string_view name, auto op, auto... paramNames) {
    add(router, frontend, name, op, std::string_view(paramNames)...);
  });
  forEachLocalMethod([&](std::string_view name, auto call, auto... paramNames) {
    LocalCall<decltype(&decltype(call)::operator())>::add(router, frontend, name, call, paramNames...);
  });
}

void injectEngineFrontend(const JsonRpcServerRef& server, ExecutionApiFrontendRef frontend) {
  injectEngineFrontend(server->router(), std::move(frontend));
}

const std::vector<std::string>& servedMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    forEachServedMethod([&](std::string_view name, auto...) { out.emplace_back(name); });
    forEachLocalMethod([&](std::string_view name, auto...) { out.emplace_back(name); });
    return out;
  }();
  return names;
}

}  // namespace verified_proxy
