#pragma once
// What the HTTP JSON-RPC benchmark programs share: the eth_chainId router
// their servers answer, the JSON-RPC HTTP server with the proxy frontend's
// listener flags, and the `--serve MODE PORT SECONDS` mode in which a
// program runs one of its servers for a wrk script (bench/wrk_lib.sh).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json_rpc/servers/httpserver.hpp"
#include "orvane/orvane.hpp"
#include "strelko/level_filter.hpp"

namespace benchfix {

inline const std::string kChainIdCall = R"({"jsonrpc":"2.0","method":"eth_chainId","params":[],"id":1})";
inline const std::string kChainIdAnswer = R"({"jsonrpc":"2.0","result":"0x1","id":1})";

// The listener flags of the proxy's HTTP frontend: kept connections.
inline const orvane::EnumSet<orvane::HttpServerFlags> kFrontendServerFlags{orvane::HttpServerFlags::Http11Pipeline};

inline json_rpc::RpcRouter chainIdRouter() {
  json_rpc::RpcRouter r;
  json_rpc::register_(r, "eth_chainId", [](json_rpc::RequestParamsRx) -> orvane::Future<json_rpc::JsonString> {
    co_return json_rpc::JsonString{"\"0x1\""};
  });
  return r;
}

// Serves for `seconds` on this thread's loop, then waits for `closing()`.
template <class F>
void runFor(int seconds, F&& closing) {
  auto end = orvane::sleepAsync(orvane::seconds(seconds));
  while (!end.finished()) orvane::poll();
  auto done = closing();
  while (!done.finished()) orvane::poll();
}

// The JSON-RPC library's HTTP server alone answering eth_chainId on
// 127.0.0.1:port (0: any), announced as "listening ADDRESS".
inline int serveChainIdRpc(int port, int seconds) {
  auto server = json_rpc::newRpcHttpServer(chainIdRouter());
  server->serverFlags = kFrontendServerFlags;
  json_rpc::addHttpServer(server, orvane::initTAddress("127.0.0.1", static_cast<orvane::Port>(port)));
  json_rpc::start(server);
  std::printf("listening %s\n", orvane::toString(server->httpServers.at(0)->address).c_str());
  std::fflush(stdout);
  runFor(seconds, [&] { return json_rpc::closeWait(server); });
  return 0;
}

// A benchmark program's main: `--serve MODE PORT SECONDS` runs
// serve(MODE, PORT, SECONDS); anything else runs the benchmarks.
inline int benchMain(int argc, char** argv, int (*serve)(const std::string& mode, int port, int seconds)) {
  // The proxy's default level: debug lines are filtered out.
  strelko::updateLogLevel("INFO");
  if (argc >= 5 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchfix
