// The router's cost per call: decode the request, route it, encode the
// answer, for an eth_chainId-sized call alone and 100 times in one batch
// (the batch should cost at most 1.2x a hundred single calls).
//
// `jsonrpc_bench --serve rpc|plain PORT SECONDS` instead runs the JSON-RPC
// HTTP server answering eth_chainId, or a plain HTTP server with the same
// listener settings answering the same bytes without JSON-RPC, for
// bench/jsonrpc_wrk.sh to load with wrk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc_serve_fixture.hpp"

namespace {

using namespace json_rpc;
using benchfix::chainIdRouter;

const std::string& kCall = benchfix::kChainIdCall;
const std::string& kAnswer = benchfix::kChainIdAnswer;

std::string batchOf(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + kCall;
  return s + "]";
}

// Handlers that answer at once never suspend, so routing completes inside
// the call and no loop turn is needed.
std::string routeNow(const RpcRouter& r, const std::string& text) {
  auto f = route(r, text);
  if (!f.completed()) {
    std::fprintf(stderr, "routing did not complete synchronously\n");
    std::abort();
  }
  return f.value();
}

void BM_RouterCall(benchmark::State& state) {
  const RpcRouter r = chainIdRouter();
  if (routeNow(r, kCall) != kAnswer) state.SkipWithError("unexpected answer");
  for (auto _ : state) {
    std::string answer = routeNow(r, kCall);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterCall);

void BM_RouterBatch(benchmark::State& state) {
  const RpcRouter r = chainIdRouter();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string text = batchOf(n);
  std::string expected = "[";
  for (size_t i = 0; i < n; ++i) expected += (i ? "," : "") + kAnswer;
  expected += "]";
  if (routeNow(r, text) != expected) state.SkipWithError("unexpected answer");
  for (auto _ : state) {
    std::string answer = routeNow(r, text);
    benchmark::DoNotOptimize(answer);
  }
  // Items are calls, so the per-item time compares with BM_RouterCall.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_RouterBatch)->Arg(100);

// The plain server's answer: the same reading of the body and the same
// response writing as the JSON-RPC server, without decoding or routing.
orvane::Future<orvane::HttpResponseRef> plainHandler(orvane::RequestFence fence) {
  if (fence.isErr()) co_return orvane::defaultResponse();
  auto request = fence.value();
  auto reading = orvane::getBody(request);
  std::vector<uint8_t> body = co_await reading;
  benchmark::DoNotOptimize(body);
  auto resp = orvane::getResponse(request);
  orvane::addHeader(resp, "Content-Type", "application/json");
  co_await orvane::sendBody(resp, reinterpret_cast<const uint8_t*>(kAnswer.data()), kAnswer.size());
  co_return resp;
}

int serve(const std::string& kind, int port, int seconds) {
  if (kind == "rpc") return benchfix::serveChainIdRpc(port, seconds);
  auto address = orvane::initTAddress("127.0.0.1", static_cast<orvane::Port>(port));
  // The JSON-RPC server's listener settings, so only the JSON-RPC work differs.
  orvane::HttpServerSettings settings;
  settings.serverFlags = benchfix::kFrontendServerFlags;
  settings.serverIdent = std::string(kRpcHttpServerIdent);
  settings.bufferSize = 100;
  settings.maxRequestBodySize = kDefaultMaxMessageSize;
  auto r = orvane::newHttpServer(address, plainHandler, settings);
  if (r.isErr()) {
    std::fprintf(stderr, "%s\n", orvane::transportOsErrorMessage(r.error()).c_str());
    return 1;
  }
  auto server = r.value();
  orvane::start(server);
  std::printf("listening %s\n", orvane::toString(server->address).c_str());
  std::fflush(stdout);
  benchfix::runFor(seconds, [&] { return orvane::closeWait(server); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchfix::benchMain(argc, argv, serve); }
