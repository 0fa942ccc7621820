// Peer-to-peer codecs, each case beside the existing routine that does its
// unavoidable work, on the same input:
//   BM_MultiaddrFromText, BM_MultiaddrToText     vs BM_Base58Decode/39, BM_Base58Encode/39
//       (/ip4/.../tcp/.../p2p/<secp256k1 id> against base-58 of the id's 39 bytes)
//   BM_Sign, BM_Verify (100-byte message, DER)   vs BM_RawSecp256k1Sign, BM_RawSecp256k1Verify
//       (libsecp256k1 on a precomputed SHA-256)
//   BM_SignedPeerRecordDecodeVerify (two addresses) vs BM_RawSecp256k1Verify
//   BM_MultihashDigest/sha2-256/4096             vs BM_Sha256/4096

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hashes/sha2.hpp"
#include "utils/base58.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/multihash.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/routing_record.hpp"

namespace {

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;

// A fixed key, so that runs repeat and the wrapped and raw cases use the same one. 32 bytes of
// 0x5A are a valid secp256k1 scalar: not zero and below the group order.
PrivateKey key() { return PrivateKey::fromRaw(Bytes(32, 0x5A)).value(); }
// Derived from key(), so the address text, the base-58 cases and the signed record all name the
// same peer.
PeerId peer() { return PeerId::init(getPublicKey(key()).value()).value(); }
std::string addressText() { return "/ip4/192.0.2.17/tcp/4001/p2p/" + toString(peer()); }
const Bytes kMessage(100, 0xA5);

void BM_MultiaddrFromText(benchmark::State& state) {
  const std::string text = addressText();
  for (auto _ : state) {
    auto ma = MultiAddress::init(std::string_view(text));
    benchmark::DoNotOptimize(ma);
  }
}
BENCHMARK(BM_MultiaddrFromText);

void BM_MultiaddrToText(benchmark::State& state) {
  // The temporary string lives until the end of this full expression, so the view stays valid
  // throughout the parse.
  const MultiAddress ma = MultiAddress::init(std::string_view(addressText())).value();
  for (auto _ : state) {
    auto text = toString(ma);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MultiaddrToText);

// The buffer is sized once from the text length, which keeps its allocation out of the loop;
// decode reports the length it produced through len, reset each round.
void BM_Base58Decode(benchmark::State& state) {
  const std::string text = toString(peer());
  Bytes out(utils::BTCBase58::decodedLength(text.size()));
  for (auto _ : state) {
    size_t len = 0;
    auto s = utils::BTCBase58::decode(text, out, len);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
}
// The argument only labels the case with the id's size; the function does not read it, so another
// number would not change the input.
BENCHMARK(BM_Base58Decode)->Arg(39);

void BM_Base58Encode(benchmark::State& state) {
  const Bytes id = peer().data;
  for (auto _ : state) {
    auto text = utils::BTCBase58::encode(id);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Base58Encode)->Arg(39);

// Times the whole path from message to signature, hashing included. Subtracting
// BM_RawSecp256k1Sign, which has the same key and message, leaves the cost of what surrounds the
// curve operation.
void BM_Sign(benchmark::State& state) {
  const PrivateKey sk = key();
  for (auto _ : state) {
    auto sig = sign(sk, kMessage);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign);

// Key derivation and signing happen before the loop, so only verification is timed.
void BM_Verify(benchmark::State& state) {
  const PrivateKey sk = key();
  const PublicKey pk = getPublicKey(sk).value();
  const Signature sig = sign(sk, kMessage).value();
  for (auto _ : state) benchmark::DoNotOptimize(verify(sig, kMessage, pk));
}
BENCHMARK(BM_Verify);

void BM_RawSecp256k1Sign(benchmark::State& state) {
  const PrivateKey sk = key();
  // Hashed outside the loop, so that the curve operation is timed alone.
  const auto digest = hashes::sha256::digest(kMessage);
  for (auto _ : state) {
    auto sig = secp256k1::sign(sk.skkey, digest.data);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RawSecp256k1Sign);

void BM_RawSecp256k1Verify(benchmark::State& state) {
  const PrivateKey sk = key();
  const auto digest = hashes::sha256::digest(kMessage);
  const auto sig = secp256k1::sign(sk.skkey, digest.data);
  // Must come from the same secret key as the signature, otherwise the loop would time a failing
  // verification.
  const auto pk = secp256k1::toPublicKey(sk.skkey);
  for (auto _ : state) benchmark::DoNotOptimize(secp256k1::verify(sig, digest.data, pk));
}
BENCHMARK(BM_RawSecp256k1Verify);

void BM_SignedPeerRecordDecodeVerify(benchmark::State& state) {
  std::vector<MultiAddress> addrs{MultiAddress::init(std::string_view("/ip4/192.0.2.17/tcp/4001")).value(),
                                  MultiAddress::init(std::string_view("/ip6/2001:db8::1/udp/4001/quic-v1")).value()};
  // The record names the peer that belongs to the signing key. It is built and encoded once, so
  // the loop starts from wire bytes as a receiver would.
  const Bytes wire = encode(initSignedPeerRecord(key(), PeerRecord::init(peer(), addrs, 1)).value());
  for (auto _ : state) {
    auto spr = decodeSignedPeerRecord(wire);
    // A refused record could return early and look fast, so it is reported as an error.
    if (!spr) state.SkipWithError("record refused");
    benchmark::DoNotOptimize(spr);
  }
}
BENCHMARK(BM_SignedPeerRecordDecodeVerify);

// The name selects the hash on each call, so looking it up is part of the measured time.
void BM_MultihashDigest(benchmark::State& state, const char* name) {
  const Bytes input(static_cast<size_t>(state.range(0)), 0x3C);
  for (auto _ : state) {
    auto mh = MultiHash::digest(name, input);
    benchmark::DoNotOptimize(mh);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The macro only turns its second argument into text for the case's name and never evaluates it as
// a subtraction; the string after it is what reaches the function.
BENCHMARK_CAPTURE(BM_MultihashDigest, sha2 - 256, "sha2-256")->Arg(4096);

// Uses the same input bytes and length as BM_MultihashDigest, so the difference between the two is
// the cost of the multihash wrapper.
void BM_Sha256(benchmark::State& state) {
  const Bytes input(static_cast<size_t>(state.range(0)), 0x3C);
  for (auto _ : state) {
    auto d = hashes::sha256::digest(input);
    benchmark::DoNotOptimize(d);
  }
  // Total bytes hashed, from which the library reports throughput: 1000 iterations of 4096 bytes
  // count as 4096000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
