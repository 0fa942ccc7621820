// The light-client server's handlers beside the chunk encoding they end in.
//   BM_ServeBootstrap/deneb       a stored deneb bootstrap served by its
//                                 handler: database reads (stored bytes
//                                 as they are), quota (never short), chunk
//                                 written to an in-memory sink
//   BM_WriteChunk/deneb           encodeChunk of the same bootstrap bytes
//   BM_ServeUpdatesByRange/128    128 stored deneb updates served by one
//                                 range request to the same sink
//   BM_WriteChunk/128updates      128 encodeChunk calls on the same updates
// The store keeps what it served last while the database is unchanged, so
// the first two serve repeated requests from it; the .../uncached variants
// commit to another table before each request (untimed), as a node does
// for every block, so nothing kept is current.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "beacon_chain/sync/light_client_protocol_server.hpp"
#include "bench_main.hpp"
#include "orvane/loop.hpp"
#include "zeze2r/stream/bufferstream.hpp"

namespace {

using namespace beacon_chain;
namespace fs = std::filesystem;
constexpr LCF K = LCF::Deneb;
constexpr uint64_t updateCount = 128;

// Keeps nothing of what is written.
class SinkStream : public zeze2r::BufferStream {
 public:
  static orvane::Ref<SinkStream> create() {
    orvane::Ref<SinkStream> s(new SinkStream());
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t> msg) override {
    benchmark::DoNotOptimize(msg.data());
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
};

LcHeader<K> headerAt(Slot slot) {
  LcHeader<K> h{};
  h.beacon.slot = slot;
  h.beacon.state_root.data[0] = uint8_t(slot);
  h.execution.block_hash.data[1] = uint8_t(slot >> 8);
  return h;
}

RuntimeConfig denebFromGenesis() {
  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = 0;
  cfg.BELLATRIX_FORK_EPOCH = 0;
  cfg.CAPELLA_FORK_EPOCH = 0;
  cfg.DENEB_FORK_EPOCH = 0;
  return cfg;
}

struct Server {
  fs::path dir = fs::temp_directory_path() / ("svp_lc_server_bench_" + std::to_string(::getpid()));
  eth::SqStoreRef store;
  Eth2Node node{Eth2NodeParts{.cfg = denebFromGenesis(), .forkDigests = ForkDigests::init(denebFromGenesis(), {})}};
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  PeerRef peer;
  LcBootstrap<K> bootstrap{};
  std::vector<LcUpdate<K>> updates;

  Server() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = eth::sqstore::init(dir.string(), "nbc").expect("open");
    // SQLite's page cache holds the served rows (3.2 MB of updates, more than
    // its 2 MB default), as a serving node's recent periods would be: the
    // figures are the serving work, not reads from the kernel's page cache.
    sqlite3_exec(store->env, "PRAGMA cache_size = -16000;", nullptr, nullptr, nullptr);
    // A bucket that never runs short: the figures are the serving work.
    node.requestQuota()->capacity = node.requestQuota()->budget = intptr_t(1) << 60;
    dag->cfg = node.runtimeConfig();
    dag->forkDigests = node.forkDigestTable();
    dag->lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(store).expect("lc db"));
    dag->lcDataStore.serve = true;
    dag->lcDataStore.maxPeriods = 1000;
    Eth2Digest headRoot;
    headRoot.data[0] = 1;
    auto head = std::make_shared<BlockRef>();
    head->bid = BlockId{updateCount * 8192, headRoot};
    dag->forkBlocks.insert(KeyedBlockRef{head});
    dag->head = head;
    dag->finalizedHead = BlockSlot{head, head->bid.slot};
    auto st = std::make_shared<LightClientNetworkState>();
    st->dag = dag.get();
    node.installProtocol(lightClientSyncProtocol(), st);

    bootstrap.header = headerAt(8200);
    for (size_t i = 0; i < bootstrap.current_sync_committee.pubkeys.data.size(); ++i)
      bootstrap.current_sync_committee.pubkeys.data[i].data[0] = uint8_t(i);
    for (auto& b : bootstrap.current_sync_committee_branch) b.data[3] = 7;
    LightClientDataDB& db = *dag->lcDataStore.db;
    putHeader<K>(db, bootstrap.header);
    putSyncCommittee(db, 1, bootstrap.current_sync_committee);
    putCurrentSyncCommitteeBranch(db, bootstrap.header.beacon.slot, bootstrap.current_sync_committee_branch);
    for (uint64_t p = 0; p < updateCount; ++p) {
      LcUpdate<K> u{};
      u.attested_header = headerAt(p * 8192 + 9);
      u.next_sync_committee = bootstrap.current_sync_committee;
      u.sync_aggregate.sync_committee_bits.bytes[0] = 0xff;
      u.signature_slot = p * 8192 + 10;
      putBestUpdate(db, p, ForkedLightClientUpdate::of<K>(u));
      updates.push_back(u);
    }
    peer = getPeer(node, zeze2r::PeerId{});
    peer->connectionState = ConnectionState::Connected;
    peer->quota = orvane::newTokenBucket(int64_t(1) << 60, orvane::seconds(5));
  }
  ~Server() {
    dag->lcDataStore.db.reset();
    eth::close(store);
    fs::remove_all(dir);
    peer->network = nullptr;
  }
  // A commit to another table, as the node makes for every block: nothing
  // the store kept is current after it.
  void commitElsewhere() {
    eth::exec(store, "REPLACE INTO lc_sealed_periods (period) VALUES (999999);").expect("commit");
  }
  template <class T>
  static bool run(Future<T> f) {
    while (!f.finished()) orvane::poll();
    return f.completed();
  }
};

void BM_ServeBootstrap(benchmark::State& state) {
  Server s;
  const Eth2Digest root = ssz_serialization::hashTreeRoot(s.bootstrap.header.beacon);
  for (auto _ : state) {
    auto r = initResponse<SingleChunkResponse<ForkedLightClientBootstrap>>(s.peer, SinkStream::create());
    if (!Server::run(lightClientBootstrapUserHandler(s.peer, root, r))) state.SkipWithError("not served");
  }
}
BENCHMARK(BM_ServeBootstrap)->Name("BM_ServeBootstrap/deneb")->Unit(benchmark::kMicrosecond);

void BM_ServeBootstrapUncached(benchmark::State& state) {
  Server s;
  const Eth2Digest root = ssz_serialization::hashTreeRoot(s.bootstrap.header.beacon);
  for (auto _ : state) {
    state.PauseTiming();
    s.commitElsewhere();
    state.ResumeTiming();
    auto r = initResponse<SingleChunkResponse<ForkedLightClientBootstrap>>(s.peer, SinkStream::create());
    if (!Server::run(lightClientBootstrapUserHandler(s.peer, root, r))) state.SkipWithError("not served");
  }
}
BENCHMARK(BM_ServeBootstrapUncached)
    ->Name("BM_ServeBootstrap/deneb/uncached")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

void BM_WriteChunkBootstrap(benchmark::State& state) {
  Server s;
  const std::vector<uint8_t> payload = ssz_serialization::encode(s.bootstrap);
  const ForkDigest context = s.node.forkDigestTable()->deneb;
  for (auto _ : state) benchmark::DoNotOptimize(encodeChunk(ResponseCode::Success, payload, context.data));
}
BENCHMARK(BM_WriteChunkBootstrap)->Name("BM_WriteChunk/deneb")->Unit(benchmark::kMicrosecond);

void BM_ServeUpdatesByRange(benchmark::State& state) {
  Server s;
  using R = MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>;
  for (auto _ : state) {
    auto r = initResponse<R>(s.peer, SinkStream::create());
    if (!Server::run(lightClientUpdatesByRangeUserHandler(s.peer, 0, updateCount, r)) ||
        r.r->writtenChunks != int64_t(updateCount))
      state.SkipWithError("not served");
  }
}
BENCHMARK(BM_ServeUpdatesByRange)->Name("BM_ServeUpdatesByRange/128")->Unit(benchmark::kMicrosecond);

void BM_ServeUpdatesByRangeUncached(benchmark::State& state) {
  Server s;
  using R = MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>;
  for (auto _ : state) {
    state.PauseTiming();
    s.commitElsewhere();
    state.ResumeTiming();
    auto r = initResponse<R>(s.peer, SinkStream::create());
    if (!Server::run(lightClientUpdatesByRangeUserHandler(s.peer, 0, updateCount, r)) ||
        r.r->writtenChunks != int64_t(updateCount))
      state.SkipWithError("not served");
  }
}
BENCHMARK(BM_ServeUpdatesByRangeUncached)
    ->Name("BM_ServeUpdatesByRange/128/uncached")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void BM_WriteChunkUpdates(benchmark::State& state) {
  Server s;
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& u : s.updates) payloads.push_back(ssz_serialization::encode(u));
  const ForkDigest context = s.node.forkDigestTable()->deneb;
  for (auto _ : state)
    for (const auto& p : payloads) benchmark::DoNotOptimize(encodeChunk(ResponseCode::Success, p, context.data));
}
BENCHMARK(BM_WriteChunkUpdates)->Name("BM_WriteChunk/128updates")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
