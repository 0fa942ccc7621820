#include "beacon_chain/sync/light_client_protocol_server.hpp"

#include "strelko/log.hpp"
#include "zeze2r/peerid.hpp"

namespace beacon_chain {

namespace {

ChainDAGRef& dagOf(const PeerRef& peer) {
  const std::shared_ptr<void>& state = getNetworkState(*peer->network, lightClientSyncProtocol());
  return *std::static_pointer_cast<LightClientNetworkState>(state)->dag;
}

// Registering the server requires a serving DAG; a request that still meets
// one that does not is refused like missing data, never a crash.
ChainDAGRef& servingDag(const PeerRef& peer) {
  ChainDAGRef& dag = dagOf(peer);
  if (!dag.lcDataStore.serve) throw ResourceUnavailableError("LC data not served");
  return dag;
}

std::string peerLog(const PeerRef& peer) { return zeze2r::shortLog(peer->peerId); }

template <class Family>
ForkDigest contextOf(const ChainDAGRef& dag, const Forked<Family>& obj) {
  const Epoch epoch = obj.visit([](auto, const auto& x) { return contextEpoch(x); }, [] { return Epoch{0}; });
  return forkDigestAtEpoch(dag, epoch);
}

template <class Family>
std::vector<uint8_t> payloadOf(const Forked<Family>& obj) {
  return obj.visit([](auto, const auto& x) { return ssz_serialization::encode(x); },
                   [] { return std::vector<uint8_t>{}; });
}

// One object of a kind other than None, encoded by the caller (so the
// coroutine frame holds its bytes, not a second copy of the object): the
// quota, then its chunk.
Future<void> writeObject(PeerRef peer, UntypedResponse& response, ForkDigest context, std::vector<uint8_t> payload,
                         int64_t cost, std::string label, bool single) {
  co_await chargeQuota(peer, cost, label);
  if (single)
    SVP_ASSERT(response.writtenChunks == 0,
               "beacon_chain/networking/eth2_network(1196, 3) `UntypedResponse(response).writtenChunks == 0` ");
  response.writtenChunks += 1;
  co_await writeChunk(response.stream, ResponseCode::Success, payload, context.data);
}

Future<void> chargeBucket(PeerRef peer, orvane::Ref<orvane::TokenBucket> bucket, int64_t cost,
                          const std::string& label, bool node) {
  if (orvane::tryConsume(*bucket, cost, orvane::Moment::now())) co_return;
  if (node)
    SVP_DEBUG("Awaiting network quota", topics = "lc_proto", ("peer", peerLog(peer)), ("cost", cost),
              ("protocolId", label));
  else
    SVP_DEBUG("Awaiting peer quota", topics = "lc_proto", ("peer", peerLog(peer)), ("cost", cost),
              ("protocolId", label));
  networkingMetrics().reqrespMessagesThrottled->inc(1, {label});
  co_await orvane::consume(bucket, cost, orvane::Moment::now());
}

template <LCF K>
LcOptimisticUpdate<K> optimisticOf(const LcFinalityUpdate<K>& u) {
  LcOptimisticUpdate<K> o{};
  o.attested_header = u.attested_header;
  o.sync_aggregate = u.sync_aggregate;
  o.signature_slot = u.signature_slot;
  return o;
}

template <class Family>
bool hasParticipants(const Forked<Family>& obj) {
  return obj.visit(
      [](auto, const auto& x) { return ssz_serialization::bitseqs::countOnes(x.sync_aggregate.sync_committee_bits) > 0; },
      [] { return false; });
}

}  // namespace

Future<void> chargeQuota(PeerRef peer, int64_t cost, std::string label) {
  co_await chargeBucket(peer, peer->quota, cost, label, false);
  co_await chargeBucket(peer, peer->network->quota, cost, label, true);
}

ForkedLightClientFinalityUpdate getLightClientFinalityUpdate(const ChainDAGRef& dag) {
  const ForkedLightClientFinalityUpdate& latest = dag.lcDataStore.cache.latest;
  if (!hasParticipants(latest)) return {};
  return latest;
}

ForkedLightClientOptimisticUpdate getLightClientOptimisticUpdate(const ChainDAGRef& dag) {
  ForkedLightClientOptimisticUpdate out;
  dag.lcDataStore.cache.latest.visit(
      [&](auto k, const auto& u) {
        constexpr LCF K = decltype(k)::value;
        out = ForkedLightClientOptimisticUpdate::of<K>(optimisticOf<K>(u));
      },
      [] {});
  if (!hasParticipants(out)) return {};
  return out;
}

uint64_t servedUpdateCount(SyncCommitteePeriod headPeriod, uint64_t startPeriod, uint64_t reqCount) {
  const uint64_t supported =
      startPeriod > headPeriod ? 0 : std::min<uint64_t>(headPeriod + 1 - startPeriod, MAX_REQUEST_LIGHT_CLIENT_UPDATES);
  return std::min(reqCount, supported);
}

Future<void> lightClientBootstrapUserHandler(PeerRef peer, Eth2Digest blockRoot,
                                             SingleChunkResponse<ForkedLightClientBootstrap> response) {
  SVP_TRACE("Received LC bootstrap request", topics = "lc_proto", ("peer", peerLog(peer)),
            ("blockRoot", shortLog(blockRoot)));
  ChainDAGRef& dag = servingDag(peer);
  ForkedLightClientBootstrap bootstrap = getLightClientBootstrap(dag, blockRoot);
  if (bootstrap.kind() == LCF::None) throw ResourceUnavailableError("LC bootstrap unavailable");
  co_await writeObject(peer, *response.r, contextOf(dag, bootstrap), payloadOf(bootstrap), lightClientBootstrapCost,
                       "light_client_bootstrap/1", true);
  SVP_DEBUG("LC bootstrap request done", topics = "lc_proto", ("peer", peerLog(peer)),
            ("blockRoot", shortLog(blockRoot)));
}

Future<void> lightClientUpdatesByRangeUserHandler(
    PeerRef peer, uint64_t startPeriod, uint64_t reqCount,
    MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES> response) {
  SVP_TRACE("Received LC updates by range request", topics = "lc_proto", ("peer", peerLog(peer)),
            ("startPeriod", startPeriod), ("reqCount", reqCount));
  ChainDAGRef& dag = servingDag(peer);
  const SyncCommitteePeriod headPeriod = syncCommitteePeriod(dag.head->bid.slot);
  const uint64_t count = servedUpdateCount(headPeriod, startPeriod, reqCount);
  const uint64_t onePast = startPeriod + count;
  int64_t found = 0;
  for (uint64_t period = startPeriod; period < onePast; ++period) {
    ForkedLightClientUpdate update = getLightClientUpdateForPeriod(dag, period);
    if (update.kind() == LCF::None) continue;
    co_await writeObject(peer, *response.r, contextOf(dag, update), payloadOf(update), lightClientUpdateCost,
                         "light_client_updates_by_range/1", false);
    ++found;
  }
  SVP_DEBUG("LC updates by range request done", topics = "lc_proto", ("peer", peerLog(peer)),
            ("startPeriod", startPeriod), ("count", count), ("found", found));
}

Future<void> lightClientFinalityUpdateUserHandler(PeerRef peer,
                                                  SingleChunkResponse<ForkedLightClientFinalityUpdate> response) {
  SVP_TRACE("Received LC finality update request", topics = "lc_proto", ("peer", peerLog(peer)));
  ChainDAGRef& dag = servingDag(peer);
  ForkedLightClientFinalityUpdate update = getLightClientFinalityUpdate(dag);
  if (update.kind() == LCF::None) throw ResourceUnavailableError("LC finality update unavailable");
  co_await writeObject(peer, *response.r, contextOf(dag, update), payloadOf(update), lightClientFinalityUpdateCost,
                       "light_client_finality_update/1", true);
  SVP_DEBUG("LC finality update request done", topics = "lc_proto", ("peer", peerLog(peer)));
}

Future<void> lightClientOptimisticUpdateUserHandler(PeerRef peer,
                                                    SingleChunkResponse<ForkedLightClientOptimisticUpdate> response) {
  SVP_TRACE("Received LC optimistic update request", topics = "lc_proto", ("peer", peerLog(peer)));
  ChainDAGRef& dag = servingDag(peer);
  ForkedLightClientOptimisticUpdate update = getLightClientOptimisticUpdate(dag);
  if (update.kind() == LCF::None) throw ResourceUnavailableError("LC optimistic update unavailable");
  co_await writeObject(peer, *response.r, contextOf(dag, update), payloadOf(update), lightClientOptimisticUpdateCost,
                       "light_client_optimistic_update/1", true);
  SVP_DEBUG("LC optimistic update request done", topics = "lc_proto", ("peer", peerLog(peer)));
}

// ---- mounting ----

IncomingService<Eth2Digest> lightClientBootstrapService() {
  return {"lightClientBootstrapObj", ProtoTopic::LcProto, [](PeerRef peer, ConnectionRef conn, Eth2Digest root) {
            auto r = initResponse<SingleChunkResponse<ForkedLightClientBootstrap>>(peer, conn);
            return lightClientBootstrapUserHandler(std::move(peer), root, std::move(r));
          }};
}

IncomingService<LightClientUpdatesByRangeRequest> lightClientUpdatesByRangeService() {
  using R = MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>;
  return {"lightClientUpdatesByRangeObj", ProtoTopic::LcProto,
          [](PeerRef peer, ConnectionRef conn, LightClientUpdatesByRangeRequest req) {
            auto r = initResponse<R>(peer, conn);
            return lightClientUpdatesByRangeUserHandler(std::move(peer), req.startPeriod, req.reqCount, std::move(r));
          }};
}

IncomingService<EmptyRequest> lightClientFinalityUpdateService() {
  return {"lightClientFinalityUpdateObj", ProtoTopic::LcProto, [](PeerRef peer, ConnectionRef conn, EmptyRequest) {
            auto r = initResponse<SingleChunkResponse<ForkedLightClientFinalityUpdate>>(peer, conn);
            return lightClientFinalityUpdateUserHandler(std::move(peer), std::move(r));
          }};
}

IncomingService<EmptyRequest> lightClientOptimisticUpdateService() {
  return {"lightClientOptimisticUpdateObj", ProtoTopic::LcProto, [](PeerRef peer, ConnectionRef conn, EmptyRequest) {
            auto r = initResponse<SingleChunkResponse<ForkedLightClientOptimisticUpdate>>(peer, conn);
            return lightClientOptimisticUpdateUserHandler(std::move(peer), std::move(r));
          }};
}

namespace {

template <class T>
void mountService(Eth2Node& node, std::string_view protocolId, IncomingService<T> svc) {
  Eth2Node* n = &node;
  mountIncomingStreams(node, protocolId, [n, svc](ConnectionRef conn, std::string proto) {
    return handleIncomingStream<T>(n, std::move(conn), std::string(proto), svc);
  });
}

void lightClientBootstrapMounter(Eth2Node& node) {
  mountService(node, lightClientBootstrapProtocolId, lightClientBootstrapService());
}
void lightClientUpdatesByRangeMounter(Eth2Node& node) {
  mountService(node, lightClientUpdatesByRangeProtocolId, lightClientUpdatesByRangeService());
}
void lightClientFinalityUpdateMounter(Eth2Node& node) {
  mountService(node, lightClientFinalityUpdateProtocolId, lightClientFinalityUpdateService());
}
void lightClientOptimisticUpdateMounter(Eth2Node& node) {
  mountService(node, lightClientOptimisticUpdateProtocolId, lightClientOptimisticUpdateService());
}

}  // namespace

void installLightClientServer() {
  ProtocolInfo p = lightClientSyncProtocol();
  void (*const mounters[])(Eth2Node&) = {&lightClientBootstrapMounter, &lightClientUpdatesByRangeMounter,
                                         &lightClientFinalityUpdateMounter, &lightClientOptimisticUpdateMounter};
  SVP_ASSERT(p->messages.size() == std::size(mounters), "the light-client protocol has four messages");
  for (size_t i = 0; i < std::size(mounters); ++i)
    if (!p->messages[i].protocolMounter) p->messages[i].protocolMounter = mounters[i];
}

void registerLightClientServer(Eth2Node& node, ChainDAGRef& dag) {
  SVP_ASSERT(dag.lcDataStore.serve && dag.lcDataStore.db != nullptr, "`dag.lcDataStore.serve`");
  installLightClientServer();
  auto state = std::make_shared<LightClientNetworkState>();
  state->dag = &dag;
  registerProtocol(node, lightClientSyncProtocol(), std::move(state));
}

}  // namespace beacon_chain
