#pragma once
// The flattened JWS JSON serialization (RFC 7515 section 7.2.2) that wraps
// every signed ACME request; RS256 is the only algorithm.

#include <memory>

#include "zeze2r/autotls/acme/utils.hpp"

namespace zeze2r {

// {"payload", "protected", "signature"}, in this order. Raises ACMEError.
JsonNode toFlattenedJws(const JsonNode& protectedHeader, const JsonNode& payload,
                        const std::shared_ptr<RsaPrivateKey>& key);

// The same over the empty payload of a POST-as-GET (RFC 8555 section 6.3).
JsonNode toFlattenedJwsEmpty(const JsonNode& protectedHeader, const std::shared_ptr<RsaPrivateKey>& key);

}  // namespace zeze2r
