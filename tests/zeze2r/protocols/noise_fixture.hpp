#pragma once
// Fixtures of the secure-channel tests: generators with a fixed seed, Noise
// channels over them, and the secured-connection and mplex-channel
// trackers beside the stream ones.

#include <bearssl.h>

#include "../stream_fixture.hpp"
#include "zeze2r/secure/noise.hpp"

namespace p2ptest {

inline std::vector<std::string> secureTrackerNames() {
  auto names = trackerNames();
  names.push_back("SecureConn");
  names.push_back("LPChannel");
  return names;
}

class SecureTest : public httptest::LeakCheck {
 protected:
  SecureTest() : LeakCheck(secureTrackerNames()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
};

// A generator whose draws are fixed by `seed`.
inline RngRef seededRng(uint8_t seed) {
  auto d = orvane::makeRef<orvane::HmacDrbg>();
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  br_hmac_drbg_init(&d->context, &br_sha256_vtable, s.data(), s.size());
  d->seeded = true;
  return newBearSslRng(d);
}

// A Noise channel with a secp256k1 identity, both drawn from `seed`; its
// first draw (after the identity key) is the static key.
inline NoiseRef noiseFor(uint8_t seed) {
  RngRef rng = seededRng(seed);
  auto key = PrivateKey::random(rng.get());
  return Noise::create(rng, key.value());
}

inline Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace p2ptest
