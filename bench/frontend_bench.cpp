// The proxy's RPC sides under load.
//  - BM_BackendGetBlock: eth_getBlockByNumber of a block with 200 full
//    transactions through the execution backend from a JSON-RPC server on
//    loopback in the same loop, in MB/s of result JSON; beside it
//    BM_DecodeBlockInMemory, the RPC types' decode of the same text.
//  - `frontend_bench --serve frontend|bare PORT SECONDS` runs the frontend
//    with a stub API answering eth_chainId, or the JSON-RPC library's bare
//    server answering the same constant, for bench/frontend_wrk.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "rpc_block_fixture.hpp"
#include "rpc_serve_fixture.hpp"
#include "verified_proxy/json_rpc_backend.hpp"
#include "verified_proxy/json_rpc_frontend.hpp"

namespace {

using namespace verified_proxy;

template <class T>
decltype(auto) drive(const orvane::Future<T>& f) {
  while (!f.finished()) orvane::poll();
  return f.read();
}

void BM_DecodeBlockInMemory(benchmark::State& state) {
  const std::string text = benchfix::makeBlockJson();
  for (auto _ : state) {
    auto b = web3::decodeEth<web3::BlockObjectRef>(text);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBlockInMemory);

void BM_BackendGetBlock(benchmark::State& state) {
  const std::string text = benchfix::makeBlockJson();
  json_rpc::RpcRouter router;
  json_rpc::register_(router, "eth_getBlockByNumber", [text](json_rpc::RequestParamsRx) {
    auto f = orvane::newFuture<json_rpc::JsonString>();
    orvane::complete(f, json_rpc::JsonString{text});
    return f;
  });
  auto server = json_rpc::newRpcHttpServer({orvane::initTAddress("127.0.0.1", 0)}, router);
  json_rpc::start(server);
  const std::string url = "http://" + orvane::toString(server->httpServers.at(0)->instance->local) + "/";
  auto client = init(url).get();
  auto starting = start(client);
  if (drive(starting).isErr()) state.SkipWithError("the backend did not start");
  auto backend = getExecutionApiBackend(client);
  for (auto _ : state) {
    auto f = backend.eth_getBlockByNumber(web3::blockId(21000000), true);
    const auto& r = drive(f);
    if (r.isErr() || r.get()->transactions.size() != 200) {
      state.SkipWithError("the block did not arrive whole");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  drive(stop(client));
  drive(json_rpc::stop(server));
  drive(json_rpc::closeWait(server));
}
BENCHMARK(BM_BackendGetBlock)->UseRealTime();

int serve(const std::string& kind, int port, int seconds) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (kind == "frontend") {
    auto r = JsonRpcServer::init("http://" + where);
    if (r.isErr()) {
      std::fprintf(stderr, "%s\n", r.error().errMsg.c_str());
      return 1;
    }
    auto server = r.get();
    ExecutionApiFrontend api;
    api.eth_chainId = [] {
      auto f = orvane::newFuture<EngineResult<UInt256>>();
      orvane::complete(f, EngineResult<UInt256>(results::ok(UInt256(1))));
      return f;
    };
    injectEngineFrontend(server, api);
    (void)start(server);
    std::printf("listening %s\n", server->localAddress().c_str());
    std::fflush(stdout);
    benchfix::runFor(seconds, [&] { return stop(server); });
    return 0;
  }
  return benchfix::serveChainIdRpc(port, seconds);
}

}  // namespace

int main(int argc, char** argv) { return benchfix::benchMain(argc, argv, serve); }
