/*
 * Turns raw bytes into secp256k1 keys and signatures, and runs signing, verification, recovery and
 * ECDH on them through libsecp256k1. The parsers check the length, and the prefix or recovery id
 * where there is one, before the library judges the bytes. Serialising, signing and key derivation
 * rely on that and assert the library's success. Recovery and ECDH can still find nothing for
 * parsed objects, so they return an SkResult. The only mutable state kept between calls is the
 * context that getContext holds for each thread.
 */
#include "secp256k1/secp256k1.hpp"

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "results/errors.hpp"
#include "results/try.hpp"
#include "utils/byteutils.hpp"
#include "utils/ctops.hpp"

namespace secp256k1 {

namespace {
// Yields an ErrValue rather than a full SkResult, so one helper serves every return type here: the
// conversion to SkResult<T> happens at the return.
results::ErrValue<SkError> fail(SkErrorKind kind, const char* text) { return results::err(SkError{kind, text}); }
}  // namespace

// Argument-dependent lookup finds this for results::NamedEnum, which gives the kind its text form.
// A value outside the enumerators falls through to "?".
std::string_view enumName(SkErrorKind k) noexcept {
  switch (k) {
    case SkErrorKind::wrongLength: return "wrongLength";
    case SkErrorKind::badFormat: return "badFormat";
    case SkErrorKind::invalid: return "invalid";
    case SkErrorKind::noRecovery: return "noRecovery";
    case SkErrorKind::noSharedSecret: return "noSharedSecret";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const SkError& e) {
  return os << e.message << " [" << enumName(e.kind) << "]";
}

namespace {
const secp256k1_context* staticCtx() { return secp256k1_context_static; }
}  // namespace

// Must not return, since the library would otherwise carry on after a broken precondition. Unlike
// raiseDefect it reports on stdout and leaves through exit(1), not abort. It is installed only on
// contexts made by init, so misuse through staticCtx() does not arrive here.
[[noreturn]] void illegalCallback(const char* message, void*) {
  std::printf("%s\n", message);
  if (auto provider = results::stackTraceProvider()) {
    const std::string trace = provider();
    std::fwrite(trace.data(), 1, trace.size(), stdout);
  }
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void errorCallback(const char* message, void* data) { illegalCallback(message, data); }

// The caller owns the result and must destroy it; getContext does so through its Holder.
secp256k1_context* init() {
  secp256k1_context* ctx = secp256k1_context_create(0x301);
  SVP_ASSERT(ctx != nullptr, "cannot create secp256k1 context");
  secp256k1_context_set_illegal_callback(
      ctx, [](const char* m, void* d) { illegalCallback(m, d); }, nullptr);
  secp256k1_context_set_error_callback(
      ctx, [](const char* m, void* d) { errorCallback(m, d); }, nullptr);
  return ctx;
}

// Needs no lock, because threads never share a context. The pointer dies with the calling thread,
// so don't store it or pass it to another thread.
const secp256k1_context* getContext() {
  // Made on the thread's first call and kept for the thread's life.
  struct Holder {
    secp256k1_context* ctx = init();
    ~Holder() { secp256k1_context_destroy(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

SkResult<SkSecretKey> SkSecretKey::fromRaw(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return fail(SkErrorKind::wrongLength, "secp: secret key must be 32 bytes");
  SkSecretKey k;
  std::memcpy(k.data.data(), bytes.data(), 32);
  if (secp256k1_ec_seckey_verify(staticCtx(), k.data.data()) != 1)
    return fail(SkErrorKind::invalid, "secp: invalid secret key");
  return results::ok(k);
}

SkResult<SkPublicKey> SkPublicKey::fromRaw(std::span<const uint8_t> bytes) {
  if (bytes.size() < 33) return fail(SkErrorKind::wrongLength, "secp: public key must be at least 33 bytes");
  size_t len;
  // Reading bytes[0] relies on the length check above. The prefix decides how much is parsed: 65
  // bytes starting with 0x02 use only the first 33, while 40 bytes starting with 0x04 go in whole
  // and come back as invalid, not wrongLength.
  switch (bytes[0]) {
    case 0x02:
    case 0x03: len = 33; break;
    case 0x04:
    case 0x06:
    case 0x07: len = bytes.size() < 65 ? bytes.size() : 65; break;
    default: return fail(SkErrorKind::badFormat, "secp: public key format not recognised");
  }
  SkPublicKey k;
  if (secp256k1_ec_pubkey_parse(staticCtx(), &k.data, bytes.data(), len) != 1)
    return fail(SkErrorKind::invalid, "secp: cannot parse public key");
  return results::ok(k);
}

std::array<uint8_t, 33> SkPublicKey::toRawCompressed() const {
  std::array<uint8_t, 33> out{};
  size_t len = out.size();
  SVP_ASSERT(
      secp256k1_ec_pubkey_serialize(staticCtx(), out.data(), &len, &data, SECP256K1_EC_COMPRESSED) == 1 && len == 33,
      "secp256k1_ec_pubkey_serialize");
  return out;
}

std::array<uint8_t, 65> SkPublicKey::toRaw() const {
  std::array<uint8_t, 65> out{};
  size_t len = out.size();
  SVP_ASSERT(
      secp256k1_ec_pubkey_serialize(staticCtx(), out.data(), &len, &data, SECP256K1_EC_UNCOMPRESSED) == 1 && len == 65,
      "secp256k1_ec_pubkey_serialize");
  return out;
}

std::string SkPublicKey::toHex() const {
  const auto raw = toRaw();
  return utils::toHex(raw);
}

// Compares serialised points, because the layout inside secp256k1_pubkey is opaque and not meant
// for comparison.
bool operator==(const SkPublicKey& a, const SkPublicKey& b) {
  const auto ra = a.toRaw(), rb = b.toRaw();
  return utils::isEqual(utils::CT{}, ra, rb);
}

SkResult<SkSignature> SkSignature::fromRaw(std::span<const uint8_t> bytes) {
  if (bytes.size() < 64) return fail(SkErrorKind::wrongLength, "secp: signature must be 64 bytes");
  SkSignature s;
  if (secp256k1_ecdsa_signature_parse_compact(staticCtx(), &s.data, bytes.data()) != 1)
    return fail(SkErrorKind::invalid, "secp: cannot parse signaure");
  return results::ok(s);
}

// The whole span must be one DER signature: the library refuses trailing bytes, whereas fromRaw
// ignores them.
SkResult<SkSignature> SkSignature::fromDer(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(SkErrorKind::wrongLength, "secp: DER signature too short");
  SkSignature s;
  if (secp256k1_ecdsa_signature_parse_der(staticCtx(), &s.data, bytes.data(), bytes.size()) != 1)
    return fail(SkErrorKind::invalid, "secp: cannot parse DER signature");
  return results::ok(s);
}

std::array<uint8_t, 64> SkSignature::toRaw() const {
  std::array<uint8_t, 64> out{};
  SVP_ASSERT(secp256k1_ecdsa_signature_serialize_compact(staticCtx(), out.data(), &data) == 1,
             "secp256k1_ecdsa_signature_serialize_compact");
  return out;
}

size_t SkSignature::toDer(std::span<uint8_t> buffer) const {
  // 72 bytes is the longest DER form: 2 for the sequence header, plus twice 2 header and 33
  // integer bytes.
  uint8_t tmp[72];
  size_t len = sizeof(tmp);
  SVP_ASSERT(secp256k1_ecdsa_signature_serialize_der(staticCtx(), tmp, &len, &data) == 1,
             "secp256k1_ecdsa_signature_serialize_der");
  // Nothing is written when the buffer is too short, so callers must compare the result with their
  // size: a 70-byte form and a 64-byte buffer give 70 and an untouched buffer.
  if (len <= buffer.size()) std::memcpy(buffer.data(), tmp, len);
  return len;
}

SkResult<SkRecoverableSignature> SkRecoverableSignature::fromRaw(std::span<const uint8_t> bytes) {
  if (bytes.size() < 65) return fail(SkErrorKind::wrongLength, "secp: recoverable signature must be 65 bytes");
  const int recid = bytes[64];
  // Checked before the call because the library treats an id outside 0..3 as a caller's mistake
  // and runs its illegal-argument callback instead of returning 0.
  if (recid > 3) return fail(SkErrorKind::invalid, "secp: recoverable signature's recid must be >= 0 and <= 3");
  SkRecoverableSignature s;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(staticCtx(), &s.data, bytes.data(), recid) != 1)
    return fail(SkErrorKind::invalid, "secp: invalid recoverable signature");
  return results::ok(s);
}

std::array<uint8_t, 65> SkRecoverableSignature::toRaw() const {
  std::array<uint8_t, 65> out{};
  int recid = 0;
  SVP_ASSERT(secp256k1_ecdsa_recoverable_signature_serialize_compact(staticCtx(), out.data(), &recid, &data) == 1,
             "secp256k1_ecdsa_recoverable_signature_serialize_compact");
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

SkSignature sign(const SkSecretKey& key, const SkMessage& msg) {
  SkSignature s;
  SVP_ASSERT(secp256k1_ecdsa_sign(getContext(), &s.data, msg.data(), key.data.data(), nullptr, nullptr) == 1,
             "secp256k1_ecdsa_sign");
  return s;
}

SkRecoverableSignature signRecoverable(const SkSecretKey& key, const SkMessage& msg) {
  SkRecoverableSignature s;
  SVP_ASSERT(
      secp256k1_ecdsa_sign_recoverable(getContext(), &s.data, msg.data(), key.data.data(), nullptr, nullptr) == 1,
      "secp256k1_ecdsa_sign_recoverable");
  return s;
}

// The library accepts only the lower-S form. A signature with a high S parses but yields false
// here, as nothing in this code normalises it.
bool verify(const SkSignature& sig, const SkMessage& msg, const SkPublicKey& key) {
  return secp256k1_ecdsa_verify(getContext(), &sig.data, msg.data(), &key.data) == 1;
}

// Success doesn't prove who signed: the caller must compare the recovered key with the one
// expected.
SkResult<SkPublicKey> recover(const SkRecoverableSignature& sig, const SkMessage& msg) {
  SkPublicKey k;
  if (secp256k1_ecdsa_recover(getContext(), &k.data, &sig.data, msg.data()) != 1)
    return fail(SkErrorKind::noRecovery, "secp: cannot recover public key from signature");
  return results::ok(k);
}

SkPublicKey toPublicKey(const SkSecretKey& key) {
  SkPublicKey k;
  SVP_ASSERT(secp256k1_ec_pubkey_create(getContext(), &k.data, key.data.data()) == 1, "secp256k1_ec_pubkey_create");
  return k;
}

SkSecretKey random(const Rng& rng) {
  SkSecretKey k;
  for (int i = 0; i < 1000001; ++i) {
    rng(k.data);
    // Refuses zero and values not below the curve order, then draws again. A source that leaves
    // the buffer untouched keeps it at zero and ends in the defect below.
    if (secp256k1_ec_seckey_verify(staticCtx(), k.data.data()) == 1) return k;
  }
  results::raiseAssertionDefect("RNG not giving random enough bytes, can't create valid key");
}

int ecdhSharedSecretFullHash(unsigned char* output, const unsigned char* x, const unsigned char* y, void*) {
  // The prefix carries the parity of y, whose last big-endian byte is y[31]: an odd y gives 0x03,
  // an even one 0x02.
  output[0] = static_cast<unsigned char>(0x02 | (y[31] & 1));
  std::memcpy(output + 1, x, 32);
  return 1;
}

SkResult<std::array<uint8_t, 33>> ecdh(const SkSecretKey& secret, const SkPublicKey& pub,
                                       secp256k1_ecdh_hash_function hashFn, void* data) {
  std::array<uint8_t, 33> out{};
  // The callback must not write past 33 bytes, and returning 0 from it also lands in
  // noSharedSecret.
  if (secp256k1_ecdh(staticCtx(), out.data(), &pub.data, secret.data.data(), hashFn, data) != 1)
    return fail(SkErrorKind::noSharedSecret, "cannot compute ECDH secret, keys invalid?");
  return results::ok(out);
}

namespace keys {
SkResult<PublicKey> PublicKey::fromRaw(std::span<const uint8_t> bytes) {
  if (bytes.size() == 33) {
    auto k = SkPublicKey::fromRaw(bytes);
    SVP_TRY(k);
    return results::ok(PublicKey{k.value()});
  }
  // Lengths 34 to 63 fail here. A 65-byte form must lose its prefix first, or that byte would be
  // read as the start of X.
  if (bytes.size() < 64) return fail(SkErrorKind::wrongLength, "keys: raw eth public key should be 64 bytes");
  uint8_t full[65];
  // Restores the uncompressed prefix that the 64-byte form omits, so SkPublicKey::fromRaw can
  // check the point; toRaw drops it again.
  full[0] = 0x04;
  std::memcpy(full + 1, bytes.data(), 64);
  auto k = SkPublicKey::fromRaw(full);
  SVP_TRY(k);
  return results::ok(PublicKey{k.value()});
}

std::array<uint8_t, 64> PublicKey::toRaw() const {
  const auto full = key.toRaw();
  std::array<uint8_t, 64> out{};
  std::memcpy(out.data(), full.data() + 1, 64);
  return out;
}
}  // namespace keys

}  // namespace secp256k1
