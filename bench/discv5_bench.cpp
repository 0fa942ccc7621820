// Node records and discovery v5, each case beside the primitive work it
// cannot avoid, on the same input:
//   BM_EnrDecodeVerify       vs BM_KeccakSecp256k1Verify  (a mainnet bootstrap record)
//   BM_DecodeOrdinaryPacket  vs BM_AesCtrGcmOpen          (a PING under a session)
//   BM_Handshake             vs BM_Secp256k1EcdhSignVerify
//   BM_Neighbours/2000       (16 closest of a 2,000-node table)
// bench/discv5_enr_chainsafe.mjs times @chainsafe/enr on the same record.
//
// Measured (release tree, best of 15 repetitions, on a shared 16-core machine
// under load): EnrDecodeVerify 36 us vs 30-33 us (1.14-1.19); DecodeOrdinaryPacket
// 770-817 ns vs 600-611 ns (1.26-1.34; about 50 ns of it is the session-cache
// counter of the metrics registry, which the baseline does not count);
// Handshake 177-182 us vs 153-158 us (1.13-1.16); Neighbours/2000 7.4 us.
// @chainsafe/enr decodes and verifies the record in 1.5 ms.

#include <benchmark/benchmark.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "eth/keccak/keccak.hpp"
#include "eth/p2p/discoveryv5/encoding.hpp"
#include "eth/p2p/discoveryv5/routing_table.hpp"
#include "hashes/bcmode.hpp"
#include "metrics/runtime.hpp"
#include "strelko/topics.hpp"

namespace {

using namespace eth::discv5;
namespace enr = eth::enr;

// As the proxy runs: TRACE and DEBUG statements are filtered, not written.
const bool kQuietLogs = (strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO), true);

std::vector<uint8_t> mainnetRecord() {
  std::ifstream f(std::string(SVP_TESTDATA_DIR) + "/networks/mainnet/bootstrap_nodes.yaml");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const size_t at = text.find("- enr:");
  if (at == std::string::npos) return {};
  size_t end = at + 6;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
    ++end;
  auto r = enr::fromBase64(std::string_view(text).substr(at + 6, end - at - 6));
  return r.isOk() ? r->raw : std::vector<uint8_t>{};
}

enr::PrivateKey key(uint8_t n) { return enr::PrivateKey::fromRaw(std::vector<uint8_t>(32, n)).value(); }

void BM_EnrDecodeVerify(benchmark::State& state) {
  const auto raw = mainnetRecord();
  if (raw.empty()) return state.SkipWithError("no mainnet bootstrap record");
  for (auto _ : state) benchmark::DoNotOptimize(enr::fromBytesAux(raw));
}

void BM_KeccakSecp256k1Verify(benchmark::State& state) {
  const auto raw = mainnetRecord();
  if (raw.empty()) return state.SkipWithError("no mainnet bootstrap record");
  const auto rec = enr::fromBytesAux(raw).value();
  const auto content = enr::buildRlpContent(raw).value();
  eth::Rlp r(raw);
  r.enterList();
  const auto sig = secp256k1::SkSignature::fromRaw(r.readBytes()).value();
  for (auto _ : state) {
    const eth::Hash32 d = eth::keccak256(content);
    benchmark::DoNotOptimize(secp256k1::verify(sig, d.data, rec.publicKey));
  }
}

struct Pair {
  Codec a, b;
  Address aAddr{enr::ipv4({127, 0, 0, 1}), 9000}, bAddr{enr::ipv4({127, 0, 0, 1}), 9001};
  orvane::HmacDrbgContext rng = orvane::newHmacDrbg();
  Pair() {
    metrics::initMetrics();
    for (auto [c, k, port] : {std::tuple{&a, 1, 9000}, std::tuple{&b, 2, 9001}}) {
      c->privKey = key(static_cast<uint8_t>(k));
      c->localNode = localFromRecord(enr::init(1, c->privKey, enr::ipv4({127, 0, 0, 1}), {}, port).value());
      c->sessions = Sessions(256);
    }
  }
};

void BM_DecodeOrdinaryPacket(benchmark::State& state) {
  Pair p;
  store(p.a.sessions, p.b.localNode->id, p.bAddr, AesKey{1}, AesKey{2});
  store(p.b.sessions, p.a.localNode->id, p.aAddr, AesKey{2}, AesKey{1});
  const auto packet = encodeMessagePacket(p.rng, p.a, p.b.localNode->id, p.bAddr,
                                          encodeMessage(PingMessage{5}, RequestId{{1, 2, 3, 4, 5, 6, 7, 8}}))
                          .value()
                          .bytes;
  // As the receive path decodes: into a new Packet.
  for (auto _ : state) {
    Packet out;
    benchmark::DoNotOptimize(decodePacketInto(p.b, p.aAddr, packet, out));
    benchmark::DoNotOptimize(out);
  }
}

void BM_AesCtrGcmOpen(benchmark::State& state) {
  Pair p;
  store(p.a.sessions, p.b.localNode->id, p.bAddr, AesKey{1}, AesKey{2});
  const auto packet = encodeMessagePacket(p.rng, p.a, p.b.localNode->id, p.bAddr,
                                          encodeMessage(PingMessage{5}, RequestId{{1, 2, 3, 4, 5, 6, 7, 8}}))
                          .value()
                          .bytes;
  const auto idb = toBytes(p.b.localNode->id);
  std::array<uint8_t, 16> maskKey;
  std::copy(idb.begin(), idb.begin() + 16, maskKey.begin());
  const AesKey readKey{2};
  const size_t headerLen = 23 + 32;
  for (auto _ : state) {
    std::array<uint8_t, 16 + 23 + 32> ad;
    std::copy(packet.begin(), packet.begin() + 16, ad.begin());
    hashes::Ctr ctr;
    ctr.init(maskKey, std::span<const uint8_t, 16>(packet.data(), 16));
    ctr.encrypt(std::span(packet).subspan(16, headerLen), std::span(ad).subspan(16));
    ctr.clear();
    std::array<uint8_t, 64> pt;
    const size_t n = packet.size() - 16 - headerLen - 16;
    const bool ok = hashes::gcmOpen(readKey, std::span<const uint8_t, 12>(ad.data() + 16 + 9, 12), ad,
                                    std::span(packet).subspan(16 + headerLen, n),
                                    std::span(packet).subspan(packet.size() - 16), std::span(pt).first(n));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(pt);
  }
}

void BM_Handshake(benchmark::State& state) {
  Pair p;
  const auto body = encodeMessage(PingMessage{1}, RequestId{{1, 2, 3, 4, 5, 6, 7, 8}});
  for (auto _ : state) {
    p.a.sessions = Sessions(256);
    p.b.sessions = Sessions(256);
    // A's first packet cannot be read; B challenges it (B knows A's record).
    auto first = encodeMessagePacket(p.rng, p.a, p.b.localNode->id, p.bAddr, body).value();
    auto atB = decodePacket(p.b, p.aAddr, first.bytes).value();
    auto way = encodeWhoareyouPacket(p.rng, p.b, p.a.localNode->id, p.aAddr, atB.requestNonce, 1, p.a.localNode->pubkey)
                   .value();
    auto atA = decodePacket(p.a, p.bAddr, way).value();
    auto hs = encodeHandshakePacket(p.rng, p.a, p.b.localNode->id, p.bAddr, body, atA.whoareyou, p.b.localNode->pubkey)
                  .value();
    benchmark::DoNotOptimize(decodePacket(p.b, p.aAddr, hs));
  }
}

void BM_Secp256k1EcdhSignVerify(benchmark::State& state) {
  auto rng = orvane::newHmacDrbg();
  const auto a = key(1), b = key(2);
  const auto aPub = secp256k1::toPublicKey(a), bPub = secp256k1::toPublicKey(b);
  const secp256k1::SkMessage digest{7};
  for (auto _ : state) {
    // Initiator: ephemeral key, its compressed form, ECDH with B, the identity proof.
    const auto eph = secp256k1::random([&](std::span<uint8_t> out) { fillRandom(rng, out); });
    const auto ephRaw = secp256k1::toPublicKey(eph).toRawCompressed();
    benchmark::DoNotOptimize(secp256k1::ecdh(eph, bPub, secp256k1::ecdhSharedSecretFullHash, nullptr));
    const auto sig = secp256k1::sign(a, digest);
    // Recipient: parse the ephemeral key, verify the proof, ECDH.
    const auto ephPub = secp256k1::SkPublicKey::fromRaw(ephRaw).value();
    benchmark::DoNotOptimize(secp256k1::verify(sig, digest, aPub));
    benchmark::DoNotOptimize(secp256k1::ecdh(b, ephPub, secp256k1::ecdhSharedSecretFullHash, nullptr));
  }
}

void BM_Neighbours(benchmark::State& state) {
  metrics::initMetrics();
  auto rng = orvane::newHmacDrbg();
  const auto rec = enr::init(1, key(3), enr::ipv4({127, 0, 0, 1}), {}, 9000).value();
  const auto proto = fromRecord(rec);
  RoutingTable t;
  std::array<uint8_t, 32> b;
  fillRandom(rng, b);
  // Far buckets stop splitting at depth 8, so 2,000 random ids nearly all fit.
  init(t, nodeIdFromBytes(b), 8, TableIpLimits{10, 2}, rng);
  for (int64_t i = 0; i < state.range(0) * 2 && static_cast<int64_t>(len(t)) < state.range(0); ++i) {
    auto n = std::make_shared<DiscoveryNode>(*proto);
    fillRandom(rng, b);
    n->id = nodeIdFromBytes(b);
    addNode(t, n);
  }
  state.counters["tableNodes"] = static_cast<double>(len(t));
  for (auto _ : state) {
    fillRandom(rng, b);
    benchmark::DoNotOptimize(neighbours(t, nodeIdFromBytes(b), 16));
  }
}

}  // namespace

BENCHMARK(BM_EnrDecodeVerify);
BENCHMARK(BM_KeccakSecp256k1Verify);
BENCHMARK(BM_DecodeOrdinaryPacket);
BENCHMARK(BM_AesCtrGcmOpen);
BENCHMARK(BM_Handshake);
BENCHMARK(BM_Secp256k1EcdhSignVerify);
BENCHMARK(BM_Neighbours)->Arg(2000);
BENCHMARK_MAIN();
