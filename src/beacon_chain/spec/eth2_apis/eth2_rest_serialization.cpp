/*
 * Turns a server's answer into a media type, a fork or light-client objects, with bad input
 * reported as an error value. Both decodeBytes overloads hand a lambda to decodeJsonBody, which
 * runs it through readJsonBody: the Content-Type is checked first, then the lambda pulls the value
 * from a reader over the body, and a SerializationError becomes JsonBodyError::Serialization. Too
 * many updates is the exception: that error is raised through to the caller.
 */
#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "serialization/errors.hpp"
#include "streams/inputs.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

std::string_view errorText(MediaTypeError e) noexcept {
  switch (e) {
    case MediaTypeError::MissingOrIncorrect: return "Missing or incorrect Content-Type";
  }
  return "?";
}

results::Result<vesmar::MediaType, MediaTypeError> decodeMediaType(
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  // Unlike checkJsonContentType, which takes an absent Content-Type as JSON, this refuses it. The
  // isNone test comes first, as value() is read only when there is one.
  if (contentType.isNone() || vesmar::isWildCard(contentType.value().mediaType))
    return results::err(MediaTypeError::MissingOrIncorrect);
  return results::ok(contentType.value().mediaType);
}

results::Result<ConsensusFork, const char*> decodeString(std::type_identity<ConsensusFork>, std::string_view value) {
  auto f = rest_detail::consensusForkFromText(value);
  // The reader's own error text, which quotes the server, is dropped for a fixed literal, so the
  // returned pointer stays valid.
  if (!f) return results::err("Unsupported or invalid beacon block fork version");
  return results::ok(f.value());
}

std::string_view errorText(JsonBodyError e) noexcept {
  switch (e) {
    case JsonBodyError::IncorrectContentType: return "Incorrect Content-Type";
    case JsonBodyError::UnsupportedContentType: return "Content-Type not supported";
    case JsonBodyError::Serialization: return "Serialization error";
  }
  return "?";
}

namespace rest_detail {

results::Result<void, JsonBodyError> checkJsonContentType(const results::Opt<vesmar::ContentTypeData>& contentType) {
  const vesmar::MediaType json{"application", "json"};
  vesmar::MediaType chosen = json;
  if (contentType.isSome()) {
    if (vesmar::isWildCard(contentType.value().mediaType)) return results::err(JsonBodyError::IncorrectContentType);
    chosen = contentType.value().mediaType;
  }
  // An absent header leaves `chosen` equal to `json` and passes; "text/plain" fails here, while a
  // wildcard has already returned its own error.
  if (vesmar::cmp(chosen, json) != 0) return results::err(JsonBodyError::UnsupportedContentType);
  return results::ok();
}

results::Result<void, JsonBodyError> readJsonBody(std::span<const uint8_t> value,
                                                  const results::Opt<vesmar::ContentTypeData>& contentType,
                                                  const std::function<void(RestReader&)>& read) {
  // How much of a server's body a log line shows.
  constexpr size_t maxLoggedServerText = 1024;
  if (auto c = checkJsonContentType(contentType); !c) return c;
  // A view, not a copy: the caller's bytes must stay alive until the read and the log line are
  // done.
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  try {
    auto s = streams::unsafeMemoryInput(text);
    RestReader r(s);
    // TooManyValuesError is no SerializationError, so the handler below lets it pass.
    read(r);
  } catch (const serialization::SerializationError& e) {
    // The sink escapes the server's bytes; the length is bounded here.
    const std::string why = e.formatMsg("<data>").substr(0, maxLoggedServerText);
    // substr clamps to the body's end: 300 bytes are shown whole, 5000 are cut to 1024.
    const std::string_view data = text.substr(0, maxLoggedServerText);
    SVP_DEBUG("Failed to deserialize REST JSON data", ("err", why), ("data", data));
    return results::err(JsonBodyError::Serialization);
  }
  return results::ok();
}

}  // namespace rest_detail

results::Result<ForkedLightClientBootstrap, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientBootstrap>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  return rest_detail::decodeJsonBody<ForkedLightClientBootstrap>(
      value, contentType,
      [](rest_detail::RestReader& r, ForkedLightClientBootstrap& out) { readVersionedLcObject(r, out); });
}

results::Result<std::vector<ForkedLightClientUpdate>, JsonBodyError> decodeBytes(
    std::type_identity<std::vector<ForkedLightClientUpdate>>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType, uint64_t maxCount) {
  return rest_detail::decodeJsonBody<std::vector<ForkedLightClientUpdate>>(
      value, contentType, [maxCount](rest_detail::RestReader& r, std::vector<ForkedLightClientUpdate>& out) {
        readVersionedLcUpdates(r, out, maxCount);
      });
}

}  // namespace beacon_chain
