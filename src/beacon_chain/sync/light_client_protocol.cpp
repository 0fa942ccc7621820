#include "beacon_chain/sync/light_client_protocol.hpp"

#include <cstring>

#include "beacon_chain/spec/beacon_time.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace beacon_chain {

using Kind = Eth2NetworkingErrorKind;

template <>
Future<NetRes<ForkedLightClientBootstrap>> readChunkPayload<ForkedLightClientBootstrap>(ConnectionRef conn,
                                                                                        PeerRef peer,
                                                                                        ProtoTopic topic) {
  ForkDigest context;
  bool complete = true;
  try {
    co_await zeze2r::readExactly(conn, context.data.data(), 4);
  } catch (const orvane::CancelledError&) {
    // A time-out or a stop must end the read, not pass for a short answer.
    throw;
  } catch (const results::CatchableError&) {
    complete = false;
  }
  if (!complete) co_return netErr(Kind::UnexpectedEOF);

  const Eth2Node& node = *peer->network;
  const auto fork = consensusForkForDigest(*node.forkDigests, context);
  if (!fork) co_return netErr(Kind::InvalidContextBytes);
  const LightClientDataFork lcFork = lcDataForkAtConsensusFork(*fork);
  if (lcFork == LightClientDataFork::None) co_return netErr(Kind::InvalidContextBytes);

  const uint64_t bound =
      withLcDataFork(lcFork, [](auto k) { return chunkMaxSize<LcBootstrap<decltype(k)::value>>(); });
  NetRes<ChunkBytes> bytes = co_await readChunkBytes(conn, peer, bound, topic);
  if (!bytes) co_return results::err(bytes.error());

  NetRes<ForkedLightClientBootstrap> res = results::ok(ForkedLightClientBootstrap{});
  ForkedLightClientBootstrap& out = res.value();
  const std::span<const uint8_t> payload = bytes.value().data;
  const bool decoded = withLcDataFork(lcFork, [&](auto k) {
    auto& data = out.template emplace<decltype(k)::value>();
    try {
      ssz_serialization::readSszValue(payload, data);
      return true;
    } catch (const ssz_serialization::SszError&) {
      return false;
    }
  });
  if (!decoded) co_return netErr(Kind::InvalidSszBytes);

  const Slot slot = out.visit([](auto, const auto& b) { return b.header.beacon.slot; }, [] { return Slot{0}; });
  const Epoch epoch = out.visit([](auto, const auto& b) { return contextEpoch(b); }, [] { return Epoch{0}; });
  if (forkDigestAtEpoch(node.cfg, *node.forkDigests, epoch) != context) co_return netErr(Kind::InvalidContextBytes);
  if (slot > maxSlotWithClockDisparity(node.cfg, node.getBeaconTime())) co_return netErr(Kind::InvalidData);
  co_return std::move(res);
}

}  // namespace beacon_chain
