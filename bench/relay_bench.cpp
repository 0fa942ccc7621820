// Circuit relay: `bridge` beside a plain copy loop, and a write through the
// relayed connection beside the same write on the stream it wraps.
//   BM_Bridge/1MiB              1 MiB from one in-memory pair to another
//                               through bridge (both directions running)
//   BM_CopyLoop4096/1MiB        the same bytes through a read-write loop
//                               with one 4096-byte buffer
//   BM_RelayConnectionWrite/64KiB  64 KiB written through a RelayConnection
//   BM_StreamWrite/64KiB        64 KiB written on the wrapped stream itself
//   BM_ReserveOnOpenConnection  a reservation of our client on our relay over
//                               an open in-memory mplex connection
//   BM_OpenProtocolStream       a protocol stream on that connection and a
//                               100-byte exchange on it
// The bridge figures make their pairs in every iteration; the write
// figures use one pair (with a lifetime limit and no data limit) throughout.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "orvane/loop.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/connectivity/relay/client.hpp"
#include "zeze2r/protocols/connectivity/relay/rconn.hpp"
#include "zeze2r/protocols/connectivity/relay/utils.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/transports/memorytransport.hpp"

namespace {

using namespace zeze2r;
using orvane::waitFor;
using Bytes = std::vector<uint8_t>;

constexpr size_t kWrite = 65536;

// Writes `total` bytes on `to` in 64 KiB writes. Raises: stream errors.
orvane::Future<void> send(ConnectionRef to, size_t total) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const Bytes chunk(kWrite, 0x5a);
  for (size_t off = 0; off < total; off += kWrite) co_await to->write(chunk);
}

orvane::Future<void> copyLoop(ConnectionRef from, ConnectionRef to, size_t total) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  Bytes buf(4096);
  for (size_t moved = 0; moved < total;) {
    const int n = co_await from->readOnce(buf.data(), 4096);
    if (n == 0) break;
    moved += static_cast<size_t>(n);
    co_await to->write(Bytes(buf.begin(), buf.begin() + n));
  }
}

template <bool UseBridge>
void moveThrough(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  Bytes got(total);
  for (auto _ : state) {
    auto [srcFar, srcNear] = bridgedConnections();
    auto [dstNear, dstFar] = bridgedConnections();
    orvane::Future<void> mover;
    if constexpr (UseBridge) mover = relay::bridge(srcNear, dstNear);
    else mover = copyLoop(srcNear, dstNear, total);
    auto sent = send(srcFar, total);
    waitFor(readExactly(dstFar, got.data(), static_cast<int64_t>(total)));
    waitFor(sent);
    waitFor(dstFar->close());
    waitFor(srcFar->close());
    waitFor(mover);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_Bridge(benchmark::State& state) { moveThrough<true>(state); }
void BM_CopyLoop4096(benchmark::State& state) { moveThrough<false>(state); }

// One pair (and wrapper) for the whole run, so the figure is the write's.
template <bool Wrapped>
void writeOn(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes data(n, 0x33);
  Bytes got(n);
  auto [near, far] = bridgedConnections();
  ConnectionRef w = near;
  if constexpr (Wrapped) w = relay::RelayConnection::create(near, 120, 0);
  for (auto _ : state) {
    auto r = readExactly(far, got.data(), static_cast<int64_t>(n));
    waitFor(w->write(data));
    waitFor(r);
  }
  waitFor(w->close());
  waitFor(far->close());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RelayConnectionWrite(benchmark::State& state) { writeOn<true>(state); }
void BM_StreamWrite(benchmark::State& state) { writeOn<false>(state); }

constexpr const char* kEcho100 = "/bench/echo100/1.0.0";

Future<void> echo100(ConnectionRef conn, std::string) {
  co_await orvane::raises<>();
  try {
    Bytes b(100);
    co_await readExactly(conn, b.data(), 100);
    co_await conn->write(b);
  } catch (const results::CatchableError&) {
  }
}

struct Pair {
  SwitchRef relaySw, clientSw;
  relay::RelayClientRef relay, client;
};

SwitchRef memorySwitch(relay::RelayClientRef r, std::vector<MultiAddress> addrs) {
  auto b = SwitchBuilder::create();
  b->withPrivateKey(PrivateKey::random(newRng().get()).value())
      .withAddresses(std::move(addrs))
      .withNoise()
      .withMplex(orvane::seconds(300), orvane::seconds(300), 200)
      .withWildcardResolver(false)
      .withCircuitRelay(relay::RelayRef(r.get()))
      .withTransport(
          [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); });
  SwitchRef sw = b->build();
  sw->mount(LPProtocol::create({kEcho100}, &echo100));
  waitFor(sw->start());
  return sw;
}

Pair connectedPair() {
  Pair p;
  relay::RelayClientConfig c;
  c.canHop = true;
  c.maxCircuit = 1 << 30;
  p.relay = relay::RelayClient::create(c);
  p.client = relay::RelayClient::create();
  p.relaySw = memorySwitch(p.relay, {MultiAddress::init(std::string_view("/memorytransport/*")).value()});
  p.clientSw = memorySwitch(p.client, {});
  waitFor(
      p.clientSw->connect(p.relaySw->peerInfo()->peerId, p.relaySw->peerInfo()->addrs, false, true, Direction::Out));
  return p;
}

void stopPair(Pair& p) {
  waitFor(p.clientSw->stop());
  waitFor(p.relaySw->stop());
}

void BM_ReserveOnOpenConnection(benchmark::State& state) {
  Pair p = connectedPair();
  const PeerId relayId = p.relaySw->peerInfo()->peerId;
  for (auto _ : state) benchmark::DoNotOptimize(waitFor(p.client->reserve(relayId, {})));
  stopPair(p);
}

void BM_OpenProtocolStream(benchmark::State& state) {
  Pair p = connectedPair();
  const PeerId relayId = p.relaySw->peerInfo()->peerId;
  const Bytes msg(100, 0x42);
  Bytes back(100);
  for (auto _ : state) {
    ConnectionRef s = waitFor(p.clientSw->dial(relayId, std::string(kEcho100)));
    waitFor(s->write(msg));
    waitFor(readExactly(s, back.data(), 100));
    waitFor(s->close());
  }
  stopPair(p);
}

}  // namespace

BENCHMARK(BM_ReserveOnOpenConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenProtocolStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bridge)->Arg(1 << 20);
BENCHMARK(BM_CopyLoop4096)->Arg(1 << 20);
BENCHMARK(BM_RelayConnectionWrite)->Arg(64 << 10);
BENCHMARK(BM_StreamWrite)->Arg(64 << 10);

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
