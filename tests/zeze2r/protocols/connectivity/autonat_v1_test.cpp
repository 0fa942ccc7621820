// AutoNAT v1 between switches on loopback TCP: `dialMe` against the server
// for a listening and a closed address, the server's refusals, the
// rewriting of candidates onto the observed IP, and the bounded wait for
// the dial-back slot.

#include <gtest/gtest.h>

#include "autonat_fixture.hpp"

using namespace p2ptest;

namespace {

class AutonatV1 : public AutonatFixture {};

std::string dialMeOutcome(const SwitchRef& client, const SwitchRef& server) {
  v1::AutonatClient c;
  auto f = c.dialMe(client, server->peerInfo()->peerId);
  return outcome(f) == "ok" ? "ok " + toString(f.read()) : outcome(f);
}

TEST_F(AutonatV1, TheBuilderMountsTheServersOnlyWhenAsked) {
  auto has = [](const SwitchRef& sw, const char* codec) {
    const auto& p = sw->peerInfo()->protocols;
    return std::find(p.begin(), p.end(), codec) != p.end();
  };
  SwitchRef plain = node(9);
  EXPECT_FALSE(has(plain, v1::AutonatCodec));
  EXPECT_FALSE(has(plain, v2::DialRequestCodec));
  SwitchRef both = node(10, {ma("/ip4/127.0.0.1/tcp/0")}, true, testV2Config());
  EXPECT_TRUE(has(both, v1::AutonatCodec));
  EXPECT_TRUE(has(both, v2::DialRequestCodec));
}

TEST_F(AutonatV1, DialMeReachableAndNotReachable) {
  SwitchRef server = node(1, {ma("/ip4/127.0.0.1/tcp/0")}, true);
  SwitchRef client = node(2);
  start(server);
  start(client);
  connect(client, server);
  // The server reaches the client's listener, and reports the address it
  // dialled (the client's listen port, on the observed IP).
  EXPECT_EQ(dialMeOutcome(client, server), "ok " + toString(listenAddr(client)));

  // Advertising only a closed port: the candidates are that port and the
  // observed (ephemeral, not listening) one, and both refuse.
  client->peerInfo()->addrs = {ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()))};
  EXPECT_EQ(dialMeOutcome(client, server),
            "AutonatUnreachableError: Peer could not dial us back: All dial attempts failed");

  // Two asks of the same peer at once: the second cannot register its
  // expectation; once the first has ended, a new one can.
  client->peerInfo()->addrs = {listenAddr(client)};
  {
    v1::AutonatClient c;
    auto first = c.dialMe(client, server->peerInfo()->peerId);
    auto second = c.dialMe(client, server->peerInfo()->peerId);
    EXPECT_EQ(outcome(second).rfind("AutonatError: Already expecting an incoming connection from that peer: ", 0), 0u)
        << outcome(second);
    EXPECT_EQ(outcome(first), "ok");
    drain();
    EXPECT_EQ(dialMeOutcome(client, server), "ok " + toString(listenAddr(client)));
  }

  // A peer without the protocol.
  SwitchRef plain = node(3);
  start(plain);
  connect(client, plain);
  EXPECT_EQ(dialMeOutcome(client, plain).rfind("AutonatError: Unexpected error when dialling: ", 0), 0u);
  // No connection and no addresses.
  v1::AutonatClient c;
  EXPECT_EQ(
      outcome(c.dialMe(plain, client->peerInfo()->peerId)).rfind("AutonatError: Unexpected error when dialling: ", 0),
      0u);
}

TEST_F(AutonatV1, ServerRefusalsAndUnansweredFrames) {
  SwitchRef server = node(4, {ma("/ip4/127.0.0.1/tcp/0")}, true);
  SwitchRef client = node(5);
  start(server);
  start(client);
  connect(client, server);
  auto answer = [&](const Bytes& payload) {
    auto frames = exchangeFrames(client, server, v1::AutonatCodec, payload);
    if (frames.empty()) return std::string("none");
    auto m = v1::AutonatMsg::decode(frames[0]);
    if (!m || !m.value().response) return std::string("bad");
    const auto& r = *m.value().response;
    return std::string(r.status ? v1::enumName(*r.status) : "-") + " " + r.text.value_or("");
  };
  v1::AutonatMsg noDial;
  noDial.msgType = v1::MsgType::Dial;
  EXPECT_EQ(answer(v1::encode(noDial)), "BadRequest Missing Dial");
  v1::AutonatMsg emptyDial = noDial;
  emptyDial.dial = v1::AutonatDial{};
  EXPECT_EQ(answer(v1::encode(emptyDial)), "BadRequest Missing Peer Info");
  v1::AutonatMsg otherId = noDial;
  otherId.dial = v1::AutonatDial{v1::AutonatPeerInfo{server->peerInfo()->peerId, {}}};
  EXPECT_EQ(answer(v1::encode(otherId)), "BadRequest PeerId mismatch");
  v1::AutonatMsg wrongType = emptyDial;
  wrongType.msgType = v1::MsgType::DialResponse;
  EXPECT_EQ(answer(v1::encode(wrongType)), "none");
  EXPECT_EQ(answer(Bytes(1025, 0)), "none");  // over the 1024-byte frame limit
  EXPECT_EQ(answer(Bytes{0xff}), "none");     // undecodable
  // No type, no id, no addresses: served, dialling only the observed
  // (ephemeral) address, which refuses.
  v1::AutonatMsg bare;
  bare.dial = v1::AutonatDial{v1::AutonatPeerInfo{}};
  EXPECT_EQ(answer(v1::encode(bare)), "DialError All dial attempts failed");
}

// The handler run directly on an in-memory stream whose observed address
// the test chooses.
std::string handlerAnswer(const v1::AutonatRef& server, const PeerId& peer, const MultiAddress& observed,
                          const v1::AutonatMsg& msg) {
  auto [client, stream] = bridgedConnections(Direction::Out, Direction::In);
  stream->peerId = peer;
  stream->observedAddr = observed;
  auto handled = server->handler()(stream, v1::AutonatCodec);
  auto written = writeLp(client, v1::encode(msg));
  auto frame = readLp(client, 1 << 16);
  std::string text = "none";
  if (outcome(frame) == "ok") {
    auto m = v1::AutonatMsg::decode(frame.read());
    const auto& r = *m.value().response;
    text = std::string(v1::enumName(*r.status)) + " " + r.text.value_or("") + (r.ma ? " " + toString(*r.ma) : "");
  }
  await(handled);
  (void)outcome(written);
  await(client->close());
  return text;
}

TEST_F(AutonatV1, CandidatesAreRewrittenOntoTheObservedIp) {
  SwitchRef server = node(6);
  SwitchRef client = node(7);
  start(server);
  start(client);
  auto autonat = v1::Autonat::create(server, 1, orvane::seconds(15));
  const PeerId peer = client->peerInfo()->peerId;
  const std::string port = toString(listenAddr(client)).substr(std::string("/ip4/127.0.0.1/tcp/").size());
  const MultiAddress closedObserved = ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()));
  v1::AutonatMsg msg;
  msg.msgType = v1::MsgType::Dial;
  // A dns4 name and a private IP, both with the client's port: both become
  // 127.0.0.1 and collapse into one; a unix and a relayed candidate are skipped.
  msg.dial =
      v1::AutonatDial{v1::AutonatPeerInfo{peer,
                                          {ma("/dns4/example.invalid/tcp/" + port), ma("/ip4/10.0.0.5/tcp/" + port),
                                           ma("/unix/tmp%2Fsock"), ma("/ip4/127.0.0.1/tcp/" + port + "/p2p-circuit")}}};
  EXPECT_EQ(handlerAnswer(autonat, peer, closedObserved, msg), "Ok Ok " + toString(listenAddr(client)));

  // The observed address decides: relayed, or not an IP.
  EXPECT_EQ(handlerAnswer(autonat, peer, ma("/ip4/127.0.0.1/tcp/1/p2p-circuit"), msg),
            "DialRefused Refused to dial a relayed observed address");
  EXPECT_EQ(handlerAnswer(autonat, peer, ma("/dns4/example.invalid/tcp/1"), msg),
            "InternalError Expected an IP address");
  EXPECT_EQ(handlerAnswer(autonat, peer, ma("/ip4/127.0.0.1/tcp/1/p2p-circuit"), v1::AutonatMsg{}),
            "BadRequest Missing Dial");
}

TEST_F(AutonatV1, WaitingForTheDialBackSlotIsBounded) {
  TestClock clock;
  SwitchRef server = node(8);
  start(server);
  auto autonat = v1::Autonat::create(server, 1, orvane::seconds(15));
  // The slot is held elsewhere: a request waits at most the dial time limit,
  // then is refused and its stream closed.
  await(autonat->sem->acquire());
  auto [client, stream] = bridgedConnections(Direction::Out, Direction::In);
  stream->peerId = server->peerInfo()->peerId;
  stream->observedAddr = ma("/ip4/127.0.0.1/tcp/9");
  v1::AutonatMsg msg;
  msg.dial = v1::AutonatDial{v1::AutonatPeerInfo{}};
  auto handled = autonat->handler()(stream, v1::AutonatCodec);
  auto written = writeLp(client, v1::encode(msg));
  auto frame = readLp(client, 1 << 16);
  drain();
  EXPECT_FALSE(frame.finished());
  clock.advance(orvane::seconds(15));
  pumpUntil([&] { return frame.finished(); });
  auto m = v1::AutonatMsg::decode(frame.read());
  EXPECT_EQ(m.value().response->status, v1::ResponseStatus::DialRefused);
  EXPECT_EQ(m.value().response->text, "Too many concurrent dial requests");
  pumpUntil([&] { return handled.finished(); });
  EXPECT_TRUE(handled.completed());
  autonat->sem->release();
  (void)outcome(written);
  await(client->close());
}

}  // namespace

namespace p2ptest {
namespace {

// A loopback port whose kernel completes TCP handshakes that nobody ever
// accepts: a dial to it hangs in the secure handshake.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 8);
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST_F(AutonatV1, AtMostEightCandidatesAreDialledAndAHangingDialTimesOut) {
  SwitchRef server = node(10);
  SwitchRef client = node(11);
  start(server);
  start(client);
  auto autonat = v1::Autonat::create(server, 1, orvane::seconds(15));
  const PeerId peer = client->peerInfo()->peerId;
  const std::string live = toString(listenAddr(client));
  const MultiAddress observed = ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()));
  // The observed address counts as the first candidate: with `closed`
  // closed candidates before the live one, the live one is the
  // (closed + 2)th.
  for (const auto& [closed, expected] :
       std::vector<std::pair<int, std::string>>{{6, "Ok Ok " + live}, {7, "DialError All dial attempts failed"}}) {
    SCOPED_TRACE(closed);
    v1::AutonatMsg msg;
    msg.dial = v1::AutonatDial{v1::AutonatPeerInfo{peer, {}}};
    for (int i = 0; i < closed; ++i)
      msg.dial->peerInfo->addrs.push_back(ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort())));
    msg.dial->peerInfo->addrs.push_back(listenAddr(client));
    EXPECT_EQ(handlerAnswer(autonat, peer, observed, msg), expected);
  }

  // A candidate that never finishes its handshake: "Dial timeout" at the
  // dial time limit.
  SilentListener silent;
  auto quick = v1::Autonat::create(server, 1, orvane::milliseconds(300));
  v1::AutonatMsg msg;
  msg.dial = v1::AutonatDial{v1::AutonatPeerInfo{peer, {ma("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port))}}};
  EXPECT_EQ(handlerAnswer(quick, peer, observed, msg), "DialError Dial timeout");
}

}  // namespace
}  // namespace p2ptest
