// Identify against independent implementations: protobufjs encodings of
// random messages of the public identify schema (tests/interop/
// identify_oracle.mjs), and the protocol's own JavaScript node with its
// identify service (the "identify" scenario of tests/interop/p2p_peer.mjs),
// each side dialing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "js_peer.hpp"
#include "mux_fixture.hpp"
#include "protocols/noise_fixture.hpp"
#include "support/support.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

using json = nlohmann::json;
using namespace p2ptest;

namespace {

// A bad address fails the test but does not stop it: the caller gets an empty address and goes on,
// and the hex in the message tells which one it was.
MultiAddress addressOf(const std::string& hex) {
  auto r = MultiAddress::init(std::span<const uint8_t>(svptest::fromHex(hex)));
  EXPECT_TRUE(r) << hex;
  return r ? r.value() : MultiAddress{};
}

// The message a description of the oracle names.
IdentifyMsg fromDescription(const json& d) {
  // Starts with the optional fields unset, and each is filled only if its key is in the
  // description. Absent and present but empty are encoded differently, so a missing key must not
  // turn into an empty value.
  IdentifyMsg m;
  if (d.contains("publicKey")) {
    PublicKey key;
    EXPECT_TRUE(init(key, svptest::fromHex(d["publicKey"].get<std::string>())));
    m.publicKey = key;
  }
  // Addresses and protocols are read without asking for the key, so a description must carry both,
  // if need be as empty arrays.
  for (const auto& a : d["listenAddrs"]) m.listenAddrs.push_back(addressOf(a.get<std::string>()));
  m.protocols = d["protocols"].get<std::vector<std::string>>();
  if (d.contains("observedAddr")) m.observedAddr = addressOf(d["observedAddr"].get<std::string>());
  if (d.contains("protocolVersion")) m.protoVersion = d["protocolVersion"].get<std::string>();
  if (d.contains("agentVersion")) m.agentVersion = d["agentVersion"].get<std::string>();
  if (d.contains("delta")) {
    // A delta may be there with either list missing; the missing one counts as empty while the
    // delta itself stays present.
    m.delta = Delta{d["delta"].value("addedProtocols", std::vector<std::string>{}),
                    d["delta"].value("removedProtocols", std::vector<std::string>{})};
  }
  if (d.contains("signedPeerRecord")) m.signedPeerRecord = svptest::fromHex(d["signedPeerRecord"].get<std::string>());
  return m;
}

// Each output line holds the expected encoding in hex, a space, and the description as JSON. The
// message built from the description must encode to those very bytes, and the bytes must decode to
// an equal message. The fixed seed lets a failing run be repeated.
TEST(IdentifyOracle, RandomMessagesEncodeAsProtobufjsAndDecodeBack) {
  constexpr int kCount = 300;
  const unsigned seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto r = svptest::runNode("identify_oracle.mjs", {std::to_string(seed), std::to_string(kCount)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int cases = 0, withKey = 0, withDelta = 0, withRecord = 0, withObserved = 0, empty = 0;
  while (std::getline(lines, line)) {
    // Splits at the first space, because the JSON after it may contain more of them.
    const size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    // A lone "-" stands for a message that encodes to no bytes, which would otherwise leave
    // nothing in front of the space.
    const std::string hex = line.substr(0, sp) == "-" ? "" : line.substr(0, sp);
    const json d = json::parse(line.substr(sp + 1));
    const IdentifyMsg m = fromDescription(d);
    ++cases;
    withKey += m.publicKey.has_value();
    withDelta += m.delta.has_value();
    withRecord += m.signedPeerRecord.has_value();
    withObserved += m.observedAddr.has_value();
    empty += hex.empty();
    EXPECT_EQ(svptest::toHex(encode(m)), hex) << line;
    auto back = IdentifyMsg::decode(svptest::fromHex(hex));
    ASSERT_TRUE(back) << back.error() << " " << line;
    EXPECT_TRUE(back.value() == m) << line;
  }
  EXPECT_EQ(cases, kCount);
  // Guards against a run that passes because the optional fields hardly occur: of 300 messages
  // more than 150 must have a key, 60 a delta, and 100 each a record and an observed address.
  EXPECT_GT(withKey, kCount / 2);
  EXPECT_GT(withDelta, kCount / 5);
  EXPECT_GT(withRecord, kCount / 3);
  EXPECT_GT(withObserved, kCount / 3);
}

// Our host: TCP, Noise, mplex, and identify mounted on the upgrade's
// protocol table, signing its peer record.
class IdentifyNodeInterop : public httptest::LeakCheck {
 protected:
  IdentifyNodeInterop() : LeakCheck(secureTrackerNames()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  // Members are built in the order written: the upgrader takes noise, the transport takes the
  // upgrader, and info takes the private key of noise. Sharing that key makes the peer id proven
  // in the handshake the one that identify announces.
  NoiseRef noise = noiseFor(43);
  MuxedUpgradeRef upgrader = MuxedUpgrade::create({mplexProvider(orvane::seconds(300), orvane::seconds(300), 200)},
                                                  {noise}, MultistreamSelect::create());
  TcpTransportRef tcp = TcpTransport::create({}, upgrader);
  PeerInfoRef info =
      PeerInfo::create(noise->localPrivateKey, {}, {"/ipfs/id/1.0.0", "/echo/1.0.0"}, "ipfs/0.1.0", "svp-test/1.0");
  IdentifyRef id = Identify::create(info, true);
  PeerStoreRef store = PeerStore::create(id);
  MuxerRef muxer;

  void SetUp() override {
    LeakCheck::SetUp();
    // The node opens an identify stream of its own, so our side has to offer the protocol before
    // any connection is made.
    upgrader->ms->addHandler(LPProtocolRef(id.get()));
  }
  void TearDown() override {
    // The muxer is null if the test ended before the upgrade. Otherwise it is closed first and its
    // read loop awaited, then the transport stops, so nothing of them is still running when the
    // leak check looks.
    if (muxer) {
      await(muxer->close());
      await(muxer->handler);
    }
    await(tcp->stop());
    LeakCheck::TearDown();
  }
  // Our advertised addresses, and a signed record of them.
  void advertise(std::vector<MultiAddress> addrs) {
    // The addresses must be in place before update(), or the signed record would not name them.
    info->listenAddrs = std::move(addrs);
    await(update(info));
    ASSERT_TRUE(info->signedPeerRecord);
  }
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  // The next event of `kind`, skipping others.
  static json nextOf(JsPeer& js, const std::string& kind) {
    // Bounded, so that a missing event cannot loop forever. An empty event ends the search early,
    // and the caller's comparisons then fail on the missing fields.
    for (int i = 0; i < 20; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.empty()) return e;
    }
    return json::object();
  }
  // What our books hold of the node after identifying it.
  void expectOurBooksHold(const JsPeer& js) {
    // Compares each book with what the node said of itself at its start. The key is checked by
    // matching it to the peer id, and the signed record has to decode and list the same addresses
    // in the same order.
    const PeerId p = idOf(js);
    std::vector<MultiAddress> addrs;
    for (const auto& a : js.hello["addrs"]) addrs.push_back(MultiAddress::init(a.get<std::string>()).value());
    EXPECT_EQ(store->book<AddressBook>()[p], addrs);
    EXPECT_EQ(store->book<AgentBook>()[p], "interop-node/1.0");
    EXPECT_EQ(store->book<ProtoVersionBook>()[p], "ipfs/0.1.0");
    const auto protos = store->book<ProtoBook>()[p];
    EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
    EXPECT_TRUE(match(p, store->book<KeyBook>()[p]));
    ASSERT_TRUE(store->book<SPRBook>().contains(p));
    auto spr = decodeSignedPeerRecord(store->book<SPRBook>()[p]);
    ASSERT_TRUE(spr);
    EXPECT_EQ(spr.value().data.peerId, p);
    std::vector<MultiAddress> recorded;
    for (const auto& a : spr.value().data.addresses) recorded.push_back(a.address);
    EXPECT_EQ(recorded, addrs);
  }
  // What the node shows of us: our agent, protocols, addresses and record,
  // and, in its identify event, the address we see it under.
  void expectTheNodeHolds(JsPeer& js, const std::string& observed) {
    // Waiting for this event first means the node is asked for its stored view only after it has
    // reported identifying us.
    const json ev = nextOf(js, "identify");
    EXPECT_EQ(ev["peer"], toString(info->peerId));
    EXPECT_EQ(ev["agentVersion"], "svp-test/1.0");
    EXPECT_EQ(ev["protocolVersion"], "ipfs/0.1.0");
    EXPECT_EQ(ev["protocols"], json({"/ipfs/id/1.0.0", "/echo/1.0.0"}));
    EXPECT_EQ(ev["observedAddr"], observed);
    EXPECT_EQ(ev["signedPeerRecord"], true);
    js.command({{"peerStore", toString(info->peerId)}});
    const json view = nextOf(js, "peerStore");
    EXPECT_EQ(view["agentVersion"], "svp-test/1.0");
    EXPECT_EQ(view["protocolVersion"], "ipfs/0.1.0");
    EXPECT_EQ(view["protocols"], json({"/echo/1.0.0", "/ipfs/id/1.0.0"}));  // the node keeps them sorted
    json addrs = json::array();
    // The node is expected to mark the addresses as certified, which ties them to our signed
    // record and not just to the plain address list.
    for (const auto& a : info->addrs) addrs.push_back({{"addr", toString(a)}, {"certified", true}});
    EXPECT_EQ(view["addresses"], addrs) << view.dump();
    ASSERT_TRUE(view["record"].is_object()) << view.dump();
    // The sequence number is compared as decimal text, the form in which the node reports it.
    EXPECT_EQ(view["record"]["seq"], std::to_string(info->signedPeerRecord->data.seqNo));
  }
};

// The outgoing case: we know whom we dial, so the upgrade is given the node's id to hold the
// handshake to.
TEST_F(IdentifyNodeInterop, WeDialTheNodeAndBothSidesIdentify) {
  JsPeer js({"identify"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  advertise({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/4001")).value()});
  ConnectionRef raw = await(tcp->dial("", js.address()));
  muxer = await(tcp->upgrade(raw, idOf(js)), 30000);
  // The direction decides whether the outbound sighting is written, which is checked below.
  await(identify(store, muxer, Direction::Out), 30000);
  expectOurBooksHold(js);
  EXPECT_EQ(store->book<LastSeenOutboundBook>()[idOf(js)], js.address());
  // We told the node the address we reached it at.
  ASSERT_TRUE(raw->observedAddr);
  EXPECT_EQ(*raw->observedAddr, js.address());
  expectTheNodeHolds(js, toString(js.address()));
}

TEST_F(IdentifyNodeInterop, TheNodeDialsUsAndBothSidesIdentify) {
  JsPeer js({"identify"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  // Port 0 lets the system choose, so the address to advertise and to have dialed is known only
  // after the start. That fixes the order of these steps.
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  advertise(tcp->addrs);
  // Accepting is under way before the node is told to dial, so the connection finds us waiting.
  auto accepted = tcp->accept();
  js.command({{"dial", toString(tcp->addrs[0]) + "/p2p/" + toString(info->peerId)}});
  ConnectionRef raw = await(accepted, 30000);
  // For an incoming connection no peer is expected beforehand; the handshake tells who it is.
  muxer = await(tcp->upgrade(raw, std::nullopt), 30000);
  await(identify(store, muxer, Direction::In), 30000);
  expectOurBooksHold(js);
  // Their dialing socket is not an address we reached them at, so the outbound book stays without
  // an entry.
  EXPECT_FALSE(store->book<LastSeenOutboundBook>().contains(idOf(js)));
  // The node's observed address is its dialing socket as we see it.
  ASSERT_TRUE(raw->observedAddr);
  EXPECT_EQ(store->book<LastSeenBook>()[idOf(js)], raw->observedAddr);
  expectTheNodeHolds(js, toString(*raw->observedAddr));
}

}  // namespace
