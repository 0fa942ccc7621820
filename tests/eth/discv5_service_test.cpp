// The discovery service over an in-process network and over loopback UDP:
// handshakes, requests and answers, the request queue, WHOAREYOU resends,
// multi-message NODES answers, bans, the address vote, bad datagrams, a
// lookup over 1,000 nodes and the caps on challenges to forged senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "discv5_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "orvane/transports/datagram.hpp"
#include "support/support.hpp"

using namespace discv5test;

namespace {

struct TestClock {
  orvane::Moment now{5'000'000'000};
  Clock fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST_F(Discv5Test, HandshakePingAndFindNodeBetweenTwoServices) {
  MemNet net;
  auto a = makeService(net, 1, 30001, kFast);
  auto b = makeService(net, 2, 30002, kFast);
  auto bNode = toNode(*b->localNode);
  ASSERT_TRUE(addNode(*a, bNode));
  auto pong = await(ping(a, bNode));
  ASSERT_TRUE(pong.isOk()) << enumName(pong.error());
  EXPECT_EQ(pong->enrSeq, 1u);
  EXPECT_TRUE(pong->ip == loopbackIp());
  EXPECT_EQ(pong->port, 30001);
  EXPECT_TRUE(getNode(*a, bNode->id)->seen);
  // Both ends hold the session; B learnt A from the handshake record and
  // pinged it back.
  EXPECT_TRUE(load(a->codec.sessions, b->localNode->id, *bNode->address));
  EXPECT_TRUE(load(b->codec.sessions, a->localNode->id, *a->localNode->address));
  loopUntil([&] { return getNode(*b, a->localNode->id) && getNode(*b, a->localNode->id)->seen; }, 20000);
  ASSERT_TRUE(getNode(*b, a->localNode->id));
  // FINDNODE at distance 0 answers B's own record; at B's distance to A, A.
  auto self = await(findNode(a, bNode, {0}));
  ASSERT_TRUE(self.isOk()) << enumName(self.error());
  ASSERT_EQ(self->size(), 1u);
  EXPECT_TRUE((*self)[0]->id == b->localNode->id);
  auto back = await(findNode(a, bNode, {logDistance(a->localNode->id, b->localNode->id)}));
  ASSERT_TRUE(back.isOk());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0]->id == a->localNode->id);
  // A record update is seen by the peer through PONG's sequence number.
  ASSERT_TRUE(updateRecord(*b, {{"cgc", {4}}}).isOk());
  auto pong2 = await(ping(a, bNode));
  ASSERT_TRUE(pong2.isOk());
  EXPECT_EQ(pong2->enrSeq, 2u);
  await(revalidateNode(a, getNode(*a, bNode->id)));
  EXPECT_EQ(getNode(*a, bNode->id)->record.seqNum, 2u);
}

TEST_F(Discv5Test, RequestQueueDuringHandshakeAndWhoareyouResend) {
  MemNet net;
  auto a = makeService(net, 1, 31001, kFast);
  ScriptedPeer s(net, 9, 31009);
  s.challenge = false;  // hold back the WHOAREYOU
  auto sNode = s.node();
  const size_t before = net.datagrams;
  std::vector<RequestId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(sendMessage(a, sNode, PingMessage{1}));
  const HandshakeKey key{sNode->id, *sNode->address};
  ASSERT_TRUE(a->requestQueues.contains(key));
  EXPECT_EQ(a->requestQueues[key].messages.size(), 8u);  // the 10th is dropped
  EXPECT_EQ(a->pendingRequests.size(), 1u);
  EXPECT_EQ(net.datagrams - before, 1u);
  std::set<RequestIdBytes> distinct;
  for (const auto& r : ids) distinct.insert(r.id);
  EXPECT_EQ(distinct.size(), 10u);
  // The WHOAREYOU for the first packet releases the handshake and 8 queued.
  loopUntil([&] { return !s.raw.empty(); });
  auto first = decodePacket(s.codec, *a->localNode->address, s.raw[0]).value();
  s.sendRaw(*a->localNode->address, encodeWhoareyouPacket(s.rng, s.codec, a->localNode->id, *a->localNode->address,
                                                          first.requestNonce, 0, std::nullopt)
                                        .value());
  loopUntil([&] { return s.messages.size() == 9; });
  EXPECT_EQ(s.messages.size(), 9u);
  EXPECT_FALSE(a->requestQueues.contains(key));
  EXPECT_EQ(a->pendingRequests.size(), 8u);  // each queued one under its own nonce

  // Undecryptable packets from one node get the same WHOAREYOU bytes while
  // the challenge lives; an unknown node's challenge carries sequence 0.
  ScriptedPeer t(net, 10, 31010);
  Codec& tc = t.codec;
  auto junk = [&] {
    return encodeMessagePacket(t.rng, tc, a->localNode->id, *a->localNode->address, encodeMessage(PingMessage{1}, {}))
        .value()
        .bytes;
  };
  t.sendRaw(*a->localNode->address, junk());
  t.sendRaw(*a->localNode->address, junk());
  loopUntil([&] { return t.raw.size() == 2; });
  ASSERT_EQ(t.raw.size(), 2u);
  EXPECT_EQ(t.raw[0], t.raw[1]);
  auto w = decodePacket(tc, *a->localNode->address, t.raw[0]);
  ASSERT_TRUE(w.isOk());
  EXPECT_EQ(w->flag, Flag::Whoareyou);
  EXPECT_EQ(w->whoareyou.recordSeq, 0u);
  // Once the challenge has expired, the next one is new.
  runUntil(orvane::Moment::now() + kFast.handshakeTimeout);
  t.sendRaw(*a->localNode->address, junk());
  loopUntil([&] { return t.raw.size() == 3; });
  ASSERT_EQ(t.raw.size(), 3u);
  auto fresh = decodePacket(tc, *a->localNode->address, t.raw[2]);
  ASSERT_TRUE(fresh.isOk());
  EXPECT_NE(fresh->whoareyou.idNonce, w->whoareyou.idNonce);
  EXPECT_NE(std::vector<uint8_t>(t.raw[2].begin(), t.raw[2].begin() + 16),
            std::vector<uint8_t>(t.raw[0].begin(), t.raw[0].begin() + 16));
}

TEST_F(Discv5Test, FindNodeGathersLateNodesMessageOfItsOwnWait) {
  // Each wait's timer ends only its own wait: the second NODES message
  // arrives after the first wait's time-out but within the second's. The
  // test's own timers order the answers: expired timers run in the order of
  // their deadlines, so a timer due just after the first wait's has run
  // only once that wait's timer has.
  MemNet net;
  DiscoveryConfig slow = kFast;
  slow.responseTimeout = orvane::seconds(4);
  auto a = makeService(net, 1, 32001, slow);
  ScriptedPeer s(net, 9, 32009);
  std::vector<Record> recs;
  std::vector<uint16_t> distances;
  for (uint32_t i = 0; i < 4; ++i) {
    recs.push_back(enr::init(1, keyN(100 + i), loopbackIp(), {}, static_cast<uint16_t>(40000 + i)).value());
    distances.push_back(logDistance(fromRecord(recs.back())->id, s.codec.localNode->id));
  }
  auto f = findNode(a, s.node(), distances);
  const orvane::Moment firstWaitEnds = orvane::Moment::now() + slow.responseTimeout;
  ASSERT_TRUE(s.waitMessage());
  auto req = s.next();
  ASSERT_EQ(req.message.kind, MessageKind::findNode);
  EXPECT_EQ(req.message.findNode.distances, distances);
  // Half-way through the first wait: the second wait lives 4 s from here.
  runUntil(firstWaitEnds - orvane::seconds(2));
  s.reply(req.srcId, req.from, encodeMessage(NodesMessage{2, {recs[0], recs[1]}}, req.message.reqId));
  runUntil(firstWaitEnds + orvane::milliseconds(1));
  EXPECT_FALSE(f.finished());
  s.reply(req.srcId, req.from, encodeMessage(NodesMessage{2, {recs[2], recs[3]}}, req.message.reqId));
  auto got = await(f);
  ASSERT_TRUE(got.isOk()) << enumName(got.error());
  EXPECT_EQ(got->size(), 4u);
}

// A responder names how many NODES messages make up its answer; one that
// names 2^32-1 and keeps sending is read for at most sixteen messages, and
// for none past the sixteen records verification reads. A small total is
// still taken as named. The rest of the burst is unsolicited.
TEST_F(Discv5Test, NodesAnswerEndsAtItsLimitsWhateverTotalIsNamed) {
  MemNet net;
  auto a = makeService(net, 1, 32501, kFast);
  ScriptedPeer s(net, 9, 32509);
  auto sNode = s.node();
  std::vector<Record> recs;  // at distance 256 from S
  for (uint32_t i = 700; recs.size() < 3 * 40; ++i) {
    Record r = enr::init(1, keyN(i), loopbackIp(), {}, static_cast<uint16_t>(44000 + i % 1000)).value();
    if (logDistance(toNodeId(r.publicKey), sNode->id) == 256) recs.push_back(r);
  }
  constexpr size_t sent = 40;
  // Answers the next FINDNODE with `sent` messages of `perMessage` records.
  auto burst = [&](uint32_t total, size_t perMessage) {
    ASSERT_TRUE(s.waitMessage());
    auto req = s.next();
    ASSERT_EQ(req.message.kind, MessageKind::findNode);
    for (size_t m = 0; m < sent; ++m) {
      std::vector<Record> part(recs.begin() + static_cast<std::ptrdiff_t>(m * perMessage),
                               recs.begin() + static_cast<std::ptrdiff_t>((m + 1) * perMessage));
      s.reply(req.srcId, req.from, encodeMessage(NodesMessage{total, std::move(part)}, req.message.reqId));
    }
  };
  struct Case {
    uint32_t total;
    size_t perMessage, taken;  // messages read
  } cases[] = {{UINT32_MAX, 0, 16}, {UINT32_MAX, 1, 16}, {UINT32_MAX, 3, 6}, {20, 0, 16}, {2, 3, 2}};
  for (const Case& c : cases) {
    const double unsolicited = valueOf(discoveryCounters().unsolicited);
    const RequestId reqId = sendMessage(a, sNode, FindNodeMessage{{256}});
    auto gathering = waitNodes(a, sNode, reqId);
    burst(c.total, c.perMessage);
    auto got = await(gathering);
    ASSERT_TRUE(got.isOk()) << enumName(got.error());
    EXPECT_EQ(got->size(), c.taken * c.perMessage) << c.total << "/" << c.perMessage;
    loopUntil([&] { return net.inFlight.empty(); });
    EXPECT_EQ(valueOf(discoveryCounters().unsolicited) - unsolicited, double(sent - c.taken))
        << c.total << "/" << c.perMessage;
  }
  // Through findNode: the first sixteen records, verified, in order.
  auto asking = findNode(a, sNode, {256});
  burst(UINT32_MAX, 1);
  auto found = await(asking);
  ASSERT_TRUE(found.isOk()) << enumName(found.error());
  ASSERT_EQ(found->size(), BUCKET_SIZE);
  for (size_t i = 0; i < BUCKET_SIZE; ++i) EXPECT_EQ((*found)[i]->record.raw, recs[i].raw) << i;
}

TEST_F(Discv5Test, FindNodeAnswersAndTalkRequests) {
  MemNet net;
  auto a = makeService(net, 1, 33001, kFast);
  // Four seen nodes at one distance from A, one unseen.
  std::vector<DiscoveryNodeRef> known;
  for (uint32_t i = 200; known.size() < 5; ++i) {
    auto n = fromRecord(enr::init(1, keyN(i), loopbackIp(), {}, static_cast<uint16_t>(41000 + i)).value());
    if (logDistance(n->id, a->localNode->id) == 256) {
      ASSERT_TRUE(addNode(*a, n));
      known.push_back(n);
    }
  }
  for (size_t i = 0; i < 4; ++i) setJustSeen(a->routingTable, known[i]);
  ScriptedPeer s(net, 9, 33009);
  s.ignorePings = true;  // A pings back after the handshake
  const Address aAddr = *a->localNode->address;
  // S starts the handshake: an undecryptable packet, A's WHOAREYOU, then
  // S's handshake carrying a TALKREQ, which A answers empty.
  s.sendRaw(
      aAddr,
      encodeMessagePacket(s.rng, s.codec, a->localNode->id, aAddr, encodeMessage(PingMessage{1}, {})).value().bytes);
  loopUntil([&] { return !s.raw.empty(); });
  auto w = decodePacket(s.codec, aAddr, s.raw.back()).value();
  ASSERT_EQ(w.flag, Flag::Whoareyou);
  RequestId talkId{{7, 7}};
  s.sendRaw(aAddr, encodeHandshakePacket(s.rng, s.codec, a->localNode->id, aAddr,
                                         encodeMessage(TalkReqMessage{{'x'}, {'y'}}, talkId), w.whoareyou,
                                         a->localNode->pubkey)
                       .value());
  ASSERT_TRUE(s.waitMessage());
  auto talk = s.next();
  EXPECT_EQ(talk.message.kind, MessageKind::talkResp);
  EXPECT_EQ(talk.message.reqId, talkId);
  EXPECT_TRUE(talk.message.talkResp.response.empty());

  struct Case {
    std::vector<uint16_t> distances;
    std::vector<size_t> perMessage;  // records in each NODES message
  } cases[] = {{{0}, {1}}, {{5, 0, 300}, {1}}, {{}, {0}}, {{257}, {0}}, {{256, 256, 255}, {3, 1}}, {{17}, {0}}};
  uint8_t n = 0;
  for (const auto& c : cases) {
    RequestId id{{++n}};
    s.reply(a->localNode->id, aAddr, encodeMessage(FindNodeMessage{c.distances}, id));
    std::vector<size_t> got;
    for (size_t i = 0; i < c.perMessage.size(); ++i) {
      ASSERT_TRUE(s.waitMessage());
      auto m = s.next();
      ASSERT_EQ(m.message.kind, MessageKind::nodes);
      EXPECT_EQ(m.message.reqId, id);
      EXPECT_EQ(m.message.nodes.total, c.perMessage.size());
      got.push_back(m.message.nodes.enrs.size());
      for (const auto& r : m.message.nodes.enrs) EXPECT_FALSE(fromRecord(r)->id == known[4]->id) << "unseen node given";
    }
    EXPECT_EQ(got, c.perMessage) << c.distances.size();
  }
  // Distance 0 answers A's own record.
  s.reply(a->localNode->id, aAddr, encodeMessage(FindNodeMessage{{0}}, RequestId{{99}}));
  ASSERT_TRUE(s.waitMessage());
  EXPECT_EQ(s.next().message.nodes.enrs[0].raw, a->localNode->record.raw);

  // Twenty seen nodes at distance 255: sixteen of them, in six messages.
  size_t at255 = 0;
  for (uint32_t i = 1000; at255 < 20; ++i) {
    auto n = fromRecord(enr::init(1, keyN(i), loopbackIp(), {}, static_cast<uint16_t>(42000 + i % 1000)).value());
    if (logDistance(n->id, a->localNode->id) != 255 || !addNode(*a, n)) continue;
    setJustSeen(a->routingTable, n);
    ++at255;
  }
  s.reply(a->localNode->id, aAddr, encodeMessage(FindNodeMessage{{255}}, RequestId{{100}}));
  std::vector<size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.waitMessage());
    auto m = s.next();
    EXPECT_EQ(m.message.nodes.total, 6u);
    sizes.push_back(m.message.nodes.enrs.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 3, 3, 1}));
}

TEST_F(Discv5Test, WrongKindOfAnswerBansWithProxySettingsButNotBootstrapNodes) {
  TestClock clock;
  MemNet net;
  ScriptedPeer s(net, 9, 34009);
  ScriptedPeer boot(net, 8, 34008);
  auto a = makeService(
      net, 1, 34001,
      [] {
        DiscoveryConfig c = proxyDiscoveryConfig;
        c.responseTimeout = orvane::milliseconds(1000);
        c.pingBackMax = 0;
        return c;
      }(),
      {boot.codec.localNode->record}, clock.fn());
  open(a);  // seeds the bootstrap node
  ASSERT_TRUE(getNode(*a, boot.codec.localNode->id));
  auto sNode = s.node();
  ASSERT_TRUE(addNode(*a, sNode));
  const double invalid = valueOf(discoveryCounters().requestsOutgoing, {"invalid_response"});
  auto answerWithNodes = [&](ScriptedPeer& p) {
    ASSERT_TRUE(p.waitMessage());
    auto req = p.next();
    p.reply(req.srcId, req.from, encodeMessage(NodesMessage{1, {}}, req.message.reqId));
  };
  auto f = ping(a, sNode);
  answerWithNodes(s);
  auto r = await(f);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), RequestError::InvalidPong);
  EXPECT_EQ(getNode(*a, sNode->id), nullptr);
  EXPECT_TRUE(isBanned(a->routingTable, sNode->id));
  EXPECT_FALSE(addNode(*a, sNode));
  EXPECT_EQ(await(ping(a, sNode)).error(), RequestError::Banned);
  clock.now += orvane::minutes(15);
  EXPECT_FALSE(isBanned(a->routingTable, sNode->id));
  EXPECT_TRUE(addNode(*a, sNode));
  EXPECT_EQ(valueOf(discoveryCounters().requestsOutgoing, {"invalid_response"}) - invalid, 1.0);
  // A bootstrap node answering wrongly stays in the table.
  auto g = ping(a, getNode(*a, boot.codec.localNode->id));
  answerWithNodes(boot);
  EXPECT_TRUE(await(g).isErr());
  EXPECT_TRUE(getNode(*a, boot.codec.localNode->id));
  EXPECT_FALSE(isBanned(a->routingTable, boot.codec.localNode->id));
  // No answer at all: the node is replaced, not banned.
  net.dropAll = true;
  auto h = ping(a, sNode);
  EXPECT_EQ(await(h).error(), RequestError::PongTimeout);
  EXPECT_EQ(getNode(*a, sNode->id), nullptr);
  EXPECT_FALSE(isBanned(a->routingTable, sNode->id));
  await(closeWait(a));
}

TEST_F(Discv5Test, AddressVoteUpdatesTheRecordOnTheTestClock) {
  TestClock clock;
  MemNet net;
  auto a = makeService(net, 1, 35001, kFast, {}, clock.fn());
  a->enrAutoUpdate = true;
  const auto ext = enr::ipv4({203, 0, 113, 9});
  for (uint32_t i = 0; i < 9; ++i)
    insert(a->ipVote, fromRecord(enr::init(1, keyN(500 + i)).value())->id, Address{ext, 9100});
  EXPECT_FALSE(ipMajorityRound(*a));
  insert(a->ipVote, fromRecord(enr::init(1, keyN(600)).value())->id, Address{ext, 9100});
  EXPECT_TRUE(ipMajorityRound(*a));
  EXPECT_EQ(a->localNode->record.seqNum, 2u);
  EXPECT_EQ(toString(*a->localNode->address), "203.0.113.9:9100");
  EXPECT_EQ(enr::getUint(a->localNode->record, "udp").value(), 9100u);
  // The same majority again only logs.
  EXPECT_FALSE(ipMajorityRound(*a));
  EXPECT_EQ(a->localNode->record.seqNum, 2u);
  // With auto update off nothing changes; after five minutes the votes are gone.
  a->enrAutoUpdate = false;
  const auto other = enr::ipv4({198, 51, 100, 1});
  for (uint32_t i = 0; i < 10; ++i)
    insert(a->ipVote, fromRecord(enr::init(1, keyN(700 + i)).value())->id, Address{other, 9100});
  EXPECT_FALSE(ipMajorityRound(*a));
  EXPECT_EQ(a->localNode->record.seqNum, 2u);
  clock.now += orvane::minutes(6);
  majority(a->ipVote);
  EXPECT_TRUE(a->ipVote.votes.empty());
  // Ten votes for one IP over ten ports: only the IP changes.
  a->enrAutoUpdate = true;
  const auto third = enr::ipv4({192, 0, 2, 44});
  for (uint32_t i = 0; i < 10; ++i)
    insert(a->ipVote, fromRecord(enr::init(1, keyN(800 + i)).value())->id,
           Address{third, static_cast<uint16_t>(9200 + i)});
  EXPECT_TRUE(ipMajorityRound(*a));
  EXPECT_EQ(toString(*a->localNode->address), "192.0.2.44:9100");
  EXPECT_EQ(a->localNode->record.seqNum, 3u);
}

TEST_F(Discv5Test, BadDatagramsCostNothingButTheirOwnBytes) {
  MemNet net;
  auto a = makeService(net, 1, 36001, kFast);
  auto b = makeService(net, 2, 36002, kFast);
  auto bNode = toNode(*b->localNode);
  ASSERT_TRUE(addNode(*a, bNode));
  ASSERT_TRUE(await(ping(a, bNode)).isOk());
  const size_t tableBefore = len(a->routingTable);
  const size_t sent = net.datagrams;
  const Address stranger{loopbackIp(), 36099};
  auto rng = orvane::newHmacDrbg();
  std::vector<std::vector<uint8_t>> junk = {
      std::vector<uint8_t>(62, 1), std::vector<uint8_t>(1281, 1), std::vector<uint8_t>(200, 0), {}};
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> r(63 + static_cast<size_t>(i) * 20);
    fillRandom(rng, r);
    junk.push_back(r);
  }
  for (const auto& j : junk) receive(a, stranger, j);
  // A datagram from B's own address that claims B's id without its keys
  // costs B its session with A and nothing else.
  ScriptedPeer fake(net, 77, 36077);
  Codec liar = fake.codec;
  liar.localNode = std::make_shared<LocalDiscoveryNode>(*fake.codec.localNode);
  liar.localNode->id = b->localNode->id;
  store(liar.sessions, a->localNode->id, *a->localNode->address, AesKey{1}, AesKey{2});
  receive(a, *bNode->address,
          encodeMessagePacket(rng, liar, a->localNode->id, *a->localNode->address, encodeMessage(PingMessage{1}, {}))
              .value()
              .bytes);
  // A answers with one WHOAREYOU; the test goes on once the network has
  // delivered it and nothing else is in flight.
  loopUntil([&] { return net.datagrams > sent && !net.pumping; });
  EXPECT_EQ(len(a->routingTable), tableBefore);
  EXPECT_TRUE(getNode(*a, bNode->id));
  EXPECT_FALSE(load(a->codec.sessions, b->localNode->id, *bNode->address));
  EXPECT_EQ(net.datagrams - sent, 1u);  // only the WHOAREYOU to the session-less sender
  // B is still reachable: a new handshake.
  ASSERT_TRUE(await(ping(a, bNode)).isOk());
}

TEST_F(Discv5Test, LookupOverThousandNodesFindsTheClosestSixteen) {
  MemNet net;
  DiscoveryConfig c = kFast;
  c.responseTimeout = orvane::seconds(10);
  std::vector<ProtocolRef> nodes;
  constexpr uint32_t N = 1000;
  for (uint32_t i = 0; i < N; ++i) nodes.push_back(makeService(net, 1000 + i, static_cast<uint16_t>(20000 + i), c));
  // Each node is offered every other node, as if it had met them all: its
  // table keeps what Kademlia keeps (16 per bucket, fine near its own id).
  auto rng = orvane::newHmacDrbg();
  std::vector<DiscoveryNodeRef> records;
  for (const auto& n : nodes) records.push_back(toNode(*n->localNode));
  for (uint32_t i = 0; i < N; ++i) {
    for (uint32_t j = 0; j < N; ++j) {
      if (j == i) continue;
      auto n = std::make_shared<DiscoveryNode>(*records[j]);
      if (addNode(*nodes[i], n)) setJustSeen(nodes[i]->routingTable, n);
    }
  }
  // A fixed target: with fixed keys the lookup's path is the same every run.
  const NodeId target = nodeIdFromBytes(eth::keccak256(std::string_view("lookup target")).data);
  std::vector<std::pair<NodeId, NodeId>> all;
  for (const auto& n : nodes) all.emplace_back(n->localNode->id ^ target, n->localNode->id);
  std::sort(all.begin(), all.end());
  const size_t before = net.datagrams;
  const double findnodesBefore = valueOf(discoveryCounters().requestsOutgoing);
  auto found = await(query(nodes[0], target), 120000);
  std::set<NodeId> got;
  for (const auto& n : found) got.insert(n->id);
  size_t closest = 0;
  for (size_t k = 0; k < 16; ++k) {
    if (all[k].second == nodes[0]->localNode->id) continue;  // the querying node never lists itself
    closest += got.contains(all[k].second);
  }
  const bool selfInTop =
      std::any_of(all.begin(), all.begin() + 16, [&](const auto& e) { return e.second == nodes[0]->localNode->id; });
  EXPECT_EQ(closest, selfInTop ? 15u : 16u);
  std::cout << "lookup over " << N << " nodes: " << found.size() << " nodes returned, "
            << valueOf(discoveryCounters().requestsOutgoing) - findnodesBefore << " requests, "
            << net.datagrams - before << " datagrams\n";
}

TEST_F(Discv5Test, ServicesOverLoopbackUdpPingAndCloseCleanly) {
  auto make = [](uint32_t seed) {
    NewProtocolArgs a;
    a.privKey = keyN(seed);
    a.enrIp = loopbackIp();
    a.bindIp = loopbackIp();
    a.config = kFast;
    a.rng = orvane::newHmacDrbg();
    ProtocolRef d = newProtocol(std::move(a));
    open(d);
    const uint16_t port = orvane::localAddress(d->transp).port;
    EXPECT_TRUE(update(*d->localNode, keyN(seed), loopbackIp(), {}, port).isOk());
    return d;
  };
  auto a = make(1), b = make(2);
  start(a);
  auto bNode = toNode(*b->localNode);
  ASSERT_TRUE(addNode(*a, bNode));
  auto pong = await(ping(a, bNode));
  ASSERT_TRUE(pong.isOk()) << enumName(pong.error());
  EXPECT_EQ(pong->port, a->localNode->address->port);
  await(closeWait(a));
  await(closeWait(b));
  // A datagram to a closed transport is logged and still counted.
  const double out = valueOf(discoveryCounters().networkBytes, {"out"});
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    await(sendTo(b, *a->localNode->address, {1, 2, 3}));
  });
  EXPECT_NE(log.find("Discovery send failed"), std::string::npos) << log;
  EXPECT_EQ(valueOf(discoveryCounters().networkBytes, {"out"}) - out, 3.0);
}

TEST_F(Discv5Test, UnservedAndUnsolicitedMessagesGetNoAnswer) {
  MemNet net;
  auto a = makeService(net, 1, 37001, kFast);
  ScriptedPeer s(net, 9, 37009);
  // S's record names another port than the one it sends from.
  s.codec.localNode = localFromRecord(enr::init(1, s.codec.privKey, loopbackIp(), {}, 37999).value());
  const Address aAddr = *a->localNode->address;
  s.sendRaw(
      aAddr,
      encodeMessagePacket(s.rng, s.codec, a->localNode->id, aAddr, encodeMessage(PingMessage{1}, {})).value().bytes);
  loopUntil([&] { return !s.raw.empty(); });
  auto w = decodePacket(s.codec, aAddr, s.raw.back()).value();
  ASSERT_EQ(w.flag, Flag::Whoareyou);
  // The handshake's message is handled, but its node is not added.
  s.sendRaw(aAddr,
            encodeHandshakePacket(s.rng, s.codec, a->localNode->id, aAddr,
                                  encodeMessage(PingMessage{1}, RequestId{{1}}), w.whoareyou, a->localNode->pubkey)
                .value());
  ASSERT_TRUE(s.waitMessage());
  EXPECT_EQ(s.next().message.kind, MessageKind::pong);
  EXPECT_EQ(getNode(*a, s.codec.localNode->id), nullptr);

  const double unsolicited = valueOf(discoveryCounters().unsolicited);
  const double incoming = valueOf(discoveryCounters().requestsIncoming);
  const double noResponse = valueOf(discoveryCounters().requestsIncoming, {"no_response"});
  s.reply(a->localNode->id, aAddr, encodeMessage(PongMessage{1, loopbackIp(), 1}, RequestId{{2}}));
  s.reply(a->localNode->id, aAddr, svptest::fromHex("07c20201"));  // REGTOPIC
  s.reply(a->localNode->id, aAddr, svptest::fromHex("0ac20301"));  // TOPICQUERY
  s.reply(a->localNode->id, aAddr, svptest::fromHex("08c20401"));  // TICKET, a response nobody waits for
  // A PING after them: its PONG is the next answer, so they got none.
  s.reply(a->localNode->id, aAddr, encodeMessage(PingMessage{1}, RequestId{{5}}));
  ASSERT_TRUE(s.waitMessage());
  auto next = s.next();
  EXPECT_EQ(next.message.kind, MessageKind::pong);
  EXPECT_EQ(next.message.reqId, RequestId{{5}});
  EXPECT_EQ(valueOf(discoveryCounters().unsolicited) - unsolicited, 2.0);
  EXPECT_EQ(valueOf(discoveryCounters().requestsIncoming) - incoming, 3.0);  // REGTOPIC, TOPICQUERY, PING
  EXPECT_EQ(valueOf(discoveryCounters().requestsIncoming, {"no_response"}) - noResponse, 2.0);
}

TEST_F(Discv5Test, FindNodeKeepsWhatVerificationAndBansLetThrough) {
  MemNet net;
  ScriptedPeer s(net, 9, 38009);
  DiscoveryConfig bans = proxyDiscoveryConfig;
  bans.responseTimeout = orvane::milliseconds(1000);
  auto a = makeService(net, 1, 38001, bans);
  auto sNode = s.node();
  ASSERT_TRUE(addNode(*a, sNode));
  // Records at distance 256 from S: a good one, a banned one, one whose ip
  // has 3 bytes; and one at another distance.
  std::vector<Record> at256, other;
  Record shortIp;
  for (uint32_t i = 500; at256.size() < 3 || other.empty(); ++i) {
    Record r = enr::init(1, keyN(i), loopbackIp(), {}, static_cast<uint16_t>(43000 + i % 1000)).value();
    const bool far = logDistance(toNodeId(r.publicKey), sNode->id) == 256;
    if (far && at256.size() == 2) {
      std::vector<enr::FieldPair> pairs = r.pairs;
      enr::insert(pairs, {"ip", enr::Field::blob(std::vector<uint8_t>{127, 0, 0})});
      shortIp = enr::fromBytesAux(enr::makeEnrRaw(2, keyN(i), pairs).value()).value();
    }
    (far ? at256 : other).push_back(r);
  }
  banNode(*a, fromRecord(at256[1]), NodeBanDurationInvalidResponse);
  auto answer = [&](std::vector<Record> recs) {
    ASSERT_TRUE(s.waitMessage());
    auto req = s.next();
    ASSERT_EQ(req.message.kind, MessageKind::findNode);
    s.reply(req.srcId, req.from, encodeMessage(NodesMessage{1, std::move(recs)}, req.message.reqId));
  };
  // Nothing survives; S is seen all the same.
  auto none = findNode(a, sNode, {256});
  answer({other[0]});
  auto r0 = await(none);
  ASSERT_TRUE(r0.isOk()) << enumName(r0.error());
  EXPECT_TRUE(r0->empty());
  EXPECT_TRUE(getNode(*a, sNode->id)->seen);
  auto some = findNode(a, sNode, {256});
  answer({at256[0], at256[1], shortIp, other[0]});
  auto r1 = await(some);
  ASSERT_TRUE(r1.isOk()) << enumName(r1.error());
  ASSERT_EQ(r1->size(), 1u);
  EXPECT_EQ((*r1)[0]->record.raw, at256[0].raw);
}

TEST_F(Discv5Test, LookupWorkerAddsOnlyNodesOnUnprivilegedPorts) {
  MemNet net;
  ScriptedPeer s(net, 9, 39009);
  auto a = makeService(net, 1, 39001, kFast);
  auto sNode = s.node();
  ASSERT_TRUE(addNode(*a, sNode));
  // A target at distance 256 from S: S is asked for 256, 255, 254.
  const NodeId target = sNode->id ^ (NodeId(1) << 255);
  std::vector<Record> recs;
  const uint16_t ports[] = {80, 1023, 1024, 30303};
  for (uint32_t i = 600; recs.size() < std::size(ports); ++i) {
    Record r = enr::init(1, keyN(i), loopbackIp(), {}, ports[recs.size()]).value();
    if (logDistance(toNodeId(r.publicKey), sNode->id) == 256) recs.push_back(r);
  }
  auto worker = lookupWorker(a, sNode, target);
  ASSERT_TRUE(s.waitMessage());
  auto req = s.next();
  EXPECT_EQ(req.message.findNode.distances, (std::vector<uint16_t>{256, 255, 254}));
  s.reply(req.srcId, req.from, encodeMessage(NodesMessage{2, {recs[0], recs[1]}}, req.message.reqId));
  s.reply(req.srcId, req.from, encodeMessage(NodesMessage{2, {recs[2], recs[3]}}, req.message.reqId));
  auto found = await(worker);
  EXPECT_EQ(found.size(), 4u);
  for (size_t i = 0; i < recs.size(); ++i)
    EXPECT_EQ(getNode(*a, toNodeId(recs[i].publicKey)) != nullptr, ports[i] >= 1024) << ports[i];
}

TEST_F(Discv5Test, QueryOfAnEmptyTableEndsAtOnce) {
  MemNet net;
  auto a = makeService(net, 1, 39501, kFast);
  EXPECT_EQ(a->lastLookup, orvane::Moment{});
  const size_t sent = net.datagrams;
  auto found = await(query(a, a->localNode->id));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(net.datagrams, sent);
  EXPECT_GT(a->lastLookup, orvane::Moment{});
}

// A query cancelled while its lookups wait on silent nodes ends them too:
// they hold the service, and after a stop no timer would end them.
TEST_F(Discv5Test, CancelledQueryEndsItsLookups) {
  MemNet net;
  auto a = makeService(net, 1, 39601, [] {
    DiscoveryConfig c = kFast;
    c.responseTimeout = orvane::seconds(60);
    c.handshakeTimeout = orvane::seconds(60);
    return c;
  }());
  ScriptedPeer s1(net, 11, 39611), s2(net, 12, 39612), s3(net, 13, 39613);
  for (ScriptedPeer* s : {&s1, &s2, &s3}) {
    s->challenge = false;  // never answers
    ASSERT_TRUE(addNode(*a, s->node()));
  }
  const long before = a.use_count();
  auto q = query(a, a->localNode->id);
  loopUntil([&] { return !s1.raw.empty() && !s2.raw.empty() && !s3.raw.empty(); });
  ASSERT_EQ(s1.raw.size() + s2.raw.size() + s3.raw.size(), 3u) << "one request to each node";
  EXPECT_GT(a.use_count(), before);
  await(orvane::cancelAndWait(q));
  EXPECT_TRUE(q.cancelled());
  // The query awaited its lookups before it ended: nothing still holds the
  // service.
  EXPECT_EQ(a.use_count(), before);
}

// A node pinged back after its handshake, with the ping still to be sent
// when the service closes: the close ends it, and nothing holds the service
// until the answer's time-out.
TEST_F(Discv5Test, CloseEndsPingBacksStillToCome) {
  MemNet net;
  DiscoveryConfig slow = kFast;
  slow.responseTimeout = orvane::seconds(20);
  slow.pingBackMax = 2000;
  auto a = makeService(net, 1, 39701, slow);
  auto b = makeService(net, 2, 39702, kFast);
  auto aNode = toNode(*a->localNode);
  ASSERT_TRUE(addNode(*b, aNode));
  auto pong = await(ping(b, aNode));
  ASSERT_TRUE(pong.isOk()) << enumName(pong.error());
  ASSERT_TRUE(getNode(*a, b->localNode->id)) << "A learnt B from the handshake and pings it back";
  net.dropAll = true;  // the ping back would get no answer
  await(closeWait(a));
  std::weak_ptr<Protocol> weakA = a;
  a.reset();
  const auto started = std::chrono::steady_clock::now();
  loopUntil([&] { return weakA.expired(); }, 5000);
  EXPECT_TRUE(weakA.expired()) << "the service outlived its close";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A request made after the close sends nothing and ends at once.
  await(closeWait(b));
  const size_t sent = net.datagrams;
  auto after = ping(b, aNode);
  EXPECT_TRUE(after.finished());
  EXPECT_TRUE(await(after, 2000).isErr());
  EXPECT_EQ(net.datagrams, sent);
}

// Undecryptable packets under made-up node ids, from any (forged) address,
// each ask for a challenge. The pending challenges stay within their caps
// in all and per source IP; a sender over a cap gets no challenge, and a
// real peer's handshake still completes beside the flood and after it.
TEST_F(Discv5Test, ChallengesForForgedIdsStayWithinTheirCaps) {
  MemNet net;
  auto a = makeService(net, 1, 38001, kFast);
  auto rng = orvane::newHmacDrbg();
  auto flood = [&](const Address& from, int packets) {
    for (int i = 0; i < packets; ++i) {
      std::array<uint8_t, 32> id;
      fillRandom(rng, id);
      PacketRandomness r;
      fillRandom(rng, r.iv);
      fillRandom(rng, r.nonce);
      fillRandom(rng, r.placeholder);
      receive(a, from, sealOrdinaryPacket(nodeIdFromBytes(id), a->localNode->id, r, nullptr, {}));
    }
  };
  auto from = [](uint8_t b2, uint8_t b3) { return Address{enr::ipv4({127, 9, b2, b3}), 9999}; };
  const size_t sent = net.datagrams;
  flood(from(0, 1), 500);
  EXPECT_EQ(a->codec.handshakes.size(), MaxPendingChallengesPerIp);
  loopUntil([&] { return !net.pumping; });
  EXPECT_EQ(net.datagrams - sent, MaxPendingChallengesPerIp);  // one WHOAREYOU a challenge, none beyond

  // Another IP is not held back by the first one's flood.
  auto b = makeService(net, 2, 38002, kFast);
  ASSERT_TRUE(await(ping(b, toNode(*a->localNode))).isOk());

  // Hundreds of forged sources fill the table to its cap, and no further.
  const size_t before = net.datagrams;
  for (int ip = 0; ip < 300; ++ip) flood(from(1 + uint8_t(ip / 200), uint8_t(ip % 200)), 10);
  EXPECT_EQ(a->codec.handshakes.size(), MaxPendingChallenges);
  EXPECT_EQ(net.datagrams - before, MaxPendingChallenges - MaxPendingChallengesPerIp);
  // What goes to the forged addresses reaches nobody; the in-process network
  // would take seconds to carry it there.
  std::erase_if(net.inFlight, [](const MemNet::InFlight& f) { return f.to.port == 9999; });
  // The challenges expire; a new peer is challenged again.
  runUntil(orvane::Moment::now() + kFast.handshakeTimeout);
  EXPECT_TRUE(a->codec.handshakes.empty());
  EXPECT_TRUE(a->codec.challengesPerIp.empty());
  auto c = makeService(net, 3, 38003, kFast);
  ASSERT_TRUE(await(ping(c, toNode(*a->localNode))).isOk());
  EXPECT_TRUE(a->codec.handshakes.empty());  // its handshake used its challenge
  EXPECT_TRUE(a->codec.challengesPerIp.empty());
}
