#pragma once
// Curve25519 (RFC 7748) over BearSSL's constant-time m31 implementation.
// Keys are 32 bytes in RFC 7748 order: scalars and u-coordinates both
// little-endian, as they travel on the wire. BearSSL's Curve25519 takes the
// scalar in that same order (the RFC 7748 vectors show it) and clamps it
// itself.

#include <array>
#include <cstdint>

#include <bearssl.h>

namespace zeze2r {

using Curve25519Key = std::array<uint8_t, 32>;

// X25519(scalar, point). No check for an all-zero result.
Curve25519Key x25519(const Curve25519Key& scalar, const Curve25519Key& point);
// X25519(scalar, 9): the public key of a private scalar.
Curve25519Key x25519Base(const Curve25519Key& scalar);
// A private scalar drawn with BearSSL's key generation from `rng`.
Curve25519Key curve25519Random(const br_prng_class** rng);

}  // namespace zeze2r
