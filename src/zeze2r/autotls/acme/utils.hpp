#pragma once
// The small building blocks under the ACME client (RFC 8555): the error
// kinds of the whole ACME layer, a strict header lookup, base64url text, the
// JSON body of a response and the certificate signing request.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json_serialization/node.hpp"
#include "orvane/futures.hpp"
#include "orvane/http/httpclient.hpp"
#include "orvane/http/httptable.hpp"
#include "zeze2r/crypto/rsa.hpp"
#include "zeze2r/errors.hpp"

namespace zeze2r {

using json_serialization::JsonNode;

SVP_DECLARE_ERROR(ACMEError, LPError);
// The ACME server could not be reached or talked to.
SVP_DECLARE_ERROR(ACMENetworkError, ACMEError);

// The header's values joined with ","; raises results::ValueError
// "key <key> not present in headers" when it is absent.
std::string keyOrError(const orvane::HttpTable& table, std::string_view key);

// base64url (RFC 4648 section 5) without "=" padding.
std::string base64UrlEncode(std::span<const uint8_t> data);
std::string base64UrlEncode(std::string_view text);

// The whole body parsed as one JSON document; an empty body is {}.
// Raises ACMEError, CancelledError.
orvane::Future<JsonNode> getResponseBody(orvane::HttpClientResponseRef response);

// A PKCS#10 request (DER, base64url) for the one DNS name `domain`, with an
// empty subject, signed by `keyPair` with SHA-256. Raises ACMEError.
std::string createCSR(std::string_view domain, const std::shared_ptr<RsaPrivateKey>& keyPair);

}  // namespace zeze2r
