// Keccak-256 through its cache, the block-header hash, ordered trie roots
// against hashing the same node bytes alone, and proof verification.
#include <benchmark/benchmark.h>

#include <functional>
#include <random>

#include "../tests/eth/trie_ref.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/record_codec.hpp"
#include "eth/rlp/rlp.hpp"
#include "eth/trie/mpt_proof.hpp"
#include "eth/trie/nibbles.hpp"
#include "eth/trie/ordered_trie.hpp"

using namespace eth;

namespace {
std::mt19937_64 rng(42);
std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
template <size_t N>
FixedBytes<N> randomFixed() {
  FixedBytes<N> f;
  for (auto& b : f.data) b = static_cast<uint8_t>(rng());
  return f;
}
}  // namespace

// A hit: the same input every time.
static void BM_Keccak256_Hit(benchmark::State& st) {
  const auto in = randomBytes(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(keccak256(in));
}
BENCHMARK(BM_Keccak256_Hit)->Arg(32)->Arg(64);

// A miss: a new input every time (a counter in the first bytes).
static void BM_Keccak256_Miss(benchmark::State& st) {
  auto in = randomBytes(static_cast<size_t>(st.range(0)));
  uint64_t i = rng();
  for (auto _ : st) {
    ++i;
    std::memcpy(in.data(), &i, 8);
    benchmark::DoNotOptimize(keccak256(in));
  }
}
BENCHMARK(BM_Keccak256_Miss)->Arg(32)->Arg(64);

// The uncached sponge, for comparison.
static void BM_Keccak256_Uncached(benchmark::State& st) {
  const auto in = randomBytes(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(keccak256Xkcp(in));
}
BENCHMARK(BM_Keccak256_Uncached)->Arg(32)->Arg(64);

// A mainnet-shaped Prague header (every field up to requestsHash).
static void BM_HeaderHash(benchmark::State& st) {
  Header h;
  h.parentHash = randomFixed<32>();
  h.ommersHash = randomFixed<32>();
  h.coinbase = randomFixed<20>();
  h.stateRoot = randomFixed<32>();
  h.transactionsRoot = randomFixed<32>();
  h.receiptsRoot = randomFixed<32>();
  h.logsBloom = randomFixed<256>();
  h.number = 22431084;
  h.gasLimit = 36000000;
  h.gasUsed = 17845321;
  h.timestamp = 1746800000;
  h.extraData = randomBytes(11);
  h.mixHash = randomFixed<32>();
  h.baseFeePerGas = results::ok(UInt256(1234567890));
  h.withdrawalsRoot = results::ok(randomFixed<32>());
  h.blobGasUsed = results::ok(uint64_t{393216});
  h.excessBlobGas = results::ok(uint64_t{0});
  h.parentBeaconBlockRoot = results::ok(randomFixed<32>());
  h.requestsHash = results::ok(randomFixed<32>());
  for (auto _ : st) benchmark::DoNotOptimize(computeRlpHash(h));
}
BENCHMARK(BM_HeaderHash);

namespace {
std::vector<Receipt> mainnetReceipts(size_t n) {
  std::vector<Receipt> rs(n);
  for (size_t i = 0; i < n; ++i) {
    rs[i].receiptType = i % 3 ? TxType::TxEip1559 : TxType::TxLegacy;
    rs[i].status = true;
    rs[i].cumulativeGasUsed = 21000 * (i + 1);
    rs[i].logsBloom = randomFixed<256>();
    for (size_t l = 0; l < i % 3; ++l)
      rs[i].logs.push_back(
          Log{randomFixed<20>(), {randomFixed<32>(), randomFixed<32>(), randomFixed<32>()}, randomBytes(64)});
  }
  return rs;
}
}  // namespace

static void BM_OrderedTrieRoot(benchmark::State& st) {
  const auto rs = mainnetReceipts(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(orderedTrieRoot(rs));
}
BENCHMARK(BM_OrderedTrieRoot)->Arg(1000);

// Hashing the encoded nodes of the same trie (every node of 32 bytes or
// more, once each): the floor the ordered trie is measured against.
static void BM_KeccakOnly(benchmark::State& st) {
  const auto rs = mainnetReceipts(static_cast<size_t>(st.range(0)));
  trieref::Trie t;
  for (size_t i = 0; i < rs.size(); ++i) {
    const auto k = encodeInt(i);
    t.items[trieref::Bytes(k.data().begin(), k.data().end())] = encode(rs[i]).value();
  }
  const Hash32 root = t.root();
  if (root != orderedTrieRoot(rs).value()) st.SkipWithError("roots differ");
  const std::vector<trieref::Bytes> nodes = t.hashedNodes;
  for (auto _ : st)
    for (const auto& n : nodes) benchmark::DoNotOptimize(keccak256Xkcp(n));
  st.counters["nodes"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_KeccakOnly)->Arg(1000);

namespace {
// A proof of `depth` full branch nodes (16 hashed children each, the size
// of mainnet's upper levels) above a leaf holding `value` under `key`.
std::vector<std::vector<uint8_t>> syntheticProof(const Hash32& key, const std::vector<uint8_t>& value, size_t depth,
                                                 Hash32& root) {
  const NibblesBuf path = NibblesBuf::fromBytes(key.span());
  std::vector<std::vector<uint8_t>> nodes;
  RlpDefaultWriter lw;
  lw.startList(2);
  const auto hp = path.slice(depth).toHexPrefix(true);
  lw.writeBlob(hp.data());
  lw.writeBlob(value);
  nodes.push_back(lw.finish());
  for (size_t d = depth; d-- > 0;) {
    const Hash32 child = keccak256(nodes.back());
    RlpDefaultWriter w;
    w.startList(17);
    for (uint8_t i = 0; i < 16; ++i) w.writeBlob(i == path[d] ? child.span() : randomFixed<32>().span());
    w.writeBlob({});
    nodes.push_back(w.finish());
  }
  root = keccak256(nodes.back());
  return nodes;
}
}  // namespace

static void BM_VerifyAccountProof(benchmark::State& st) {
  const Hash32 accountKey = keccak256(randomFixed<20>().span());
  RlpDefaultWriter aw;
  aw.startList(4);
  aw.writeInt(12);
  aw.append(UInt256(10) << 70);
  aw.writeBlob(randomFixed<32>().span());
  aw.writeBlob(randomFixed<32>().span());
  const std::vector<uint8_t> account = aw.finish();
  Hash32 stateRoot;
  const auto accountProof = syntheticProof(accountKey, account, 8, stateRoot);  // 9 nodes

  const Hash32 slotKey = keccak256(randomFixed<32>().span());
  const std::vector<uint8_t> slotValue = {0x84, 0x12, 0x34, 0x56, 0x78};
  Hash32 storageRoot;
  const auto storageProof = syntheticProof(slotKey, slotValue, 5, storageRoot);
  for (auto _ : st) {
    auto a = verifyMptProof(accountProof, stateRoot, accountKey.span(), account);
    auto s = verifyMptProof(storageProof, storageRoot, slotKey.span(), slotValue);
    if (a.kind != MptProofVerificationKind::ValidProof || s.kind != MptProofVerificationKind::ValidProof)
      st.SkipWithError("proof did not verify");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_VerifyAccountProof);

namespace {
// The storage proofs of one answer for 1024 slots of a trie three branch
// levels deep above its leaves: each proof holds its own copy of the root,
// of one of 16 nodes below it and of one of 256 below those, as an answer
// decoded from JSON does.
struct StorageBatch {
  Hash32 root;
  std::vector<Hash32> keys;
  std::vector<std::vector<uint8_t>> values;
  std::vector<std::vector<std::vector<uint8_t>>> proofs;
};
StorageBatch storageBatch() {
  StorageBatch b;
  const size_t n = 1024;
  std::vector<std::vector<uint8_t>> leaves(n);
  for (size_t i = 0; i < n; ++i) {
    Hash32 k = keccak256(randomFixed<32>().span());
    k.data[0] = static_cast<uint8_t>(((i / 64) % 16) << 4 | ((i / 4) % 16));
    k.data[1] = static_cast<uint8_t>((i % 4) << 4 | (k.data[1] & 15));
    b.keys.push_back(k);
    b.values.push_back({0x84, 0x12, 0x34, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    RlpDefaultWriter lw;
    lw.startList(2);
    lw.writeBlob(NibblesBuf::fromBytes(k.span()).slice(3).toHexPrefix(true).data());
    lw.writeBlob(b.values.back());
    leaves[i] = lw.finish();
  }
  auto branch = [](const std::function<results::Opt<Hash32>(uint8_t)>& childAt) {
    RlpDefaultWriter w;
    w.startList(17);
    for (uint8_t c = 0; c < 16; ++c) {
      const auto child = childAt(c);
      w.writeBlob(child ? child.value().span() : randomFixed<32>().span());
    }
    w.writeBlob({});
    return w.finish();
  };
  std::vector<std::vector<uint8_t>> l2(256), l1(16);
  for (size_t j = 0; j < 256; ++j)
    l2[j] = branch([&](uint8_t c) -> results::Opt<Hash32> {
      if (c >= 4) return results::none();
      return results::some(keccak256(leaves[j * 4 + c]));
    });
  for (size_t j = 0; j < 16; ++j)
    l1[j] = branch([&](uint8_t c) -> results::Opt<Hash32> { return results::some(keccak256(l2[j * 16 + c])); });
  const auto top = branch([&](uint8_t c) -> results::Opt<Hash32> { return results::some(keccak256(l1[c])); });
  b.root = keccak256(top);
  for (size_t i = 0; i < n; ++i) b.proofs.push_back({top, l1[i / 64], l2[i / 4], leaves[i]});
  return b;
}
}  // namespace

// One answer's storage proofs checked in turn, each alone (arg 0) or all
// with one hash memo (arg 1).
static void BM_VerifyStorageBatch(benchmark::State& st) {
  const StorageBatch b = storageBatch();
  const bool shared = st.range(0) != 0;
  for (auto _ : st) {
    NodeHashMemo hashes;
    for (size_t i = 0; i < b.proofs.size(); ++i) {
      auto r = verifyMptProof(b.proofs[i], b.root, b.keys[i].span(), b.values[i], shared ? &hashes : nullptr);
      if (r.kind != MptProofVerificationKind::ValidProof) st.SkipWithError("proof did not verify");
      benchmark::DoNotOptimize(r);
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * b.proofs.size()));
}
BENCHMARK(BM_VerifyStorageBatch)->Arg(0)->Arg(1);

BENCHMARK_MAIN();

// Walking an untrusted list of n integers must cost O(n): one header decode
// per item. The complexity fit printed after the runs should say N, not N^2.
static std::vector<uint8_t> rlpIntList(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i * 2654435761u;
  return eth::rlpEncode(v);
}

static void BM_RlpListItems(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const std::vector<uint8_t> bytes = rlpIntList(n);
  for (auto _ : st) {
    uint64_t sum = 0;
    for (eth::Rlp item : eth::Rlp(bytes).items()) sum += item.readUint64();
    benchmark::DoNotOptimize(sum);
  }
  st.SetComplexityN(st.range(0));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_RlpListItems)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

// The same list decoded into a vector by the record codec.
static void BM_RlpDecodeIntList(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const std::vector<uint8_t> bytes = rlpIntList(n);
  for (auto _ : st) {
    auto v = eth::rlpDecode<std::vector<uint64_t>>(bytes);
    benchmark::DoNotOptimize(v);
  }
  st.SetComplexityN(st.range(0));
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_RlpDecodeIntList)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
