/*
 * Starts the generator from an empty seed, then has BearSSL's system seeder, where there is one,
 * feed it entropy.
 */
#include "orvane/streams/hmacdrbg.hpp"

namespace orvane {

HmacDrbgContext newHmacDrbg() {
  auto rng = makeRef<HmacDrbg>();
  br_hmac_drbg_init(&rng->context, &br_sha256_vtable, nullptr, 0);
  const char* name = nullptr;
  br_prng_seeder seeder = br_prng_seeder_system(&name);
  rng->seeded = seeder != nullptr && seeder(&rng->context.vtable) != 0;
  return rng;
}

}  // namespace orvane
