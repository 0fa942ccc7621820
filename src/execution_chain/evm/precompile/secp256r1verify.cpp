// ECDSA verification on P-256 with OpenSSL's elliptic-curve arithmetic.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "execution_chain/evm/precompile/precompile_impls.hpp"

namespace execution_chain::secp256r1verify {

namespace {

// Verifies a P-256 signature given as raw 32-byte big-endian numbers, answering true only when
// each check passes; an OpenSSL failure counts as a refusal. verifyRaw validates the public key,
// then the range of r and s, and only then does the curve arithmetic and compares the resulting x
// coordinate with r. The group is shared by all calls and kept for the process, while the context
// and the points belong to one call and are freed by their owners on every return path.
struct Deleter {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// The curve's group, built once per process.
const EC_GROUP* p256() {
  // A function-local static is initialised once even with several threads. A failed creation is
  // kept as null, and verifyRaw then refuses every signature.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

}  // namespace

bool verifyRaw(std::span<const uint8_t, 64> sig, std::span<const uint8_t, 32> hash,
               std::span<const uint8_t, 64> pubkey) noexcept {
  const EC_GROUP* group = p256();
  if (group == nullptr) return false;
  Owned<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  // Declared after ctx and so destroyed before it: the frame ends while the context still exists,
  // on each return below.
  struct End {
    BN_CTX* c;
    ~End() { BN_CTX_end(c); }
  } end{ctx.get()};
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  BIGNUM* s = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* sinv = BN_CTX_get(ctx.get());
  BIGNUM* u1 = BN_CTX_get(ctx.get());
  BIGNUM* u2 = BN_CTX_get(ctx.get());
  BIGNUM* rx = BN_CTX_get(ctx.get());
  if (rx == nullptr) return false;
  const BIGNUM* n = EC_GROUP_get0_order(group);
  if (EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx.get()) != 1) return false;

  // The public key: both coordinates below p and the point on the curve.
  if (!BN_bin2bn(pubkey.data(), 32, x) || !BN_bin2bn(pubkey.data() + 32, 32, y)) return false;
  // Without this a coordinate could be given as x + p, a second encoding of the same point.
  if (BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return false;
  Owned<EC_POINT> q(EC_POINT_new(group));
  if (!q || EC_POINT_set_affine_coordinates(group, q.get(), x, y, ctx.get()) != 1) return false;
  if (EC_POINT_is_on_curve(group, q.get(), ctx.get()) != 1) return false;

  // 0 < r, s < n
  if (!BN_bin2bn(sig.data(), 32, r) || !BN_bin2bn(sig.data() + 32, 32, s)) return false;
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 || BN_cmp(s, n) >= 0) return false;

  // R = (e / s) G + (r / s) Q; valid when R is finite and R.x = r (mod n).
  if (!BN_bin2bn(hash.data(), 32, e) || BN_nnmod(e, e, n, ctx.get()) != 1) return false;
  if (BN_mod_inverse(sinv, s, n, ctx.get()) == nullptr) return false;
  if (BN_mod_mul(u1, e, sinv, n, ctx.get()) != 1 || BN_mod_mul(u2, r, sinv, n, ctx.get()) != 1) return false;
  Owned<EC_POINT> big(EC_POINT_new(group));
  if (!big || EC_POINT_mul(group, big.get(), u1, q.get(), u2, ctx.get()) != 1) return false;
  if (EC_POINT_is_at_infinity(group, big.get()) == 1) return false;
  if (EC_POINT_get_affine_coordinates(group, big.get(), rx, nullptr, ctx.get()) != 1) return false;
  // The coordinate lies below p, and p is larger than n, so it may need reducing before it can
  // equal r.
  if (BN_nnmod(rx, rx, n, ctx.get()) != 1) return false;
  return BN_cmp(rx, r) == 0;
}

}  // namespace execution_chain::secp256r1verify
