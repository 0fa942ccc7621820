#pragma once
// Bounded reading of an HTTP response body from an untrusted server.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvane/http/httpclient.hpp"

namespace beacon_chain {

// The whole body when it fits in `maxBytes`, none when more may follow.
// The body reader is always closed; the response is finished on success.
// Raises: CancelledError, HttpReadError ("Could not read response").
orvane::Future<std::optional<std::vector<uint8_t>>> getBodyBytesWithCap(orvane::HttpClientResponseRef response,
                                                                        int maxBytes);

}  // namespace beacon_chain
