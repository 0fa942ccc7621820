/*
 * Makes an RSA key pair with BearSSL, copies out its public half and serializes the private key as
 * DER. The components of a private key are pointers into one buffer, filled once by random and
 * only read afterwards. getBytes passes them through the ASN.1 writer, with one composite for the
 * fields and an outer buffer for the finished sequence.
 */
#include "zeze2r/crypto/rsa.hpp"

#include <cstring>

#include "results/errors.hpp"
#include "zeze2r/crypto/minasn1.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace zeze2r {

const char* enumName(RsaError e) noexcept {
  switch (e) {
    case RsaError::RsaGenError: return "RsaGenError";
    case RsaError::RsaKeyIncorrectError: return "RsaKeyIncorrectError";
    case RsaError::RsaSignatureError: return "RsaSignatureError";
    case RsaError::RsaLowSecurityError: return "RsaLowSecurityError";
    case RsaError::RsaKeyTooLargeError: return "RsaKeyTooLargeError";
  }
  // Reached only by a value outside the enumerators.
  return "RsaGenError";
}

namespace {
constexpr unsigned kBits = 3072;
constexpr uint32_t kExponent = 65537;
constexpr size_t kPrivSize = BR_RSA_KBUF_PRIV_SIZE(kBits);  // 960
constexpr size_t kPubSize = BR_RSA_KBUF_PUB_SIZE(kBits);    // 388
constexpr size_t kExpSize = kBits / 8;                      // 384

// Moves the pointer past leading zeros and shortens the length; the bytes stay where they are in
// the key's buffer.
void stripZeros(unsigned char*& p, size_t& len) {
  while (len > 0 && *p == 0) {
    ++p;
    --len;
  }
}
std::span<const uint8_t> view(const unsigned char* p, size_t len) { return {p, len}; }
}  // namespace

RsaResult<std::shared_ptr<RsaPrivateKey>> RsaPrivateKey::random(Rng* rng) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  auto key = std::make_shared<RsaPrivateKey>();
  // One block of 960 + 388 + 384 = 1732 bytes holds private parts, public parts and d, in that
  // order. It gets its full size before pointers into it are taken, because a later resize could
  // leave them dangling.
  key->buffer.assign(kPrivSize + kPubSize + kExpSize, 0);
  uint8_t* base = key->buffer.data();
  // The i62 getter returns null on platforms without the wide multiplication it needs; the i31
  // generator is the portable fallback.
  br_rsa_keygen keygen = br_rsa_i62_keygen_get();
  if (keygen == nullptr) keygen = br_rsa_i31_keygen;
  // BearSSL takes a generator as the address of its vtable pointer, the context's first field, so
  // key generation advances the shared DRBG state.
  const br_prng_class** prng = &rng->drbg->context.vtable;
  if (keygen(prng, &key->seck, base, &key->pubk, base + kPrivSize, kBits, kExponent) == 0)
    return results::err(RsaError::RsaGenError);
  // br_rsa_private_key has no room for d, which PKCS#1 requires, so it is computed into the last
  // part of the buffer. A length of 0 means failure.
  key->pexp = base + kPrivSize + kPubSize;
  key->pexplen = br_rsa_i31_compute_privexp(key->pexp, &key->seck, kExponent);
  if (key->pexplen == 0) return results::err(RsaError::RsaGenError);
  stripZeros(key->seck.p, key->seck.plen);
  stripZeros(key->seck.q, key->seck.qlen);
  stripZeros(key->seck.dp, key->seck.dplen);
  stripZeros(key->seck.dq, key->seck.dqlen);
  stripZeros(key->seck.iq, key->seck.iqlen);
  stripZeros(key->pubk.n, key->pubk.nlen);
  stripZeros(key->pubk.e, key->pubk.elen);
  stripZeros(key->pexp, key->pexplen);
  return results::ok(std::move(key));
}

std::shared_ptr<RsaPublicKey> getPublicKey(const std::shared_ptr<RsaPrivateKey>& key) {
  SVP_ASSERT(key != nullptr, "RSA private key is nil");
  auto pub = std::make_shared<RsaPublicKey>();
  // Sized before n and e are pointed into it. The copy owns its bytes, so the public key can
  // outlive the private one.
  pub->buffer.resize(key->pubk.nlen + key->pubk.elen);
  std::memcpy(pub->buffer.data(), key->pubk.n, key->pubk.nlen);
  std::memcpy(pub->buffer.data() + key->pubk.nlen, key->pubk.e, key->pubk.elen);
  pub->key.n = pub->buffer.data();
  pub->key.nlen = key->pubk.nlen;
  pub->key.e = pub->buffer.data() + key->pubk.nlen;
  pub->key.elen = key->pubk.elen;
  return pub;
}

RsaResult<std::vector<uint8_t>> getBytes(const std::shared_ptr<RsaPrivateKey>& key) {
  // A default-constructed key has an empty buffer and null components, so it is refused like a
  // null key.
  if (key == nullptr || key->buffer.empty()) return results::err(RsaError::RsaKeyIncorrectError);
  Asn1Composite seq = asn1Composite(Asn1Tag::Sequence);
  // Version 0 means a two-prime key. The fields carry no names in DER, so their order is fixed: n,
  // e, d, p, q, dp, dq, iq.
  write(seq, uint64_t{0});
  write(seq, view(key->pubk.n, key->pubk.nlen));
  write(seq, view(key->pubk.e, key->pubk.elen));
  write(seq, view(key->pexp, key->pexplen));
  write(seq, view(key->seck.p, key->seck.plen));
  write(seq, view(key->seck.q, key->seck.qlen));
  write(seq, view(key->seck.dp, key->seck.dplen));
  write(seq, view(key->seck.dq, key->seck.dqlen));
  write(seq, view(key->seck.iq, key->seck.iqlen));
  finish(seq);
  Asn1Buffer out;
  write(out, seq);
  finish(out);
  if (out.buffer.empty() || out.buffer.size() > 4096) return results::err(RsaError::RsaKeyIncorrectError);
  return results::ok(std::move(out.buffer));
}

}  // namespace zeze2r
