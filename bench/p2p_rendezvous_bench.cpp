// The rendezvous point's discover request, whole: the request frame over
// an in-memory stream pair, the handler's selection from a namespace of N
// live registrations (each from its own peer, answered up to N), the
// shuffle, the answer's encoding and the client's decoding of it.
//   BM_RendezvousDiscover/1000     a full page of 1000 registrations
// beside the parts it cannot avoid:
//   BM_RendezvousAnswerCodec/1000  encoding and decoding that answer alone

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/protocols/rendezvous/rendezvous.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace {

using namespace zeze2r;
using namespace zeze2r::rendezvous;
using orvane::waitFor;

// A signed-record-sized opaque value: the store keeps the bytes as sent.
std::vector<uint8_t> recordBytes(int i) {
  std::vector<uint8_t> b(180);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 31 + j);
  return b;
}

PeerId peerNumber(int i) {
  PeerId p;
  p.data = {0x00, 0x24, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  p.data.resize(38, 0x5a);
  return p;
}

void fill(GenericRendezVous& rdv, int n) {
  for (int i = 0; i < n; ++i) rdv.save("bench", peerNumber(i), Register{"bench", recordBytes(i), 3600});
}

void BM_RendezvousDiscover(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto rdv = GenericRendezVous::create(newRng(), RendezVousConfig{{}, {}, 60, 7200});
  fill(*rdv, n);
  Message req;
  req.msgType = MessageType::Discover;
  req.discover = Discover{std::string("bench"), static_cast<uint64_t>(n), std::nullopt};
  const auto frame = lpFrame(encode(req));
  PeerId client = peerNumber(n + 1);
  for (auto _ : state) {
    auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
    b->peerId = client;
    auto handled = rdv->handler()(ConnectionRef(b), RendezVousCodec);
    auto answer = readLp(ConnectionRef(a), 1 << 22);
    waitFor(a->write(frame));
    auto got = Message::decode(waitFor(answer));
    waitFor(handled);
    if (!got || !got.value().discoverResponse || got.value().discoverResponse->registrations.size() != size_t(n))
      state.SkipWithError("discover answered otherwise");
    waitFor(a->close());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_RendezvousDiscover)->Arg(1000);

void BM_RendezvousAnswerCodec(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Message answer;
  answer.msgType = MessageType::DiscoverResponse;
  answer.discoverResponse = DiscoverResponse{};
  for (int i = 0; i < n; ++i) answer.discoverResponse->registrations.push_back(Register{"bench", recordBytes(i), 3599});
  answer.discoverResponse->cookie = encode(Cookie{static_cast<uint64_t>(n), std::string("bench")});
  for (auto _ : state) {
    auto bytes = encode(answer);
    auto back = Message::decode(bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_RendezvousAnswerCodec)->Arg(1000);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
