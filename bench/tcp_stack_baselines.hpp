#pragma once
// The TCP stack the QUIC transport is measured against, on the same
// loopback, so each ratio comes from one binary and one run:
//   BM_NoiseMplexTransfer/1MiB  one mplex stream over a Noise-secured TCP
//                               connection carrying 1 MiB, until the
//                               receiver has read its end (as
//                               BM_QuicTransfer/1MiB)
//   BM_TcpNoiseHandshake        TCP dial and accept, multistream-select of
//                               "/noise" and the Noise XX handshake with
//                               secp256k1 identities (as BM_QuicHandshake)
// A binary that includes this header registers them once.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/orvane.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/transports/tcptransport.hpp"

namespace tcpstack {

struct TcpPair {
  zeze2r::TcpTransportRef listener, dialer;
  zeze2r::MultiAddress at;
  zeze2r::NoiseRef out, in;
  TcpPair() {
    using namespace zeze2r;
    // No Nagle delay on either end, as the node runs TCP: the handshake's
    // small flights would otherwise wait for delayed acknowledgements.
    listener = TcpTransport::create({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay},
                                    orvane::makeRef<Upgrade>());
    orvane::waitFor(listener->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
    dialer = TcpTransport::create({orvane::ServerFlags::TcpNoDelay}, orvane::makeRef<Upgrade>());
    at = listener->addrs[0];
    RngRef rng = newRng();
    out = Noise::create(rng, PrivateKey::random(PKScheme::Secp256k1, rng.get()).value());
    in = Noise::create(rng, PrivateKey::random(PKScheme::Secp256k1, rng.get()).value());
  }
  ~TcpPair() { orvane::waitFor(listener->stop()); }  // the dialer was never started
  zeze2r::PeerId inId() const {
    return zeze2r::PeerId::init(zeze2r::getPublicKey(in->localPrivateKey).value()).value();
  }
  // Dials, negotiates "/noise" and secures both ends (dialled, accepted).
  std::pair<zeze2r::ConnectionRef, zeze2r::ConnectionRef> connect() {
    using namespace zeze2r;
    auto accepted = listener->accept();
    ConnectionRef a = orvane::waitFor(dialer->dial("", at));
    ConnectionRef b = orvane::waitFor(accepted);
    const std::vector<std::string> codecs = {out->codec()};
    auto handled = MultistreamSelect::handle(b, codecs);
    if (!orvane::waitFor(MultistreamSelect::select(a, out->codec()))) return {};
    orvane::waitFor(handled);
    auto sa = out->secure(a, inId());
    auto sb = in->secure(b, std::nullopt);
    return {orvane::waitFor(sa), orvane::waitFor(sb)};
  }
};

// Reads a stream to its end and closes it in turn.
inline orvane::Future<void> drain(zeze2r::ConnectionRef c, size_t* got) {
  co_await orvane::raises<>();
  try {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const int n = co_await c->readOnce(buf.data(), static_cast<int>(buf.size()));
      if (n == 0) break;
      *got += size_t(n);
    }
  } catch (const zeze2r::LPStreamError&) {
  }
  co_await c->close();
}

inline void BM_NoiseMplexTransfer(benchmark::State& state) {
  using namespace zeze2r;
  TcpPair p;
  auto [a, b] = p.connect();
  if (!a || !b) {
    state.SkipWithError("could not connect");
    return;
  }
  auto out = Mplex::create(a, orvane::ZeroDuration, orvane::ZeroDuration, 1000);
  auto in = Mplex::create(b, orvane::ZeroDuration, orvane::ZeroDuration, 1000);
  size_t got = 0;
  std::vector<orvane::Future<void>> drains;
  in->streamHandler = [&got, &drains](ConnectionRef s) {
    auto f = drain(s, &got);
    drains.push_back(f);
    return f;
  };
  out->handler = out->handle();
  in->handler = in->handle();
  const std::vector<uint8_t> data(size_t(state.range(0)), 0x42);
  for (auto _ : state) {
    got = 0;
    ConnectionRef s = orvane::waitFor(out->newStream());
    orvane::waitFor(s->write(data));
    orvane::waitFor(s->close());
    while (got < data.size() || drains.empty() || !drains.back().finished()) orvane::poll();
    if (got != data.size()) state.SkipWithError("short transfer");
    drains.clear();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  orvane::waitFor(out->close());
  orvane::waitFor(in->close());
  orvane::pollFor(out->handler);
  orvane::pollFor(in->handler);
}
BENCHMARK(BM_NoiseMplexTransfer)
    ->Arg(1 << 20)
    ->Name("BM_NoiseMplexTransfer/1MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

inline void BM_TcpNoiseHandshake(benchmark::State& state) {
  TcpPair p;
  for (auto _ : state) {
    auto [a, b] = p.connect();
    if (!a || !b) {
      state.SkipWithError("could not connect");
      break;
    }
    state.PauseTiming();
    orvane::waitFor(a->close());
    orvane::waitFor(b->close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TcpNoiseHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace tcpstack
