// Hole-punch address selection beside its baseline:
//   BM_GetHolePunchableAddrs/16  the hole-punchable selection of 16 mixed
//                                addresses (tcp, tcp/p2p, quic-v1, ws,
//                                circuit)
//   BM_MultiaddrProtocols/16     listing the protocol codes of the same
//                                addresses

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "zeze2r/protocols/connectivity/dcutr/core.hpp"

namespace {

using namespace zeze2r;

std::vector<MultiAddress> mixed(size_t n) {
  static const char* kinds[] = {
      "/ip4/1.2.3.4/tcp/4001",
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
      "/ip6/2001:db8::1/udp/4001/quic-v1",
      "/ip4/1.2.3.4/tcp/4001/ws",
      "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
  };
  std::vector<MultiAddress> out;
  for (size_t i = 0; i < n; ++i) out.push_back(MultiAddress::init(std::string_view(kinds[i % 5])).value());
  return out;
}

void BM_GetHolePunchableAddrs(benchmark::State& state) {
  const auto addrs = mixed(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dcutr::getHolePunchableAddrs(addrs));
}
BENCHMARK(BM_GetHolePunchableAddrs)->Arg(16);

void BM_MultiaddrProtocols(benchmark::State& state) {
  const auto addrs = mixed(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& a : addrs) benchmark::DoNotOptimize(protocols(a));
}
BENCHMARK(BM_MultiaddrProtocols)->Arg(16);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
