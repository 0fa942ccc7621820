// Block reads from an era file and from the beacon database beside their
// parts (framed snappy decode, SSZ decode of the signed block, the SQLite
// get of the row), and a stored electra state of 100,000 validators read in
// place into a state that differs from it in 100 balances, beside decoding
// the same stored bytes into a fresh state. An era read also hashes the
// decoded message to check it against the expected root: BM_BlockMessageRoot
// is that part alone. "rootAfterShare" is the root
// after the in-place read as a share of a cold root, in pair digests.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "beacon_chain/beacon_chain_db.hpp"
#include "beacon_chain/era_db.hpp"
#include "ssz_serialization/sha256_pair.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using ssz::Eth2Digest;
using Block = bc::electra::TrustedSignedBeaconBlock;

// Appends the low n bytes of v, lowest first: 8192 in 8 bytes becomes 00 20 and six zeros. n must
// not exceed 8, as a larger shift is undefined. A negative offset cast to uint64_t keeps its two's
// complement bytes.
void putLe(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Builds one record: two type bytes, a four-byte length, two zero bytes, then the data. The length
// leaves out this 8-byte header, so an empty record still takes 8 bytes in the file.
Bytes rec(uint8_t t0, uint8_t t1, const Bytes& data) {
  Bytes b = {t0, t1};
  putLe(b, data.size(), 4);
  putLe(b, 0, 2);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Holds one block in every form the benchmarks read: the value, its SSZ bytes, those bytes framed,
// an era file and a database row. All come from the same value, so the timings of the whole reads
// and of their parts can be compared.
struct BlockFixture {
  // The process id keeps runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("svp_beacon_db_bench_" + std::to_string(::getpid()));
  Block block;
  Bytes ssz;
  Bytes framed;
  Eth2Digest root;
  Eth2Digest eraRoot;
  std::vector<Eth2Digest> roots;
  bc::EraDB era;
  std::unique_ptr<bc::BeaconChainDB> db;

  BlockFixture() {
    // A fixed seed gives the same block, and so the same sizes, in every run.
    std::mt19937_64 rng(64);
    block.message.slot = 3;
    block.message.proposer_index = 77;
    auto& txs = block.message.body.execution_payload.transactions.data;
    // 60 transactions of 1500 bytes put 90,000 bytes of payload into the block.
    txs.resize(60);
    for (auto& t : txs) {
      t.bytes.data.resize(1500);
      for (auto& b : t.bytes.data) b = uint8_t(rng() % 16);  // compressible, as calldata is
    }
    block.message.body.attestations.data.resize(8);
    for (auto& a : block.message.body.attestations.data) {
      a.aggregation_bits.bytes.assign(64, 0xFF);
      // An SSZ bitlist ends with a marker bit above its last element. With 0x01 in the last of 64
      // bytes, the marker is bit 504, which leaves 504 set bits.
      a.aggregation_bits.bytes.back() = 0x01;
    }
    ssz = ssz::encode(block);
    framed = snappy::encodeFramed(ssz);
    // The root of the inner message, without the signature. Both block reads are given this value.
    root = ssz::hashTreeRoot(block.message);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // An era-1 file holding the block at slot 3.
    Bytes f = rec(0x65, 0x32, {});
    // Each position is taken just before its record is appended. The empty first record is 8 bytes
    // long, so the block starts at 8.
    const int64_t blockPos = int64_t(f.size());
    const Bytes b = rec(0x01, 0x00, framed);
    f.insert(f.end(), b.begin(), b.end());
    const int64_t statePos = int64_t(f.size());
    // One byte stands in for the state, since the benchmarks read only the block from this file.
    const Bytes s = rec(0x02, 0x00, {0});
    f.insert(f.end(), s.begin(), s.end());
    const int64_t idxPos = int64_t(f.size());
    Bytes idx;
    // The index holds its first slot, 8192 offsets and their count. The first slot is 0, so entry
    // i belongs to slot i.
    putLe(idx, 0, 8);
    // Offsets count from the start of the index record, so they are negative, and 0 marks a slot
    // without a block. With F framed bytes the block is at 8 and the index at 8 + (8 + F) + 9 = F
    // + 25, which makes the entry for slot 3 equal to -(F + 17).
    for (int i = 0; i < 8192; ++i) putLe(idx, i == 3 ? uint64_t(blockPos - idxPos) : 0, 8);
    putLe(idx, 8192, 8);
    const Bytes ib = rec(0x69, 0x32, idx);
    f.insert(f.end(), ib.begin(), ib.end());
    const int64_t sidxPos = int64_t(f.size());
    Bytes sidx;
    putLe(sidx, 8192, 8);
    // The same kind of offset, here for the single state at slot 8192. The state record takes 9
    // bytes and the block index 8 + 65552, so the value is -65569.
    putLe(sidx, uint64_t(statePos - sidxPos), 8);
    putLe(sidx, 1, 8);
    const Bytes sb = rec(0x69, 0x32, sidx);
    f.insert(f.end(), sb.begin(), sb.end());
    // A made-up root. It goes into the file name and into roots, and the two must agree for the
    // read to find the file.
    eraRoot.data.fill(0x42);
    roots = {eraRoot};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(dir / bc::eraFileName("mainnet", 1, eraRoot), std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    era = bc::EraDB{"mainnet", dir.string(), Eth2Digest{}, {}};
    db = bc::openBeaconChainDB(dir.string(), "bench").expect("open");
    // putBlock gets no separate root argument, so the block has to carry its root before it is
    // stored.
    block.root = root;
    bc::putBlock<bc::ConsensusFork::electra>(*db, block);
  }
  ~BlockFixture() {
    // Closes the database before its files are removed.
    db.reset();
    fs::remove_all(dir);
  }
};

// Built on first use, so a run filtered to other benchmarks does not pay for it. The destructor
// clears the directory at exit.
BlockFixture& blocks() {
  static BlockFixture f;
  return f;
}

// Slot 3 selects the index entry, and f.root is the root the block found there must have. The
// bytes counter gives the compressed size, not the SSZ size.
void BM_EraGetBlock(benchmark::State& st) {
  auto& f = blocks();
  for (auto _ : st) {
    auto b = bc::getBlock<bc::ConsensusFork::electra>(f.era, f.roots, {}, 3, f.root);
    if (!b) st.SkipWithError("no block");
    benchmark::DoNotOptimize(b);
  }
  st.counters["bytes"] = double(f.framed.size());
}

void BM_SnappyFramedDecode(benchmark::State& st) {
  auto& f = blocks();
  // Kept across iterations, so its storage can be reused from one pass to the next.
  Bytes out;
  for (auto _ : st) {
    if (!bc::db_utils::unframe(f.framed, bc::db_utils::maxBlockSize, out)) st.SkipWithError("undecodable");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodeSignedBlock(benchmark::State& st) {
  auto& f = blocks();
  for (auto _ : st) {
    // A new block each time, so allocating and freeing its lists is part of the figure.
    Block b{};
    ssz::readSszValue(f.ssz, b);
    benchmark::DoNotOptimize(b);
  }
}

// The check an era read makes: the root of the decoded message.
void BM_BlockMessageRoot(benchmark::State& st) {
  auto& f = blocks();
  for (auto _ : st) benchmark::DoNotOptimize(ssz::hashTreeRoot(f.block.message));
}

void BM_DbGetBlock(benchmark::State& st) {
  auto& f = blocks();
  for (auto _ : st) {
    auto b = bc::getBlock<bc::ConsensusFork::electra>(*f.db, f.root);
    if (!b) st.SkipWithError("no block");
    benchmark::DoNotOptimize(b);
  }
}

void BM_SqliteGet(benchmark::State& st) {
  auto& f = blocks();
  auto& table = *f.db->blocks[size_t(bc::ConsensusFork::electra)];
  for (auto _ : st) {
    size_t n = 0;
    // Takes only the length of the row, so neither decompression nor decoding is timed here.
    table.get(f.root.data, [&](std::span<const uint8_t> d) { n = d.size(); }).expect("get");
    benchmark::DoNotOptimize(n);
  }
}

// ---- states ----

using State = bc::electra::BeaconState;
constexpr size_t kValidators = 100000;

// Holds two stored states, A and B, that differ only in 100 balances, so switching between them is
// always a small change.
struct StateFixture {
  fs::path dir = fs::temp_directory_path() / ("svp_beacon_db_state_bench_" + std::to_string(::getpid()));
  std::unique_ptr<bc::BeaconChainDB> db;
  Bytes storedA, storedB;
  Eth2Digest rootA, rootB;
  // Filled in by BM_GetStateInPlace, not by the constructor.
  uint64_t coldDigests = 0, afterDigests = 0;

  StateFixture() {
    std::mt19937_64 rng(100000);
    auto s = std::make_unique<State>();
    s->slot = 12345678;
    for (auto& r : s->block_roots.data)
      for (auto& b : r.data) b = uint8_t(rng());
    for (auto& r : s->randao_mixes.data)
      for (auto& b : r.data) b = uint8_t(rng());
    // The validators, balances, both participation lists and inactivity scores grow together,
    // since each has one entry per validator index.
    for (size_t i = 0; i < kValidators; ++i) {
      bc::Validator v;
      for (auto& b : v.withdrawal_credentials.data) b = uint8_t(rng());
      v.effective_balance = 32000000000;
      v.activation_epoch = rng() % 300000;
      s->validators.data.push_back(v);
      s->balances.data.push_back(32000000000 + rng() % 1000000000);
      s->previous_epoch_participation.data.push_back(uint8_t(rng() & 7));
      s->current_epoch_participation.data.push_back(uint8_t(rng() & 7));
      s->inactivity_scores.data.push_back(rng() % 16);
    }
    storedA = snappy::encodeFramed(bc::encodeStoredState(*s));
    // The last index touched is 99 * 997 = 98703, inside the 100,000 entries. SSZ packs four
    // balances into a 32-byte chunk, so a stride of 997 puts every change in a chunk of its own. A
    // has to be encoded before this line and B after it.
    for (size_t k = 0; k < 100; ++k) s->balances.data[k * 997] += 1;
    storedB = snappy::encodeFramed(bc::encodeStoredState(*s));
    // Made-up values rather than hashes of the states; they serve as the keys of the two rows.
    rootA.data.fill(0xA1);
    rootB.data.fill(0xB2);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = bc::openBeaconChainDB(dir.string(), "bench").expect("open");
    auto& table = *db->statesNoVal[size_t(bc::ConsensusFork::electra)];
    table.put(rootA.data, storedA).expect("put");
    table.put(rootB.data, storedB).expect("put");
    // One valid key for every validator: loading the table is not measured.
    const auto key = *curves::bls12_381::decompressG1(std::array<uint8_t, 48>{
        0x84, 0xfe, 0x26, 0x84, 0x00, 0x06, 0x2a, 0xe6, 0x25, 0x50, 0x10, 0xa4, 0x21, 0x20, 0x4d, 0xad,
        0x5b, 0x0a, 0x8b, 0xd9, 0x35, 0x22, 0xa4, 0xab, 0xc0, 0x23, 0x03, 0x7f, 0xa7, 0xa7, 0x69, 0xf6,
        0xef, 0x29, 0xac, 0xc1, 0x4c, 0x7f, 0xae, 0x8c, 0x5c, 0x0c, 0xd1, 0xdf, 0x21, 0xae, 0x1f, 0x52});
    // The table needs an entry for every validator index the stored states use, hence the same
    // count.
    db->immutableValidators.assign(kValidators, bc::ImmutableValidatorData2{key, {}});
  }
  ~StateFixture() {
    db.reset();
    fs::remove_all(dir);
  }
};

StateFixture& states() {
  static StateFixture f;
  return f;
}

void BM_GetStateInPlace(benchmark::State& st) {
  auto& f = states();
  auto held = std::make_unique<bc::ForkedHashedBeaconState>();
  // Starts from A, so the first timed read, which takes B, already finds a state that differs in
  // only 100 balances.
  bc::getState(*f.db, bc::ConsensusFork::electra, f.rootA, *held, [] {});
  // Taken once and used after every later read, which relies on getState filling the same state
  // object instead of replacing it.
  auto& data = bc::stateOf<State>(*held).data;
  {
    ssz::ScopedPairCounter c;
    // With the cached hashes dropped, the next root has to compute every pair, which gives the
    // cold count.
    ssz::clearCachesDeep(data);
    ssz::hashTreeRoot(data);
    f.coldDigests = c.count();
  }
  bool b = true;
  for (auto _ : st) {
    // Each read differs from the held state in 100 balances.
    if (!bc::getState(*f.db, bc::ConsensusFork::electra, b ? f.rootB : f.rootA, *held, [] {}))
      st.SkipWithError("no state");
    b = !b;
    st.PauseTiming();
    // Brings the cached hashes up to date outside the timing, so each read starts from a fully
    // hashed state and changes do not pile up over iterations.
    ssz::hashTreeRoot(data);
    st.ResumeTiming();
  }
  // One more read after the last untimed root, so the count below covers only what a single change
  // of 100 balances costs.
  bc::getState(*f.db, bc::ConsensusFork::electra, b ? f.rootB : f.rootA, *held, [] {});
  {
    ssz::ScopedPairCounter c;
    ssz::hashTreeRoot(data);
    f.afterDigests = c.count();
  }
  st.counters["rootAfterShare"] = double(f.afterDigests) / double(f.coldDigests);
}

// Times decompression and decoding alone. The in-place read also fetches its row from the
// database, which this one does not.
void BM_DecodeStateFresh(benchmark::State& st) {
  auto& f = states();
  std::unique_ptr<State> s;
  Bytes raw;
  for (auto _ : st) {
    st.PauseTiming();
    // Paused because this allocates the new state and also frees the one from the previous
    // iteration.
    s = std::make_unique<State>();
    st.ResumeTiming();
    // UINT64_MAX sets no practical size limit, where the block benchmark passes maxBlockSize.
    if (!bc::db_utils::unframe(f.storedB, UINT64_MAX, raw)) st.SkipWithError("undecodable");
    bc::readStoredState(raw, *s);
  }
}

// The initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. The value itself is not used.
const bool registered = [] {
  benchmark::RegisterBenchmark("BM_EraGetBlock/electra", BM_EraGetBlock)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SnappyFramedDecode", BM_SnappyFramedDecode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DecodeSignedBlock", BM_DecodeSignedBlock)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_BlockMessageRoot", BM_BlockMessageRoot)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DbGetBlock/electra", BM_DbGetBlock)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SqliteGet", BM_SqliteGet)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_GetStateInPlace/electra/100k", BM_GetStateInPlace)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DecodeStateFresh/electra/100k", BM_DecodeStateFresh)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
BENCHMARK_MAIN();
