// The signing work of the ACME client: a flattened RS256 JWS beside the bare
// BearSSL PKCS#1 signature over the same input's digest, and the signing
// request beside one signature plus one digest of a request's size.

#include <bearssl.h>
#include <benchmark/benchmark.h>

#include "hashes/sha2.hpp"
#include "json_serialization/node.hpp"
#include "zeze2r/autotls/acme/jws.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace {

using zeze2r::JsonNode;

// The key is generated on the first call and shared by all the benchmarks here, so its cost is
// paid once. Callers reach it before their timed loops.
const std::shared_ptr<zeze2r::RsaPrivateKey>& key() {
  static auto k = [] {
    auto rng = zeze2r::newRng();
    return zeze2r::RsaPrivateKey::random(rng.get()).value();
  }();
  return k;
}

// Fixed values keep the length of the signed text the same from run to run.
JsonNode header() {
  JsonNode h = JsonNode::newObject();
  h.add("alg", JsonNode::of("RS256"));
  h.add("typ", JsonNode::of("JWT"));
  h.add("nonce", JsonNode::of("zdTcfSbrVx6Szky6rKLCAqSPNTLQGhrxpIZeD5iy-M8kB5jcl5g"));
  h.add("url", JsonNode::of("https://acme.example/acme/new-order"));
  h.add("kind", JsonNode::of("ACMEKidRequest"));
  h.add("kid", JsonNode::of("https://acme.example/acme/acct/1234567"));
  return h;
}

JsonNode payload() {
  return json_serialization::parseJsonNode(
      R"({"identifiers":[{"type":"dns","value":"*.k51qzi5uqu5dj4ydcq7o1bjxbi4c1f2qk4ge1p0q4z1u8gyvkfdlpf3xefdsi.libp2p.example"}]})");
}

void BM_SignJws(benchmark::State& state) {
  const JsonNode h = header(), p = payload();
  const auto& k = key();  // made outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(zeze2r::toFlattenedJws(h, p, k));
}
BENCHMARK(BM_SignJws)->Name("BM_SignJws/rsa3072");

// Rebuilds what the JWS signature covers and hashes it once up front, so the loop holds the RSA
// operation alone.
void BM_RsaPkcs1Sign(benchmark::State& state) {
  const JsonNode jws = zeze2r::toFlattenedJws(header(), payload(), key());
  // A JWS signs the two encoded parts joined by a dot, so the strings are taken from a finished
  // JWS as they stand.
  const std::string input = jws.find("protected")->getStr() + "." + jws.find("payload")->getStr();
  const auto digest = hashes::sha256::digest(std::string_view(input));
  // A PKCS#1 signature is as long as the modulus, rounded up to whole bytes: 3072 bits give (3072
  // + 7) / 8 = 384.
  std::vector<uint8_t> sig((key()->seck.n_bitlen + 7) / 8);
  // BearSSL picks the implementation for this machine; asking once keeps the choice out of the
  // loop.
  const auto sign = br_rsa_pkcs1_sign_get_default();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sign(BR_HASH_OID_SHA256, digest.data.data(), digest.data.size(), &key()->seck, sig.data()));
    // The signature goes into sig while the call returns only a status, so the compiler must be
    // made to treat the buffer as read.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RsaPkcs1Sign)->Name("BM_RsaPkcs1Sign/rsa3072");

void BM_CreateCsr(benchmark::State& state) {
  (void)key();
  // The key already exists at this point, so even the first iteration times only the request.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zeze2r::createCSR("*.k51qzi5uqu5dj4ydcq7o1bjxbi4c1f2qk4ge1p0q4z1u8gyvkfdlpf3xefdsi.libp2p.example", key()));
}
BENCHMARK(BM_CreateCsr);

// 200 bytes plus at least 9 bytes of SHA-256 padding fill four 64-byte blocks, so that argument
// costs four compressions.
void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(hashes::sha256::digest(data));
}
BENCHMARK(BM_Sha256)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
