/*
 * Answers light-client requests from a chain DAG's stored and cached data. Registration keeps a
 * pointer to the DAG as protocol state and mounts the stream handlers; a request then goes through
 * a service lambda to its user handler, which finds the DAG through the peer's network, builds an
 * encoded chunk and passes it to writeObject. Tokens are taken from the peer's bucket and then the
 * node's before a chunk is written, and already before the lookup where that may replay states.
 * The latest finality and optimistic answers both come from one cached finality update.
 */
#include "beacon_chain/sync/light_client_protocol_server.hpp"

#include "strelko/log.hpp"
#include "zeze2r/peerid.hpp"

namespace beacon_chain {

namespace {

// Follows the pointer that registerLightClientServer stored, so it may run only for a node on
// which the protocol was registered. The DAG is borrowed and must outlive the requests being
// served.
ChainDAGRef& dagOf(const PeerRef& peer) {
  return *networkStateAs<LightClientNetworkState>(*peer->network, lightClientSyncProtocol()).dag;
}

// Registering the server requires a serving DAG; a request that still meets
// one that does not is refused like missing data, never a crash.
ChainDAGRef& servingDag(const PeerRef& peer) {
  ChainDAGRef& dag = dagOf(peer);
  if (!dag.lcDataStore.serve) throw ResourceUnavailableError("LC data not served");
  return dag;
}

std::string peerLog(const PeerRef& peer) { return zeze2r::shortLog(peer->peerId); }

// The epoch comes from contextEpoch, the same function the client's decode uses to check the
// digest; the two sides must agree or the chunk is refused with InvalidContextBytes.
template <class Family>
ForkDigest contextOf(const ChainDAGRef& dag, const Forked<Family>& obj) {
  const Epoch epoch = obj.visit([](auto, const auto& x) { return contextEpoch(x); }, [] { return Epoch{0}; });
  return forkDigestAtEpoch(dag, epoch);
}

// Kind None encodes to no bytes; latestChunk refuses that kind before it gets here, so an empty
// payload is not sent as a success.
template <class Family>
std::vector<uint8_t> payloadOf(const Forked<Family>& obj) {
  return obj.visit([](auto, const auto& x) { return ssz_serialization::encode(x); },
                   [] { return std::vector<uint8_t>{}; });
}

// One success chunk of an object's SSZ bytes, with the digest of the epoch
// of its context slot.
std::vector<uint8_t> chunkOf(const ChainDAGRef& dag, Slot contextSlot, std::span<const uint8_t> ssz) {
  // Stored objects arrive as ready SSZ bytes with their slot beside them, so the digest is found
  // without decoding the object again.
  return encodeChunk(ResponseCode::Success, ssz, forkDigestAtEpoch(dag, epochOf(contextSlot)).data);
}

// One encoded chunk of an object of a kind other than None: the quota
// (unless the caller charged it before producing the object), then the
// chunk. The coroutine frame holds the chunk's bytes only.
Future<void> writeObject(PeerRef peer, UntypedResponse& response, std::vector<uint8_t> chunk, int64_t cost,
                         std::string_view label, bool single, bool charged) {
  // The charge comes before the counter and the write: a request cancelled while waiting for
  // tokens has neither counted nor sent this chunk.
  if (!charged) co_await chargeQuota(peer, cost, label);
  if (single)
    SVP_ASSERT(response.writtenChunks == 0,
               "beacon_chain/networking/eth2_network(1196, 3) `UntypedResponse(response).writtenChunks == 0` ");
  // Counted before the write is awaited, so a chunk whose write fails is included in writtenChunks
  // as well.
  response.writtenChunks += 1;
  co_await response.stream->write(std::move(chunk));
}

// A bucket's wait, after tryConsume failed at once.
Future<void> awaitBucket(PeerRef peer, orvane::Ref<orvane::TokenBucket> bucket, int64_t cost, std::string label,
                         bool node) {
  if (node)
    SVP_DEBUG("Awaiting network quota", topics = "lc_proto", ("peer", peerLog(peer)), ("cost", cost),
              ("protocolId", label));
  else
    SVP_DEBUG("Awaiting peer quota", topics = "lc_proto", ("peer", peerLog(peer)), ("cost", cost),
              ("protocolId", label));
  // Reached once for each bucket that makes a request wait; a charge held up by both the peer's
  // and the node's bucket adds 2 to this counter.
  networkingMetrics().reqrespMessagesThrottled->inc(1, {label});
  co_await orvane::consume(bucket, cost, orvane::Moment::now());
}

// Tries again without waiting first, since chargeAfterPeerWait gets here without having asked the
// node's bucket. On the path from chargeQuota this is a second try, which relies on a failed
// tryConsume taking nothing.
Future<void> chargeNodeBucket(PeerRef peer, int64_t cost, std::string label) {
  orvane::Ref<orvane::TokenBucket> node = peer->network->requestQuota();
  if (!orvane::tryConsume(*node, cost, orvane::Moment::now())) co_await awaitBucket(peer, node, cost, label, true);
}

// Keeps the order peer first, node second, so a peer that has used up its own tokens waits without
// holding any of the node's.
Future<void> chargeAfterPeerWait(PeerRef peer, int64_t cost, std::string label) {
  co_await awaitBucket(peer, peer->quota, cost, label, false);
  co_await chargeNodeBucket(peer, cost, label);
}

// An optimistic update is the finality update without its finality part, in the same fork K. The
// sync aggregate and signature slot are carried over unchanged, since they attest to the same
// header.
template <LCF K>
LcOptimisticUpdate<K> optimisticOf(const LcFinalityUpdate<K>& u) {
  LcOptimisticUpdate<K> o{};
  o.attested_header = u.attested_header;
  o.sync_aggregate = u.sync_aggregate;
  o.signature_slot = u.signature_slot;
  return o;
}

// Counts the set bits of the sync committee; an object of kind None has no participants, so the
// getters below turn it into None again.
template <class Family>
bool hasParticipants(const Forked<Family>& obj) {
  return obj.visit(
      [](auto, const auto& x) {
        return ssz_serialization::bitseqs::countOnes(x.sync_aggregate.sync_committee_bits) > 0;
      },
      [] { return false; });
}

}  // namespace

// Each bucket is charged once on every path. If the peer's bucket pays and the node's cannot, the
// peer's tokens stay spent and only the node's share is awaited. The slow paths copy the label
// into a string because their coroutines may outlive the caller's view.
Future<void> chargeQuota(PeerRef peer, int64_t cost, std::string_view label) {
  // Both buckets paying at once is the common case: no coroutine, no copy
  // of the label.
  if (!orvane::tryConsume(*peer->quota, cost, orvane::Moment::now()))
    return chargeAfterPeerWait(std::move(peer), cost, std::string(label));
  if (!orvane::tryConsume(*peer->network->requestQuota(), cost, orvane::Moment::now()))
    return chargeNodeBucket(std::move(peer), cost, std::string(label));
  // Nothing to wait for, so the caller gets a future that is already complete and its co_await has
  // no tokens left to wait on.
  auto done = orvane::newFuture<void>();
  orvane::complete(done);
  return done;
}

ForkedLightClientFinalityUpdate getLightClientFinalityUpdate(const ChainDAGRef& dag) {
  const ForkedLightClientFinalityUpdate& latest = dag.lcDataStore.cache.latest;
  if (!hasParticipants(latest)) return {};
  return latest;
}

// The result is derived from the cached finality update at each call, not stored, so both getters
// reflect the same cached object.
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
  // The comparison comes before the subtraction because the values are unsigned: with the head in
  // period 10 and a start of 12, 10 + 1 - 12 would wrap to a huge number. A start of 8 with
  // reqCount 5 gives min(5, 3) = 3, the periods 8, 9 and 10.
  const uint64_t supported =
      startPeriod > headPeriod ? 0 : std::min<uint64_t>(headPeriod + 1 - startPeriod, MAX_REQUEST_LIGHT_CLIENT_UPDATES);
  return std::min(reqCount, supported);
}

namespace {

// The chunk of the latest finality or optimistic update; raises
// ResourceUnavailableError with `unavailable` when there is none.
template <class Family>
std::vector<uint8_t> latestChunk(const ChainDAGRef& dag, const Forked<Family>& update, const char* unavailable) {
  // Thrown before any encoding or charge, so a missing update costs the peer none of the
  // per-object tokens.
  if (update.kind() == LCF::None) throw ResourceUnavailableError(unavailable);
  return encodeChunk(ResponseCode::Success, payloadOf(update), contextOf(dag, update).data);
}

constexpr std::string_view bootstrapLabel = "light_client_bootstrap/1";
constexpr std::string_view updatesLabel = "light_client_updates_by_range/1";
// Periods of stored updates read at once: a bound on the chunks held before
// they are written.
constexpr uint64_t updatesReadBatch = 16;

// Work that may replay a state is paid for before it is done, whether or
// not it yields anything. On demand any request may search the chain and
// replay states, so it pays first; otherwise the production says when it
// would replay (a bootstrap whose committee the store lacks).
bool chargedBeforeWork(const ChainDAGRef& dag) {
  // The handlers pass this on as `charged`, which keeps writeObject from taking the same cost a
  // second time.
  return dag.lcDataStore.importMode == LightClientDataImportMode::OnDemand;
}

}  // namespace

Future<void> lightClientBootstrapUserHandler(PeerRef peer, Eth2Digest blockRoot,
                                             SingleChunkResponse<ForkedLightClientBootstrap> response) {
  SVP_TRACE("Received LC bootstrap request", topics = "lc_proto", ("peer", peerLog(peer)),
            ("blockRoot", shortLog(blockRoot)));
  // Checked before the quota, so a DAG that does not serve refuses at once instead of making the
  // peer wait for tokens first.
  ChainDAGRef& dag = servingDag(peer);
  bool charged = chargedBeforeWork(dag);
  if (charged) co_await chargeQuota(peer, lightClientBootstrapCost, bootstrapLabel);
  std::vector<uint8_t> chunk;
  // The usual request leaves in the first pass. If the lookup reports that a replay is needed, the
  // cost is paid and the lookup repeated with `charged` true; writeObject then skips its own
  // charge, so such a bootstrap costs 200000 tokens, not 400000.
  for (;;) {
    const EncodedLightClientObject bootstrap = getEncodedLightClientBootstrap(dag, blockRoot, charged);
    if (bootstrap.replayNeeded) {
      co_await chargeQuota(peer, lightClientBootstrapCost, bootstrapLabel);
      charged = true;
      continue;
    }
    // When the cost was paid before the lookup it is not returned here: a search that finds
    // nothing still did the work.
    if (bootstrap.kind == LCF::None) throw ResourceUnavailableError("LC bootstrap unavailable");
    // The chunk is built inside the loop so that the encoded object is gone when the write is
    // awaited, and only the chunk's bytes are kept meanwhile.
    chunk = chunkOf(dag, bootstrap.contextSlot, bootstrap.bytes());
    break;
  }
  co_await writeObject(peer, *response.r, std::move(chunk), lightClientBootstrapCost, bootstrapLabel, true, charged);
  SVP_DEBUG("LC bootstrap request done", topics = "lc_proto", ("peer", peerLog(peer)),
            ("blockRoot", shortLog(blockRoot)));
}

Future<void> lightClientUpdatesByRangeUserHandler(
    PeerRef peer, uint64_t startPeriod, uint64_t reqCount,
    MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES> response) {
  SVP_TRACE("Received LC updates by range request", topics = "lc_proto", ("peer", peerLog(peer)),
            ("startPeriod", startPeriod), ("reqCount", reqCount));
  ChainDAGRef& dag = servingDag(peer);
  // The head is read once. If it moves to a new period while the request waits for tokens or
  // writes, the range stays as computed here.
  const SyncCommitteePeriod headPeriod = syncCommitteePeriod(dag.head->bid.slot);
  const uint64_t count = servedUpdateCount(headPeriod, startPeriod, reqCount);
  // Cannot wrap for a start beyond the head, however large: the count is then 0, onePast equals
  // startPeriod and neither loop below runs.
  const uint64_t onePast = startPeriod + count;
  int64_t found = 0;
  if (chargedBeforeWork(dag)) {
    for (uint64_t period = startPeriod; period < onePast; ++period) {
      // Paid for each period, found or not. Three periods with one update cost 600 tokens here,
      // while the stored branch below would charge 200 for the same answer.
      co_await chargeQuota(peer, lightClientUpdateCost, updatesLabel);
      // The stored bytes go straight into the chunk.
      std::vector<uint8_t> chunk;
      const bool stored = withLightClientUpdateForPeriod(
          dag, period, [&](LCF, Slot attested, std::span<const uint8_t> ssz) { chunk = chunkOf(dag, attested, ssz); });
      // A period without an update is left out, with no chunk in its place, so the client may
      // receive fewer chunks than it asked for. If none is found, the handler still ends normally.
      if (!stored) continue;
      co_await writeObject(peer, *response.r, std::move(chunk), lightClientUpdateCost, updatesLabel, false, true);
      ++found;
    }
  } else {
    // Stored updates are read a batch of periods at a time, in one pass of
    // the store, and written (each charged first) before the next batch is
    // read: no read stays open across a write.
    std::vector<std::vector<uint8_t>> chunks;
    for (uint64_t batchStart = startPeriod; batchStart < onePast; batchStart += updatesReadBatch) {
      // The last batch may be short: a start of 100 and a count of 40 give the periods 100 to 115,
      // 116 to 131 and 132 to 139.
      const uint64_t batchEnd = std::min(onePast, batchStart + updatesReadBatch);
      // The previous batch's chunks were moved out when written; clearing drops the emptied
      // vectors so that they are not sent again.
      chunks.clear();
      withLightClientUpdatesForPeriods(dag, batchStart, batchEnd,
                                       [&](SyncCommitteePeriod, LCF, Slot attested, std::span<const uint8_t> ssz) {
                                         chunks.push_back(chunkOf(dag, attested, ssz));
                                       });
      for (std::vector<uint8_t>& chunk : chunks) {
        co_await writeObject(peer, *response.r, std::move(chunk), lightClientUpdateCost, updatesLabel, false, false);
        ++found;
      }
    }
  }
  SVP_DEBUG("LC updates by range request done", topics = "lc_proto", ("peer", peerLog(peer)),
            ("startPeriod", startPeriod), ("count", count), ("found", found));
}

Future<void> lightClientFinalityUpdateUserHandler(PeerRef peer,
                                                  SingleChunkResponse<ForkedLightClientFinalityUpdate> response) {
  SVP_TRACE("Received LC finality update request", topics = "lc_proto", ("peer", peerLog(peer)));
  ChainDAGRef& dag = servingDag(peer);
  // The cached update is read and encoded with no wait in between, so the chunk is consistent even
  // if the cache changes while writeObject waits for tokens.
  std::vector<uint8_t> chunk = latestChunk(dag, getLightClientFinalityUpdate(dag), "LC finality update unavailable");
  co_await writeObject(peer, *response.r, std::move(chunk), lightClientFinalityUpdateCost,
                       "light_client_finality_update/1", true, false);
  SVP_DEBUG("LC finality update request done", topics = "lc_proto", ("peer", peerLog(peer)));
}

Future<void> lightClientOptimisticUpdateUserHandler(PeerRef peer,
                                                    SingleChunkResponse<ForkedLightClientOptimisticUpdate> response) {
  SVP_TRACE("Received LC optimistic update request", topics = "lc_proto", ("peer", peerLog(peer)));
  ChainDAGRef& dag = servingDag(peer);
  // Built in full before the first wait, as for the finality update; with no participants in the
  // cached update the request is refused here.
  std::vector<uint8_t> chunk =
      latestChunk(dag, getLightClientOptimisticUpdate(dag), "LC optimistic update unavailable");
  co_await writeObject(peer, *response.r, std::move(chunk), lightClientOptimisticUpdateCost,
                       "light_client_optimistic_update/1", true, false);
  SVP_DEBUG("LC optimistic update request done", topics = "lc_proto", ("peer", peerLog(peer)));
}

// ---- mounting ----

IncomingService<Eth2Digest> lightClientBootstrapService() {
  return {"lightClientBootstrapObj", ProtoTopic::LcProto, [](PeerRef peer, ConnectionRef conn, Eth2Digest root) {
            // Made in a statement of its own because the next line moves `peer` away; within one
            // call the order in which arguments are evaluated would not be guaranteed.
            auto r = initResponse<SingleChunkResponse<ForkedLightClientBootstrap>>(peer, conn);
            return lightClientBootstrapUserHandler(std::move(peer), root, std::move(r));
          }};
}

IncomingService<LightClientUpdatesByRangeRequest> lightClientUpdatesByRangeService() {
  using R = MultipleChunksResponse<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>;
  return {"lightClientUpdatesByRangeObj", ProtoTopic::LcProto,
          [](PeerRef peer, ConnectionRef conn, LightClientUpdatesByRangeRequest req) {
            // The response type carries the limit of 128 chunks, while the handler gets the
            // request's two numbers as sent and clips them itself with servedUpdateCount.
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
  // The stream callback outlives this function, so it holds its own copy of the service and a
  // plain pointer to the node, which must stay alive as long as streams can arrive.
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
  // Matched to the protocol's messages by position alone, so this order must be the order in which
  // the messages were declared; the assertion below checks the number, not the order.
  void (*const mounters[])(Eth2Node&) = {&lightClientBootstrapMounter, &lightClientUpdatesByRangeMounter,
                                         &lightClientFinalityUpdateMounter, &lightClientOptimisticUpdateMounter};
  SVP_ASSERT(p->messages.size() == std::size(mounters), "the light-client protocol has four messages");
  // A mounter that is already set is kept, which makes a second call, for instance for another
  // node, change nothing.
  for (size_t i = 0; i < std::size(mounters); ++i)
    if (!p->messages[i].protocolMounter) p->messages[i].protocolMounter = mounters[i];
}

void registerLightClientServer(Eth2Node& node, ChainDAGRef& dag) {
  SVP_ASSERT(dag.lcDataStore.serve && dag.lcDataStore.db != nullptr, "`dag.lcDataStore.serve`");
  // The mounters have to be in the protocol's record before registerProtocol is given that record
  // together with the node.
  installLightClientServer();
  auto state = std::make_shared<LightClientNetworkState>();
  // Only the address is stored; the shared state does not keep the DAG alive.
  state->dag = &dag;
  registerProtocol(node, lightClientSyncProtocol(), std::move(state));
}

}  // namespace beacon_chain
