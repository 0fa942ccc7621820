// Consensus request/response chunks and the peer pool.
//   BM_ReadChunkPayload/10MiB   a chunk read off an in-memory stream: size
//                               prefix, framed snappy with CRC-32C, SSZ byte list
//   BM_SnappyFramedDecode/10MiB snappy::decodeFramed on the same framed bytes
//   BM_WriteChunk/1MiB          one chunk built in one buffer (what writeChunk writes)
//   BM_SnappyFramedEncode/1MiB  snappy::encodeFramed of the same payload
//   BM_PoolAcquireRelease/200   acquireNoWait and release in a pool of 200 peers
//   BM_ReadBootstrapChunk/deneb a bootstrap chunk's payload off a stream:
//                               context bytes, framed payload, SSZ, checks
//   BM_SnappyFramedDecode/deneb and BM_DecodeBootstrap/deneb: the framing
//                               and the SSZ decoding of the same bytes
//   BM_LcUpdatesByRangeDecode/128  128 electra updates off a recorded range
//                               response: result bytes, context bytes, framing,
//                               SSZ into the result's slots, fork and clock checks
//   BM_SszDecodeUpdates/128     snappy and the REST body decoder on the same
//                               payloads, each decoded into its slot as well
//   BM_StatusExchange           a status request to another of our nodes on
//                               an open connection (loopback TCP, Noise,
//                               mplex): stream, request chunk, the answer
//                               read and checked, the peer's status judged
//   BM_OpenProtocolStream       the same pair: a protocol stream opened and
//                               negotiated, then closed the same way
#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "reqresp_pair.hpp"

#include "beacon_chain/networking/eth2_network.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/switch.hpp"

namespace {

using namespace beacon_chain;
using benchpair::BM_StatusExchange;
using benchpair::kOpenProto;
using benchpair::NodePair;
using Bytes = std::vector<uint8_t>;
using ByteList = ssz_serialization::List<uint8_t, MAX_PAYLOAD_SIZE, "List[byte, 10485760]">;

// Half repetitive, half noise: both chunk types occur.
Bytes mixedPayload(size_t n) {
  Bytes p(n);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = i < n / 2 ? static_cast<uint8_t>(7 * i + n) : static_cast<uint8_t>(x >> 24);
  }
  return p;
}

zeze2r::PeerId peerIdOf(uint32_t n) {
  zeze2r::PeerId p;
  p.data = {0x00, 0x04, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return p;
}

orvane::Future<void> feed(zeze2r::BufferStreamRef s, Bytes data) {
  co_await s->pushData(std::move(data));
  co_await s->pushEof();
}

void BM_ReadChunkPayload(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes chunk = encodeChunk(std::nullopt, mixedPayload(n));
  Eth2Node node;
  auto peer = getPeer(node, peerIdOf(1));
  for (auto _ : state) {
    // The bytes arrive in a buffer of the stream's own, as from a socket:
    // the producer's copy is not the reader's work.
    state.PauseTiming();
    Bytes arrived = chunk;
    state.ResumeTiming();
    auto s = zeze2r::BufferStream::create();
    auto fed = feed(s, std::move(arrived));
    auto f = readChunkPayload<ByteList>(s, peer, ProtoTopic::LcProto);
    orvane::waitFor(orvane::AnyFuture(f));
    const auto& res = f.read();
    if (!res || res.value().data.size() != n) state.SkipWithError("read failed");
    orvane::waitFor(fed);
    orvane::waitFor(s->close());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  peer->network = nullptr;
}
BENCHMARK(BM_ReadChunkPayload)->Arg(10 << 20)->Name("BM_ReadChunkPayload/10MiB")->Unit(benchmark::kMillisecond);

void BM_SnappyFramedDecode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes framed = snappy::encodeFramed(mixedPayload(n));
  for (auto _ : state) {
    auto res = snappy::decodeFramed(framed, n);
    if (!res) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_SnappyFramedDecode)->Arg(10 << 20)->Name("BM_SnappyFramedDecode/10MiB")->Unit(benchmark::kMillisecond);

void BM_WriteChunk(benchmark::State& state) {
  const Bytes payload = mixedPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encodeChunk(ResponseCode::Success, payload));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_WriteChunk)->Arg(1 << 20)->Name("BM_WriteChunk/1MiB");

void BM_SnappyFramedEncode(benchmark::State& state) {
  const Bytes payload = mixedPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(snappy::encodeFramed(payload));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_SnappyFramedEncode)->Arg(1 << 20)->Name("BM_SnappyFramedEncode/1MiB");

void BM_PoolAcquireRelease(benchmark::State& state) {
  Eth2Node node;
  auto pool = orvane::makeRef<PeerPool<Peer, PeerId>>();
  pool->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
  std::vector<PeerRef> peers;
  for (uint32_t i = 0; i < uint32_t(state.range(0)); ++i) {
    auto p = getPeer(node, peerIdOf(i));
    p->score = 300 - int64_t(i % 7);
    p->netThroughput.average = double(i);
    pool->addPeerNoWait(p, i % 2 ? PeerType::Incoming : PeerType::Outgoing);
    peers.push_back(p);
  }
  for (auto _ : state) {
    PeerRef p = pool->acquireNoWait(bothPeerTypes);
    pool->release(p);
  }
  // The pool's disconnection callbacks run on a later turn of the loop.
  for (auto& p : peers) {
    orvane::complete(p->disconnectedFut);
    p->network = nullptr;
  }
}
BENCHMARK(BM_PoolAcquireRelease)->Arg(200);

// A node of the network whose forks up to `last` all start at genesis,
// the wall clock at slot 40.
Eth2NodeParts fromGenesisAtSlot40(ConsensusFork last) {
  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = cfg.BELLATRIX_FORK_EPOCH = cfg.CAPELLA_FORK_EPOCH = cfg.DENEB_FORK_EPOCH = 0;
  if (last >= ConsensusFork::electra) cfg.ELECTRA_FORK_EPOCH = 0;
  const int64_t slotNs = orvane::nanoseconds(cfg.timeParams.SLOT_DURATION);
  return Eth2NodeParts{.cfg = cfg, .forkDigests = ForkDigests::init(cfg, Eth2Digest{}), .getBeaconTime = [slotNs] {
                         return BeaconTime{40 * slotNs};
                       }};
}

// A deneb network with the wall clock at slot 40 and a deneb bootstrap of
// that slot: the chunk payload (context bytes, size prefix, framing).
struct BootstrapFixture {
  Eth2Node node{fromGenesisAtSlot40(ConsensusFork::deneb)};
  Bytes payload;
  Bytes chunk;
  BootstrapFixture() {
    LcBootstrap<LightClientDataFork::Deneb> b{};
    b.header.beacon.slot = 40;
    for (size_t i = 0; i < b.current_sync_committee.pubkeys.data.size(); ++i)
      for (size_t k = 0; k < 48; ++k) b.current_sync_committee.pubkeys.data[i].data[k] = uint8_t(i * 31 + k * 7);
    payload = ssz_serialization::encode(b);
    const auto& d = node.forkDigestTable()->deneb.data;
    chunk = encodeChunk(std::nullopt, payload, Bytes(d.begin(), d.end()));
  }
};

void BM_ReadBootstrapChunk(benchmark::State& state) {
  BootstrapFixture fx;
  auto peer = getPeer(fx.node, peerIdOf(1));
  for (auto _ : state) {
    // Small enough that pausing the timer would cost more than the copy.
    auto s = zeze2r::BufferStream::create();
    auto fed = feed(s, fx.chunk);
    auto f = readChunkPayload<ForkedLightClientBootstrap>(s, peer, ProtoTopic::LcProto);
    orvane::waitFor(orvane::AnyFuture(f));
    if (!f.read()) state.SkipWithError("read failed");
    orvane::waitFor(fed);
    orvane::waitFor(s->close());
  }
  peer->network = nullptr;
}
BENCHMARK(BM_ReadBootstrapChunk)->Name("BM_ReadBootstrapChunk/deneb");

void BM_SnappyFramedDecodeBootstrap(benchmark::State& state) {
  BootstrapFixture fx;
  const Bytes framed = snappy::encodeFramed(fx.payload);
  for (auto _ : state) benchmark::DoNotOptimize(snappy::decodeFramed(framed, fx.payload.size()));
}
BENCHMARK(BM_SnappyFramedDecodeBootstrap)->Name("BM_SnappyFramedDecode/deneb");

void BM_DecodeBootstrap(benchmark::State& state) {
  BootstrapFixture fx;
  for (auto _ : state)
    benchmark::DoNotOptimize(decodeChunkPayload<LcBootstrap<LightClientDataFork::Deneb>>(fx.payload));
}
BENCHMARK(BM_DecodeBootstrap)->Name("BM_DecodeBootstrap/deneb");

// 128 electra updates as one recorded range response: per chunk the result
// byte, the context bytes, the size prefix and the framed SSZ.
struct UpdatesFixture {
  static constexpr size_t kCount = 128;
  Eth2Node node{fromGenesisAtSlot40(ConsensusFork::electra)};
  std::vector<Bytes> framed;  // the snappy frames of each payload
  std::vector<size_t> sizes;
  Bytes response;
  UpdatesFixture() {
    const auto& d = node.forkDigestTable()->electra.data;
    for (size_t u = 0; u < kCount; ++u) {
      LcUpdate<LightClientDataFork::Electra> up{};
      up.attested_header.beacon.slot = 40;
      up.signature_slot = 40;
      for (size_t i = 0; i < up.next_sync_committee.pubkeys.data.size(); ++i)
        for (size_t k = 0; k < 48; ++k) up.next_sync_committee.pubkeys.data[i].data[k] = uint8_t(i * 31 + k * 7 + u);
      const Bytes payload = ssz_serialization::encode(up);
      sizes.push_back(payload.size());
      framed.push_back(snappy::encodeFramed(payload));
      const Bytes c = encodeChunk(ResponseCode::Success, payload, Bytes(d.begin(), d.end()));
      response.insert(response.end(), c.begin(), c.end());
    }
  }
};

void BM_LcUpdatesByRangeDecode(benchmark::State& state) {
  UpdatesFixture fx;
  auto peer = getPeer(fx.node, peerIdOf(1));
  for (auto _ : state) {
    state.PauseTiming();
    Bytes arrived = fx.response;
    state.ResumeTiming();
    auto s = zeze2r::BufferStream::create();
    auto fed = feed(s, std::move(arrived));
    auto f = readResponseList<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>(
        s, peer, 128, orvane::seconds(10), ProtoTopic::LcProto);
    orvane::waitFor(orvane::AnyFuture(f));
    const auto& res = f.read();
    if (!res || res.value().size() != UpdatesFixture::kCount) state.SkipWithError("read failed");
    orvane::waitFor(fed);
    orvane::waitFor(s->close());
  }
  peer->network = nullptr;
}
BENCHMARK(BM_LcUpdatesByRangeDecode)->Arg(128)->Unit(benchmark::kMillisecond);

// The same payloads through snappy and the REST body decoder alone, each
// decoded into its place in the result as the range reader does.
void BM_SszDecodeUpdates(benchmark::State& state) {
  UpdatesFixture fx;
  for (auto _ : state) {
    std::vector<ForkedLightClientUpdate> out;
    out.reserve(UpdatesFixture::kCount);
    for (size_t i = 0; i < UpdatesFixture::kCount; ++i) {
      auto raw = snappy::decodeFramed(fx.framed[i], fx.sizes[i]);
      if (!raw) state.SkipWithError("snappy failed");
      ForkedLightClientUpdate& slot = out.emplace_back();
      if (!rest_bodies::sszObject(raw.value(), ConsensusFork::electra, fx.node.runtimeConfig(), slot))
        state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SszDecodeUpdates)->Arg(128)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMicrosecond);

void BM_OpenProtocolStream(benchmark::State& state) {
  NodePair pair;
  const PeerId sid = pair.peer->peerId;
  for (auto _ : state) {
    ConnectionRef s = orvane::waitFor(pair.client.switchRef()->dial(sid, std::string(kOpenProto)));
    orvane::waitFor(closeExchange(s));
  }
}
BENCHMARK(BM_OpenProtocolStream)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
