#pragma once
// What a beacon REST server answers, turned into values the light-client
// client can use: the Content-Type of a response, the fork it announces in
// "eth-consensus-version", and a bootstrap sent as JSON. None raises for bad
// input: each gives a fixed text the request turns into its own error.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "results/results.hpp"
#include "vesmar/vesmar.hpp"

namespace beacon_chain {

// "Missing or incorrect Content-Type" for none or a wildcard.
results::Result<vesmar::MediaType, std::string> decodeMediaType(const results::Opt<vesmar::ContentTypeData>& contentType);

// A fork name in any letter case; "Unsupported or invalid beacon block fork
// version" otherwise.
results::Result<ConsensusFork, const char*> decodeString(std::type_identity<ConsensusFork>, std::string_view value);

// A versioned JSON bootstrap; an absent Content-Type means JSON. Errors:
// "Incorrect Content-Type", "Content-Type not supported", "Serialization
// error" (the reason goes to a DEBUG line).
results::Result<ForkedLightClientBootstrap, const char*> decodeBytes(
    std::type_identity<ForkedLightClientBootstrap>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType);

// A JSON array of versioned updates, by the same rules.
results::Result<std::vector<ForkedLightClientUpdate>, const char*> decodeBytes(
    std::type_identity<std::vector<ForkedLightClientUpdate>>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType);

}  // namespace beacon_chain
