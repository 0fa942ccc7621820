// The Noise channel, each beside a baseline doing the same primitive work
// with OpenSSL 3 (EVP) and libsecp256k1, in the same run:
//   BM_NoiseHandshake          vs BM_XXPrimitivesOpenSsl
//       (both sides of one XX handshake with secp256k1 identities over a
//       bridged pair; the baseline: two ephemeral key pairs, the six
//       X25519 exchanges, the four seals and four opens, the eight HKDF
//       derivations and the handshake hashes, two signatures and two
//       verifications)
//   BM_NoiseTransfer/65536     vs BM_OpenSslChaChaPoly/65487
//       (65536 bytes written on one secured connection and read on the
//       other; the baseline seals and opens the same bytes in chunks of at
//       most 65487)

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include "bench_main.hpp"

#include <array>
#include <vector>

#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "p2p_baselines.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/stream/bridgestream.hpp"

namespace {

using namespace zeze2r;
using orvane::waitFor;
using Bytes = std::vector<uint8_t>;

using benchbase::newNoise;
using benchbase::secured;

// ---- the baseline's primitives ----

EVP_PKEY* x25519Gen() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  return k;
}

std::array<uint8_t, 32> rawPublic(EVP_PKEY* k) {
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  return out;
}

std::array<uint8_t, 32> x25519(EVP_PKEY* priv, const std::array<uint8_t, 32>& pub) {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_derive_set_peer(c, peer);
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  EVP_PKEY_derive(c, out.data(), &n);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peer);
  return out;
}

void hkdf64(const std::array<uint8_t, 32>& salt, std::span<const uint8_t> ikm, uint8_t* out) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size()));
  size_t n = 64;
  EVP_PKEY_derive(c, out, &n);
  EVP_PKEY_CTX_free(c);
}

// One ChaCha20-Poly1305 seal (encrypt) or open of `data` in place.
bool aead(EVP_CIPHER_CTX* c, const uint8_t* key, uint64_t n, std::span<const uint8_t> ad, std::span<uint8_t> data,
          uint8_t* tag, bool encrypt) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(n >> (8 * i));
  int len = 0;
  EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, iv.data(), encrypt ? 1 : 0);
  if (!encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  if (!ad.empty()) EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!data.empty()) EVP_CipherUpdate(c, data.data(), &len, data.data(), static_cast<int>(data.size()));
  const bool ok = EVP_CipherFinal_ex(c, nullptr, &len) == 1;
  if (encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  return ok;
}

void sha256Into(std::array<uint8_t, 32>& h, std::span<const uint8_t> data) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int n = 32;
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, h.data(), h.size());
  EVP_DigestUpdate(c, data.data(), data.size());
  EVP_DigestFinal_ex(c, h.data(), &n);
  EVP_MD_CTX_free(c);
}

void BM_XXPrimitivesOpenSsl(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::array<uint8_t, 32>, 2> idKeys{};
  std::array<secp256k1_pubkey, 2> idPubs{};
  for (size_t i = 0; i < 2; ++i) {
    do RAND_bytes(idKeys[i].data(), 32);
    while (!secp256k1_ec_seckey_verify(ctx, idKeys[i].data()));
    if (!secp256k1_ec_pubkey_create(ctx, &idPubs[i], idKeys[i].data())) state.SkipWithError("no key");
  }
  EVP_PKEY* si = x25519Gen();
  EVP_PKEY* sr = x25519Gen();
  const auto siPub = rawPublic(si), srPub = rawPublic(sr);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  Bytes payload(100, 7);  // about the size of an identity payload
  for (auto _ : state) {
    std::array<uint8_t, 32> h{}, ck{};
    std::array<uint8_t, 64> okm{};
    // The two signatures and verifications of the identity payloads.
    for (size_t side = 0; side < 2; ++side) {
      std::array<uint8_t, 32> msg{};
      sha256Into(msg, side == 0 ? siPub : srPub);
      secp256k1_ecdsa_signature sig;
      (void)secp256k1_ecdsa_sign(ctx, &sig, msg.data(), idKeys[side].data(), nullptr, nullptr);
      benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &idPubs[side]));
    }
    EVP_PKEY* ei = x25519Gen();
    EVP_PKEY* er = x25519Gen();
    const auto eiPub = rawPublic(ei), erPub = rawPublic(er);
    // Each side: ee, es/se twice -> six exchanges; three mixKeys and a split
    // each -> eight derivations; two seals and two opens each.
    const std::array<std::pair<EVP_PKEY*, const std::array<uint8_t, 32>*>, 6> dhs = {
        {{ei, &erPub}, {er, &eiPub}, {ei, &srPub}, {sr, &eiPub}, {si, &erPub}, {er, &siPub}}};
    for (const auto& [priv, pub] : dhs) {
      const auto shared = x25519(priv, *pub);
      hkdf64(ck, shared, okm.data());
      std::copy(okm.begin(), okm.begin() + 32, ck.begin());
    }
    hkdf64(ck, {}, okm.data());
    hkdf64(ck, {}, okm.data());
    // Messages 2 and 3: the static key and the payload sealed by one side
    // and opened by the other, each hashed.
    for (int m = 0; m < 2; ++m) {
      std::array<uint8_t, 48> s{};
      std::copy(siPub.begin(), siPub.end(), s.begin());
      Bytes p = payload;
      p.resize(payload.size() + 16);
      const std::span<uint8_t> pbody(p.data(), payload.size());
      const std::array<uint8_t, 32> adS = h;
      aead(cipher, okm.data() + 32, 0, adS, std::span<uint8_t>(s.data(), 32), s.data() + 32, true);
      std::array<uint8_t, 48> sOpen = s;
      benchmark::DoNotOptimize(
          aead(cipher, okm.data() + 32, 0, adS, std::span<uint8_t>(sOpen.data(), 32), sOpen.data() + 32, false));
      sha256Into(h, s);
      const std::array<uint8_t, 32> adP = h;
      aead(cipher, okm.data() + 32, 1, adP, pbody, p.data() + payload.size(), true);
      Bytes pOpen = p;
      benchmark::DoNotOptimize(aead(cipher, okm.data() + 32, 1, adP, std::span<uint8_t>(pOpen.data(), payload.size()),
                                    pOpen.data() + payload.size(), false));
      sha256Into(h, p);
    }
    // The rest of the sixteen handshake hashes (prologue, keys, empty payload).
    for (int i = 0; i < 12; ++i) sha256Into(h, eiPub);
    EVP_PKEY_free(ei);
    EVP_PKEY_free(er);
    benchmark::DoNotOptimize(h);
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_PKEY_free(si);
  EVP_PKEY_free(sr);
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_XXPrimitivesOpenSsl)->Unit(benchmark::kMicrosecond);

void BM_NoiseTransfer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  NoiseRef a = newNoise(), b = newNoise();
  auto [sa, sb] = secured(a, b);
  Bytes msg(n, 0x5a), got(n);
  for (auto _ : state) {
    auto w = sa->write(msg);
    waitFor(readExactly(sb, got.data(), static_cast<int64_t>(n)));
    waitFor(w);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  waitFor(sa->close());
  waitFor(sb->close());
}
BENCHMARK(BM_NoiseTransfer)->Arg(65536);

void BM_OpenSslChaChaPoly(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const size_t total = 65536;
  std::array<uint8_t, 32> key{};
  RAND_bytes(key.data(), 32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes buf(total, 0x5a);
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < total; off += chunk) {
      const size_t len = std::min(chunk, total - off);
      std::span<uint8_t> part(buf.data() + off, len);
      uint8_t tag[16];
      aead(c, key.data(), nonce, {}, part, tag, true);
      if (!aead(c, key.data(), nonce, {}, part, tag, false)) state.SkipWithError("open failed");
      ++nonce;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  EVP_CIPHER_CTX_free(c);
}
BENCHMARK(BM_OpenSslChaChaPoly)->Arg(65487);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
