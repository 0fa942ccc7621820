#pragma once
// The rows of the served-method table: servedMethod makes one from a
// method's name, its parameters' names and its query, and deduces from the
// query's parameter types how a request's parameters are checked and
// decoded; the query's value is written as the method's EthJson result and
// its error as the JSON-RPC error it answers (see json_rpc_frontend.hpp).

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json_rpc/errors.hpp"
#include "json_rpc/private/jrpc_sys.hpp"
#include "json_serialization/reader.hpp"
#include "results/memory.hpp"
#include "serialization/errors.hpp"
#include "strelko/log.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/types.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {

// The codes of a failed query that carries no error object: a request the
// proxy cannot serve as asked (kInvalidParamsCode), and every other failure.
inline constexpr int64_t kQueryFailedCode = -32000;

namespace served {

// What the message of a failed query that carries no error object starts
// with, by its kind.
inline std::string_view queryFailurePrefix(EngineError kind) noexcept {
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

}  // namespace served

// The JSON-RPC error a failed query answers (the method is not part of
// it): the error object the failure carries as it stands, otherwise the
// code and message of its kind (see json_rpc_frontend.hpp) and the data
// "<EngineError kind> -> <message>" (a JSON string).
inline RpcErrorObject rpcErrorOf(std::string_view /*method*/, const ErrorTuple& error) {
  if (error.rpcError()) return error.rpcError().get();
  RpcErrorObject o;
  o.code = error.errType == EngineError::FrontendError ? kInvalidParamsCode : kQueryFailedCode;
  o.message = std::string(served::queryFailurePrefix(error.errType)) + error.errMsg;
  json_serialization::addEscapedJson(o.data, std::string(enumName(error.errType)) + " -> " + error.errMsg);
  return o;
}

namespace served {

using json_rpc::JsonString;
using json_rpc::ParamsMismatchError;
using json_rpc::RequestParamKind;
using json_rpc::RequestParamsRx;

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
  else if constexpr (std::is_same_v<T, Bytes>) return "seq[byte]";
  else if constexpr (std::is_same_v<T, RtBlockIdentifier>) return "RtBlockIdentifier";
  else if constexpr (std::is_same_v<T, Hash32>) return "Hash32";
  else if constexpr (std::is_same_v<T, Quantity> || std::is_same_v<T, BlockCountParam>) return "Quantity";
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
inline BlockCountParam decodeBlockCount(std::string_view text) {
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
inline results::Opt<BlockOverridesParam> decodeBlockOverrides(std::string_view text) {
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
inline json_rpc::ApplicationError invalidParams(const std::string& reason) {
  JsonString data;
  json_serialization::addEscapedJson(data.text, reason);
  return json_rpc::ApplicationError("invalid params: " + reason, kInvalidParamsCode, std::move(data));
}

// The query's value, or its error as the JSON-RPC error it answers.
// Raises: ApplicationError (a JsonRpcError), CancelledError.
template <class R>
orvane::Future<R> runHandler(std::string_view method, EngineFuture<R> query) {
  co_await orvane::raises<json_rpc::JsonRpcError, orvane::CancelledError>();
  EngineResult<R> r = co_await orvane::take(query);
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

template <class... W>
std::string countMessage(size_t count) {
  constexpr size_t n = sizeof...(W);
  constexpr size_t m = (0 + ... + (isOptionalParam<W> ? 0 : 1));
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
template <class... W, size_t... I>
void decodeParams(const std::array<std::string_view, sizeof...(W)>& names, const RequestParamsRx& params,
                  std::tuple<W...>& vars, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(W);
  constexpr size_t required = (0 + ... + (isOptionalParam<W> ? 0 : 1));
  if (params.kind == RequestParamKind::rpPositional) {
    const size_t count = params.positional.size();
    if (count < required || count > n) throw ParamsMismatchError(countMessage<W...>(count));
    [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      using T = std::tuple_element_t<K, std::tuple<W...>>;
      if (K >= count) return;
      const auto& p = params.positional[K];
      if (isOptionalParam<T> && p.kind == json_serialization::JsonValueKind::Null) return;
      std::get<K>(vars) = unpackArg<T>(p.param.text(), names[K]);
    };
    (one(std::integral_constant<size_t, I>{}), ...);
    return;
  }
  std::array<bool, n> seen{};
  for (const auto& entry : params.named) {
    [[maybe_unused]] auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      if (entry.name != names[K]) return;
      using T = std::tuple_element_t<K, std::tuple<W...>>;
      std::get<K>(vars) = unpackArg<T>(entry.value.text, names[K]);
      seen[K] = true;
    };
    (one(std::integral_constant<size_t, I>{}), ...);
  }
  size_t given = 0;
  bool missing = false;
  [[maybe_unused]] auto tally = [&]<size_t K>(std::integral_constant<size_t, K>) {
    using T = std::tuple_element_t<K, std::tuple<W...>>;
    given += seen[K] ? 1 : 0;
    missing = missing || (!seen[K] && !isOptionalParam<T>);
  };
  (tally(std::integral_constant<size_t, I>{}), ...);
  if (missing) throw ParamsMismatchError(countMessage<W...>(given));
}

// The parameters a request gives a query of parameter types A...: its own
// ones, decoded as they are.
template <class... A>
struct WireForm {
  using Params = std::tuple<A...>;
  template <class Query>
  static auto call(const Query& q, A... a) {
    return q(std::move(a)...);
  }
};

// A block tag left out (or null) where execution servers take it so:
// "latest".
inline RtBlockIdentifier orLatest(results::Opt<RtBlockIdentifier> tag) {
  return tag ? std::move(*tag) : web3::blockId("latest");
}

// The state reads (an account's balance, nonce, code, storage slot or
// proofs) take the account first and the block tag last, and the tag may
// be left out, as execution servers take it.
template <class... Lead>
struct LatestWhenLeftOut {
  using Params = std::tuple<Lead..., results::Opt<RtBlockIdentifier>>;
  template <class Query>
  static auto call(const Query& q, Lead... lead, results::Opt<RtBlockIdentifier> tag) {
    return q(std::move(lead)..., orLatest(std::move(tag)));
  }
};
template <>
struct WireForm<Address, RtBlockIdentifier> : LatestWhenLeftOut<Address> {};
template <>
struct WireForm<Address, UInt256, RtBlockIdentifier> : LatestWhenLeftOut<Address, UInt256> {};
template <>
struct WireForm<Address, std::vector<web3::StorageKey>, RtBlockIdentifier>
    : LatestWhenLeftOut<Address, std::vector<web3::StorageKey>> {};

// The three call methods take the parameters execution servers take (the
// transaction, the block tag, the state override set, the block override
// set), then the proxy's own: an absent block tag means "latest" (wallets
// send eth_estimateGas with the transaction alone), an absent override set
// none, and an absent optimistic-state flag true.
template <>
struct WireForm<TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool> {
  using Params = std::tuple<TransactionArgs, results::Opt<RtBlockIdentifier>, results::Opt<web3::StateOverrideSet>,
                            results::Opt<BlockOverridesParam>, results::Opt<bool>>;
  template <class Query>
  static auto call(const Query& q, TransactionArgs tx, results::Opt<RtBlockIdentifier> blockTag,
                   results::Opt<web3::StateOverrideSet> overrides, results::Opt<BlockOverridesParam>,
                   results::Opt<bool> optimisticStateFetch) {
    RtBlockIdentifier tag = orLatest(std::move(blockTag));
    web3::StateOverrideSet set = overrides ? std::move(*overrides) : web3::StateOverrideSet{};
    return q(std::move(tx), std::move(tag), std::move(set), optimisticStateFetch.get(true));
  }
};

// eth_feeHistory: the block count may be decimal and the percentiles may be
// left out (no rewards), as execution servers take them.
template <>
struct WireForm<Quantity, RtBlockIdentifier, std::vector<double>> {
  using Params = std::tuple<BlockCountParam, RtBlockIdentifier, results::Opt<std::vector<double>>>;
  template <class Query>
  static auto call(const Query& q, BlockCountParam count, RtBlockIdentifier newest,
                   results::Opt<std::vector<double>> percentiles) {
    return q(count.value, std::move(newest), percentiles ? std::move(*percentiles) : std::vector<double>{});
  }
};

template <class Params>
struct ParamNames;
template <class... W>
struct ParamNames<std::tuple<W...>> {
  using type = std::array<std::string_view, sizeof...(W)>;
};

// A call's output or a code as a result, the answer most often large: its
// hex text written at once, as the EthJson writer writes bytes.
inline JsonString bytesResult(const Bytes& value) {
  std::string text(value.size() * 2 + 4, '"');
  text[1] = '0';
  text[2] = 'x';
  utils::toHex(std::span<char>(text).subspan(3, value.size() * 2), value);
  return JsonString{std::move(text)};
}

// The parameters the three call methods take, by name (see WireForm).
inline constexpr std::array<std::string_view, 5> kCallParamNames{"tx", "blockTag", "stateOverrides", "blockOverrides",
                                                                 "optimisticStateFetch"};
using CallParams = WireForm<TransactionArgs, RtBlockIdentifier, web3::StateOverrideSet, bool>::Params;

// A request's parameters or answer the host refused memory for (an
// address-space limit; they are as large as the client chose).
inline json_rpc::ApplicationError noMemoryForRequest() {
  return json_rpc::ApplicationError(std::string(json_rpc::kNoMemoryMessage), json_rpc::kNoMemoryCode);
}

// The serving of one request. Raises: ApplicationError, CancelledError.
// `query` is the row's own and is called before the first suspension (the
// body runs eagerly up to it), so it is not copied into the frame.
template <class R, class Form, class Query, class... W>
orvane::Future<JsonString> serveRequest(std::string_view name, std::array<std::string_view, sizeof...(W)> names,
                                        const Query& query, RequestParamsRx params, std::tuple<W...>*) {
  std::tuple<W...> vars{};
  try {
    results::allocateOr([&] { decodeParams(names, params, vars, std::index_sequence_for<W...>{}); },
                        noMemoryForRequest);
  } catch (const ParamsMismatchError& e) {
    throw invalidParams(e.message());
  }
  auto handler = std::apply([&](W&... w) { return runHandler<R>(name, Form::call(query, std::move(w)...)); }, vars);
  R value = co_await orvane::take(handler);
  if constexpr (std::is_same_v<R, Bytes>) {
    co_return results::allocateOr([&] { return bytesResult(value); }, noMemoryForRequest);
  } else {
    co_return results::allocateOr([&] { return JsonString{web3::encodeEth(value)}; }, noMemoryForRequest);
  }
}

template <class R, class... A>
class Row final : public TypedVerifiedMethod<R, A...> {
 public:
  using Form = WireForm<A...>;
  using Names = typename ParamNames<typename Form::Params>::type;
  using Query = typename TypedVerifiedMethod<R, A...>::Query;

  Row(std::string_view name, Names names, Query query)
      : TypedVerifiedMethod<R, A...>(name), names_(names), query_(std::move(query)) {}

  EngineFuture<R> query(A... args) const override { return query_(std::move(args)...); }
  orvane::Future<JsonString> serve(RequestParamsRx params) const override {
    return serveRequest<R, Form>(this->name(), names_, query_, std::move(params),
                                 static_cast<typename Form::Params*>(nullptr));
  }
  VerifiedMethodRef rebound(Query query) const override {
    return std::make_shared<const Row>(this->name(), names_, std::move(query));
  }
  VerifiedMethodRef failing(ErrorTuple error) const override {
    return rebound([error](A...) { return settledFuture(EngineResult<R>(results::err(error))); });
  }

 private:
  Names names_;
  Query query_;
};

}  // namespace served

// The row of the method served as `name` (a literal) by `query`, whose
// parameters the request names `paramNames` (literals): one name per
// parameter the request gives (the call methods' five, see WireForm).
template <class R, class... A, class... N>
VerifiedMethodRef servedMethod(std::string_view name, std::function<EngineFuture<R>(A...)> query, N... paramNames) {
  using Row = served::Row<R, A...>;
  static_assert(std::tuple_size_v<typename Row::Names> == sizeof...(N), "one name per parameter");
  return std::make_shared<const Row>(name, typename Row::Names{std::string_view(paramNames)...}, std::move(query));
}

}  // namespace verified_proxy
