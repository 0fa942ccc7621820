// Noise cipher and symmetric states, key pairs and Diffie-Hellman.

#include <bearssl.h>

#include <cstring>

#include "hashes/hkdf.hpp"
#include "hashes/sha2.hpp"
#include "hashes/utils.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r {

namespace {

// The name is exactly as long as a SHA-256 digest, so Noise uses its bytes directly as the first
// handshake hash instead of hashing them.
constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
// sizeof counts the terminating NUL, hence the minus one. initSymmetricState copies exactly 32
// bytes, so a name of another length must not compile.
static_assert(sizeof kProtocolName - 1 == 32);

// The fastest ChaCha20 and Poly1305 this CPU runs, else the portable ones.
struct Aead {
  br_chacha20_run chacha;
  br_poly1305_run poly;
};
// The choice is made once, on first use, and kept for the life of the process. The BearSSL getters
// return null when the CPU or the build lacks the fast version, which is why each one has its own
// fallback.
const Aead& aead() {
  static const Aead a = [] {
    Aead r{br_chacha20_sse2_get(), br_poly1305_ctmulq_get()};
    if (r.chacha == nullptr) r.chacha = &br_chacha20_ct_run;
    if (r.poly == nullptr) r.poly = &br_poly1305_ctmul_run;
    return r;
  }();
  return a;
}

// Four zero bytes, then the counter in little-endian order, as Noise lays out a ChaChaPoly nonce.
// For n = 258 (0x0102), iv[4] is 2, iv[5] is 1 and the rest stay 0.
std::array<uint8_t, 12> nonceOf(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

// Uses the current counter without advancing it, so each caller must increment cs.n itself. `tag`
// must point to ChaChaPolyTagSize writable bytes.
void run(const CipherState& cs, std::span<const uint8_t> ad, std::span<uint8_t> data, uint8_t* tag, int encrypt) {
  const auto iv = nonceOf(cs.n);
  chachaPoly(cs.k, iv, ad, data, std::span<uint8_t, ChaChaPolyTagSize>(tag, ChaChaPolyTagSize), encrypt != 0);
}

[[noreturn]] void nonceMax() { throw NoiseNonceMaxError("Noise max nonce value reached"); }

std::string hexShort(std::span<const uint8_t> b) { return shortLog(b); }

}  // namespace

// Transforms `data` in place and writes the computed tag in both directions. Decryption does not
// compare tags: the caller has to check the result against the received one before using the data.
void chachaPoly(const NoiseKey& key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> ad,
                std::span<uint8_t> data, std::span<uint8_t, ChaChaPolyTagSize> tag, bool encrypt) {
  aead().poly(key.data(), iv.data(), data.data(), data.size(), ad.data(), ad.size(), tag.data(), aead().chacha,
              encrypt ? 1 : 0);
}

// Visits the whole key with no early exit, so the loop's length does not depend on the key bytes.
bool CipherState::hasKey() const noexcept {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc != 0;
}

void CipherState::wipe() noexcept {
  hashes::secureZero(k.data(), k.size());
  hashes::secureZero(&n, sizeof n);
}

// The associated data is empty here, and the tag goes to a separate buffer, so `data` keeps its
// length.
void encryptInPlace(CipherState& cs, std::span<uint8_t> data, std::span<uint8_t, ChaChaPolyTagSize> tag) {
  // A state at its limit stays failed and encrypts nothing.
  if (cs.n == NonceMax) nonceMax();
  run(cs, {}, data, tag.data(), 1);
  // The counter moves after the nonce is used. Starting at NonceMax - 2 the call succeeds;
  // starting at NonceMax - 1 it throws although `data` is already encrypted.
  if (++cs.n == NonceMax) nonceMax();
}

// Returns the ciphertext with the tag appended: 10 bytes of input give 26. The input is copied
// first, so the caller's buffer is untouched.
std::vector<uint8_t> encryptWithAd(CipherState& cs, std::span<const uint8_t> ad, std::span<const uint8_t> data) {
  if (cs.n == NonceMax) nonceMax();
  std::vector<uint8_t> out(data.size() + ChaChaPolyTagSize);
  std::copy(data.begin(), data.end(), out.begin());
  run(cs, ad, std::span<uint8_t>(out.data(), data.size()), out.data() + data.size(), 1);
  if (++cs.n == NonceMax) nonceMax();
  SVP_TRACE("encryptWithAd", topics = "zeze2r noise",
            ("tag", utils::toHex(std::span<const uint8_t>(out.data() + data.size(), ChaChaPolyTagSize))),
            ("data", hexShort(out)), ("nonce", cs.n - 1));
  return out;
}

// Expects ciphertext followed by the 16-byte tag, and reuses the vector for the plaintext. A tag
// mismatch throws before the counter moves, so the same nonce is still expected next.
std::vector<uint8_t> decryptInPlace(CipherState& cs, std::span<const uint8_t> ad, std::vector<uint8_t> data) {
  // Without this check the subtraction below would wrap around for short input. Exactly 16 bytes
  // is accepted and means an empty plaintext.
  if (data.size() < ChaChaPolyTagSize) throw NoiseDecryptTagError("decryptWithAd failed tag authentication.");
  if (cs.n == NonceMax) nonceMax();
  const size_t len = data.size() - ChaChaPolyTagSize;
  ChaChaPolyTag tagIn{}, tagOut{};
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(len), data.end(), tagIn.begin());
  // The head of what was received, for the failure record (the body is
  // decrypted in place); at least the 16 tag bytes are there.
  std::array<uint8_t, 6> head{};
  std::copy(data.begin(), data.begin() + 6, head.begin());
  run(cs, ad, std::span<uint8_t>(data.data(), len), tagOut.data(), 0);
  data.resize(len);
  // The differences of all tag bytes are gathered before deciding, so timing does not reveal the
  // first byte that differs.
  uint8_t diff = 0;
  for (size_t i = 0; i < ChaChaPolyTagSize; ++i) diff |= static_cast<uint8_t>(tagIn[i] ^ tagOut[i]);
  SVP_TRACE("decryptWithAd", topics = "zeze2r noise", ("tagIn", hexShort(tagIn)), ("tagOut", hexShort(tagOut)),
            ("nonce", cs.n));
  if (diff != 0) {
    // The buffer already holds decrypted bytes that failed authentication, so they are erased
    // before the vector is released.
    if (!data.empty()) hashes::secureZero(data.data(), data.size());
    SVP_DEBUG("decryptWithAd failed", topics = "zeze2r noise",
              ("data", utils::toHex(head) + "..." + utils::toHex(std::span<const uint8_t>(tagIn).subspan(10))));
    throw NoiseDecryptTagError("decryptWithAd failed tag authentication.");
  }
  // Reaching the limit fails the call even though the tag matched, so the plaintext is erased here
  // as well.
  if (++cs.n == NonceMax) {
    if (!data.empty()) hashes::secureZero(data.data(), data.size());
    nonceMax();
  }
  return data;
}

std::vector<uint8_t> decryptWithAd(CipherState& cs, std::span<const uint8_t> ad, std::span<const uint8_t> data) {
  return decryptInPlace(cs, ad, std::vector<uint8_t>(data.begin(), data.end()));
}

void SymmetricState::wipe() noexcept {
  cs.wipe();
  hashes::secureZero(ck.data(), ck.size());
  hashes::secureZero(h.data(), h.size());
}

// The hash and the chaining key both start as the protocol name; they diverge once mixHash or
// mixKey runs.
SymmetricState initSymmetricState() {
  SymmetricState ss;
  std::memcpy(ss.h.data(), kProtocolName, 32);
  ss.ck = ss.h;
  return ss;
}

// Replaces h with SHA-256(h || data). Each value depends on all earlier ones and their order, so
// both peers must mix the same data in the same sequence.
void mixHash(SymmetricState& ss, std::span<const uint8_t> data) {
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(ss.h);
  ctx.update(data);
  ctx.finish(ss.h);
  SVP_TRACE("mixHash", topics = "zeze2r noise", ("hash", hexShort(ss.h)));
}

namespace {
// HKDF with the chaining key as salt and empty info: two 32-byte outputs.
void hkdf2(const NoiseKey& ck, std::span<const uint8_t> ikm, NoiseKey& o1, NoiseKey& o2) {
  std::array<uint8_t, 64> out{};
  hashes::hkdf(ck, ikm, {}, out);
  std::memcpy(o1.data(), out.data(), 32);
  std::memcpy(o2.data(), out.data() + 32, 32);
  // The buffer holds copies of both derived keys, so it is cleared before the stack space is
  // reused.
  hashes::secureZero(out.data(), out.size());
}
}  // namespace

// Derives the next chaining key and a new cipher key from the old chaining key and `ikm`. The
// counter can restart at 0 because nonces need to be unique only under one key.
void mixKey(SymmetricState& ss, std::span<const uint8_t> ikm) {
  NoiseKey ck{}, k{};
  hkdf2(ss.ck, ikm, ck, k);
  ss.ck = ck;
  ss.cs.k = k;
  ss.cs.n = 0;
  hashes::secureZero(ck.data(), ck.size());
  hashes::secureZero(k.data(), k.size());
  SVP_TRACE("mixKey", topics = "zeze2r noise");
}

// The current hash authenticates the message as associated data, and only then is the output mixed
// in. Swapping these steps would make the peer's tag check fail.
std::vector<uint8_t> encryptAndHash(SymmetricState& ss, std::span<const uint8_t> data) {
  std::vector<uint8_t> res =
      ss.cs.hasKey() ? encryptWithAd(ss.cs, ss.h, data) : std::vector<uint8_t>(data.begin(), data.end());
  mixHash(ss, res);
  return res;
}

std::vector<uint8_t> decryptAndHash(SymmetricState& ss, std::span<const uint8_t> data) {
  std::vector<uint8_t> res =
      ss.cs.hasKey() ? decryptWithAd(ss.cs, ss.h, data) : std::vector<uint8_t>(data.begin(), data.end());
  // The received bytes are mixed in, not the plaintext, to match what encryptAndHash hashed. A
  // failed decryption throws earlier and leaves h unchanged.
  mixHash(ss, data);
  return res;
}

// The first 32 derived bytes key the first state and the next 32 the second. Both peers get the
// pair in the same order, so one side must send with the state the other receives with.
std::pair<CipherState, CipherState> split(const SymmetricState& ss) {
  std::pair<CipherState, CipherState> r;
  hkdf2(ss.ck, {}, r.first.k, r.second.k);
  return r;
}

void noise::KeyPair::wipe() noexcept {
  hashes::secureZero(privateKey.data(), privateKey.size());
  hashes::secureZero(publicKey.data(), publicKey.size());
}

Curve25519Key dh(const Curve25519Key& privateKey, const Curve25519Key& publicKey) {
  return x25519(privateKey, publicKey);
}

noise::KeyPair keyPairFromPrivate(const Curve25519Key& privateKey) { return {privateKey, x25519Base(privateKey)}; }

noise::KeyPair genKeyPair(Rng* rng) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  Curve25519Key priv = curve25519Random(&rng->drbg->context.vtable);
  noise::KeyPair kp = keyPairFromPrivate(priv);
  // The pair holds its own copy of the private key, so the local one is erased.
  hashes::secureZero(priv.data(), priv.size());
  return kp;
}

HandshakeState::~HandshakeState() {
  ss.wipe();
  s.wipe();
  e.wipe();
  hashes::secureZero(rs.data(), rs.size());
  hashes::secureZero(re.data(), re.size());
}

void HandshakeResult::wipe() noexcept {
  cs1.wipe();
  cs2.wipe();
  if (!remoteP2psecret.empty()) hashes::secureZero(remoteP2psecret.data(), remoteP2psecret.size());
  hashes::secureZero(rs.data(), rs.size());
}

}  // namespace zeze2r
