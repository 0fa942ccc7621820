// AutoNAT v1 and v2 against JavaScript nodes on loopback
// (tests/interop/p2p/autonat.mjs): our clients against a scripted JS
// server that really dials back and against the protocol's own JS
// services (which refuse private addresses, so on loopback they answer
// with a refusal); a JS client asking our servers.

#include <gtest/gtest.h>

#include "../../js_peer.hpp"
#include "autonat_fixture.hpp"

using namespace p2ptest;

namespace {

// Each test starts one of our switches, runs JavaScript peers beside it and compares the outcome
// as text or JSON. When we are the client, the host connects to the peer first and then sends its
// request; when we serve, the peer gets our full address as an argument and its verdict event is
// the result. The switch has to be started before either, since its port is known only then. Peers
// live in inner blocks, one at a time, while the switch stays up for the whole test.
class AutonatInterop : public AutonatFixture {
 protected:
  // The view points into a temporary string that lasts until the end of the full expression, so
  // init has to run in the same statement.
  PeerId jsId(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  void connectJs(const SwitchRef& sw, const JsPeer& js) {
    await(sw->connect(jsId(js), {js.address()}, false, true, Direction::Out));
  }
  static std::string full(const SwitchRef& sw) {
    return toString(listenAddr(sw)) + "/p2p/" + toString(sw->peerInfo()->peerId);
  }
  // Skips other events, reading at most 20. An error or an empty event ends the search too, so the
  // caller's comparison can fail and print what arrived instead of reading on.
  nlohmann::json verdictEvent(JsPeer& js) {
    for (int i = 0; i < 20; ++i) {
      auto e = js.next();
      if (e.value("event", "") == "verdict" || e.value("event", "") == "error" || e.empty()) return e;
    }
    return {};
  }
};

// Makes one request with a fresh client and flattens the result: "ok" plus the address the server
// reached, or the error text. The value is read only after outcome has said "ok".
std::string dialMeOutcome(const SwitchRef& sw, const PeerId& peer) {
  v1::AutonatClient c;
  auto f = c.dialMe(sw, peer);
  return outcome(f) == "ok" ? "ok " + toString(f.read()) : outcome(f);
}

TEST_F(AutonatInterop, V1OurClientAgainstJsServers) {
  SwitchRef host = node(41);
  start(host);
  {
    JsPeer js({"autonat1", "--mode", "scripted"});
    connectJs(host, js);
    EXPECT_EQ(dialMeOutcome(host, jsId(js)), "ok " + toString(listenAddr(host)));
    const std::vector<MultiAddress> listening = host->peerInfo()->addrs;
    // dialMe gets no address list here, so the advertised addresses are what the server tries. A
    // closed port makes the dial back fail; the real list is restored before the next server is
    // asked.
    host->peerInfo()->addrs = {ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()))};
    EXPECT_EQ(dialMeOutcome(host, jsId(js)).rfind("AutonatUnreachableError: Peer could not dial us back: ", 0), 0u);
    host->peerInfo()->addrs = listening;
    await(host->disconnect(jsId(js)));
  }
  {
    JsPeer js({"autonat1", "--mode", "service"});
    connectJs(host, js);
    EXPECT_EQ(dialMeOutcome(host, jsId(js)), "AutonatError: Bad status ok(DialRefused) no dialable addresses");
    await(host->disconnect(jsId(js)));
  }
}

TEST_F(AutonatInterop, V1JsClientAsksOurServer) {
  SwitchRef server = node(42, {ma("/ip4/127.0.0.1/tcp/0")}, true);
  start(server);
  {
    JsPeer js({"autonat1", "--ask", full(server)});
    auto v = verdictEvent(js);
    EXPECT_EQ(v.value("status", -1), 0) << v.dump();
    // The address reported must be the peer's own listen address; for a peer without one an empty
    // string is expected.
    EXPECT_EQ(v.value("addr", ""), js.address().isEmpty() ? "" : toString(js.address())) << v.dump();
  }
  {
    const std::string closed = "/ip4/127.0.0.1/tcp/" + std::to_string(closedPort());
    JsPeer js({"autonat1", "--ask", full(server), "--test", closed});
    auto v = verdictEvent(js);
    // The observed (ephemeral) address and the closed port both refuse.
    EXPECT_EQ(v.value("status", -1), 100) << v.dump();
    EXPECT_EQ(v.value("text", ""), "All dial attempts failed") << v.dump();
  }
}

TEST_F(AutonatInterop, V2OurClientAgainstJsServers) {
  SwitchRef host = node(43);
  auto c = v2::AutonatV2Client::create(host, host->rng());
  // The client is itself the protocol that receives the dial-back, so it is mounted before the
  // switch starts. If the nonce did not arrive here, an Ok answer would not count as Reachable.
  host->mount(LPProtocolRef(c.get()));
  start(host);
  auto verdict = [&](const PeerId& peer, MultiAddress addr) {
    auto f = c->sendDialRequest(peer, {std::move(addr)});
    if (outcome(f) != "ok") return outcome(f);
    return std::string(enumName(f.read().reachability)) + " " + v2::shortLog(f.read().dialResp);
  };
  {
    JsPeer js({"autonat2", "--mode", "scripted"});
    connectJs(host, js);
    // Reachable although the answer names no index: one address was sent, and its dial-back
    // arrived.
    EXPECT_EQ(verdict(jsId(js), listenAddr(host)), "Reachable (status: Ok, addrIdx: none(), dialStatus: some(Ok))");
    EXPECT_EQ(verdict(jsId(js), ma("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()))),
              "NotReachable (status: Ok, addrIdx: none(), dialStatus: some(EDialError))");
    await(host->disconnect(jsId(js)));
  }
  {
    JsPeer js({"autonat2", "--mode", "service"});
    connectJs(host, js);
    const std::string got = verdict(jsId(js), listenAddr(host));
    // rfind from position 0 is a prefix test, so a text starting with "NotReachable" passes as
    // well.
    EXPECT_EQ(got.rfind("Reachable", 0), std::string::npos) << got;  // refused, never believed reachable
    SCOPED_TRACE(got);
    await(host->disconnect(jsId(js)));
  }
  // A request has to take its nonce out again whether it was answered or refused.
  EXPECT_TRUE(c->expectedNonces.empty());
}

TEST_F(AutonatInterop, V2JsClientAsksOurServer) {
  SwitchRef server = node(44, {ma("/ip4/127.0.0.1/tcp/0")}, false, testV2Config(4096));
  start(server);
  {
    JsPeer js({"autonat2", "--ask", full(server)});
    auto v = verdictEvent(js);
    EXPECT_EQ(v.value("status", -1), 200) << v.dump();
    EXPECT_EQ(v.value("dialStatus", -1), 200) << v.dump();
    // The tested address has the IP the request comes from, so no dial data is asked for.
    EXPECT_EQ(v.value("dataSent", -1), 0) << v.dump();
    EXPECT_TRUE(v.value("dialedBack", false)) << v.dump();
  }
  {
    const std::string closed = "/ip4/127.0.0.1/tcp/" + std::to_string(closedPort());
    JsPeer js({"autonat2", "--ask", full(server), "--test", closed});
    auto v = verdictEvent(js);
    // 200 says the request itself was handled; the failed dial shows only in dialStatus.
    EXPECT_EQ(v.value("status", -1), 200) << v.dump();
    EXPECT_EQ(v.value("dialStatus", -1), 100) << v.dump();
  }
  {
    // Another IP than the one the request comes from: dial data first.
    JsPeer js({"autonat2", "--ask", full(server), "--test", "/ip4/127.0.0.2/tcp/" + std::to_string(closedPort())});
    auto v = verdictEvent(js);
    EXPECT_EQ(v.value("dataSent", -1), 4096) << v.dump();
    EXPECT_EQ(v.value("dialStatus", -1), 100) << v.dump();
  }
}

}  // namespace
