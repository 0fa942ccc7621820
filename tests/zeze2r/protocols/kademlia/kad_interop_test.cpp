// Our DHT against the public protocol's JavaScript DHT in server mode
// (p2p_peer.mjs "kad": TCP, Noise, mplex, secp256k1, loopback addresses
// kept): PING and FIND_NODE both ways, stream reuse, the admission probe,
// values put and fetched both ways and a provide answered by GET_PROVIDERS;
// and the message sender against scripted DHT peers ("kad-raw"), one fault
// per mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../../js_peer.hpp"
#include "kad_fixture.hpp"
#include "strelko/topics.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protocols/kademlia/lookup.hpp"

using namespace kadtest;
using json = nlohmann::json;

namespace {

class KadInterop : public httptest::LeakCheck {
 protected:
  KadInterop() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    initKadMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  KadNode node, other;  // `other`: a second node where a test needs other settings
  void TearDown() override {
    for (KadNode* n : {&node, &other})
      if (n->sw) await(n->sw->stop());
    LeakCheck::TearDown();
  }
  static json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 20; ++i) {
      json e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return json::object();
  }
  static PeerId peerOf(const json& j) { return PeerId::init(std::string_view(j["peerId"].get<std::string>())).value(); }
  static std::vector<MultiAddress> addrsOf(const json& j) {
    std::vector<MultiAddress> out;
    for (const auto& a : j["addrs"]) out.push_back(MultiAddress::init(std::string_view(a.get<std::string>())).value());
    return out;
  }
};

bool listsPeer(const std::vector<Peer>& peers, const PeerId& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id.data && !p.addrs.empty(); });
}

TEST_F(KadInterop, PingAndFindNodeBothWaysAgainstTheJsDht) {
  node = kadNode(71);
  await(node.sw->start());
  JsPeer js({"kad", "--nodes", "3"});
  ASSERT_TRUE(js.hello.contains("nodes")) << js.hello.dump();
  const json& nodes = js.hello["nodes"];
  const PeerId n0 = peerOf(nodes[0]), n1 = peerOf(nodes[1]), n2 = peerOf(nodes[2]);
  const std::vector<MultiAddress> at0 = addrsOf(nodes[0]);

  Message ping;
  ping.msgType = KadType::ping;
  RpcResult pong = await(dispatchRpc(ping, node.kad, n0, at0));
  ASSERT_TRUE(pong.isOk()) << pong.error().text();
  EXPECT_EQ(pong.value().msgType, KadType::ping);

  // Node 0 knows nodes 1 and 2 (node 1 dialed it, node 2 dialed node 1, and
  // lookups spread them): its reply names them with loopback addresses.
  js.command({{"waitTable", 2}});
  EXPECT_GE(nextOf(js, "table").value("size", 0), 2);
  RpcResult found = await(dispatchFindNode(node.kad, n0, toKey(n1)));
  ASSERT_TRUE(found.isOk()) << found.error().text();
  EXPECT_EQ(found.value().msgType, KadType::findNode);
  EXPECT_TRUE(listsPeer(found.value().closerPeers, n1));
  EXPECT_TRUE(listsPeer(found.value().closerPeers, n2));

  // Two requests at once share the kept stream.
  const double reuses = counter(kadMetrics().streamReuses), opened = counter(kadMetrics().streamsOpened);
  auto r1 = dispatchFindNode(node.kad, n0, toKey(n2));
  auto r2 = dispatchFindNode(node.kad, n0, toKey(node.id()));
  EXPECT_TRUE(await(r1).isOk());
  EXPECT_TRUE(await(r2).isOk());
  EXPECT_EQ(counter(kadMetrics().streamReuses) - reuses, 2);
  EXPECT_EQ(counter(kadMetrics().streamsOpened), opened);

  // Its FIND_NODE to us: our members with addresses, the target first, the
  // requester left out.
  AddressBook& book = node.sw->peerStore()->book<AddressBook>();
  for (int i : {1, 2}) {
    const PeerId p = peerOf(nodes[i]);
    book.extend(p, addrsOf(nodes[i]), AddressConfidence::Medium);
    ASSERT_TRUE(insert(*node.kad->routingTable(), toKey(p), false));
  }
  js.command({{"findNode", toString(node.id())}, {"target", utils::toHex(toKey(n1))}});
  json answer = nextOf(js, "findNode");
  EXPECT_EQ(answer.value("type", -1), 4) << answer.dump();
  ASSERT_TRUE(answer["closer"].is_array() && !answer["closer"].empty()) << answer.dump();
  EXPECT_EQ(answer["closer"][0]["id"], toString(n1));
  EXPECT_EQ(answer["closer"][0]["addrs"], json(nodes[1]["addrs"]));
  std::vector<std::string> ids;
  for (const auto& p : answer["closer"]) ids.push_back(p["id"].get<std::string>());
  EXPECT_NE(std::find(ids.begin(), ids.end(), toString(n2)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), toString(n0)), ids.end());

  // The requester is offered to our table and admitted by a probe.
  httptest::loopUntil([&] { return contains(*node.kad->routingTable(), toKey(n0)); }, 15000);
  EXPECT_TRUE(contains(*node.kad->routingTable(), toKey(n0)));

  // A FIND_NODE without a key: no reply, the stream closed.
  js.command({{"noKey", toString(node.id())}});
  json noKey = nextOf(js, "noKey");
  EXPECT_EQ(noKey.value("replyBytes", -1), 0) << noKey.dump();
  EXPECT_TRUE(noKey.value("ended", false));
}

TEST_F(KadInterop, ValuesAndProvidersStoredByTheJsDhtAndOnIt) {
  node = kadNode(75);
  await(node.sw->start());
  JsPeer js({"kad"});
  ASSERT_TRUE(js.hello.contains("nodes")) << js.hello.dump();
  const PeerId n0 = peerOf(js.hello);
  // Node 0 is connected to us and holds us in its table (its own entry
  // check pings, a protocol we do not serve).
  ASSERT_TRUE(await(dispatchFindNode(node.kad, n0, toKey(node.id()), addrsOf(js.hello))).isOk());
  js.command({{"addPeer", toString(node.id())}});
  EXPECT_EQ(nextOf(js, "added").value("size", 0), 1);

  // A JS put reaches our table; our GET_VALUE answers it.
  const std::string text = "/svp/from-js";
  const Bytes key(text.begin(), text.end());
  js.command({{"put", utils::toHex(key)}, {"value", "c0ffee"}});
  EXPECT_EQ(nextOf(js, "put").value("event", ""), "put");
  httptest::loopUntil([&] { return node.kad->localRecords().contains(key); }, 10000);
  ASSERT_TRUE(node.kad->localRecords().contains(key));
  EXPECT_EQ(node.kad->localRecords().at(key).value, (Bytes{0xc0, 0xff, 0xee}));
  js.command({{"getValue", toString(node.id())}, {"key", utils::toHex(key)}});
  EXPECT_EQ(nextOf(js, "getValue").value("value", ""), "c0ffee");

  // Our PUT_VALUE to node 0 is echoed, and its get finds the value.
  const std::string ours = "/svp/from-us";
  const Bytes ourKey(ours.begin(), ours.end());
  Message put;
  put.msgType = KadType::putValue;
  put.key = ourKey;
  put.record = Record{ourKey, Bytes{1, 2, 3}, std::nullopt};
  RpcResult echoed = await(dispatchRpc(put, node.kad, n0));
  ASSERT_TRUE(echoed.isOk()) << echoed.error().text();
  EXPECT_EQ(echoed.value().record->value, (Bytes{1, 2, 3}));
  js.command({{"get", utils::toHex(ourKey)}});
  EXPECT_EQ(nextOf(js, "get").value("value", ""), "010203");

  // A JS provide stores the node as a provider here; our GET_PROVIDERS
  // answers with it.
  js.command({{"provide", "svp content"}});
  const std::string mh = nextOf(js, "provided").value("key", "");
  ASSERT_EQ(mh.size(), 68u);
  const Bytes provided = utils::hexToSeqByte(mh);
  httptest::loopUntil([&] { return node.kad->providers()->knownKeys.contains(provided); }, 10000);
  ASSERT_TRUE(node.kad->providers()->knownKeys.contains(provided));
  EXPECT_EQ(node.kad->providers()->knownKeys[provided].at(0).id, n0.data);
  js.command({{"getProviders", toString(node.id())}, {"key", mh}});
  json providers = nextOf(js, "providers");
  ASSERT_EQ(providers["providers"].size(), 1u) << providers.dump();
  EXPECT_EQ(providers["providers"][0]["id"], toString(n0));
}

struct RawCase {
  const char* mode;
  const char* error;  // empty: a success
};

TEST_F(KadInterop, SenderAgainstScriptedPeers) {
  // Only the stall is meant to reach the deadline (on `node`); the others
  // get room to dial and carry 4 MiB on a busy machine (on `other`).
  KadDHTConfig cfg = testConfig();
  cfg.timeout = orvane::seconds(2);
  node = kadNode(81, cfg);
  cfg.timeout = orvane::seconds(20);
  other = kadNode(83, cfg);
  await(node.sw->start());
  await(other.sw->start());
  const RawCase cases[] = {
      {"stall", "readStage: timed out waiting for reply"},
      {"oversize", "readStage: Message exceeds maximum length"},
      {"exact", ""},
      {"wrongtype", "findNode reply type mismatch"},
      {"garbage", "findNode reply decode fail"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.mode);
    JsPeer js({"kad-raw", "--mode", c.mode});
    ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
    const double received = counter(kadMetrics().messageBytesReceived, "findNode");
    KadNode& n = std::string(c.mode) == "stall" ? node : other;
    RpcResult r = await(dispatchFindNode(n.kad, peerOf(js.hello), toKey(n.id()), addrsOf(js.hello)));
    if (*c.error == 0) {
      ASSERT_TRUE(r.isOk()) << r.error().text();
      EXPECT_EQ(r.value().key->size(), 4'194'304u - 7);
    } else {
      EXPECT_EQ(r.isErr() ? r.error().text() : "ok", c.error);
    }
    if (std::string(c.mode) == "garbage") {
      EXPECT_EQ(counter(kadMetrics().messageBytesReceived, "findNode") - received, 3);
    }
    await(n.sw->disconnect(peerOf(js.hello)));
  }

  // A kept stream the peer reset is replaced without a reuse failure.
  JsPeer js({"kad-raw", "--mode", "close"});
  const PeerId peer = peerOf(js.hello);
  ASSERT_TRUE(await(dispatchFindNode(other.kad, peer, toKey(other.id()), addrsOf(js.hello))).isOk());
  httptest::loopUntil(
      [&] {
        auto it = other.kad->messageSender()->senders.find(peer);
        return it == other.kad->messageSender()->senders.end() || !it->second->stream || it->second->stream->closed();
      },
      5000);
  const double failures = counter(kadMetrics().streamReuseFailures), opened = counter(kadMetrics().streamsOpened);
  ASSERT_TRUE(await(dispatchFindNode(other.kad, peer, toKey(other.id()), addrsOf(js.hello))).isOk());
  EXPECT_EQ(counter(kadMetrics().streamReuseFailures), failures);
  EXPECT_EQ(counter(kadMetrics().streamsOpened) - opened, 1);
  await(other.sw->disconnect(peer));
}

}  // namespace

namespace {

// Our node bootstraps from two of six JS DHT nodes and its lookup for a key
// finds every JS node, closest first, covering what a JS lookup over the
// same network returns.
TEST_F(KadInterop, BootstrapAndLookupAcrossJsNodes) {
  JsPeer js({"kad", "--nodes", "6"});
  ASSERT_TRUE(js.hello.contains("nodes")) << js.hello.dump();
  const json& nodes = js.hello["nodes"];
  std::vector<PeerId> jsPeers;
  for (const auto& n : nodes) jsPeers.push_back(peerOf(n));
  js.command({{"waitTable", 2}});
  ASSERT_GE(nextOf(js, "table").value("size", 0), 2);

  node = kadNode(72, testConfig(), KadMode::Server, {{jsPeers[0], addrsOf(nodes[0])}, {jsPeers[1], addrsOf(nodes[1])}});
  await(node.sw->start());
  httptest::loopUntil([&] { return !node.kad->bootstrapRun() || node.kad->bootstrapRun().finished(); }, 20000);

  const Key target = hashFor(std::vector<uint8_t>{4, 2});
  std::vector<PeerId> expected = jsPeers;
  std::ranges::sort(expected, [&](const PeerId& a, const PeerId& b) {
    return cmp(xorDistance(hashFor(toKey(a)), hashFor(target)), xorDistance(hashFor(toKey(b)), hashFor(target))) < 0;
  });
  std::vector<PeerId> found = await(findNode(node.kad, target, node.kad->routingTable()));
  EXPECT_EQ(found, expected);

  js.command({{"closest", utils::toHex(target)}, {"node", 2}});
  json closest = nextOf(js, "closest");
  ASSERT_TRUE(closest.contains("peers")) << closest.dump();
  for (const auto& p : closest["peers"]) {
    const std::string id = p.get<std::string>();
    if (id == toString(node.id())) continue;
    EXPECT_NE(std::ranges::find(found, PeerId::init(std::string_view(id)).value()), found.end()) << id;
  }
}

}  // namespace

namespace {

std::string dialText(const KadNode& n) { return toString(listenAddr(n.sw)) + "/p2p/" + toString(n.id()); }

// Four JS nodes that know only our node: a JS lookup from one of them
// reaches the node nearest its target through our FIND_NODE answers alone. Then one JS node stops and the
// liveness scan, once the grace period has passed on the test clock,
// probes every member and evicts only the stopped one.
TEST_F(KadInterop, JsNodesFindEachOtherThroughOurNodeAndAStoppedOneIsEvicted) {
  JsPeer js({"kad", "--nodes", "4", "--isolated"});
  ASSERT_TRUE(js.hello.contains("nodes")) << js.hello.dump();
  const json& nodes = js.hello["nodes"];
  KadDHTConfig cfg = testConfig();
  cfg.disableBootstrapping = true;
  cfg.bucketRefreshTime = orvane::hours(10);  // only the liveness loop runs in the test's window
  cfg.fixLowPeersInterval = orvane::hours(10);
  cfg.livenessGracePeriod = orvane::minutes(30);
  node = kadNode(73, cfg);
  await(node.sw->start());
  std::vector<PeerId> jsPeers;
  AddressBook& book = node.sw->peerStore()->book<AddressBook>();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const PeerId p = peerOf(nodes[i]);
    jsPeers.push_back(p);
    book.extend(p, addrsOf(nodes[i]), AddressConfidence::Medium);
    ASSERT_TRUE(insert(*node.kad->routingTable(), toKey(p), false));
    js.command({{"dial", dialText(node)}, {"node", i}});
    ASSERT_EQ(nextOf(js, "dialed").value("remotePeer", ""), toString(node.id()));
    js.command({{"addPeer", toString(node.id())}, {"node", i}});
    ASSERT_GE(nextOf(js, "added").value("size", 0), 1);
  }

  // The JS lookup only follows peers closer than those that answered: it
  // ends at the nearest one, which node 0 can learn of through us alone.
  std::vector<PeerId> others(jsPeers.begin() + 1, jsPeers.end());
  others.push_back(node.id());
  for (const Key& target : {toKey(jsPeers[2]), hashFor(std::vector<uint8_t>{5, 7})}) {
    const Key at = hashFor(target);
    const PeerId nearest = *std::ranges::min_element(others, [&](const PeerId& a, const PeerId& b) {
      return cmp(xorDistance(hashFor(toKey(a)), at), xorDistance(hashFor(toKey(b)), at)) < 0;
    });
    js.command({{"closest", utils::toHex(target)}, {"node", 0}});
    json closest = nextOf(js, "closest");
    ASSERT_TRUE(closest.contains("peers") && !closest["peers"].empty()) << closest.dump();
    EXPECT_EQ(closest["peers"][0], toString(nearest)) << closest.dump();
    for (const auto& p : closest["peers"])
      EXPECT_NE(std::ranges::find(others, PeerId::init(std::string_view(p.get<std::string>())).value()), others.end())
          << closest.dump();
  }

  const PeerId gone = jsPeers[3];
  js.command({{"stop", true}, {"node", 3}});
  ASSERT_EQ(nextOf(js, "stopped").value("event", ""), "stopped");
  httptest::loopUntil([&] { return !node.sw->isConnected(gone); }, 10000);
  ASSERT_FALSE(node.sw->isConnected(gone));

  const double failed = counter(kadMetrics().routingTableLivenessProbes, "fail");
  const double ok = counter(kadMetrics().routingTableLivenessProbes, "ok");
  orvane::detail::setTestClockForTesting(true);
  orvane::detail::advanceTestClockForTesting(cfg.livenessGracePeriod + cfg.livenessIdleInterval);
  // The probes run over real sockets while the test clock stands; those
  // still running are waited for.
  std::vector<orvane::Future<void>> probes = node.kad->livenessProbeTasks();
  for (auto& task : probes) orvane::pollFor(task);
  orvane::detail::setTestClockForTesting(false);
  EXPECT_FALSE(contains(*node.kad->routingTable(), toKey(gone)));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(contains(*node.kad->routingTable(), toKey(jsPeers[i]))) << i;
  EXPECT_EQ(counter(kadMetrics().routingTableLivenessProbes, "fail") - failed, 1);
  EXPECT_EQ(counter(kadMetrics().routingTableLivenessProbes, "ok") - ok, 3);
}

// Scripted JS clients of our server: a silent stream is closed at the idle
// limit; a message of exactly 4,194,304 bytes is read and answered and a
// prefix one byte larger ends the stream unread; a flood of ADD_PROVIDER and
// PUT_VALUE for distinct keys leaves both stores at their caps, which bound
// the memory the flood can take.
TEST_F(KadInterop, ServerAgainstScriptedClients) {
  KadDHTConfig cfg = testConfig();
  cfg.inboundIdleTimeout = orvane::milliseconds(300);
  node = kadNode(82, cfg);
  // The large rows take longer than the silent row's limit to arrive under
  // the sanitizers on a loaded machine: they go to `other`. Its stores are
  // ten times smaller than the default caps of 10,000, for the flood of
  // ten times as many keys below (100,000 keys to the default caps hold
  // the same way, at ten times the run time).
  const int64_t recordCap = 1'000, providerCap = 1'000;
  cfg.inboundIdleTimeout = orvane::seconds(20);
  cfg.limits.maxLocalRecords = recordCap;
  cfg.providerRecordCapacity = providerCap;
  other = kadNode(84, cfg);
  await(node.sw->start());
  await(other.sw->start());
  {
    JsPeer js({"kad-raw", "--mode", "silent", "--target", dialText(node)});
    json ended = nextOf(js, "ended");
    EXPECT_EQ(ended.value("bytes", -1), 0) << ended.dump();
    EXPECT_GE(ended.value("ms", 0), 250) << ended.dump();
    // The JS side sees the close before our handler has left the table.
    httptest::loopUntil([&] { return node.kad->servedStreamCount() == 0; }, 5000);
    EXPECT_TRUE(node.kad->servedStreamCount() == 0);
  }
  {
    const double pings = counter(kadMetrics().messagesReceived, "ping");
    JsPeer js({"kad-raw", "--mode", "oversize", "--target", dialText(other)});
    json r = nextOf(js, "oversize");
    EXPECT_EQ(r.value("exactReply", 0), 4'194'304) << r.dump();
    EXPECT_EQ(r.value("overBytes", -1), 0) << r.dump();
    EXPECT_EQ(counter(kadMetrics().messagesReceived, "ping") - pings, 1);
    httptest::loopUntil([&] { return other.kad->servedStreamCount() == 0; }, 5000);
    EXPECT_TRUE(other.kad->servedStreamCount() == 0);
  }
  {
    constexpr int64_t keys = 10'000;
    // A few lines per message at trace level would be most of the run.
    const strelko::LogLevel level = strelko::runtimeConfig.globalLogLevel.load();
    strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
    JsPeer js({"kad-raw", "--mode", "flood", "--count", std::to_string(keys), "--target", dialText(other)});
    json r = nextOf(js, "flooded");
    strelko::runtimeConfig.globalLogLevel.store(level);
    EXPECT_EQ(r.value("providersSent", 0), keys) << r.dump();
    EXPECT_EQ(r.value("putsStored", 0), recordCap) << r.dump();
    EXPECT_GE(r.value("putResets", 0), 1) << r.dump();
    httptest::loopUntil([&] { return other.kad->servedStreamCount() == 0; }, 20000);
    EXPECT_EQ(static_cast<int64_t>(other.kad->localRecords().size()), recordCap);
    EXPECT_EQ(static_cast<int64_t>(other.kad->providers()->providerRecords.records.size()), providerCap);
    EXPECT_EQ(static_cast<int64_t>(other.kad->providers()->knownKeys.size()), providerCap);
    // The last announcements are the ones kept (each evicts the one that expires first).
    char last[32];
    std::snprintf(last, sizeof last, "/prov/%08lld", static_cast<long long>(keys - 1));
    EXPECT_TRUE(other.kad->providers()->knownKeys.contains(Bytes(last, last + std::strlen(last))));
  }
}

}  // namespace
