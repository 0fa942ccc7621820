// The router's cost per call: decode the request, route it, encode the
// answer, for an eth_chainId-sized call alone and 100 times in one batch
// (the batch should cost at most 1.2x a hundred single calls). And the
// client's reading of a large answer: an eth_getProof answer of 1024
// storage proofs, as an execution server writes it (about 4.5 MB), read
// into its envelope and the raw text of its result.
//
// `jsonrpc_bench --serve rpc|plain PORT SECONDS` instead runs the JSON-RPC
// HTTP server answering eth_chainId, or a plain HTTP server with the same
// listener settings answering the same bytes without JSON-RPC, for
// bench/jsonrpc_wrk.sh to load with wrk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_rpc/client.hpp"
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

// Compact, as servers write it: four nodes of 532 bytes per slot's proof.
std::string proofAnswer(size_t slots) {
  auto hexOf = [](size_t seed, size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h = "\"0x";
    for (size_t i = 0; i < 2 * bytes; ++i) h += digits[(seed * 2654435761u + i * 40503u) % 16];
    return h + "\"";
  };
  std::string s = R"({"jsonrpc":"2.0","id":7,"result":{"address":"0x)" + std::string(40, 'c') +
                  R"(","accountProof":[)" + hexOf(1, 532) + "," + hexOf(2, 532) + R"(],"balance":"0x0",)" +
                  R"("codeHash":)" + hexOf(3, 32) + R"(,"nonce":"0x0","storageHash":)" + hexOf(4, 32) +
                  R"(,"storageProof":[)";
  for (size_t i = 0; i < slots; ++i) {
    s += (i ? "," : "");
    s += R"({"key":)" + hexOf(10 + i, 32) + R"(,"value":"0x)" + std::to_string(i + 1) + R"(","proof":[)";
    for (size_t n = 0; n < 4; ++n) s += (n ? "," : "") + hexOf(i * 4 + n, 532);
    s += "]}";
  }
  return s + "]}}";
}

void BM_ProofAnswerCapture(benchmark::State& state) {
  const std::string text = proofAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ResponseBatchRx batch = parseResponse(text);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ProofAnswerCapture)->Arg(1024)->Unit(benchmark::kMillisecond);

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
