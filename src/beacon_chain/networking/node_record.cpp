/*
 * Draws a secp256k1 private key from the caller's DRBG, wrapped as the library's generator, and
 * derives the public key from it.
 */
#include "beacon_chain/networking/node_record.hpp"

#include "zeze2r/crypto/rng.hpp"

namespace beacon_chain {

zeze2r::KeyPair getRandomNetKeys(const orvane::HmacDrbgContext& rng) {
  zeze2r::RngRef r = zeze2r::newBearSslRng(rng);
  zeze2r::KeyPair pair;
  pair.seckey = zeze2r::PrivateKey::random(zeze2r::PKScheme::Secp256k1, r.get()).value();
  pair.pubkey = zeze2r::getPublicKey(pair.seckey).value();
  return pair;
}

}  // namespace beacon_chain
