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
#include <cstring>
#include <string>

#include "json_rpc/servers/httpserver.hpp"
#include "orvane/orvane.hpp"
#include "strelko/level_filter.hpp"

namespace {

using namespace json_rpc;

const std::string kCall = R"({"jsonrpc":"2.0","method":"eth_chainId","params":[],"id":1})";
const std::string kAnswer = R"({"jsonrpc":"2.0","result":"0x1","id":1})";

RpcRouter benchRouter() {
  RpcRouter r;
  register_(r, "eth_chainId", [](RequestParamsRx) -> orvane::Future<JsonString> { co_return JsonString{"\"0x1\""}; });
  return r;
}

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
  const RpcRouter r = benchRouter();
  if (routeNow(r, kCall) != kAnswer) state.SkipWithError("unexpected answer");
  for (auto _ : state) {
    std::string answer = routeNow(r, kCall);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterCall);

void BM_RouterBatch(benchmark::State& state) {
  const RpcRouter r = benchRouter();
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
  orvane::addHeader(resp, "Content-Length", std::to_string(kAnswer.size()));
  co_await orvane::prepare(resp, orvane::HttpResponseStreamType::Plain);
  co_await orvane::send(resp, kAnswer);
  co_await orvane::finish(resp);
  co_return resp;
}

template <class F>
void runFor(int seconds, F&& closing) {
  auto end = orvane::sleepAsync(orvane::seconds(seconds));
  while (!end.finished()) orvane::poll();
  auto done = closing();
  while (!done.finished()) orvane::poll();
}

int serve(const std::string& kind, int port, int seconds) {
  auto address = orvane::initTAddress("127.0.0.1", static_cast<orvane::Port>(port));
  if (kind == "rpc") {
    auto server = newRpcHttpServer({address}, benchRouter());
    start(server);
    std::printf("listening %s\n", orvane::toString(server->httpServers.at(0)->address).c_str());
    std::fflush(stdout);
    runFor(seconds, [&] { return closeWait(server); });
    return 0;
  }
  // The JSON-RPC server's listener settings, so only the JSON-RPC work differs.
  orvane::HttpServerSettings settings;
  settings.serverIdent = std::string(kRpcHttpServerIdent);
  settings.bufferSize = 100;
  settings.maxRequestBodySize = kDefaultMaxMessageSize;
  auto r = orvane::newHttpServer(address, plainHandler, settings);
  if (r.isErr()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto server = r.value();
  orvane::start(server);
  std::printf("listening %s\n", orvane::toString(server->address).c_str());
  std::fflush(stdout);
  runFor(seconds, [&] { return orvane::closeWait(server); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The proxy's default level: the router's debug lines are filtered out.
  strelko::updateLogLevel("INFO");
  if (argc >= 5 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
