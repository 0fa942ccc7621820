/*
 * Runs X25519 multiplication and key generation through one BearSSL curve implementation, treating
 * an unexpected result code or length as a defect instead of returning it.
 */
#include "zeze2r/crypto/curve25519.hpp"

#include "results/errors.hpp"

namespace zeze2r {

namespace {

const br_ec_impl& impl() { return br_ec_c25519_m31; }

}  // namespace

Curve25519Key x25519(const Curve25519Key& scalar, const Curve25519Key& point) {
  // mul replaces the point in its buffer with the product, so the caller's point is copied first.
  Curve25519Key out = point;
  const uint32_t ok = impl().mul(out.data(), out.size(), scalar.data(), scalar.size(), BR_EC_curve25519);
  SVP_ASSERT(ok == 1, "Curve25519 multiplication failed");
  return out;
}

Curve25519Key x25519Base(const Curve25519Key& scalar) {
  Curve25519Key out{};
  const size_t n = impl().mulgen(out.data(), scalar.data(), scalar.size(), BR_EC_curve25519);
  SVP_ASSERT(n == out.size(), "Curve25519 generator multiplication failed");
  return out;
}

Curve25519Key curve25519Random(const br_prng_class** rng) {
  Curve25519Key key{};
  // sk only points into key's bytes, so returning key is enough.
  br_ec_private_key sk{};
  const size_t n = br_ec_keygen(rng, &impl(), &sk, key.data(), BR_EC_curve25519);
  SVP_ASSERT(n == key.size(), "Curve25519 key generation failed");
  return key;
}

}  // namespace zeze2r
