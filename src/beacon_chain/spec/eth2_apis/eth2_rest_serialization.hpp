#pragma once
// What a beacon REST server answers, turned into values the light-client
// client can use: the Content-Type of a response, the fork it announces in
// "eth-consensus-version", and a bootstrap sent as JSON. None raises for bad
// input: each gives a fixed text the request turns into its own error.

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "orvane/http/vesmar.hpp"
#include "results/results.hpp"

namespace beacon_chain {

// Why a server's answer has no media type to read it by: the server's fault.
enum class MediaTypeError : uint8_t {
  MissingOrIncorrect,  // no Content-Type, or a wildcard one
};
// "Missing or incorrect Content-Type".
std::string_view errorText(MediaTypeError e) noexcept;
inline void appendText(std::string& out, MediaTypeError e) { out += errorText(e); }

// The answer's media type; MissingOrIncorrect for none or a wildcard.
results::Result<vesmar::MediaType, MediaTypeError> decodeMediaType(
    const results::Opt<vesmar::ContentTypeData>& contentType);

// A fork name in any letter case; "Unsupported or invalid beacon block fork
// version" otherwise.
results::Result<ConsensusFork, const char*> decodeString(std::type_identity<ConsensusFork>, std::string_view value);

// Why a JSON body from a server was refused.
enum class JsonBodyError : uint8_t {
  IncorrectContentType,    // a wildcard media type
  UnsupportedContentType,  // a media type other than application/json
  Serialization,           // not the JSON expected (the reason goes to a DEBUG line)
};
// "Incorrect Content-Type", "Content-Type not supported", "Serialization error".
std::string_view errorText(JsonBodyError e) noexcept;
inline void appendText(std::string& out, JsonBodyError e) { out += errorText(e); }

namespace rest_detail {

// Only JSON is read from a server; an absent Content-Type means JSON.
results::Result<void, JsonBodyError> checkJsonContentType(const results::Opt<vesmar::ContentTypeData>& contentType);

// Checks the Content-Type, then runs `read` over the body as JSON (the
// reader's reason and the start of the body go to a DEBUG line).
results::Result<void, JsonBodyError> readJsonBody(std::span<const uint8_t> value,
                                                  const results::Opt<vesmar::ContentTypeData>& contentType,
                                                  const std::function<void(RestReader&)>& read);

// readJsonBody into a fresh T.
template <class T, class Read>
results::Result<T, JsonBodyError> decodeJsonBody(std::span<const uint8_t> value,
                                                 const results::Opt<vesmar::ContentTypeData>& contentType,
                                                 Read&& read) {
  T out;
  if (auto r = readJsonBody(value, contentType, [&](RestReader& r) { read(r, out); }); !r)
    return results::err(r.error());
  return results::ok(std::move(out));
}

}  // namespace rest_detail

// A versioned JSON bootstrap; an absent Content-Type means JSON.
results::Result<ForkedLightClientBootstrap, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientBootstrap>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType);

// A JSON array of versioned updates, by the same rules; more than
// `maxCount` of them raise TooManyValuesError as the first one too many
// begins.
results::Result<std::vector<ForkedLightClientUpdate>, JsonBodyError> decodeBytes(
    std::type_identity<std::vector<ForkedLightClientUpdate>>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType, uint64_t maxCount = std::numeric_limits<uint64_t>::max());

}  // namespace beacon_chain
