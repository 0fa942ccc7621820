// eth_getTransactionCount through the verified API at "latest" and at
// "pending", the sender's account proved and cached (the proof is the same
// work for both tags, so it is left out of both). At "pending" the proxy
// has relayed 64 transactions of the sender, the most it holds for one,
// beside one each of 1024 other senders: what "pending" adds is the
// relayed-nonce table's look-up of the sender and its walk over the nonces
// that follow the verified one. The table alone is measured beside it.
//
// Kept in the data directory, each relay's record writes its row before the
// relay is answered: the record alone and the record with its row, on a
// connection with synchronous NORMAL as the proxy's (the row in the
// write-ahead log, no sync); and the same row written with synchronous
// FULL, the light client's connection's (a sync of the log each time).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "orvane/loop.hpp"
#include "ready_light_client.hpp"
#include "secp256k1/secp256k1.hpp"
#include "state_fixture.hpp"
#include "strelko/level_filter.hpp"
#include "uint256/endians2.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/pending_nonces.hpp"
#include "verified_proxy/engine/pending_nonces_db.hpp"

using namespace verified_proxy;
using namespace state_test;

namespace {

constexpr uint64_t kVerifiedNonce = 7;
constexpr size_t kRelayed = 64;
constexpr size_t kOtherSenders = 1024;

// A legacy transfer of `nonce` signed for chain 1 (EIP-155) by `key`.
Bytes signedTransfer(const secp256k1::SkSecretKey& key, uint64_t nonce) {
  eth::Transaction tx;
  tx.nonce = nonce;
  tx.gasPrice = UInt256(10000000000ULL);
  tx.gasLimit = 21000;
  tx.to = results::some(addressOf(0x67));
  tx.value = UInt256(1);
  tx.V = 1;  // with R = S = 0 the list is the EIP-155 signing payload
  const Bytes payload = eth::encode(tx).value();
  const Hash32 digest = eth::keccak256(std::span<const uint8_t>(payload));
  const auto sig = secp256k1::signRecoverable(key, digest.data).toRaw();
  tx.R = uint256::fromBytesBE(std::span<const uint8_t>(sig.data(), 32));
  tx.S = uint256::fromBytesBE(std::span<const uint8_t>(sig.data() + 32, 32));
  tx.V = 37 + sig[64];
  return eth::encode(tx).value();
}

secp256k1::SkSecretKey keyOf(uint32_t i) {
  const uint32_t k = i + 1;  // 0 is no key
  std::array<uint8_t, 32> raw{};
  raw[28] = static_cast<uint8_t>(k >> 24);
  raw[29] = static_cast<uint8_t>(k >> 16);
  raw[30] = static_cast<uint8_t>(k >> 8);
  raw[31] = static_cast<uint8_t>(k);
  return secp256k1::SkSecretKey::fromRaw(raw).value();
}

Address senderOf(const secp256k1::SkSecretKey& key) {
  const auto pub = secp256k1::toPublicKey(key).toRaw();
  const Hash32 h = eth::keccak256(std::span<const uint8_t>(pub.data() + 1, 64));
  Address a;
  std::copy(h.data.begin() + 12, h.data.end(), a.data.begin());
  return a;
}

// A server that takes every transaction, answering the hash of its bytes.
struct Taker : StateBackend {
  using StateBackend::StateBackend;
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes tx) override {
    co_return results::ok(eth::keccak256(std::span<const uint8_t>(tx)));
  }
};

struct Rig {
  FakeStateRef state = std::make_shared<FakeState>();
  LightClientEngineRef lc = doubles::readyLightClient();
  ExecutionApiFrontendRef api;
  Address sender;
  Rig() {
    const auto key = keyOf(0);
    sender = senderOf(key);
    state->accounts[sender] = FakeAccount{kVerifiedNonce, UInt256(1000000), {}, {}};
    registerBackend(*lc->engine, std::make_shared<Taker>(state), kAllExecutionCapabilities);
    const eth::Header header = pragueHeader(*state);
    const Hash32 hash = headerHash(header).value();
    lc->engine->headerStore->put(header, hash, HeaderTrust::Optimistic);
    lc->engine->headerStore->latestHash = results::some(hash);
    api = getExecutionApiFrontend(lc->engine, lc);
    for (uint32_t i = 1; i <= kOtherSenders; ++i) send(signedTransfer(keyOf(i), 0));
    for (uint64_t n = 0; n < kRelayed; ++n) send(signedTransfer(key, kVerifiedNonce + n));
  }
  void send(const Bytes& raw) {
    if (!orvane::waitFor(api->eth_sendRawTransaction(raw))) std::abort();
  }
  uint64_t count(const RtBlockIdentifier& tag) {
    auto n = orvane::waitFor(api->eth_getTransactionCount(sender, tag));
    if (!n) std::abort();
    return web3::toU64(*n);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void countAt(benchmark::State& state, const char* tag, uint64_t expected) {
  Rig& r = rig();
  const RtBlockIdentifier id = web3::blockId(tag);
  if (r.count(id) != expected) {  // also proves the account into the cache
    state.SkipWithError("unexpected count");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.count(id));
}

void BM_TransactionCountLatest(benchmark::State& state) { countAt(state, "latest", kVerifiedNonce); }
BENCHMARK(BM_TransactionCountLatest);

void BM_TransactionCountPending(benchmark::State& state) { countAt(state, "pending", kVerifiedNonce + kRelayed); }
BENCHMARK(BM_TransactionCountPending);

// The table alone, as full for the sender as above.
void BM_PendingNoncesNextNonce(benchmark::State& state) {
  PendingNonces table;
  for (uint32_t i = 1; i <= kOtherSenders; ++i) table.record(senderOf(keyOf(i)), 0);
  const Address sender = senderOf(keyOf(0));
  for (uint64_t n = 0; n < kRelayed; ++n) table.record(sender, kVerifiedNonce + n);
  for (auto _ : state) benchmark::DoNotOptimize(table.nextNonce(sender, kVerifiedNonce));
}
BENCHMARK(BM_PendingNoncesNextNonce);

// A database directory of its own, removed at the end.
struct BenchDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("svp_pending_bench_" + std::to_string(::getpid()));
  BenchDir() { std::filesystem::create_directories(dir); }
  ~BenchDir() { std::filesystem::remove_all(dir); }
};

// A relay of one of the sender's 64 nonces in turn (a replacement once
// each is held): one row written each time when kept.
void recordRelays(benchmark::State& state, bool kept) {
  BenchDir d;
  PendingNonces table;
  if (kept) table.keepIn(openPendingNoncesDB(d.dir.string(), "svp_bench", UInt256(1)).value());
  const Address sender = senderOf(keyOf(0));
  uint64_t i = 0;
  for (auto _ : state) table.record(sender, kVerifiedNonce + (i++ % kRelayed));
}
void BM_PendingNoncesRecord(benchmark::State& state) { recordRelays(state, false); }
BENCHMARK(BM_PendingNoncesRecord);
void BM_PendingNoncesRecordKept(benchmark::State& state) { recordRelays(state, true); }
BENCHMARK(BM_PendingNoncesRecordKept)->UseRealTime();

// The same row written on a connection of the given synchronous setting.
void BM_RelayRowWrite(benchmark::State& state, const char* synchronous) {
  BenchDir d;
  if (!openPendingNoncesDB(d.dir.string(), "svp_bench", UInt256(1))) std::abort();  // creates the table
  auto store = eth::sqstore::init(d.dir.string(), "svp_bench").value();
  if (!eth::exec(store, std::string("PRAGMA synchronous = ") + synchronous + ";")) std::abort();
  auto put = eth::prepareStmt(store,
                              "REPLACE INTO `relayed_nonces` (`chain_id`, `sender`, `nonce`, `relayed_at`) "
                              "VALUES (?, ?, ?, ?);")
                 .value();
  const std::array<uint8_t, 32> chain = uint256::toBytesBE(UInt256(1));
  const Address sender = senderOf(keyOf(0));
  int64_t i = 0;
  for (auto _ : state)
    if (!eth::exec(put, {chain, sender.data, int64_t(kVerifiedNonce) + (i % 64), int64_t(1735689600000) + i++}))
      std::abort();
  eth::dispose(put);
  eth::close(store);
}
BENCHMARK_CAPTURE(BM_RelayRowWrite, normal, "NORMAL")->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayRowWrite, full, "FULL")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The proxy's default level: the engine's trace and debug lines are filtered out.
  strelko::updateLogLevel("INFO");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
