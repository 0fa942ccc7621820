#pragma once
// Decoding of beacon REST bodies by Content-Type: the JSON decoders of the
// light-client answers and of the servers' error message, and the parsing of
// the fork header and of the media type. The decoders return a short error
// text instead of raising for bad input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "results/results.hpp"
#include "vesmar/vesmar.hpp"

namespace beacon_chain {

// The error body of a beacon REST server.
struct RestErrorMessage {
  int64_t code = 0;
  std::string message;
  std::optional<std::vector<std::string>> stacktraces;
  bool operator==(const RestErrorMessage&) const = default;
};

// A fork name in any letter case; error "Unsupported or invalid beacon block fork version".
results::Result<ConsensusFork, std::string> decodeConsensusForkString(std::string_view text);

// Error "Missing or incorrect Content-Type" without one or for a wildcard.
results::Result<vesmar::MediaType, std::string> decodeMediaType(const std::optional<vesmar::ContentTypeData>& ct);

// The JSON decoders: a missing Content-Type counts as application/json.
// Errors: "Incorrect Content-Type", "Content-Type not supported",
// "Serialization error" (with a DEBUG record of why).
template <class T>
results::Result<T, std::string> decodeBytes(std::span<const uint8_t> value,
                                            const std::optional<vesmar::ContentTypeData>& contentType);

extern template results::Result<ForkedLightClientBootstrap, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
extern template results::Result<ForkedLightClientFinalityUpdate, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
extern template results::Result<ForkedLightClientOptimisticUpdate, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
extern template results::Result<std::vector<ForkedLightClientUpdate>, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);
extern template results::Result<RestErrorMessage, std::string> decodeBytes(
    std::span<const uint8_t>, const std::optional<vesmar::ContentTypeData>&);

// Reads one error message from JSON text; raises the SerializationError family.
RestErrorMessage readRestErrorMessage(std::string_view json);

// Server-chosen text made safe for an error message or a log line: escaped
// like the log sink escapes values and cut to `maxLen` bytes of input.
std::string sanitizeServerText(std::string_view text, size_t maxLen = 256);

}  // namespace beacon_chain
