#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "serialization/errors.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

results::Result<vesmar::MediaType, std::string> decodeMediaType(
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  if (contentType.isNone() || vesmar::isWildCard(contentType.value().mediaType))
    return results::err(std::string("Missing or incorrect Content-Type"));
  return results::ok(contentType.value().mediaType);
}

results::Result<ConsensusFork, const char*> decodeString(std::type_identity<ConsensusFork>, std::string_view value) {
  auto f = rest_detail::consensusForkFromText(value);
  if (!f) return results::err("Unsupported or invalid beacon block fork version");
  return results::ok(f.value());
}

namespace {

// Only JSON is read here; an absent Content-Type means JSON.
const char* checkJsonContentType(const results::Opt<vesmar::ContentTypeData>& contentType) {
  const vesmar::MediaType json{"application", "json"};
  vesmar::MediaType chosen = json;
  if (contentType.isSome()) {
    if (vesmar::isWildCard(contentType.value().mediaType)) return "Incorrect Content-Type";
    chosen = contentType.value().mediaType;
  }
  if (vesmar::cmp(chosen, json) != 0) return "Content-Type not supported";
  return nullptr;
}

template <class T, class Read>
results::Result<T, const char*> decodeJsonBody(std::span<const uint8_t> value,
                                               const results::Opt<vesmar::ContentTypeData>& contentType, Read&& read) {
  if (const char* e = checkJsonContentType(contentType)) return results::err(e);
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  T out;
  try {
    auto s = streams::unsafeMemoryInput(text);
    rest_detail::RestReader r(s);
    read(r, out);
  } catch (const serialization::SerializationError& e) {
    const std::string err = e.formatMsg("<data>");
    const std::string data(text);
    SVP_DEBUG("Failed to deserialize REST JSON data", ("err", err), ("data", data));
    return results::err("Serialization error");
  }
  return results::ok(std::move(out));
}

}  // namespace

results::Result<ForkedLightClientBootstrap, const char*> decodeBytes(
    std::type_identity<ForkedLightClientBootstrap>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  return decodeJsonBody<ForkedLightClientBootstrap>(
      value, contentType, [](rest_detail::RestReader& r, ForkedLightClientBootstrap& out) {
        readVersionedLcObject(r, out);
      });
}

results::Result<std::vector<ForkedLightClientUpdate>, const char*> decodeBytes(
    std::type_identity<std::vector<ForkedLightClientUpdate>>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType) {
  return decodeJsonBody<std::vector<ForkedLightClientUpdate>>(value, contentType, readVersionedLcUpdates);
}

}  // namespace beacon_chain
