#pragma once
// The served side of the four light-client request/response protocols:
// bootstrap by block root, best updates by period range, and the latest
// finality and optimistic updates, answered from a chain DAG's light-client
// data. Each object written costs tokens of the peer's and then the node's
// quota (on top of the request's own charge) and goes out as one chunk
// whose context bytes are the fork digest of the object's epoch.
//
// Everything runs on the event-loop thread; the DAG is read synchronously
// between the quota waits and the chunk writes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"

namespace beacon_chain {

// The protocol's state on a node that serves it.
struct LightClientNetworkState {
  ChainDAGRef* dag = nullptr;
};

// The protocol ids and MAX_REQUEST_LIGHT_CLIENT_UPDATES come with the
// client side (light_client_protocol.hpp).

// Tokens one written object costs on each bucket.
inline constexpr int64_t lightClientBootstrapCost = 200000;
inline constexpr int64_t lightClientUpdateCost = 200;
inline constexpr int64_t lightClientFinalityUpdateCost = 2000;
inline constexpr int64_t lightClientOptimisticUpdateCost = 2000;

// The incoming protocols as mounted: message name, topic and handler.
IncomingService<Eth2Digest> lightClientBootstrapService();
IncomingService<LightClientUpdatesByRangeRequest> lightClientUpdatesByRangeService();
IncomingService<EmptyRequest> lightClientFinalityUpdateService();
IncomingService<EmptyRequest> lightClientOptimisticUpdateService();

// Puts the four mounters into the protocol's record (once per process).
void installLightClientServer();
// Starts serving the DAG's light-client data on the node: the protocol's
// state at its index and the four protocol ids mounted. The DAG must serve
// light-client data (lcDataStore.serve, with its database set).
void registerLightClientServer(Eth2Node& node, ChainDAGRef& dag);

// The latest finality update, and the optimistic update made from it, when
// it has at least one participant; kind None otherwise.
ForkedLightClientFinalityUpdate getLightClientFinalityUpdate(const ChainDAGRef& dag);
ForkedLightClientOptimisticUpdate getLightClientOptimisticUpdate(const ChainDAGRef& dag);

// Takes `cost` tokens from the peer's bucket, then from the node's; a wait
// is logged and counted as throttled under `label` (copied when it must
// wait). Raises: CancelledError.
Future<void> chargeQuota(PeerRef peer, int64_t cost, std::string_view label);

// The request handlers. Each raises ResourceUnavailableError when there is
// nothing to send (and when the DAG does not serve light-client data), the
// stream's errors of a failed write, and CancelledError.
Future<void> lightClientBootstrapUserHandler(PeerRef peer, Eth2Digest blockRoot,
                                             SingleChunkResponse<ForkedLightClientBootstrap> response);
Future<void> lightClientUpdatesByRangeUserHandler(
    PeerRef peer, uint64_t startPeriod, uint64_t reqCount,
    MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES> response);
Future<void> lightClientFinalityUpdateUserHandler(PeerRef peer,
                                                  SingleChunkResponse<ForkedLightClientFinalityUpdate> response);
Future<void> lightClientOptimisticUpdateUserHandler(PeerRef peer,
                                                    SingleChunkResponse<ForkedLightClientOptimisticUpdate> response);

// The number of periods a range request is served: from startPeriod, at
// most 128, never past the head's period.
uint64_t servedUpdateCount(SyncCommitteePeriod headPeriod, uint64_t startPeriod, uint64_t reqCount);

}  // namespace beacon_chain
