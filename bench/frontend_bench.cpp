// The proxy's RPC sides under load.
//  - BM_BackendGetBlock: eth_getBlockByNumber of a block with 200 full
//    transactions through the execution backend from a JSON-RPC server on
//    loopback in the same loop, in MB/s of result JSON; beside it
//    BM_DecodeBlockInMemory, the RPC types' decode of the same text.
//  - BM_KeptConnectionCalls and BM_KeptConnectionBatch: 1,000 eth_chainId
//    calls one after another on one kept connection to the frontend, and
//    the same calls as one batch (the batch should take at most 1.2x).
//  - `frontend_bench --serve frontend|bare PORT SECONDS` runs the frontend
//    (with the proxy's default listener limits) with a stub API answering
//    eth_chainId, or the JSON-RPC library's bare server answering the same
//    constant, for bench/frontend_wrk.sh.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "../tests/verified_proxy/stub_api.hpp"
#include "rpc_block_fixture.hpp"
#include "rpc_serve_fixture.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/proxy.hpp"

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
    auto f = backend->eth_getBlockByNumber(web3::blockId(21000000), true);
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

// The limits a proxy started without options gives its one listener.
FrontendLimits defaultLimits() {
  LoaderInput in;
  in.appName = "sorvel_verified_proxy";
  in.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return frontendLimits(*loadConfiguration(in).conf, 1, openFileLimit());
}

// The frontend on 127.0.0.1:port with the stub API (eth_chainId answers 1).
JsonRpcServerRef startStubFrontend(int port) {
  auto r = JsonRpcServer::init("http://127.0.0.1:" + std::to_string(port), defaultLimits());
  if (r.isErr()) {
    std::fprintf(stderr, "%s\n", r.error().errMsg.c_str());
    return nullptr;
  }
  auto server = r.get();
  injectEngineFrontend(server, stub::api(std::make_shared<stub::Calls>()));
  (void)start(server);
  return server;
}

// One kept loopback connection, driven from the loop's thread: a request is
// written, then the loop turns until the whole answer is in.
class KeptConnection {
 public:
  explicit KeptConnection(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::close(std::exchange(fd_, -1));
  }
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The answer's body, or "" when the connection failed.
  std::string exchange(const std::string& body) {
    const std::string request = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    orvane::Future<void> tick;
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = in_.find("Content-Length: ");
        const size_t length = at < end ? std::stoul(in_.substr(at + 16)) : 0;
        if (in_.size() >= end + 4 + length) {
          std::string answer = in_.substr(end + 4, length);
          in_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return "";
      if (!tick || tick.finished()) tick = orvane::sleepAsync(orvane::milliseconds(1));
      orvane::poll();
    }
  }

 private:
  int fd_ = -1;
  std::string in_;
};

constexpr int kKeptCalls = 1000;

void BM_KeptConnectionCalls(benchmark::State& state) {
  auto server = startStubFrontend(0);
  KeptConnection c(server->localAddress());
  const std::string answer = R"({"jsonrpc":"2.0","result":"0x1","id":1})";
  if (!c.ok() || c.exchange(benchfix::kChainIdCall) != answer) state.SkipWithError("the frontend did not answer");
  for (auto _ : state) {
    for (int i = 0; i < kKeptCalls; ++i) benchmark::DoNotOptimize(c.exchange(benchfix::kChainIdCall));
  }
  state.SetItemsProcessed(state.iterations() * kKeptCalls);
  drive(stop(server));
}
BENCHMARK(BM_KeptConnectionCalls)->UseRealTime();

void BM_KeptConnectionBatch(benchmark::State& state) {
  auto server = startStubFrontend(0);
  KeptConnection c(server->localAddress());
  std::string batch = "[";
  for (int i = 0; i < kKeptCalls; ++i) batch += (i ? "," : "") + benchfix::kChainIdCall;
  batch += "]";
  const std::string first = c.ok() ? c.exchange(batch) : "";
  if (first.size() < 2 || first.front() != '[' || std::count(first.begin(), first.end(), '{') != kKeptCalls)
    state.SkipWithError("the batch was not answered whole");
  for (auto _ : state) benchmark::DoNotOptimize(c.exchange(batch));
  state.SetItemsProcessed(state.iterations() * kKeptCalls);
  drive(stop(server));
}
BENCHMARK(BM_KeptConnectionBatch)->UseRealTime();

int serve(const std::string& kind, int port, int seconds) {
  if (kind == "frontend") {
    auto server = startStubFrontend(port);
    if (!server) return 1;
    std::printf("listening %s\n", server->localAddress().c_str());
    std::fflush(stdout);
    benchfix::runFor(seconds, [&] { return stop(server); });
    return 0;
  }
  return benchfix::serveChainIdRpc(port, seconds);
}

}  // namespace

int main(int argc, char** argv) { return benchfix::benchMain(argc, argv, serve); }
