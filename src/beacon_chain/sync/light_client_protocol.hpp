#pragma once
// The light-client request/response protocols: the request bodies the
// served side reads, and the client-side reader of a bootstrap response
// chunk's payload (context bytes, per-fork payload, context and clock
// checks).

#include <cstdint>
#include <string_view>

#include "beacon_chain/networking/eth2_network.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"

namespace beacon_chain {

// The updates-by-range request body.
struct LightClientUpdatesByRangeRequest {
  static constexpr std::string_view typeName = "LightClientUpdatesByRangeRequest";
  uint64_t startPeriod = 0;
  uint64_t reqCount = 0;
  bool operator==(const LightClientUpdatesByRangeRequest&) const = default;
};
SVP_RECORD(LightClientUpdatesByRangeRequest, field("startPeriod", &LightClientUpdatesByRangeRequest::startPeriod),
           field("reqCount", &LightClientUpdatesByRangeRequest::reqCount));

// The payload of one success chunk of a bootstrap response: the fork named
// by its 4 context bytes, that fork's bootstrap, checked against the digest
// of its own epoch and against the node's clock. Errors: UnexpectedEOF,
// InvalidContextBytes, InvalidData and the payload reader's. Raises:
// CancelledError.
template <>
Future<NetRes<ForkedLightClientBootstrap>> readChunkPayload<ForkedLightClientBootstrap>(ConnectionRef conn,
                                                                                        PeerRef peer,
                                                                                        ProtoTopic topic);

}  // namespace beacon_chain
