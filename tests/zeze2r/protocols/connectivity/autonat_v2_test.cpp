// AutoNAT v2 between switches on loopback TCP (127.0.0.1 and 127.0.0.2):
// the client against the server for a listening and a closed address, dial
// data when the tested IP is not the observed one, the private-address
// test, the dial-data exchange on in-memory streams, the dial-back checks,
// one DialResponse per request, and scripted servers that lie.

#include <gtest/gtest.h>

#include "autonat_fixture.hpp"
#include "zeze2r/ipaddr.hpp"

using namespace p2ptest;

namespace {

class AutonatV2 : public AutonatFixture {
 protected:
  v2::AutonatV2ClientRef mountClient(const SwitchRef& sw) {
    auto c = v2::AutonatV2Client::create(sw, sw->rng());
    sw->mount(LPProtocolRef(c.get()));
    return c;
  }
};

std::string verdictOf(const v2::AutonatV2ClientRef& c, const SwitchRef& server, std::vector<MultiAddress> addrs) {
  auto f = c->sendDialRequest(server->peerInfo()->peerId, std::move(addrs));
  if (outcome(f) != "ok") return outcome(f);
  const auto& r = f.read();
  return std::string(enumName(r.reachability)) + " " + v2::shortLog(r.dialResp) +
         (r.addrs ? " " + toString(*r.addrs) : "");
}

TEST_F(AutonatV2, ReachableNotReachableAndDialData) {
  SwitchRef server = node(11, {ma("/ip4/127.0.0.1/tcp/0")}, false, testV2Config());
  SwitchRef client = node(12, {ma("/ip4/127.0.0.1/tcp/0"), ma("/ip4/127.0.0.2/tcp/0")});
  auto c = mountClient(client);
  start(server);
  start(client);
  connect(client, server);
  const MultiAddress one = client->transports()[0]->addrs.at(0);
  const MultiAddress two = client->transports()[0]->addrs.at(1);
  ASSERT_TRUE(toString(two).starts_with("/ip4/127.0.0.2/"));
  const MultiAddress closed = ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()));

  EXPECT_EQ(verdictOf(c, server, {one}),
            "Reachable (status: Ok, addrIdx: some(0), dialStatus: some(Ok)) " + toString(one));
  EXPECT_EQ(verdictOf(c, server, {closed, one}),
            "NotReachable (status: Ok, addrIdx: some(0), dialStatus: some(EDialError)) " + toString(closed));
  // 127.0.0.2 is not the IP the request came from: the client pays 4096
  // bytes of dial data first, then is dialled back there.
  EXPECT_EQ(verdictOf(c, server, {two}),
            "Reachable (status: Ok, addrIdx: some(0), dialStatus: some(Ok)) " + toString(two));
  EXPECT_TRUE(c->expectedNonces.empty());

  // On the wire: only the other IP is asked for dial data.
  auto firstAnswer = [&](const MultiAddress& addr) {
    c->expectedNonces[7] = std::nullopt;
    ConnectionRef s = await(client->dial(server->peerInfo()->peerId, v2::DialRequestCodec));
    await(writeLp(s, v2::encode(v2::AutonatV2Msg::of(v2::DialRequest{{addr}, 7}))));
    auto m = v2::AutonatV2Msg::decode(await(readLp(s, 1024))).value();
    await(s->close());
    c->expectedNonces.erase(7);
    return m;
  };
  auto dataReq = firstAnswer(two);
  EXPECT_EQ(dataReq.kind, v2::MsgKind::DialDataRequest);
  EXPECT_EQ(dataReq.dialDataRequest, (v2::DialDataRequest{0, 4096}));
  EXPECT_EQ(firstAnswer(one).kind, v2::MsgKind::DialResponse);

  // No usable address: refused without an index.
  EXPECT_EQ(verdictOf(c, server, {}), "Unknown (status: EDialRefused, addrIdx: none(), dialStatus: none())");
  EXPECT_EQ(verdictOf(c, server, {ma("/ip6/::1/tcp/4001"), one}),
            "Reachable (status: Ok, addrIdx: some(1), dialStatus: some(Ok)) " + toString(one));
}

TEST_F(AutonatV2, PrivateAddressesAndFamilies) {
  auto cfg = testV2Config();
  cfg.allowPrivateAddresses = false;
  SwitchRef server = node(13, {ma("/ip4/127.0.0.1/tcp/0")}, false, cfg);
  auto strict = v2::AutonatV2::create(server, cfg);
  cfg.allowPrivateAddresses = true;
  auto lax = v2::AutonatV2::create(server, cfg);
  struct Case {
    const char* addr;
    bool strict, lax;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", false, true}, {"/ip4/172.20.0.1/tcp/4001", false, true},
      {"/ip4/172.32.0.1/tcp/4001", true, true},   {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip4/8.8.8.8/tcp/4001", true, true},      {"/ip6/2001:db8::1/tcp/4001", false, false},  // no IPv6 listener
      {"/ip4/8.8.8.8/udp/4001", false, false},                                                  // no transport for it
      {"/ip4/0.0.0.0/tcp/4001", false, true},  // reaches the host itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict->canDial(ma(c.addr)), c.strict) << c.addr;
    EXPECT_EQ(lax->canDial(ma(c.addr)), c.lax) << c.addr;
  }
  // IPv6 dial targets (the server above has no IPv6 listener to try them).
  const std::pair<const char*, bool> v6[] = {
      {"::1", true},          {"::", true},       {"fd00::1", true},         {"fc12::5", true},
      {"fe80::1", true},      {"febf::1", true},  {"::ffff:10.0.0.1", true}, {"::ffff:0.1.2.3", true},
      {"2001:db8::1", false}, {"fec0::1", false}, {"::ffff:8.8.8.8", false}, {"not an address", true},
  };
  for (const auto& [text, priv] : v6) EXPECT_EQ(zeze2r::isPrivateDialTarget(text, true), priv) << text;
}

TEST_F(AutonatV2, DialDataOnInMemoryStreams) {
  // The client's side: whole 1024-byte chunks of zeros, then the answer.
  for (uint64_t n : {0, 1, 1024, 1025, 102400}) {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    auto answered = v2::handleDialDataRequest(client, v2::DialDataRequest{0, n});
    uint64_t frames = 0;
    for (uint64_t i = 0; i < (n + 1023) / 1024; ++i) {
      auto m = v2::AutonatV2Msg::decode(await(readLp(server, 5000))).value();
      ASSERT_EQ(m, v2::AutonatV2Msg::of(v2::DialDataResponse{Bytes(1024, 0)}));
      ++frames;
    }
    await(writeLp(server, v2::encode(v2::AutonatV2Msg::of(v2::DialResponse{v2::ResponseStatus::Ok, 0u, {}}))));
    EXPECT_EQ(outcome(answered), "ok") << n;
    EXPECT_EQ(frames, (n + 1023) / 1024);
    await(client->close());
    await(server->close());
  }
  {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    EXPECT_EQ(outcome(v2::handleDialDataRequest(client, v2::DialDataRequest{0, 102401})),
              "AutonatV2Error: Rejecting DialDataRequest: numBytes is greater than the maximum");
    await(client->close());
    await(server->close());
  }

  // The server's side, demanding 4096 bytes.
  SwitchRef host = node(14);
  auto autonat = v2::AutonatV2::create(host, testV2Config(4096));
  auto serverSide = [&](const std::vector<Bytes>& frames) {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    auto done = autonat->amplificationAttackPrevention(server, 3);
    auto req = v2::AutonatV2Msg::decode(await(readLp(client, 1024))).value();
    EXPECT_EQ(req.dialDataRequest, (v2::DialDataRequest{3, 4096}));
    for (const auto& f : frames) (void)outcome(writeLp(client, f), 2000);
    std::string result = outcome(done, 5000) == "ok" ? (done.read() ? "true" : "false") : outcome(done);
    await(client->close());
    await(server->close());
    return result;
  };
  const Bytes chunk = v2::encode(v2::AutonatV2Msg::of(v2::DialDataResponse{Bytes(1024, 0)}));
  const Bytes big = v2::encode(v2::AutonatV2Msg::of(v2::DialDataResponse{Bytes(4096, 0)}));
  EXPECT_EQ(serverSide({chunk, chunk, chunk, chunk}), "true");
  EXPECT_EQ(serverSide({big}), "true");
  EXPECT_EQ(serverSide({v2::encode(v2::AutonatV2Msg::of(v2::DialRequest{}))}), "false");
  EXPECT_EQ(serverSide({Bytes(5001, 0)}).rfind("MaxSizeError", 0), 0u) << serverSide({Bytes(5001, 0)});
}

TEST_F(AutonatV2, AddressKindsAndNonces) {
  struct Case {
    const char* claimed;
    const char* reached;
    bool agree;
  };
  const Case cases[] = {
      {"/dns4/example.invalid/tcp/4001", "/ip4/10.1.1.1/tcp/5", true},
      {"/dns4/example.invalid/tcp/4001", "/ip6/::1/tcp/4001", false},
      {"/dns/example.invalid/tcp/4001", "/ip6/::1/tcp/4001", true},
      {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/4001/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/4001", false},
      {"/ip4/1.2.3.4/tcp/4001", "/dns4/example.invalid/tcp/1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(v2::sameAddressKind(ma(c.claimed), ma(c.reached)), c.agree) << c.claimed;

  // A dial-back whose nonce nobody expects gets no answer.
  SwitchRef host = node(15);
  auto c = v2::AutonatV2Client::create(host, host->rng());
  auto [back, stream] = bridgedConnections(Direction::Out, Direction::In);
  stream->localAddr = ma("/ip4/127.0.0.1/tcp/4001");
  auto handled = c->handler()(stream, v2::DialBackCodec);
  await(writeLp(back, v2::encode(v2::DialBack{42})));
  await(handled);
  await(stream->close());
  EXPECT_EQ(outcome(readLp(back, 1024)).rfind("LPStream", 0), 0u);
  EXPECT_FALSE(c->checkAddrIdx(0, {ma("/ip4/127.0.0.1/tcp/4001")}, 42));
  await(back->close());
}

TEST_F(AutonatV2, OneDialResponsePerRequest) {
  SwitchRef host = node(16);
  auto autonat = v2::AutonatV2::create(host, testV2Config());
  auto frames = [&](std::optional<MultiAddress> observed) {
    auto [client, stream] = bridgedConnections(Direction::Out, Direction::In);
    stream->observedAddr = observed;
    auto handled = autonat->handler()(stream, v2::DialRequestCodec);
    await(writeLp(client, v2::encode(v2::AutonatV2Msg::of(v2::DialRequest{{ma("/ip4/127.0.0.1/tcp/1")}, 5}))));
    std::vector<std::string> got;
    for (;;) {
      auto f = readLp(client, 1024);
      if (outcome(f) != "ok") break;
      got.push_back(v2::shortLog(v2::AutonatV2Msg::decode(f.read()).value().dialResponse));
    }
    await(handled);
    await(client->close());
    return got;
  };
  EXPECT_EQ(frames(ma("/ip4/127.0.0.1/tcp/9/p2p-circuit")),
            (std::vector<std::string>{"(status: EDialRefused, addrIdx: none(), dialStatus: none())"}));
  EXPECT_EQ(frames(std::nullopt),
            (std::vector<std::string>{"(status: EInternalError, addrIdx: none(), dialStatus: none())"}));
}

TEST_F(AutonatV2, ScriptedServersThatLie) {
  SwitchRef client = node(17);
  SwitchRef liarNode = node(18);
  Liar liar{LiarMode::OkWithoutDialBack};
  liarNode->mount(liarProtocol(&liar));
  auto c = mountClient(client);
  start(liarNode);
  start(client);
  connect(client, liarNode);
  const MultiAddress own = listenAddr(client);
  const struct {
    LiarMode mode;
    std::string expected;
  } cases[] = {
      {LiarMode::OkWithoutDialBack, "AutonatV2Error: Invalid addrIdx 0 in DialResponse"},
      {LiarMode::OkWithoutIndex, "AutonatV2Error: Invalid addrIdx 0 in DialResponse"},
      {LiarMode::Empty, "AutonatV2Error: Expecting DialResponse or DialDataRequest, but got notSet"},
      {LiarMode::TwoDataRequests, "AutonatV2Error: Expecting DialResponse, but got DialDataRequest"},
      {LiarMode::TooMuchData, "AutonatV2Error: Rejecting DialDataRequest: numBytes is greater than the maximum"},
  };
  for (const auto& k : cases) {
    liar.mode = k.mode;
    EXPECT_EQ(verdictOf(c, liarNode, {own}), k.expected);
    EXPECT_TRUE(c->expectedNonces.empty());
  }
}

}  // namespace
