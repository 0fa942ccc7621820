// A raw connection over the WebSocket transport on loopback, one event loop
// for both ends: N bytes out as one message, echoed back by a body that
// writes what each read returned — the loop of BM_WsRoundTrip (linked into
// this binary from websocket_bench.cpp), with the transport's stream in
// place of the bare session. Then the DNS codec: one query encoded and one
// typical reply decoded.
//
//   p2p_ws_dns_bench --benchmark_filter='BM_Ws(Transport)?RoundTrip/1024$'

#include <benchmark/benchmark.h>

#include <random>

#include "metrics/runtime.hpp"
#include "orvane/orvane.hpp"
#include "zeze2r/nameresolving/dnsmessage.hpp"
#include "zeze2r/transports/wstransport.hpp"

using namespace orvane;
using namespace zeze2r;

namespace {

constexpr int kLimit = 32 * 1024 * 1024;

Future<void> echoBody(ConnectionRef c) {
  std::vector<uint8_t> buf(kLimit);
  for (;;) {
    int n = 0;
    try {
      n = co_await c->readOnce(buf.data(), kLimit);
    } catch (const results::CatchableError&) {
      co_return;
    }
    co_await c->write(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
  }
}

struct WsTransportRig {
  WsTransportRef srv, cli;
  ConnectionRef client, server;
  Future<void> echo;
  WsTransportRig() {
    metrics::initMetrics();
    WsTransportSettings s;
    s.rng = newRng();
    srv = WsTransport::create(nullptr, s);
    cli = WsTransport::create(nullptr, s);
    waitFor(srv->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0/ws")).value()}));
    auto accepted = srv->accept();
    client = waitFor(cli->dial("", srv->addrs[0]));
    server = waitFor(accepted);
    echo = echoBody(server);
  }
  ~WsTransportRig() {
    auto a = client->close();
    auto b = server->close();
    waitFor(a);
    waitFor(b);
    waitFor(echo);
    waitFor(cli->stop());
    waitFor(srv->stop());
    for (int i = 0; i < 100 && getThreadDispatcher().callbacks.size() > 1; ++i) poll();
  }
};

void BM_WsTransportRoundTrip(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  WsTransportRig rig;
  std::vector<uint8_t> msg(n);
  std::mt19937 gen(1);
  for (auto& b : msg) b = static_cast<uint8_t>(gen());
  std::vector<uint8_t> back(n);
  for (auto _ : state) {
    auto sent = rig.client->write(msg);
    waitFor(readExactly(rig.client, back.data(), static_cast<int>(n)));
    waitFor(sent);
  }
  if (back != msg) state.SkipWithError("echo differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
}
BENCHMARK(BM_WsTransportRoundTrip)->Arg(1024)->Arg(1048576);

// A reply of four A records and one AAAA under compression pointers, after
// a CNAME: what a resolver typically gets back.
std::vector<uint8_t> typicalReply(const std::vector<uint8_t>& query) {
  std::vector<uint8_t> r = query;
  r[2] = 0x81;
  r[3] = 0x80;
  r[7] = 6;
  auto record = [&](uint16_t type, std::vector<uint8_t> rdata) {
    const uint8_t head[] = {0xc0, 0x0c, uint8_t(type >> 8),         uint8_t(type),        0, 1, 0, 0,
                            0x0e, 0x10, uint8_t(rdata.size() >> 8), uint8_t(rdata.size())};
    r.insert(r.end(), std::begin(head), std::end(head));
    r.insert(r.end(), rdata.begin(), rdata.end());
  };
  record(5, {4, 'e', 'd', 'g', 'e', 0xc0, 0x0c});
  for (uint8_t i = 1; i <= 4; ++i) record(1, {192, 0, 2, i});
  record(28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return r;
}

void BM_DnsQueryParse(benchmark::State& state) {
  const auto query = encodeQuery(0x1234, "bootstrap.example.org", DnsRecordKind::A).value();
  const auto reply = typicalReply(query);
  size_t answers = 0;
  for (auto _ : state) {
    auto q = encodeQuery(0x1234, "bootstrap.example.org", DnsRecordKind::A);
    benchmark::DoNotOptimize(q);
    auto a = parseAnswers(reply, 0x1234);
    answers = a ? a.value().size() : 0;
    benchmark::DoNotOptimize(a);
  }
  if (answers != 5) state.SkipWithError("reply not decoded");
}
BENCHMARK(BM_DnsQueryParse);

}  // namespace
