#pragma once
// The light-client request/response protocols, client side: the protocol
// ids and limits, the reader of one success chunk's payload (context bytes,
// the fork's payload, context and clock checks) for each of the four forked
// objects, and the four requests to one peer. The range request's body is
// declared with the incoming-stream handler (eth2_protocol_dsl.hpp).

#include <cstdint>
#include <string_view>
#include <vector>

#include "beacon_chain/networking/eth2_network.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"

namespace beacon_chain {

inline constexpr std::string_view lightClientBootstrapProtocolId =
    "/eth2/beacon_chain/req/light_client_bootstrap/1/ssz_snappy";
inline constexpr std::string_view lightClientUpdatesByRangeProtocolId =
    "/eth2/beacon_chain/req/light_client_updates_by_range/1/ssz_snappy";
inline constexpr std::string_view lightClientFinalityUpdateProtocolId =
    "/eth2/beacon_chain/req/light_client_finality_update/1/ssz_snappy";
inline constexpr std::string_view lightClientOptimisticUpdateProtocolId =
    "/eth2/beacon_chain/req/light_client_optimistic_update/1/ssz_snappy";

// The most updates one range response may hold; a larger count is lowered
// to it before the request is sent.
inline constexpr uint64_t MAX_REQUEST_LIGHT_CLIENT_UPDATES = 128;

// Whole-exchange deadlines: a peer that sends each chunk just within the
// per-chunk time-out cannot hold the request (and its pool peer) longer.
inline orvane::Duration lcSingleRequestDeadline() { return orvane::seconds(10); }
inline orvane::Duration lcRangeRequestDeadline() { return orvane::seconds(60); }

// A success chunk's payload of a light-client response, read and not yet
// decoded: the 4 context bytes, the fork they name and that fork's bytes.
struct ForkedChunkBytes {
  ForkDigest context;
  ConsensusFork fork = ConsensusFork::phase0;
  ChunkBytes bytes;
};

// The two stages of such a payload. `read`: the context bytes, the fork
// they name, its payload within the size bound of its type; errors
// UnexpectedEOF, InvalidContextBytes and readChunkBytes'; raises
// CancelledError (also inside the context bytes: a time-out or a stop must
// end the read, not pass for a short answer). `decode`: that fork's object
// with the SSZ and fork checks of the REST bodies, then checked against the
// digest of its own epoch and against the node's clock; errors
// InvalidSszBytes, InvalidContextBytes, InvalidData.
template <class T>
struct ForkedPayloadCodec {
  using Raw = ForkedChunkBytes;
  static Future<NetRes<ForkedChunkBytes>> read(ConnectionRef conn, PeerRef peer, ProtoTopic topic);
  static NetRes<void> decode(ForkedChunkBytes&& raw, const Peer& peer, T& out);
};
template <>
struct PayloadCodec<ForkedLightClientBootstrap> : ForkedPayloadCodec<ForkedLightClientBootstrap> {};
template <>
struct PayloadCodec<ForkedLightClientUpdate> : ForkedPayloadCodec<ForkedLightClientUpdate> {};
template <>
struct PayloadCodec<ForkedLightClientFinalityUpdate> : ForkedPayloadCodec<ForkedLightClientFinalityUpdate> {};
template <>
struct PayloadCodec<ForkedLightClientOptimisticUpdate> : ForkedPayloadCodec<ForkedLightClientOptimisticUpdate> {};

// The four requests to one peer (held by the caller). Each chunk and the
// stream opening within `timeout`; the whole exchange within
// lcSingleRequestDeadline() (lcRangeRequestDeadline() for the range).
// Failures are NetRes errors and change the peer's score by their kind.
// Raises: CancelledError.
Future<NetRes<ForkedLightClientBootstrap>> lightClientBootstrap(PeerRef peer, Eth2Digest blockRoot,
                                                                orvane::Duration timeout);
// `count` above MAX_REQUEST_LIGHT_CLIENT_UPDATES is sent as that limit; a
// response of more chunks is ResponseChunkOverflow. `deadline` bounds the
// whole exchange.
Future<NetRes<std::vector<ForkedLightClientUpdate>>> lightClientUpdatesByRange(
    PeerRef peer, SyncCommitteePeriod startPeriod, uint64_t count, orvane::Duration timeout,
    orvane::Duration deadline = lcRangeRequestDeadline());
Future<NetRes<ForkedLightClientFinalityUpdate>> lightClientFinalityUpdate(PeerRef peer, orvane::Duration timeout);
Future<NetRes<ForkedLightClientOptimisticUpdate>> lightClientOptimisticUpdate(PeerRef peer, orvane::Duration timeout);

}  // namespace beacon_chain
