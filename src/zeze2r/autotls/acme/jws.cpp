#include "zeze2r/autotls/acme/jws.hpp"

#include <bearssl.h>

#include <vector>

#include "hashes/sha2.hpp"

namespace zeze2r {

// Signatures are copied out through a buffer of this size.
constexpr size_t kMaxSignatureBytes = 4096;

namespace {
JsonNode flattened(const JsonNode& protectedHeader, const JsonNode* payload,
                   const std::shared_ptr<RsaPrivateKey>& key) {
  const JsonNode* alg = protectedHeader.find("alg");
  if (alg == nullptr || !alg->isString() || alg->getStr() != "RS256")
    throw ACMEError("Unsupported JWS algorithm: " + (alg != nullptr ? alg->getStr() : std::string()));

  std::string signingInput = base64UrlEncode(protectedHeader.toText());
  const size_t protectedLen = signingInput.size();
  std::string encodedPayload = payload != nullptr ? base64UrlEncode(payload->toText()) : std::string();
  signingInput += '.';
  signingInput += encodedPayload;

  if (!key || key->seck.n_bitlen == 0) throw ACMEError("Failed to create JWS signature");
  const size_t sigLen = (key->seck.n_bitlen + 7) / 8;
  if (sigLen > kMaxSignatureBytes) throw ACMEError("Failed to encode JWS signature bytes");
  auto digest = hashes::sha256::digest(std::string_view(signingInput));
  std::vector<uint8_t> sig(sigLen);
  if (br_rsa_pkcs1_sign_get_default()(BR_HASH_OID_SHA256, digest.data.data(), digest.data.size(), &key->seck,
                                      sig.data()) != 1)
    throw ACMEError("Failed to create JWS signature");

  JsonNode jws = JsonNode::newObject();
  jws.add("payload", JsonNode::of(encodedPayload));
  jws.add("protected", JsonNode::of(std::string_view(signingInput).substr(0, protectedLen)));
  jws.add("signature", JsonNode::of(base64UrlEncode(sig)));
  return jws;
}
}  // namespace

JsonNode toFlattenedJws(const JsonNode& protectedHeader, const JsonNode& payload,
                        const std::shared_ptr<RsaPrivateKey>& key) {
  return flattened(protectedHeader, &payload, key);
}

JsonNode toFlattenedJwsEmpty(const JsonNode& protectedHeader, const std::shared_ptr<RsaPrivateKey>& key) {
  return flattened(protectedHeader, nullptr, key);
}

}  // namespace zeze2r
