// Circuit relay: `bridge` beside a plain copy loop, and a write through the
// relayed connection beside the same write on the stream it wraps.
//   BM_Bridge/1MiB              1 MiB from one in-memory pair to another
//                               through bridge (both directions running)
//   BM_CopyLoop4096/1MiB        the same bytes through a read-write loop
//                               with one 4096-byte buffer
//   BM_RelayConnectionWrite/64KiB  64 KiB written through a RelayConnection
//   BM_StreamWrite/64KiB        64 KiB written on the wrapped stream itself
// The bridge figures make their pairs in every iteration; the write
// figures use one pair (with a lifetime limit and no data limit) throughout.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "orvane/loop.hpp"
#include "zeze2r/protocols/connectivity/relay/rconn.hpp"
#include "zeze2r/protocols/connectivity/relay/utils.hpp"
#include "zeze2r/stream/bridgestream.hpp"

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

}  // namespace

BENCHMARK(BM_Bridge)->Arg(1 << 20);
BENCHMARK(BM_CopyLoop4096)->Arg(1 << 20);
BENCHMARK(BM_RelayConnectionWrite)->Arg(64 << 10);
BENCHMARK(BM_StreamWrite)->Arg(64 << 10);

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
