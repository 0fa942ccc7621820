// The served methods of the frontend: every row of the verified API's
// table, and the methods answered without its data.

#include "eth/keccak/keccak.hpp"
#include "results/try.hpp"
#include "uint256/io.hpp"
#include "utils/version.hpp"
#include "verified_proxy/api/method_rows.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"

namespace verified_proxy {
namespace {

using F = ExecutionApiFrontend;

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
  row("net_version", [](const F& f) { return decimalChainId(f.eth_chainId()); });
  row("net_listening", [](const F&) { return readyValue(true); });
  row("web3_clientVersion", [](const F&) { return readyValue(utils::versionLine()); });
  row(
      "web3_sha3", [](const F&, Bytes data) { return readyValue(eth::keccak256(std::span<const uint8_t>(data))); },
      "data");
  row("eth_accounts", [](const F&) { return readyValue(std::vector<Address>{}); });
}

// A local method's row over the API it asks; its parameter types are its
// call's.
template <class M>
struct LocalCall;
template <class C, class R, class... A>
struct LocalCall<EngineFuture<R> (C::*)(const F&, A...) const> {
  template <class Call, class... N>
  static VerifiedMethodRef row(const ExecutionApiFrontendRef& api, std::string_view name, Call call, N... names) {
    std::function<EngineFuture<R>(A...)> query = [api, call](A... a) { return call(*api, std::move(a)...); };
    return servedMethod(name, std::move(query), names...);
  }
};

}  // namespace

void injectEngineFrontend(json_rpc::RpcRouter& router, ExecutionApiFrontendRef frontend) {
  auto add = [&](VerifiedMethodRef m) {
    json_rpc::register_(router, std::string(m->name()),
                        [m](json_rpc::RequestParamsRx params) { return m->serve(std::move(params)); });
  };
  for (const auto& m : frontend->methods()) add(m);
  forEachLocalMethod([&](std::string_view name, auto call, auto... paramNames) {
    add(LocalCall<decltype(&decltype(call)::operator())>::row(frontend, name, call, paramNames...));
  });
}

void injectEngineFrontend(const JsonRpcServerRef& server, ExecutionApiFrontendRef frontend) {
  injectEngineFrontend(server->router(), std::move(frontend));
}

std::vector<std::string> servedMethods(const ExecutionApiFrontend& api) {
  std::vector<std::string> out;
  for (const auto& m : api.methods()) out.emplace_back(m->name());
  forEachLocalMethod([&](std::string_view name, auto...) { out.emplace_back(name); });
  return out;
}

}  // namespace verified_proxy
