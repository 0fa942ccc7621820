// Kademlia, each case beside the routine that does its unavoidable work:
//   BM_KadEncode/FindNodeReply20, BM_KadDecode/FindNodeReply20
//       vs BM_ProtobufEncode/FindNodeReply20, BM_ProtobufDecode/FindNodeReply20
//       (the generic protobuf codec on the same message description: a
//       FIND_NODE reply with a 34-byte key and 20 closer peers of two
//       addresses and a connection status each)
//   BM_FindClosest/5120 (the 22 closest of a full table, 256 buckets of 20:
//       the count the FIND_NODE and GET_PROVIDERS handlers ask for, k + 2)
//       vs BM_PartialSortDistances/5120 (std::partial_sort of the same 5120
//       members by XOR distances precomputed from the same positions)
//   BM_FindNodeRoundTrip (one FIND_NODE request and its reply of 20 peers,
//       from our DHT to our DHT on an open mplex connection over loopback
//       TCP with Noise, the stream kept and reused)
//       vs BM_OpenProtocolStreamEcho/1024 (on the same two switches and
//       connection: a protocol stream opened and negotiated by the dialer,
//       then 1 KiB written and echoed back; its close is not timed)
//   BM_RecordStorePut/100k (100,000 distinct 32-byte keys with 64-byte values
//       stored in the local value table, each with its time text)
//       vs BM_UnorderedMapInsert/100k (the same keys and values into a
//       plain hash map)
//   BM_GetProvidersReply/20 (the GET_PROVIDERS handler's work for a key with
//       20 providers: store lookup, the 20 closest of a full 5120-member
//       table, the encoding) vs BM_FindClosest/5120 plus
//       BM_KadEncode/FindNodeReply20 (the table and the key are
//       BM_FindClosest's members and target moved to the DHT's own
//       position, so both sort the same distances in the same order)
//   BM_LookupInMemory/200 (one lookup over 200 of our DHTs on the in-memory
//       transport; the counter `rpcs` is its FIND_NODE requests) vs `rpcs`
//       times BM_FindNodeRoundTrip/memory (the round trip of the first
//       case on the in-memory transport, its server's table offered 199
//       peers as each lookup server's is)
// The full tables use a hasher that takes a key's own 32 bytes as its position,
// (keys are 33 bytes), so that every bucket can be filled; findClosest still
// hashes the target.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "metrics/runtime.hpp"
#include "protobuf_serialization/message.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"
#include "zeze2r/protocols/kademlia/protobuf.hpp"
#include "zeze2r/protocols/kademlia/provider.hpp"
#include "zeze2r/protocols/kademlia/routing_table.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"
#include "zeze2r/transports/memorytransport.hpp"

namespace {

using namespace zeze2r;
using namespace zeze2r::kademlia;

Message findNodeReply20() {
  std::mt19937 g(7);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
  };
  Message m;
  m.msgType = MessageType::findNode;
  m.key = bytes(34);
  for (int i = 0; i < 20; ++i) {
    Peer p;
    p.id = bytes(38);
    p.addrs.push_back(MultiAddress::init("/ip4/192.0.2." + std::to_string(i) + "/tcp/4001").value());
    p.addrs.push_back(MultiAddress::init("/ip6/2001:db8::" + std::to_string(i) + "/udp/4001/quic-v1").value());
    p.connection = ConnectionStatus::connected;
    m.closerPeers.push_back(std::move(p));
  }
  return m;
}

void BM_KadEncode(benchmark::State& state) {
  const Message m = findNodeReply20();
  for (auto _ : state) {
    auto b = encode(m, false);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_KadEncode)->Name("BM_KadEncode/FindNodeReply20");

void BM_ProtobufEncode(benchmark::State& state) {
  const Message m = findNodeReply20();
  for (auto _ : state) {
    auto b = protobuf_serialization::encode(m);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ProtobufEncode)->Name("BM_ProtobufEncode/FindNodeReply20");

void BM_KadDecode(benchmark::State& state) {
  const Bytes bytes = encode(findNodeReply20(), false);
  for (auto _ : state) {
    auto m = decode(bytes);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_KadDecode)->Name("BM_KadDecode/FindNodeReply20");

void BM_ProtobufDecode(benchmark::State& state) {
  const Bytes bytes = encode(findNodeReply20(), false);
  for (auto _ : state) {
    auto m = protobuf_serialization::decode<Message>(bytes);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ProtobufDecode)->Name("BM_ProtobufDecode/FindNodeReply20");

Distance ownBytes(std::span<const uint8_t> k) {
  Distance d{};
  std::copy_n(k.begin(), std::min(k.size(), d.size()), d.begin());
  return d;
}

// 256 buckets of 20 around a random self position.
struct FullTable {
  RoutingTableRef table;
  std::vector<Key> members;
  Key target;
  FullTable() {
    metrics::initMetrics();
    std::mt19937 g(11);
    auto cfg = std::make_shared<RoutingTableConfig>();
    cfg->replication = 20;
    cfg->hasher = ownBytes;
    Key self(32);
    for (auto& x : self) x = static_cast<uint8_t>(g());
    table = newRoutingTable(self, self, cfg, std::make_shared<PeerRegistry>());
    for (int bucket = 0; bucket < 256; ++bucket) {
      for (int j = 0; j < 20; ++j) {
        // The position shares exactly `bucket` leading bits with self; a
        // trailing byte keeps keys of the deepest buckets distinct.
        Key k = self;
        for (int bit = bucket + 1; bit < 256; ++bit)
          if (g() & 1) k[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        k[bucket / 8] ^= static_cast<uint8_t>(0x80 >> (bucket % 8));
        k.push_back(static_cast<uint8_t>(j));
        if (!insert(*table, k, false)) std::abort();
        members.push_back(k);
      }
    }
    target.resize(32);
    for (auto& x : target) x = static_cast<uint8_t>(g());
  }
};

// Built once: Google Benchmark calls each case several times.
const FullTable& fullTable() {
  static const FullTable t;
  return t;
}

void BM_FindClosest(benchmark::State& state) {
  const FullTable& t = fullTable();
  if (t.members.size() != 5120) std::abort();
  for (auto _ : state) {
    auto closest = findClosest(*t.table, t.target, 22);
    benchmark::DoNotOptimize(closest);
  }
}
BENCHMARK(BM_FindClosest)->Name("BM_FindClosest/5120");

void BM_PartialSortDistances(benchmark::State& state) {
  const FullTable& t = fullTable();
  struct Entry {
    Distance d;
    uint32_t seq;
  };
  std::vector<Entry> precomputed;
  for (const auto& k : t.members)
    precomputed.push_back(
        {xorDistance(std::span<const uint8_t>(k).first(32), t.target), static_cast<uint32_t>(precomputed.size())});
  for (auto _ : state) {
    std::vector<Entry> entries = precomputed;
    std::partial_sort(entries.begin(), entries.begin() + 22, entries.end(), [](const Entry& a, const Entry& b) {
      const int c = cmp(a.d, b.d);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    std::vector<Key> closest;
    closest.reserve(22);
    for (int i = 0; i < 22; ++i) closest.push_back(t.members[entries[i].seq]);
    benchmark::DoNotOptimize(closest);
  }
}
BENCHMARK(BM_PartialSortDistances)->Name("BM_PartialSortDistances/5120");

std::vector<std::pair<Key, Bytes>> storeInputs(size_t n) {
  std::mt19937 g(11);
  std::vector<std::pair<Key, Bytes>> out(n);
  for (auto& [k, v] : out) {
    k.resize(32);
    v.resize(64);
    for (auto& x : k) x = static_cast<uint8_t>(g());
    for (auto& x : v) x = static_cast<uint8_t>(g());
  }
  return out;
}

void BM_RecordStorePut(benchmark::State& state) {
  const auto inputs = storeInputs(100'000);
  for (auto _ : state) {
    LocalTable table;
    for (const auto& [k, v] : inputs) insert(table, k, v, now());
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_RecordStorePut)->Name("BM_RecordStorePut/100k")->Unit(benchmark::kMillisecond);

void BM_UnorderedMapInsert(benchmark::State& state) {
  const auto inputs = storeInputs(100'000);
  for (auto _ : state) {
    std::unordered_map<Key, Bytes, KeyHash> table;
    for (const auto& [k, v] : inputs) table.insert_or_assign(k, v);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_UnorderedMapInsert)->Name("BM_UnorderedMapInsert/100k")->Unit(benchmark::kMillisecond);

// Two switches with a DHT each, connected once over loopback TCP; b also
// serves a 1 KiB echo protocol and holds 20 table members with addresses.
// On the in-memory transport b's table is offered 199 peers with in-memory
// addresses instead, as each DHT of BM_LookupInMemory is offered the other
// 199 (the buckets keep what fits): the round trip then serves from a table
// of the lookup's size and answers peers of the lookup's address form.
constexpr const char* kEcho = "/svp/bench/echo/1.0.0";

orvane::Future<void> echo1k(ConnectionRef c) {
  std::vector<uint8_t> buf(1024);
  try {
    co_await readExactly(c, buf.data(), static_cast<int64_t>(buf.size()));
    co_await c->write(buf);
  } catch (const results::CatchableError&) {
  }
  co_await c->closeWithEOF();
}

struct KadPair {
  SwitchRef a, b;
  KadDHTRef ka, kb;
  std::vector<MultiAddress> atB;

  static SwitchRef make(KadDHTRef& kad, bool withEcho, bool inMemory = false) {
    auto bld = SwitchBuilder::create();
    bld->withAddresses(
           {MultiAddress::init(std::string_view(inMemory ? "/memorytransport/*" : "/ip4/127.0.0.1/tcp/0")).value()})
        .withNoise()
        .withMaxConnections(400)
        .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
        .withKademlia(KadInfo{defaultKadDHTConfig(), {}, KadMode::Server});
    if (inMemory)
      bld->withTransport(
          [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); });
    else bld->withTcpTransport({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay});
    SwitchRef sw = bld->build();
    kad = bld->kadDHT;
    if (withEcho) sw->mount(LPProtocol::create({kEcho}, [](ConnectionRef c, std::string) { return echo1k(c); }));
    return sw;
  }
  explicit KadPair(bool inMemory = false) {
    a = make(ka, false, inMemory);
    b = make(kb, true, inMemory);
    orvane::waitFor(a->start());
    orvane::waitFor(b->start());
    atB = {b->transports().at(0)->addrs.at(0)};
    AddressBook& book = b->peerStore()->book<AddressBook>();
    const int members = inMemory ? 199 : 20;
    for (int i = 0; i < members; ++i) {
      auto key = PrivateKey::random(PKScheme::Secp256k1, b->rng().get()).value();
      const PeerId p = PeerId::init(getPublicKey(key).value()).value();
      (void)insert(*kb->routingTable(), toKey(p), false);
      char memoryName[21];
      std::snprintf(memoryName, sizeof memoryName, "%020X", static_cast<unsigned>(i));
      const std::string addr =
          inMemory ? std::string("/memorytransport/") + memoryName : "/ip4/192.0.2." + std::to_string(i) + "/tcp/4001";
      book.extend(p, {MultiAddress::init(std::string_view(addr)).value()}, AddressConfidence::Medium);
    }
    orvane::waitFor(a->connect(b->peerInfo()->peerId, atB, false, true, Direction::Out));
  }
  ~KadPair() {
    orvane::waitFor(a->stop());
    orvane::waitFor(b->stop());
  }
};

// The timed bodies are functions of their own, so that a profiler can
// count them alone (valgrind --toggle-collect='*timedRoundTrip*').
[[gnu::noinline]] RpcResult timedRoundTrip(const KadPair& pair, const PeerId& target, const Key& key) {
  return orvane::waitFor(dispatchFindNode(pair.ka, target, key, pair.atB));
}

void findNodeRoundTrips(benchmark::State& state, bool inMemory) {
  KadPair pair(inMemory);
  const PeerId target = pair.b->peerInfo()->peerId;
  const Key key = toKey(pair.a->peerInfo()->peerId);
  for (auto _ : state) {
    RpcResult r = timedRoundTrip(pair, target, key);
    if (r.isErr() || r.value().closerPeers.size() != 20) {
      state.SkipWithError("no reply of 20 peers");
      break;
    }
  }
}
void BM_FindNodeRoundTrip(benchmark::State& state) { findNodeRoundTrips(state, false); }
BENCHMARK(BM_FindNodeRoundTrip)->Unit(benchmark::kMicrosecond);
void BM_FindNodeRoundTripMemory(benchmark::State& state) { findNodeRoundTrips(state, true); }
BENCHMARK(BM_FindNodeRoundTripMemory)->Name("BM_FindNodeRoundTrip/memory")->Unit(benchmark::kMicrosecond);

// Identity-multihash peer ids (00 21, then 33 bytes) placed by the 32
// bytes after their multihash prefix: valid ids that fill every bucket, as
// FullTable's keys do, while findClosestPeers can name them.
Distance afterPrefix(std::span<const uint8_t> k) {
  Distance d{};
  if (k.size() > 2) std::copy_n(k.begin() + 2, std::min(k.size() - 2, d.size()), d.begin());
  return d;
}

// The DHT's table replaced by FullTable's layout moved to the DHT's own
// position: every member, and the returned key (a 34-byte provider key
// whose last 32 bytes are its position), lies where FullTable's member or
// target lies relative to FullTable's self. findClosest then meets the same
// distances in the same order as in BM_FindClosest. Each member has an
// address.
Key fillFullTable(KadDHT& kad, Switch& sw) {
  const FullTable& full = fullTable();
  const Distance fullSelf = ownBytes(full.table->selfId);
  RoutingTable& table = *kad.routingTable();
  auto cfg = std::make_shared<RoutingTableConfig>(*table.config);
  cfg->hasher = afterPrefix;
  const Key self = toKey(sw.peerInfo()->peerId);
  table = std::move(*newRoutingTable(self, self, cfg, table.registry));
  const Distance pos = afterPrefix(self);
  auto moved = [&](std::span<const uint8_t> fullPosition, Key prefix) {
    const Distance offset = xorDistance(fullPosition.first(32), fullSelf);
    for (size_t i = 0; i < offset.size(); ++i) prefix.push_back(pos[i] ^ offset[i]);
    return prefix;
  };
  AddressBook& book = sw.peerStore()->book<AddressBook>();
  const MultiAddress addr = MultiAddress::init(std::string_view("/ip4/192.0.2.7/tcp/4001")).value();
  for (const Key& member : full.members) {
    Key k = moved(member, Key{0x00, 0x21});
    k.push_back(member.back());  // FullTable's trailing byte keeps deep-bucket keys distinct
    if (!insert(table, k, false)) std::abort();
    book.extend(toPeerId(k).value(), {addr}, AddressConfidence::Medium);
  }
  return moved(full.target, Key{0x12, 0x20});
}

// The GET_PROVIDERS handler's work without the stream: the store lookup
// of a key with 20 known providers, the closest peers of a full table
// (5120 members, placed as BM_FindClosest's) and the encoding of the reply.
void BM_GetProvidersReply(benchmark::State& state) {
  KadPair pair;
  const Key key = fillFullTable(*pair.kb, *pair.b);
  std::vector<Peer> providers;
  for (int i = 0; i < 20; ++i) {
    auto pk = PrivateKey::random(PKScheme::Secp256k1, pair.b->rng().get()).value();
    Peer p;
    p.id = PeerId::init(getPublicKey(pk).value()).value().data;
    p.addrs = {MultiAddress::init("/ip4/198.51.100." + std::to_string(i) + "/tcp/4001").value()};
    providers.push_back(std::move(p));
  }
  pair.kb->providers()->knownKeys[key] = providers;
  const PeerId requester = pair.a->peerInfo()->peerId;
  if (getProvidersReply(*pair.kb, key, requester).closerPeers.size() != 20) {
    state.SkipWithError("no 20 closer peers");
    return;
  }
  for (auto _ : state) {
    Message reply = getProvidersReply(*pair.kb, key, requester);
    auto bytes = encode(reply, false);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_GetProvidersReply)->Name("BM_GetProvidersReply/20");

void BM_OpenProtocolStreamEcho(benchmark::State& state) {
  KadPair pair;
  const PeerId target = pair.b->peerInfo()->peerId;
  std::vector<uint8_t> out(1024, 0x5a), back(1024);
  for (auto _ : state) {
    ConnectionRef s = orvane::waitFor(pair.a->dial(target, pair.atB, std::string(kEcho)));
    orvane::waitFor(s->write(out));
    orvane::waitFor(readExactly(s, back.data(), static_cast<int64_t>(back.size())));
    state.PauseTiming();
    orvane::waitFor(s->closeWithEOF());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenProtocolStreamEcho)->Name("BM_OpenProtocolStreamEcho/1024")->Unit(benchmark::kMicrosecond);

// 200 DHTs on the in-memory transport, each table offered every other
// node (the buckets keep what fits) with its address; node 0 is connected
// to all, so a lookup measures requests, not dials. Each iteration is one
// lookup for a new random target; `rpcs` is the FIND_NODE requests it sent.
[[gnu::noinline]] std::vector<PeerId> timedLookup(const KadDHTRef& kad, Key target) {
  return orvane::waitFor(findNode(kad, std::move(target), kad->routingTable()));
}

void BM_LookupInMemory(benchmark::State& state) {
  constexpr int n = 200;
  std::vector<SwitchRef> sws(n);
  std::vector<KadDHTRef> kads(n);
  KadDHTConfig cfg = defaultKadDHTConfig();
  cfg.disableBootstrapping = true;
  for (int i = 0; i < n; ++i) {
    auto bld = SwitchBuilder::create();
    bld->withAddresses({MultiAddress::init(std::string_view("/memorytransport/*")).value()})
        .withNoise()
        .withMaxConnections(4 * n)
        .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
        .withTransport(
            [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); })
        .withKademlia(KadInfo{cfg, {}, KadMode::Server});
    sws[i] = bld->build();
    kads[i] = bld->kadDHT;
    orvane::waitFor(sws[i]->start());
  }
  for (int i = 0; i < n; ++i) {
    AddressBook& book = sws[i]->peerStore()->book<AddressBook>();
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      (void)insert(*kads[i]->routingTable(), toKey(sws[j]->peerInfo()->peerId), false);
      book.extend(sws[j]->peerInfo()->peerId, sws[j]->transports().at(0)->addrs, AddressConfidence::Medium);
    }
  }
  for (int j = 1; j < n; ++j)
    orvane::waitFor(
        sws[0]->connect(sws[j]->peerInfo()->peerId, sws[j]->transports().at(0)->addrs, false, true, Direction::Out));
  std::mt19937 g(17);
  auto randomTarget = [&] {
    Key t(32);
    for (auto& x : t) x = static_cast<uint8_t>(g());
    return t;
  };
  for (int i = 0; i < 5; ++i) (void)orvane::waitFor(findNode(kads[0], randomTarget(), kads[0]->routingTable()));
  auto sent = [] {
    auto s = kadMetrics().messagesSent->series({"findNode"});
    return s.empty() ? 0.0 : s[0].value;
  };
  auto served = [] {
    auto s = kadMetrics().messagesReceived->series({"findNode"});
    return s.empty() ? 0.0 : s[0].value;
  };
  const double before = sent(), servedBefore = served();
  for (auto _ : state) {
    std::vector<PeerId> found = timedLookup(kads[0], randomTarget());
    if (found.size() != 20) {
      state.SkipWithError("a lookup without 20 peers");
      break;
    }
  }
  state.counters["rpcs"] = benchmark::Counter((sent() - before) / static_cast<double>(state.iterations()));
  state.counters["served"] = benchmark::Counter((served() - servedBefore) / static_cast<double>(state.iterations()));
  for (auto& sw : sws) orvane::waitFor(sw->stop());
}
BENCHMARK(BM_LookupInMemory)->Name("BM_LookupInMemory/200")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
