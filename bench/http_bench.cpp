// HTTP head parsing: a typical request head of about 400 bytes, through the
// scanning parser and through the one-step table machine it is checked
// against (the second figure shows what the scanning shortcuts buy).
//
// `http_bench --serve PORT SECONDS` instead runs the HTTP server with a
// trivial keep-alive handler for bench/http_wrk.sh to load with wrk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane/http/httpserver.hpp"
#include "orvane/http/vesmar.hpp"
#include "orvane/orvane.hpp"

namespace {

const std::string& typicalHead() {
  static const std::string head =
      "POST /api/v1/rpc?session=4f2a9c HTTP/1.1\r\n"
      "Host: node-17.internal.example.org:8545\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 68\r\n"
      "Origin: http://localhost:3000\r\n"
      "Connection: keep-alive\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n";
  return head;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void BM_ParseHead(benchmark::State& state) {
  const auto& head = typicalHead();
  for (auto _ : state) {
    auto h = vesmar::parseRequest(bytes(head));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
  state.counters["head_bytes"] = static_cast<double>(head.size());
}
BENCHMARK(BM_ParseHead);

void BM_ParseHeadReference(benchmark::State& state) {
  const auto& head = typicalHead();
  for (auto _ : state) {
    auto h = vesmar::parseRequestReference(bytes(head));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseHeadReference);

void BM_ParseResponseHead(benchmark::State& state) {
  static const std::string head =
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: application/json\r\n"
      "Content-Length: 1234\r\nServer: example/1.0\r\nConnection: keep-alive\r\n\r\n";
  for (auto _ : state) {
    auto h = vesmar::parseResponse(bytes(head));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseResponseHead);

orvane::Future<orvane::HttpResponseRef> trivialHandler(orvane::RequestFence fence) {
  if (fence.isErr()) co_return orvane::defaultResponse(fence.error().exc);
  std::string body = "ok";
  auto answer = orvane::respond(fence.value(), orvane::HttpCode::Http200, body);
  co_return co_await answer;
}

int serve(int port, int seconds) {
  using namespace orvane;
  HttpServerSettings settings;
  settings.serverFlags = {HttpServerFlags::Http11Pipeline};
  settings.serverIdent = "bench";
  auto r = newHttpServer(initTAddress("127.0.0.1", static_cast<Port>(port)), trivialHandler, settings);
  if (r.isErr()) {
    std::fprintf(stderr, "%s\n", orvane::transportOsErrorMessage(r.error()).c_str());
    return 1;
  }
  auto server = r.value();
  start(server);
  std::printf("listening %s\n", toString(server->address).c_str());
  std::fflush(stdout);
  auto end = sleepAsync(orvane::seconds(seconds));
  while (!end.finished()) poll();
  auto closing = closeWait(server);
  while (!closing.finished()) poll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0) return serve(std::atoi(argv[2]), std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
