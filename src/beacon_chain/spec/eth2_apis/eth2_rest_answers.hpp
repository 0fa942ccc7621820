#pragma once
// The JSON answers of the light-client requests beside the bootstrap and the
// updates list: the finality and optimistic updates, and the error message a
// server sends with a failure status. Like the other REST body decoders they
// never raise for bad input and give a fixed text instead.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"

namespace beacon_chain {

// The error body of a beacon REST server.
struct RestErrorMessage {
  int64_t code = 0;
  std::string message;
  std::optional<std::vector<std::string>> stacktraces;
  bool operator==(const RestErrorMessage&) const = default;
};

// Reads one error message from JSON text; raises the SerializationError family.
RestErrorMessage readRestErrorMessage(std::string_view json);

// An absent Content-Type means JSON; a refusal is one of the JsonBodyError
// kinds.
results::Result<ForkedLightClientFinalityUpdate, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientFinalityUpdate>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType);
results::Result<ForkedLightClientOptimisticUpdate, JsonBodyError> decodeBytes(
    std::type_identity<ForkedLightClientOptimisticUpdate>, std::span<const uint8_t> value,
    const results::Opt<vesmar::ContentTypeData>& contentType);
results::Result<RestErrorMessage, JsonBodyError> decodeBytes(std::type_identity<RestErrorMessage>,
                                                             std::span<const uint8_t> value,
                                                             const results::Opt<vesmar::ContentTypeData>& contentType);

}  // namespace beacon_chain
