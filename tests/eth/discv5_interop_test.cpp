// Discovery against an independent implementation: @chainsafe/discv5 nodes
// (tests/interop/discv5_peer.mjs) and our services on loopback UDP, each
// side seeded with the other's record: handshakes from either side, PING and
// PONG with record updates, FINDNODE answered in several NODES messages,
// TALKREQ, and lookups over a network of both; and node records made by
// @chainsafe/enr and by us, each read and re-signed by the other.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "discv5_fixture.hpp"
#include "enr_oracle.hpp"
#include "orvane/http/http_fixture.hpp"
#include "orvane/transports/datagram.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace discv5test;
using svptest::fromHex;
using svptest::toHex;

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string idHex(const NodeId& id) {
  const std::array<uint8_t, 32> b = toBytes(id);
  return toHex(std::vector<uint8_t>(b.begin(), b.end()));
}

// The nodes of one discv5_peer.mjs process; each call drives our event loop
// until the answer is there, so our services answer the JS nodes meanwhile.
class JsNodes {
 public:
  explicit JsNodes(int count)
      : peer_({"node", (svptest::interopDir() / "discv5_peer.mjs").string(), std::to_string(count)}) {
    for (int i = 0; i < count; ++i) {
      const std::vector<std::string> w = words(nextLine());
      if (w.size() != 3 || w[0] != "node") {
        ADD_FAILURE() << "discv5_peer.mjs did not start its nodes";
        return;
      }
      records_.push_back(enr::fromURI(w[2]).value());
    }
    EXPECT_EQ(nextLine(), "ready");
  }
  const Record& record(int i) const { return records_.at(static_cast<size_t>(i)); }
  DiscoveryNodeRef node(int i) const { return fromRecord(record(i)); }

  // The words after "ok"; a failed command fails the test.
  std::vector<std::string> call(int i, const std::string& command) {
    const std::string cmd = std::to_string(i) + " " + command;
    EXPECT_TRUE(peer_.writeLine(cmd));
    const std::string reply = nextLine();
    std::vector<std::string> w = words(reply);
    if (w.empty() || w[0] != "ok") {
      ADD_FAILURE() << cmd.substr(0, 60) << "...: " << reply;
      return {};
    }
    w.erase(w.begin());
    return w;
  }
  std::vector<Record> records(int i, const std::string& command) {
    std::vector<Record> out;
    for (const auto& w : call(i, command)) {
      auto r = enr::fromURI(w);
      EXPECT_TRUE(r.isOk()) << w << ": " << (r.isOk() ? "" : enr::errorText(r.error()));
      if (r) out.push_back(*r);
    }
    return out;
  }

 private:
  std::string nextLine() {
    loopUntil([&] { return peer_.readable(0); }, 60000);
    return peer_.readLine(1000);
  }
  httptest::Peer peer_;
  std::vector<Record> records_;
};

// A service on its own loopback UDP socket whose record names the port it got.
ProtocolRef udpService(uint32_t seed, DiscoveryConfig config = defaultDiscoveryConfig) {
  NewProtocolArgs a;
  a.privKey = keyN(seed);
  a.enrIp = loopbackIp();
  a.bindIp = loopbackIp();
  a.config = config;
  a.config.pingBackMax = 200;
  a.rng = orvane::newHmacDrbg();
  ProtocolRef d = newProtocol(std::move(a));
  open(d);
  EXPECT_TRUE(update(*d->localNode, keyN(seed), loopbackIp(), {}, orvane::localAddress(d->transp).port).isOk());
  return d;
}

std::string uri(const ProtocolRef& d) { return enr::toURI(d->localNode->record); }

bool holds(const std::vector<Record>& rs, const NodeId& id) {
  return std::any_of(rs.begin(), rs.end(), [&](const Record& r) { return toNodeId(r.publicKey) == id; });
}
bool holds(const std::vector<DiscoveryNodeRef>& ns, const NodeId& id) {
  return std::any_of(ns.begin(), ns.end(), [&](const DiscoveryNodeRef& n) { return n->id == id; });
}

// Records of fixed keys on loopback that a JS node is given to answer with.
std::vector<Record> loopbackRecords(uint32_t from, size_t n) {
  std::vector<Record> out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(enr::init(1, keyN(from + i), loopbackIp(), {}, static_cast<uint16_t>(41000 + i)).value());
  return out;
}

std::string distancesText(const std::set<uint16_t>& ds) {
  std::string s;
  for (uint16_t d : ds) s += (s.empty() ? "" : ",") + std::to_string(d);
  return s;
}

class Discv5Interop : public Discv5Test {};

}  // namespace

TEST_F(Discv5Interop, HandshakesFromEitherSideAndRecordUpdatesThroughPong) {
  JsNodes js(1);
  auto a = udpService(1);
  auto b = udpService(2);
  const DiscoveryNodeRef j = js.node(0);
  // Ours first: A's undecryptable PING, the JS node's WHOAREYOU, A's handshake.
  ASSERT_TRUE(addNode(*a, j));
  js.call(0, "add " + uri(a));
  auto pong = await(ping(a, j));
  ASSERT_TRUE(pong.isOk()) << enumName(pong.error());
  EXPECT_EQ(pong->enrSeq, j->record.seqNum);
  EXPECT_TRUE(pong->ip == loopbackIp());
  EXPECT_EQ(pong->port, a->localNode->address->port);
  EXPECT_TRUE(getNode(*a, j->id)->seen);
  EXPECT_TRUE(load(a->codec.sessions, j->id, *j->address));

  // Theirs first: B has never heard of the JS node; the handshake carries its
  // record, which B keeps.
  auto reply = js.call(0, "ping " + uri(b));
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0], std::to_string(b->localNode->record.seqNum));
  EXPECT_EQ(reply[1], "127.0.0.1");
  EXPECT_EQ(reply[2], std::to_string(j->address->port));
  EXPECT_TRUE(load(b->codec.sessions, j->id, *j->address));
  ASSERT_TRUE(getNode(*b, j->id));

  // B republishes its record: the JS node learns the new sequence number from
  // B's PONG and fetches the record with FINDNODE at distance 0.
  ASSERT_TRUE(updateRecord(*b, {{"cgc", {4}}}).isOk());
  reply = js.call(0, "ping " + uri(b));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], std::to_string(b->localNode->record.seqNum));
  // The fetch ends after the PONG was reported; ask until the table has it.
  bool fetched = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fetched && std::chrono::steady_clock::now() < deadline) {
    for (const Record& r : js.records(0, "kad")) fetched = fetched || r.raw == b->localNode->record.raw;
    if (!fetched) loopUntil([] { return false; }, 20);
  }
  EXPECT_TRUE(fetched) << "the JS node kept B's old record";

  // The JS node republishes: A sees it in the PONG and fetches the record.
  const std::vector<std::string> set = js.call(0, "set cgc 05");
  ASSERT_EQ(set.size(), 1u);
  const Record newer = enr::fromURI(set[0]).value();
  await(revalidateNode(a, getNode(*a, j->id)));
  EXPECT_EQ(getNode(*a, j->id)->record.raw, newer.raw);
  await(closeWait(a));
  await(closeWait(b));
}

TEST_F(Discv5Interop, FindNodeAtSeveralDistancesInSeveralNodesMessagesAndTalkRequests) {
  JsNodes js(1);
  auto a = udpService(1);
  const DiscoveryNodeRef j = js.node(0);
  ASSERT_TRUE(addNode(*a, j));
  js.call(0, "add " + uri(a));

  // Ours asks: ten records the JS node holds, at their own distances from it,
  // come back in four NODES messages of at most three records.
  const std::vector<Record> given = loopbackRecords(300, 10);
  std::set<uint16_t> distances;
  for (const Record& r : given) {
    js.call(0, "add " + enr::toURI(r));
    distances.insert(logDistance(toNodeId(r.publicKey), j->id));
  }
  auto found = await(findNode(a, j, std::vector<uint16_t>(distances.begin(), distances.end())));
  ASSERT_TRUE(found.isOk()) << enumName(found.error());
  EXPECT_GE(found->size(), given.size());  // the JS node also holds A
  for (const Record& r : given) EXPECT_TRUE(holds(*found, toNodeId(r.publicKey)));
  auto self = await(findNode(a, j, {0}));
  ASSERT_TRUE(self.isOk()) << enumName(self.error());
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ((*self)[0]->id, j->id);

  // Theirs asks: seven nodes A has seen, in three NODES messages.
  std::set<uint16_t> ours;
  const std::vector<Record> seen = loopbackRecords(400, 7);
  for (const Record& r : seen) {
    auto n = fromRecord(r);
    ASSERT_TRUE(addNode(*a, n));
    setJustSeen(a->routingTable, n);
    ours.insert(logDistance(n->id, a->localNode->id));
  }
  const std::vector<Record> answer = js.records(0, "findnode " + uri(a) + " " + distancesText(ours));
  for (const Record& r : seen) EXPECT_TRUE(holds(answer, toNodeId(r.publicKey))) << enr::toURI(r);
  const std::vector<Record> own = js.records(0, "findnode " + uri(a) + " 0");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].raw, a->localNode->record.raw);

  // TALKREQ for any protocol is answered, empty.
  EXPECT_EQ(js.call(0, "talk " + uri(a) + " eth2-test 0102"), std::vector<std::string>{"0x"});
  await(closeWait(a));
}

TEST_F(Discv5Interop, LookupsOverANetworkOfBothFindWhatEachSideKnows) {
  // J0 knows J1, J2 and B; B knows C (and has seen it); A knows J0 only.
  JsNodes js(3);
  auto a = udpService(1), b = udpService(2), c = udpService(3);
  js.call(0, "add " + enr::toURI(js.record(1)));
  js.call(0, "add " + enr::toURI(js.record(2)));
  js.call(0, "add " + uri(b));
  auto cNode = toNode(*c->localNode);
  ASSERT_TRUE(addNode(*b, cNode));
  ASSERT_TRUE(await(ping(b, cNode)).isOk());
  ASSERT_TRUE(addNode(*a, js.node(0)));

  // A's queries reach what only the JS side knows: a JS node and one of ours.
  auto viaJs = await(query(a, js.node(2)->id), 120000);
  EXPECT_TRUE(holds(viaJs, js.node(0)->id));
  EXPECT_TRUE(holds(viaJs, js.node(2)->id));
  auto ofOurs = await(query(a, b->localNode->id), 120000);
  EXPECT_TRUE(holds(ofOurs, b->localNode->id));
  EXPECT_FALSE(holds(ofOurs, a->localNode->id));

  // The JS node's lookup finds C, which only B knows.
  const std::vector<Record> found = js.records(0, "lookup " + idHex(c->localNode->id));
  EXPECT_TRUE(holds(found, c->localNode->id));
  await(closeWait(a));
  await(closeWait(b));
  await(closeWait(c));
}

TEST(Discv5InteropRecords, RecordsOfEitherLibraryAreReadAndReSignedByTheOther) {
  // Theirs: fresh keys, custom keys, IPv6, large sequence numbers. Our
  // encoder, given the same key and content, writes the same bytes.
  const std::vector<std::string> made = enrtest::recordOracle({"random 12"});
  ASSERT_EQ(made.size(), 1u);
  const std::vector<std::string> w = words(made[0]);
  ASSERT_EQ(w.size(), 25u) << made[0];
  for (size_t i = 1; i + 1 < w.size(); i += 2) {
    auto r = enr::fromURI(w[i]);
    ASSERT_TRUE(r.isOk()) << w[i] << ": " << r.error();
    EXPECT_EQ(enr::toURI(*r), w[i]);
    const auto key = enr::PrivateKey::fromRaw(fromHex(w[i + 1])).value();
    auto again = enr::makeEnrRaw(r->seqNum, key, r->pairs);
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(toHex(*again), toHex(r->raw));
    const enr::TypedRecord t = enr::toTypedRecord(*r);
    EXPECT_TRUE(t.ip6 && t.udp6 && t.udp && t.tcp);
    EXPECT_TRUE(enr::getField(*r, "eth2") && enr::getField(*r, "attnets"));
  }

  // Ours, read by @chainsafe/enr and signed anew with the same key. The
  // library writes sequence numbers as doubles, so a record above 2^53 is
  // only read.
  std::array<uint8_t, 16> v6{0xfd, 0x00};
  v6[15] = 9;
  struct Case {
    Record rec;
    uint32_t seed;
    bool resign;
  } cases[] = {
      {enr::init(1, keyN(901), loopbackIp(), 30303, 30304).value(), 901, true},
      {enr::init(UINT64_MAX - 1, keyN(902), enr::ipv6(v6), {}, 9000, 9001,
                 {{"eth2", enr::Field::blob(std::vector<uint8_t>(16, 0xab))}})
           .value(),
       902, false},
      {enr::init((uint64_t{1} << 53) - 1, keyN(903), enr::ipv4({10, 1, 2, 3}), 1024, 65535, {},
                 {{"attnets", enr::Field::blob(std::vector<uint8_t>(8, 0xff))},
                  {"lst", enr::Field::listRaw({0xc4, 0x01, 0x82, 0x02, 0x03})},
                  {"z9", enr::Field::blob(std::vector<uint8_t>{})}})
           .value(),
       903, true},
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) {
    const auto raw = keyN(c.seed).data;
    commands.push_back("decode " + enr::toURI(c.rec));
    commands.push_back("resign " + enr::toURI(c.rec) + " " + toHex(std::vector<uint8_t>(raw.begin(), raw.end())));
  }
  const std::vector<std::string> replies = enrtest::recordOracle(commands);
  ASSERT_EQ(replies.size(), commands.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    enrtest::expectSameFields(cases[i].rec, replies[2 * i], cases[i].resign);
    if (cases[i].resign) {
      EXPECT_EQ(replies[2 * i + 1], "ok " + enr::toURI(cases[i].rec));
    }
  }
}
