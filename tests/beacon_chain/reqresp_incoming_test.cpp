// Incoming requests on the four status-sync protocols, over a stream that
// keeps what the handler writes: the answers, the error answers and score
// changes of bad requests, the peer states that are refused, the read
// deadline and a cancelled handler.
#include "reqresp_node_fixture.hpp"

namespace rrtest {
namespace {

using Kind = Eth2NetworkingErrorKind;

class ReqRespIncoming : public p2ptest::StreamTest {
 protected:
  ReqRespIncoming() : StreamTest() {}
  ~ReqRespIncoming() override = default;

  // A stream from peer `n` holding `data`, then its end unless `open`.
  orvane::Ref<p2ptest::CaptureStream> streamFrom(uint32_t n, const Bytes& data, bool open = false) {
    auto s = p2ptest::CaptureStream::create();
    s->peerId = peerIdOf(n);
    feed(s, data, !open);
    return s;
  }
  PeerRef connectedPeer(uint32_t n, ConnectionState st = ConnectionState::Connected) {
    PeerRef p = getPeer(t.node, peerIdOf(n));
    p->connectionState = st;
    p->score = 300;
    return p;
  }
  Future<void> serve(const ConnectionRef& s, std::string_view id, IncomingMsg m) {
    return handleIncomingStream(&t.node, s, std::string(id), m);
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  TestNode t{21, "svp-incoming-test/1.0", /*mount=*/false};
};

TEST_F(ReqRespIncoming, AnswersOfTheFourProtocols) {
  StatusMsgV2 theirs = t.ownStatus();
  theirs.headSlot = 3;
  const auto& failed = networkingMetrics().reqrespMessagesFailed;
  const auto& received = networkingMetrics().reqrespMessagesReceived;
  const double failedBefore = p2ptest::valueOf(failed, {"status/2"});
  const double receivedBefore = p2ptest::valueOf(received, {"status/2"});

  PeerRef p = connectedPeer(1);
  auto s = streamFrom(1, request(ssz_serialization::encode(theirs)));
  EXPECT_EQ(p2ptest::outcome(serve(s, statusV2ProtocolId, IncomingMsg::StatusV2)), "ok");
  Answer a = firstAnswer(joined(s->writes));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.payload, ssz_serialization::encode(t.ownStatus()));
  EXPECT_EQ(peerSyncState(*p).statusMsg, theirs);
  EXPECT_EQ(p->score, 300);
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(p2ptest::valueOf(received, {"status/2"}), receivedBefore + 1);
  EXPECT_EQ(p2ptest::valueOf(failed, {"status/2"}), failedBefore);

  // Ping: our own sequence number, whatever the peer's; a peer still in its
  // handshake is served too.
  connectedPeer(2, ConnectionState::Connecting);
  auto ping = streamFrom(2, request(ssz_serialization::encode(uint64_t{99})));
  await(serve(ping, pingProtocolId, IncomingMsg::Ping));
  a = firstAnswer(joined(ping->writes));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.payload, ssz_serialization::encode(uint64_t{7}));

  // Metadata: nothing of the request is read, whatever it holds.
  connectedPeer(3);
  auto md = streamFrom(3, Bytes{1, 2, 3}, /*open=*/true);
  await(serve(md, metadataV3ProtocolId, IncomingMsg::Metadata));
  a = firstAnswer(joined(md->writes));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.payload, ssz_serialization::encode(t.node.ownMetadata()));
  EXPECT_EQ(a.payload.size(), 25u);

  // The versions of the forks before Fulu: each answered in its own form
  // (status without the earliest slot, metadata without custody, phase 0's
  // without sync subnets), the peer's status v1 stored as v2.
  MetaData changed = t.node.ownMetadata();
  changed.syncnets.bytes[0] = 0x05;
  changed.custody_group_count = 4;
  t.node.setMetadata(changed);
  StatusMsg theirsV1{theirs.forkDigest, theirs.finalizedRoot, theirs.finalizedEpoch, theirs.headRoot, 9};
  PeerRef v1 = connectedPeer(5);
  auto s1 = streamFrom(5, request(ssz_serialization::encode(theirsV1)));
  EXPECT_EQ(p2ptest::outcome(serve(s1, statusV1ProtocolId, IncomingMsg::StatusV1)), "ok");
  a = firstAnswer(joined(s1->writes));
  EXPECT_EQ(a.code, 0);
  const Bytes ownV2 = ssz_serialization::encode(t.ownStatus());
  EXPECT_EQ(a.payload, Bytes(ownV2.begin(), ownV2.begin() + 84));
  EXPECT_EQ(peerSyncState(*v1).statusMsg.headSlot, 9u);
  const MetaData& own = t.node.ownMetadata();
  const Bytes v3 = ssz_serialization::encode(own);
  const struct {
    std::string_view id;
    IncomingMsg msg;
    Bytes want;
  } older[] = {{metadataV2ProtocolId, IncomingMsg::MetadataV2, Bytes(v3.begin(), v3.begin() + 17)},
               {metadataV1ProtocolId, IncomingMsg::MetadataV1, Bytes(v3.begin(), v3.begin() + 16)}};
  for (const auto& c : older) {
    connectedPeer(6);
    auto m = streamFrom(6, Bytes{}, /*open=*/true);
    await(serve(m, c.id, c.msg));
    a = firstAnswer(joined(m->writes));
    EXPECT_EQ(a.code, 0) << c.id;
    EXPECT_EQ(a.payload, c.want) << c.id;
  }
  EXPECT_EQ(older[0].want.back(), 0x05);  // the sync subnets close v2

  // Goodbye: counted by family and reason, nothing written.
  PeerRef g = connectedPeer(4);
  const auto& disc = networkingMetrics().disconnectsCount;
  const double before = p2ptest::valueOf(disc, {"pending", "129"});
  auto bye = streamFrom(4, request(ssz_serialization::encode(uint64_t{129})));
  await(serve(bye, goodbyeProtocolId, IncomingMsg::Goodbye));
  EXPECT_TRUE(bye->writes.empty());
  EXPECT_EQ(p2ptest::valueOf(disc, {"pending", "129"}), before + 1);
  EXPECT_EQ(g->connectionState, ConnectionState::Connected);
  // Reasons past every defined one share a label: no series per code.
  const double othersBefore = p2ptest::valueOf(disc, {"pending", "other"});
  for (uint64_t r : {uint64_t{256}, uint64_t{1} << 40, ~uint64_t{0}}) {
    auto odd = streamFrom(4, request(ssz_serialization::encode(r)));
    await(serve(odd, goodbyeProtocolId, IncomingMsg::Goodbye));
  }
  EXPECT_EQ(p2ptest::valueOf(disc, {"pending", "other"}), othersBefore + 3);
}

TEST_F(ReqRespIncoming, BadRequestsAndRefusedPeers) {
  const Bytes status = ssz_serialization::encode(t.ownStatus());
  const Bytes good = request(status);
  struct Case {
    const char* name;
    Bytes bytes;
    int code;  // -1: nothing written
    std::string text;
    int64_t scoreAfter;
    ConnectionState state = ConnectionState::Connected;
  };
  const std::vector<Case> cases = {
      {"extra byte", cat({good, {0x01}}), 1, "Extra bytes after payload", -200},
      {"closed inside the prefix", {0x80}, 1, "Incomplete request", 250},
      {"closed before anything", {}, 1, "Incomplete request", 250},
      {"cut inside the payload", Bytes(good.begin(), good.end() - 5), 1, "Failed to decompress snappy payload", -200},
      {"size above the bound", cat({{93}, Bytes(good.begin() + 1, good.end())}), 1,
       "The chunk size exceed the maximum allowed", -200},
      {"zero size", {0x00}, 1, "The request chunk cannot have a size of zero", -200},
      {"not a status", request(Bytes(92, 0xff)), -1, "", 300},
      {"peer being dropped", good, -1, "", 300, ConnectionState::Disconnecting},
      {"peer with no connection on record", good, -1, "", 300, ConnectionState::None},
  };
  const auto& failed = networkingMetrics().reqrespMessagesFailed;
  uint32_t n = 10;
  for (const auto& c : cases) {
    PeerRef p = connectedPeer(++n, c.state);
    const double failedBefore = p2ptest::valueOf(failed, {"status/2"});
    const double budget = double(p->quota->budget);
    auto s = streamFrom(n, c.bytes);
    EXPECT_EQ(p2ptest::outcome(serve(s, statusV2ProtocolId, IncomingMsg::StatusV2)), "ok") << c.name;
    const Answer a = firstAnswer(joined(s->writes));
    const bool refused = c.state != ConnectionState::Connected;
    if (std::string(c.name) == "not a status") {
      // All-ones roots and slots decode: the status fails the check
      // instead, after our answer.
      EXPECT_EQ(a.code, 0) << c.name;
    } else {
      EXPECT_EQ(a.code, c.code) << c.name;
      EXPECT_EQ(text(a.payload), c.text) << c.name;
      EXPECT_EQ(p->score, c.scoreAfter) << c.name;
      EXPECT_EQ(p2ptest::valueOf(failed, {"status/2"}), failedBefore + (refused ? 0 : 1)) << c.name;
    }
    // Refused peers are not charged; every other request is.
    EXPECT_EQ(double(p->quota->budget), refused ? budget : budget - double(requestQuotaCost)) << c.name;
    EXPECT_TRUE(s->closed()) << c.name;
    // A score below 0 starts the peer's drop for its score.
    if (c.scoreAfter < 0) {
      EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting) << c.name;
      EXPECT_TRUE(isSeen(t.node, p->peerId)) << c.name;
    }
  }
  p2ptest::drain();
}

TEST_F(ReqRespIncoming, BodyNotEndedInTimeAndCancelledHandler) {
  p2ptest::TestClock clock;
  PeerRef p = connectedPeer(1);
  const auto& failed = networkingMetrics().reqrespMessagesFailed;
  const double failedBefore = p2ptest::valueOf(failed, {"status/2"});
  // The whole status, but the requester never closes its side.
  auto s = streamFrom(1, request(ssz_serialization::encode(t.ownStatus())), /*open=*/true);
  auto f = serve(s, statusV2ProtocolId, IncomingMsg::StatusV2);
  p2ptest::drain();
  EXPECT_FALSE(f.finished());
  clock.advance(orvane::seconds(10));
  p2ptest::drain();
  ASSERT_TRUE(f.finished());
  const Answer a = firstAnswer(joined(s->writes));
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(text(a.payload), "Request full data not sent in time");
  EXPECT_EQ(p->score, 300);
  EXPECT_EQ(p2ptest::valueOf(failed, {"status/2"}), failedBefore + 1);

  // A handler cancelled while it waits for the body: the stream is closed
  // and the peer released, then the cancellation goes through.
  p->score = -1;
  auto open = streamFrom(1, {}, /*open=*/true);
  auto g = serve(open, pingProtocolId, IncomingMsg::Ping);
  p2ptest::drain();
  ASSERT_FALSE(g.finished());
  orvane::cancelSoon(g);
  p2ptest::drain();
  EXPECT_TRUE(g.cancelled());
  EXPECT_TRUE(open->closed());
  EXPECT_TRUE(open->writes.empty());
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting);
  p2ptest::drain();
}

// 40 requests at once pass; the 41st waits for the bucket to refill.
TEST_F(ReqRespIncoming, QuotaHoldsTheFortyFirst) {
  p2ptest::TestClock clock;
  PeerRef p = connectedPeer(1);
  p->quota = orvane::newTokenBucket(1'000'000, orvane::seconds(5));
  std::vector<Future<void>> served;
  std::vector<orvane::Ref<p2ptest::CaptureStream>> streams;
  for (int i = 0; i < 41; ++i) {
    streams.push_back(streamFrom(1, {}, /*open=*/true));
    served.push_back(serve(streams.back(), metadataV3ProtocolId, IncomingMsg::Metadata));
  }
  p2ptest::drain();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(streams[i]->writes.empty()) << i;
  EXPECT_TRUE(streams[40]->writes.empty());
  clock.advance(orvane::milliseconds(125));
  p2ptest::drain();
  EXPECT_FALSE(streams[40]->writes.empty());
  for (auto& f : served) await(f);
}

}  // namespace
}  // namespace rrtest
