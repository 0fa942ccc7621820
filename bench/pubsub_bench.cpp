// Publish-subscribe hot paths, each beside the baseline that does its
// unavoidable part of the work on the same input:
//   BM_RpcDecode/100x1KiB, /1x1MiB   vs BM_ProtobufWalk (the field reader walking the same
//                                       bytes, nested records included, building nothing):
//                                       the decode the routers run on what they receive, of
//                                       a frame that the payloads share when together they
//                                       fill at least half of it
//   BM_RpcDecodeCopy                 vs BM_ProtobufWalkCopy (the same walk copying every
//                                       byte field of a message into one reused buffer: what
//                                       a decoder that hands out owned fields cannot avoid):
//                                       the decode of bytes nobody keeps, which copies the
//                                       payloads out
//   BM_TimedCachePut/4000000         vs BM_UnorderedSetInsert/4000000 (the same salted ids);
//                                       bytes per entry as a counter
//   BM_ScorePass/200peers/10topics   (one pass; its target is an absolute bound)
//   BM_FloodsubRelay/8               vs BM_RawLpWrites/8 (one received 1 KiB message
//                                       decoded, checked, delivered and forwarded to 8
//                                       peers over in-memory streams, against writing the
//                                       same forwarded RPC with writeLp to 8 such streams)
//   BM_GossipRelay/8                 vs BM_GossipRawLpWrites/8 (one received 1 KiB consensus
//                                       message: its id computed, validated and relayed to 8
//                                       mesh peers, against writing the frames the relay writes,
//                                       an IDONTWANT and the same RPC, to 8 streams; the relay
//                                       fails unless every mesh peer got both each iteration)
//   BM_RpcHandlerConsensusId/1KiB, /100KiB vs BM_SnappyDecodeSha256 (the intake of one
//                                       message with the consensus id, no peer to relay to,
//                                       against snappy decoding into a buffer made once and
//                                       sha256 of the same payload)
//   BM_DropUnsubscribed              (a message of a topic we do not hold whose data declares
//                                       10 MiB; an absolute bound)
//   BM_Heartbeat/200peers/10topics   (one heartbeat; an absolute bound)

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unordered_set>

#include "metrics/runtime.hpp"
#include "orvane/combinators.hpp"
#include "protobuf_serialization/codec.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/pubsub/floodsub.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/protocols/pubsub/timedcache.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/switch.hpp"

#include "beacon_chain/networking/gossip_setup.hpp"
#include "hashes/sha2.hpp"
#include "snappy/snappy.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"

#include "bench_main.hpp"

namespace {

using namespace zeze2r;
using namespace zeze2r::pubsub;
namespace pb = protobuf_serialization;

PeerId peer(uint8_t n) {
  auto key = PrivateKey::fromRaw(std::vector<uint8_t>(32, n)).value();
  return PeerId::init(getPublicKey(key).value()).value();
}

std::vector<uint8_t> rpcBytes(size_t count, size_t size) {
  RPCMsg m;
  PeerId from = peer(1);
  for (size_t i = 0; i < count; ++i) {
    Bytes seqno(8, static_cast<uint8_t>(i));
    m.messages.push_back(
        Message{from, Bytes(size, 0xA5), seqno, "/eth2/00000000/beacon_block/ssz_snappy", Bytes(71, 0x30), {}});
  }
  return encode(m, false);
}

// The reader's own cost: every header, length and nested body, nothing
// kept. A message body is walked where it lies in the frame, as the RPC
// decoder reads it.
void walk(streams::InputStream& s, int depth) {
  while (s.readable()) {
    auto h = pb::readHeader(s);
    if (h.wireType() == pb::LengthDelim && depth == 0 && h.number() == 2) {
      size_t len = pb::readLength(s);
      auto inner = streams::unsafeMemoryInput(std::span<const uint8_t>(s.spanStart(), len));
      walk(inner, depth + 1);
      s.skipInSpan(len);
    } else {
      pb::skipValue(s, h);
    }
  }
}

// The walk plus the one cost a decoder that hands out owned fields cannot
// avoid: every length-delimited field of a message copied out of the frame,
// here into one buffer reused across iterations (no allocation).
void walkCopying(streams::InputStream& s, int depth, std::vector<uint8_t>& out) {
  while (s.readable()) {
    auto h = pb::readHeader(s);
    if (h.wireType() == pb::LengthDelim && depth == 0 && h.number() == 2) {
      size_t len = pb::readLength(s);
      auto inner = streams::unsafeMemoryInput(std::span<const uint8_t>(s.spanStart(), len));
      walkCopying(inner, depth + 1, out);
      s.skipInSpan(len);
    } else if (h.wireType() == pb::LengthDelim && depth == 1) {
      size_t len = pb::readLength(s);
      out.insert(out.end(), s.spanStart(), s.spanStart() + len);
      s.skipInSpan(len);
    } else {
      pb::skipValue(s, h);
    }
  }
}

void rpcArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"count", "size"})->Args({100, 1024})->Args({1, 1 << 20});
}

// A received frame decoded as the routers decode it: payloads that
// together fill at least half of the frame are views into it, else they
// are copied together into one buffer.
void BM_RpcDecode(benchmark::State& state) {
  auto frame = std::make_shared<const std::vector<uint8_t>>(rpcBytes(state.range(0), state.range(1)));
  for (auto _ : state) {
    auto r = decodeRpcFrame(frame);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame->size()));
}
BENCHMARK(BM_RpcDecode)->Apply(rpcArgs);

// Bytes the decoded messages may not keep: their payloads are copied out.
void BM_RpcDecodeCopy(benchmark::State& state) {
  auto bytes = rpcBytes(state.range(0), state.range(1));
  for (auto _ : state) {
    auto r = decodeRpc(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RpcDecodeCopy)->Apply(rpcArgs);

void BM_ProtobufWalk(benchmark::State& state) {
  auto bytes = rpcBytes(state.range(0), state.range(1));
  for (auto _ : state) {
    auto s = streams::unsafeMemoryInput(bytes);
    walk(s, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ProtobufWalk)->Apply(rpcArgs);

// The baseline of the copying decode (`BM_RpcDecodeCopy`), and of the frame
// decode where it copies (a frame whose payloads fill less than half of it).
void BM_ProtobufWalkCopy(benchmark::State& state) {
  auto bytes = rpcBytes(state.range(0), state.range(1));
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  for (auto _ : state) {
    out.clear();
    auto s = streams::unsafeMemoryInput(bytes);
    walkCopying(s, 0, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ProtobufWalkCopy)->Apply(rpcArgs);

std::vector<SaltedId> saltedIds(size_t n) {
  std::vector<SaltedId> ids(n);
  SeenSalt s{};
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = i;
    ids[i] = salt(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), sizeof(v)));
  }
  return ids;
}

// Bytes in use, the large blocks malloc maps on their own included.
size_t heapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_TimedCachePut(benchmark::State& state) {
  auto ids = saltedIds(state.range(0));
  double perEntry = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    TimedCache<SaltedId, SaltedIdHash> c(orvane::seconds(120), static_cast<int64_t>(ids.size()), true);
    orvane::Moment now(1);
    for (const auto& id : ids) {
      now += orvane::Nanosecond;
      c.put(id, now);
    }
    perEntry = static_cast<double>(heapInUse() - before) / static_cast<double>(ids.size());
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes_per_entry"] = perEntry;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimedCachePut)->Arg(4'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnorderedSetInsert(benchmark::State& state) {
  auto ids = saltedIds(state.range(0));
  double perEntry = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    std::unordered_set<SaltedId, SaltedIdHash> set;
    for (const auto& id : ids) set.insert(id);
    perEntry = static_cast<double>(heapInUse() - before) / static_cast<double>(ids.size());
    benchmark::DoNotOptimize(set);
  }
  state.counters["bytes_per_entry"] = perEntry;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedSetInsert)->Arg(4'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScorePass(benchmark::State& state) {
  metrics::initMetrics();
  // The product's level: the pass's trace lines are filtered, not written.
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  const int peers = static_cast<int>(state.range(0)), topics = static_cast<int>(state.range(1));
  // The router's peer table as scoring reaches it.
  struct Table final : ScoringPeers {
    std::unordered_map<PeerId, PubSubPeerRef> peers;
    PubSubPeerRef findPeer(const PeerId& id) const override {
      auto it = peers.find(id);
      return it == peers.end() ? PubSubPeerRef() : it->second;
    }
    size_t peerCount() const override { return peers.size(); }
    bool isSubscribed(const std::string&) const override { return false; }
    Future<void> disconnect(const PeerId&) override {
      auto f = orvane::newFuture<void>();
      orvane::complete(f);
      return f;
    }
  } scoringPeers;
  std::unordered_map<PeerId, PubSubPeerRef>& table = scoringPeers.peers;
  ScoringState g(scoringPeers);
  g.parameters.ipColocationFactorWeight = -1;
  for (int i = 0; i < topics; ++i) {
    TopicParams tp;
    tp.topicWeight = 0.5;
    g.topicParams["topic-" + std::to_string(i)] = tp;
  }
  auto address = MultiAddress::init(std::string_view("/ip4/10.0.0.1/tcp/9000")).value();
  for (int i = 0; i < peers; ++i) {
    PeerId id;  // an identity multihash of four bytes
    std::vector<uint8_t> mh{0x00, 0x04, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    init(id, std::span<const uint8_t>(mh));
    auto p = orvane::makeRef<PubSubPeer>(id);
    p->sendStream = BufferStream::create(Direction::Out);
    if (i % 4 == 0) p->address = address;
    table[id] = p;
    withPeerStats(g, id, [&](PeerStats& s) {
      for (const auto& [t, _] : g.topicParams) {
        auto& info = s.topicInfos[t];
        info.inMesh = i % 2 == 0;
        info.firstMessageDeliveries = 3;
        info.meshMessageDeliveries = 2;
      }
    });
  }
  for (auto _ : state) updateScores(g);
}
BENCHMARK(BM_ScorePass)->ArgNames({"peers", "topics"})->Args({200, 10})->Unit(benchmark::kMicrosecond);

// A send stream whose writes complete at once and keep nothing.
class SinkStream : public BufferStream {
 public:
  static Ref<SinkStream> create() {
    Ref<SinkStream> s(new SinkStream());
    s->dir = Direction::Out;
    s->transportDir = Direction::Out;
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t> msg) override { return take(msg.size()); }
  // Bytes shared with other writes: looked at, not copied, as a stream
  // that sends them during the call (a muxer framing them, a cipher
  // sealing them) needs no copy of its own.
  Future<void> writeShared(const SharedBuffer& msg) override { return take(msg->size()); }
  Future<void> take(size_t size) {
    bytes += static_cast<int64_t>(size);
    ++(size > 512 ? large : small);
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
  int64_t bytes = 0;
  int64_t large = 0;  // frames over 512 bytes: the messages
  int64_t small = 0;  // the rest: control frames
};

SinkStream& sinkOf(const PubSubPeerRef& p) { return *static_cast<SinkStream*>(p->sendStream.get()); }

constexpr const char* kRelayTopic = "/eth2/00000000/beacon_block/ssz_snappy";

// One unsigned 1 KiB message with an 8-byte sequence number, and where
// that number sits in the encoding.
struct RelayFrame {
  Bytes frame;
  size_t seqnoAt = 0;
};
RelayFrame relayFrame() {
  Message m{peer(1), Bytes(1024, 0xA5), Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}, kRelayTopic, {}, {}};
  RelayFrame r{encode(withMessages(m), false), 0};
  const auto& seq = m.seqno;
  r.seqnoAt =
      static_cast<size_t>(std::search(r.frame.begin(), r.frame.end(), seq.begin(), seq.end()) - r.frame.begin());
  return r;
}

void stamp(RelayFrame& r, uint64_t n) {
  for (int i = 0; i < 8; ++i) r.frame[r.seqnoAt + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
}

PubSubPeerRef sinkPeer(uint8_t n, int64_t maxMessageSize) {
  PubSubPeerSettings s;
  s.peerId = peer(n);
  s.maxMessageSize = maxMessageSize;
  auto p = PubSubPeer::create(std::move(s));
  p->sendStream = SinkStream::create();
  orvane::complete(p->connectedFut);
  return p;
}

void BM_FloodsubRelay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto builder = SwitchBuilder::create();
  RngRef rng = newRng();
  builder->withPrivateKey(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value())
      .withRng(rng->drbg)
      .withNoise()
      .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
      .withTcpTransport({orvane::ServerFlags::ReuseAddr});
  SwitchRef sw = builder->build();
  PubSubSettings settings;
  settings.verifySignature = false;
  settings.knownTopics = {kRelayTopic};
  FloodSubRef f = FloodSub::create(sw, settings);
  f->topics[kRelayTopic] = std::make_shared<TopicData>();
  auto from = sinkPeer(100, f->maxMessageSize);
  f->peers[from->peerId] = from;
  std::vector<PubSubPeerRef> subscribers;
  for (int i = 0; i < n; ++i) {
    auto p = sinkPeer(static_cast<uint8_t>(i + 2), f->maxMessageSize);
    f->peers[p->peerId] = p;
    addPeer(f->floodsub, kRelayTopic, p);
    subscribers.push_back(p);
  }
  RelayFrame r = relayFrame();
  uint64_t seq = 1;
  for (auto _ : state) {
    stamp(r, seq++);
    auto fut = f->rpcHandler(from, r.frame);
    while (!fut.finished()) orvane::poll();
    if (f->seen.len() >= 100'000) {
      state.PauseTiming();
      f->seen = TimedCache<SaltedId, SaltedIdHash>(kFloodSubSeenTTL, 0, true);
      state.ResumeTiming();
    }
  }
  // Each iteration must have forwarded the message once to every
  // subscriber, and to nobody else.
  int64_t written = 0;
  bool relayed = sinkOf(from).bytes == 0;
  for (const auto& p : subscribers) {
    written += sinkOf(p).bytes;
    relayed = relayed && sinkOf(p).large == static_cast<int64_t>(state.iterations()) && sinkOf(p).small == 0;
  }
  auto stopped = f->stop();
  while (!stopped.finished()) orvane::poll();
  if (!relayed) {
    state.SkipWithError("the message was not forwarded to every subscriber once per iteration");
    return;
  }
  state.counters["bytes_per_peer"] =
      static_cast<double>(written) / static_cast<double>(n) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FloodsubRelay)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_RawLpWrites(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Ref<SinkStream>> sinks;
  for (int i = 0; i < n; ++i) sinks.push_back(SinkStream::create());
  RelayFrame r = relayFrame();
  uint64_t seq = 1;
  for (auto _ : state) {
    stamp(r, seq++);
    for (const auto& s : sinks) {
      auto fut = writeLp(s, r.frame);
      while (!fut.finished()) orvane::poll();
    }
  }
}
BENCHMARK(BM_RawLpWrites)->Arg(8)->Unit(benchmark::kMicrosecond);

// ---- gossipsub with the consensus message ids ----

constexpr const char* kGossipTopic = "/eth2/b5303f2a/beacon_block/ssz_snappy";
const std::string& gossipPrefix() {
  static const std::string prefix =
      beacon_chain::gossipPhase0Prefix(beacon_chain::ForkDigest{{0xb5, 0x30, 0x3f, 0x2a}});
  return prefix;
}

// Incompressible bytes, so that the tail of the snappy block is literal
// and can be stamped to make each message new.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// One unsigned, unsequenced consensus message (snappy data of `size`
// uncompressed bytes) in an RPC frame, and where its last 8 data bytes sit.
RelayFrame gossipFrame(const std::string& topic, size_t size) {
  Message m;
  m.topic = topic;
  m.data = snappy::encode(noise(size, 7));
  RelayFrame r{encode(withMessages(m), false), 0};
  r.seqnoAt =
      static_cast<size_t>(std::search(r.frame.begin(), r.frame.end(), m.data.begin(), m.data.end()) - r.frame.begin()) +
      m.data.size() - 8;
  return r;
}

SwitchRef benchSwitch() {
  auto builder = SwitchBuilder::create();
  RngRef rng = newRng();
  builder->withPrivateKey(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value())
      .withRng(rng->drbg)
      .withNoise()
      .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
      .withTcpTransport({orvane::ServerFlags::ReuseAddr});
  return builder->build();
}

// A router as the consensus node sets it up, holding `topics`.
GossipSubRef consensusRouter(const SwitchRef& sw, const std::vector<std::string>& topics) {
  PubSubSettings settings;
  settings.verifySignature = false;
  settings.sign = false;
  settings.msgIdProvider = beacon_chain::msgIdProvider(gossipPrefix());
  settings.maxMessageSize = static_cast<int64_t>(beacon_chain::kGossipMaxMessageSize);
  settings.topicsHigh = beacon_chain::kGossipTopicsHigh;
  settings.knownTopics = topics;
  beacon_chain::RuntimeConfig cfg;
  GossipSubRef g = GossipSub::create(sw, settings, beacon_chain::eth2GossipParams(cfg, {}, std::nullopt));
  for (const auto& t : topics) g->topics[t] = std::make_shared<TopicData>();
  return g;
}

PubSubPeerRef gossipPeer(GossipSub& g, uint16_t n) {
  PubSubPeerSettings s;
  s.peerId = peer(static_cast<uint8_t>(n % 250 + 1));
  if (n >= 250) {  // an identity multihash of four bytes beyond the 250 keys
    std::vector<uint8_t> mh{0x00, 0x04, 0xFF, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    init(s.peerId, std::span<const uint8_t>(mh));
  }
  s.maxMessageSize = g.maxMessageSize;
  s.codec = std::string(GossipSubCodec_v12);
  auto p = PubSubPeer::create(std::move(s));
  p->sendStream = SinkStream::create();
  orvane::complete(p->connectedFut);
  g.peers[p->peerId] = p;
  g.onNewPeer(p);
  return p;
}

void drain(const Future<void>& f) {
  while (!f.finished()) orvane::poll();
}

// The validations the router started for a frame.
void drainTasks(GossipSub& g) {
  for (const auto& t : g.scoring.pendingTasks) drain(t);
}

// Called every 1000 messages: the message cache moves on by one window,
// as a heartbeat would after that many, and the seen cache is emptied
// once it holds 100,000 ids, so that neither grows without end.
void trimCaches(GossipSub& g) {
  g.mcache.shift();
  if (g.seen.len() >= 100'000) g.seen = TimedCache<SaltedId, SaltedIdHash>(g.scoring.parameters.seenTTL, 0, true);
}

void stopRouter(const GossipSubRef& g) { drain(g->stop()); }

void BM_GossipRelay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SwitchRef sw = benchSwitch();
  GossipSubRef g = consensusRouter(sw, {kGossipTopic});
  auto from = gossipPeer(*g, 100);
  addPeer(g->gossipsub, kGossipTopic, from);
  std::vector<PubSubPeerRef> mesh;
  for (int i = 0; i < n; ++i) {
    auto p = gossipPeer(*g, static_cast<uint16_t>(i + 2));
    addPeer(g->gossipsub, kGossipTopic, p);
    addPeer(g->mesh, kGossipTopic, p);
    mesh.push_back(p);
  }
  RelayFrame r = gossipFrame(kGossipTopic, 1024);
  uint64_t seq = 1;
  for (auto _ : state) {
    stamp(r, seq++);
    drain(g->rpcHandler(from, r.frame));
    drainTasks(*g);
    if (seq % 1000 == 0) {
      state.PauseTiming();
      trimCaches(*g);
      state.ResumeTiming();
    }
  }
  // Each iteration must have put the message and one IDONTWANT on every
  // mesh peer's stream, and nothing on the sender's.
  int64_t written = 0;
  bool relayed = sinkOf(from).bytes == 0;
  for (const auto& p : mesh) {
    written += sinkOf(p).bytes;
    relayed = relayed && sinkOf(p).large == static_cast<int64_t>(state.iterations()) &&
              sinkOf(p).small == static_cast<int64_t>(state.iterations());
  }
  stopRouter(g);
  if (!relayed) {
    state.SkipWithError("the message was not relayed to every mesh peer once per iteration");
    return;
  }
  state.counters["bytes_per_peer"] =
      static_cast<double>(written) / static_cast<double>(n) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GossipRelay)->Arg(8)->Unit(benchmark::kMicrosecond);

// The frames the relay writes: an IDONTWANT of the message's id to every
// peer (the message is over 512 bytes), then the message itself.
void BM_GossipRawLpWrites(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Ref<SinkStream>> sinks;
  for (int i = 0; i < n; ++i) sinks.push_back(SinkStream::create());
  RelayFrame r = gossipFrame(kGossipTopic, 1024);
  const Bytes idontwant = encode(withControl(withIDontWant(MessageId(beacon_chain::kGossipMessageIdLen, 0x11))), false);
  uint64_t seq = 1;
  for (auto _ : state) {
    stamp(r, seq++);
    for (const auto& s : sinks) drain(writeLp(s, idontwant));
    for (const auto& s : sinks) drain(writeLp(s, r.frame));
  }
}
BENCHMARK(BM_GossipRawLpWrites)->Arg(8)->Unit(benchmark::kMicrosecond);

void consensusIdArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("KiB")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
}

void BM_RpcHandlerConsensusId(benchmark::State& state) {
  SwitchRef sw = benchSwitch();
  GossipSubRef g = consensusRouter(sw, {kGossipTopic});
  auto from = gossipPeer(*g, 100);
  addPeer(g->gossipsub, kGossipTopic, from);
  RelayFrame r = gossipFrame(kGossipTopic, static_cast<size_t>(state.range(0)) * 1024);
  uint64_t seq = 1;
  for (auto _ : state) {
    stamp(r, seq++);
    drain(g->rpcHandler(from, r.frame));
    drainTasks(*g);
    if (seq % 1000 == 0) {
      state.PauseTiming();
      trimCaches(*g);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024);
  stopRouter(g);
}
BENCHMARK(BM_RpcHandlerConsensusId)->Apply(consensusIdArgs);

void BM_SnappyDecodeSha256(benchmark::State& state) {
  Bytes compressed = snappy::encode(noise(static_cast<size_t>(state.range(0)) * 1024, 7));
  // Decoded into a buffer made once, as the message id decodes into the
  // buffer it keeps per thread.
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    const auto len = snappy::uncompressedLen(compressed);
    if (!len || *len > buffer.size() || !snappy::uncompress(compressed, std::span<uint8_t>(buffer).first(*len))) {
      state.SkipWithError("undecodable payload");
      break;
    }
    hashes::sha256 ctx;
    ctx.init();
    ctx.update(beacon_chain::kMessageDomainValidSnappy);
    ctx.update(std::span<const uint8_t>(buffer).first(*len));
    std::array<uint8_t, 32> out;
    ctx.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024);
}
BENCHMARK(BM_SnappyDecodeSha256)->Apply(consensusIdArgs);

void BM_DropUnsubscribed(benchmark::State& state) {
  SwitchRef sw = benchSwitch();
  GossipSubRef g = consensusRouter(sw, {kGossipTopic});
  auto from = gossipPeer(*g, 100);
  // A snappy block that declares 10 MiB and then stops.
  Message m;
  m.topic = "/eth2/b5303f2a/voluntary_exit/ssz_snappy";
  m.data = {0x80, 0x80, 0x80, 0x05, 0x00, 0x01, 0x02, 0x03};
  const Bytes frame = encode(withMessages(m), false);
  for (auto _ : state) drain(g->rpcHandler(from, frame));
  stopRouter(g);
}
BENCHMARK(BM_DropUnsubscribed)->Unit(benchmark::kNanosecond);

void BM_Heartbeat(benchmark::State& state) {
  metrics::initMetrics();
  const int npeers = static_cast<int>(state.range(0)), ntopics = static_cast<int>(state.range(1));
  std::vector<std::string> topics;
  for (int i = 0; i < ntopics; ++i) topics.push_back("/eth2/b5303f2a/topic_" + std::to_string(i) + "/ssz_snappy");
  SwitchRef sw = benchSwitch();
  GossipSubRef g = consensusRouter(sw, topics);
  for (int i = 0; i < npeers; ++i) {
    auto p = gossipPeer(*g, static_cast<uint16_t>(i + 1));
    for (const auto& t : topics) {
      addPeer(g->gossipsub, t, p);
      ++p->subscribedTopics;
    }
  }
  // Recent messages on every topic, so that each heartbeat gossips ids.
  auto feed = [&] {
    uint32_t seed = 1;
    for (const auto& t : topics)
      for (int k = 0; k < 20; ++k) {
        Message msg;
        msg.topic = t;
        msg.data = snappy::encode(noise(64, seed++));
        g->mcache.put(g->msgIdProvider(msg).value(), msg);
      }
  };
  g->onHeartbeat();  // the meshes fill up
  for (auto _ : state) {
    state.PauseTiming();
    feed();
    state.ResumeTiming();
    g->onHeartbeat();
  }
  stopRouter(g);
}
BENCHMARK(BM_Heartbeat)->ArgNames({"peers", "topics"})->Args({200, 10})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
