/*
 * Sends the four light-client requests to a peer and turns response chunks into typed objects. A
 * chunk passes two stages: `read` takes the context bytes off the stream, maps them to a fork and
 * reads the payload under that fork's size limit; `decode` then parses those bytes as that fork's
 * object and compares it with the node's digest schedule and clock. ForkedChunkBytes carries the
 * context, fork and bytes from the first stage to the second. Bad data from the peer comes back as
 * a NetRes error, while a cancellation during the context bytes travels on as an exception.
 */
#include "beacon_chain/sync/light_client_protocol.hpp"

#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "results/try.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace beacon_chain {

using Kind = Eth2NetworkingErrorKind;

namespace {

// The slot compared with the clock: a bootstrap's header, an update's
// signature slot.
template <class P>
Slot clockSlot(const P& p) {
  // Chosen at compile time by member name: a type without `header.beacon.slot` must have
  // `signature_slot`, or the template does not compile.
  if constexpr (requires { p.header.beacon.slot; }) return p.header.beacon.slot;
  else return p.signature_slot;
}

// A fork mismatch reported by the body decoder is put down to the context bytes, because they
// chose the fork it decoded with. A body error without a case of its own becomes InvalidData.
Kind kindOf(const rest_bodies::BodyError& e) {
  switch (e.kind) {
    case rest_bodies::BodyErrorKind::MalformedPayload: return Kind::InvalidSszBytes;
    // The payload's slot lies in another fork than the context bytes name.
    case rest_bodies::BodyErrorKind::InconsistentKind:
    case rest_bodies::BodyErrorKind::InconsistentHeader:
    case rest_bodies::BodyErrorKind::UnsupportedFork:
    case rest_bodies::BodyErrorKind::InvalidContext: return Kind::InvalidContextBytes;
    default: return Kind::InvalidData;
  }
}

}  // namespace

// The payload as the fork's object, decoded where it stays, then the checks
// against the digest in force at its epoch and the clock.
template <class T>
NetRes<void> ForkedPayloadCodec<T>::decode(ForkedChunkBytes&& raw, const Peer& peer, T& out) {
  const Eth2Node& node = *peer.network;
  // `out` is passed in before the digest and clock checks run, so after an error it may already
  // hold an object; callers must go by the result, not by `out`.
  rest_bodies::Decoded<void> decoded = rest_bodies::sszObject<T>(raw.bytes.data, raw.fork, node.runtimeConfig(), out);
  if (!decoded) return netErr(kindOf(decoded.error()));
  // The fork check above compares forks; the digest must also be the one in
  // force at the object's epoch (the blob-parameter periods after fulu).
  const Epoch epoch = out.visit([](auto, const auto& p) { return contextEpoch(p); }, [] { return Epoch{0}; });
  if (forkDigestAtEpoch(node, epoch) != raw.context) return netErr(Kind::InvalidContextBytes);
  const Slot slot = out.visit([](auto, const auto& p) { return clockSlot(p); }, [] { return Slot{0}; });
  // The limit itself still passes: if the clock allows up to slot 1000, slot 1000 is accepted and
  // 1001 gives InvalidData.
  if (slot > maxSlotWithClockDisparity(node.runtimeConfig(), node.beaconClock()())) return netErr(Kind::InvalidData);
  return results::ok();
}

template <class T>
Future<NetRes<ForkedChunkBytes>> ForkedPayloadCodec<T>::read(ConnectionRef conn, PeerRef peer, ProtoTopic topic) {
  ForkDigest context;
  bool complete = true;
  try {
    co_await zeze2r::readExactly(conn, context.data.data(), 4);
  } catch (const orvane::CancelledError&) {
    // This handler has to stay ahead of the broader one below, which would report whatever it
    // catches as UnexpectedEOF.
    throw;
  } catch (const results::CatchableError&) {
    complete = false;
  }
  if (!complete) co_return netErr(Kind::UnexpectedEOF);

  const Eth2Node& node = *peer->network;
  const auto fork = consensusForkForDigest(*node.forkDigestTable(), context);
  if (!fork) co_return netErr(Kind::InvalidContextBytes);
  // A digest may be known to the node and still name a fork without light-client data, such as
  // phase0; that is refused before any payload byte is read.
  const LightClientDataFork lcFork = lcDataForkAtConsensusFork(*fork);
  if (lcFork == LightClientDataFork::None) co_return netErr(Kind::InvalidContextBytes);

  // The limit depends on the fork, so it can only be worked out once the context bytes are
  // resolved.
  const uint64_t bound =
      withLcDataFork(lcFork, [](auto k) { return chunkMaxSize<typename T::template Payload<decltype(k)::value>>(); });
  NetRes<ChunkBytes> bytes = co_await readChunkBytes(conn, peer, bound, topic);
  SVP_CO_TRY(bytes);
  co_return results::ok(ForkedChunkBytes{context, *fork, std::move(bytes.value())});
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here. A further forked object needs its own line.
template struct ForkedPayloadCodec<ForkedLightClientBootstrap>;
template struct ForkedPayloadCodec<ForkedLightClientUpdate>;
template struct ForkedPayloadCodec<ForkedLightClientFinalityUpdate>;
template struct ForkedPayloadCodec<ForkedLightClientOptimisticUpdate>;

Future<NetRes<ForkedLightClientBootstrap>> lightClientBootstrap(PeerRef peer, Eth2Digest blockRoot,
                                                                orvane::Duration timeout) {
  // A root is a fixed-size SSZ value, so its bytes are the whole request body with no length or
  // offset in front.
  std::vector<uint8_t> body(blockRoot.data.begin(), blockRoot.data.end());
  return makeEth2Request<ForkedLightClientBootstrap>(std::move(peer), std::string(lightClientBootstrapProtocolId),
                                                     std::move(body), timeout, ProtoTopic::LcProto,
                                                     lcSingleRequestDeadline());
}

Future<NetRes<std::vector<ForkedLightClientUpdate>>> lightClientUpdatesByRange(PeerRef peer,
                                                                               SyncCommitteePeriod startPeriod,
                                                                               uint64_t count, orvane::Duration timeout,
                                                                               orvane::Duration deadline) {
  LightClientUpdatesByRangeRequest req;
  req.startPeriod = startPeriod;
  // A count of 200 goes out as 128, and a count of 0 is passed on as 0.
  req.reqCount = std::min(count, MAX_REQUEST_LIGHT_CLIENT_UPDATES);
  return makeEth2ListRequest<ForkedLightClientUpdate, MAX_REQUEST_LIGHT_CLIENT_UPDATES>(
      std::move(peer), std::string(lightClientUpdatesByRangeProtocolId), ssz_serialization::encode(req),
      int64_t(MAX_REQUEST_LIGHT_CLIENT_UPDATES), req.reqCount, timeout, ProtoTopic::LcProto, deadline);
}

Future<NetRes<ForkedLightClientFinalityUpdate>> lightClientFinalityUpdate(PeerRef peer, orvane::Duration timeout) {
  return makeEth2Request<ForkedLightClientFinalityUpdate>(std::move(peer),
                                                          std::string(lightClientFinalityUpdateProtocolId), {}, timeout,
                                                          ProtoTopic::LcProto, lcSingleRequestDeadline());
}

Future<NetRes<ForkedLightClientOptimisticUpdate>> lightClientOptimisticUpdate(PeerRef peer, orvane::Duration timeout) {
  return makeEth2Request<ForkedLightClientOptimisticUpdate>(std::move(peer),
                                                            std::string(lightClientOptimisticUpdateProtocolId), {},
                                                            timeout, ProtoTopic::LcProto, lcSingleRequestDeadline());
}

}  // namespace beacon_chain
