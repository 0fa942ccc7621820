#pragma once
// A BearSSL HMAC-DRBG generator (SHA-256) seeded from the system, shared by
// reference among its users (WebSocket masking keys and handshake nonces).

#include <bearssl.h>

#include "orvane/rc.hpp"

namespace orvane {

struct HmacDrbg final : RcObject {
  br_hmac_drbg_context context{};
  bool seeded = false;  // the system seeder ran and succeeded
};
using HmacDrbgContext = Ref<HmacDrbg>;

// A new generator seeded through BearSSL's system seeder; `seeded` is false
// when the platform has none or seeding failed (the generator then draws
// from an unseeded state, and callers that need secrecy check the flag).
HmacDrbgContext newHmacDrbg();

}  // namespace orvane
