// The rendezvous point: register checks and their answers, the store's
// supersede / withdraw / expiry rules and the live per-peer limit, discover
// paging with cookies and limits, and frames that fail their exchange,
// each request on its own in-memory stream, on the test clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "rendezvous_fixture.hpp"

using namespace p2ptest;
using namespace zeze2r::rendezvous;

namespace {

class RendezvousServer : public StreamTest {
 protected:
  RngRef rng = newRng();
  SwitchRef sw = makeSwitch(rng.get());
  RendezVousRef rdv = [this] {
    auto r = GenericRendezVous::create(rng, RendezVousConfig{{}, {}, 100, 1000});
    r->setup(sw);
    return r;
  }();
  RendezvousPeer alice = makeRendezvousPeer(rng.get());
  RendezvousPeer bob = makeRendezvousPeer(rng.get());
  RendezvousPeer carol = makeRendezvousPeer(rng.get());

  // The answer's status and text, "none" without an answer.
  std::string registerAnswer(const RendezvousPeer& p, const std::string& ns, std::optional<uint64_t> ttl,
                             const Bytes* record = nullptr) {
    auto a = request(rdv, p.id, registerMsg(ns, record ? *record : p.record, ttl));
    if (!a) return "none";
    EXPECT_EQ(a->msgType, MessageType::RegisterResponse);
    if (!a->registerResponse) return "no body";
    const auto& r = *a->registerResponse;
    std::string s = enumName(r.status);
    if (r.text) s += " '" + *r.text + "'";
    if (r.ttl) s += " ttl " + std::to_string(*r.ttl);
    return s;
  }
  DiscoverResponse discover(const RendezvousPeer& p, std::optional<std::string> ns,
                            std::optional<uint64_t> limit = std::nullopt, std::optional<Bytes> cookie = std::nullopt) {
    auto a = request(rdv, p.id, discoverMsg(std::move(ns), limit, std::move(cookie)));
    EXPECT_TRUE(a && a->discoverResponse);
    return a && a->discoverResponse ? *a->discoverResponse : DiscoverResponse{};
  }
  static Cookie cookieOf(const DiscoverResponse& d) {
    EXPECT_TRUE(d.cookie);
    return d.cookie ? Cookie::decode(*d.cookie).value() : Cookie{};
  }
  static std::multiset<std::string> namespacesOf(const DiscoverResponse& d) {
    std::multiset<std::string> s;
    for (const auto& r : d.registrations) s.insert(r.ns);
    return s;
  }
  static double gauge(const std::shared_ptr<metrics::Gauge>& g) { return valueOf(g, {}); }
};

TEST_F(RendezvousServer, RegisterChecksInOrder) {
  Bytes broken = alice.record;
  broken[broken.size() - 3] ^= 0x01;  // inside the signature
  const std::string ns255(255, 'n'), ns256(256, 'n');
  struct Case {
    std::string ns;
    std::optional<uint64_t> ttl;
    const Bytes* record;
    std::string expected;
  };
  const Bytes empty;
  const Case cases[] = {
      {"", 100, nullptr, "InvalidNamespace ''"},
      {ns256, 100, nullptr, "InvalidNamespace ''"},
      {ns256, 5, &empty, "InvalidNamespace ''"},  // the namespace is checked first
      {"a", 99, nullptr, "InvalidTTL ''"},
      {"a", 1001, nullptr, "InvalidTTL ''"},
      {"a", UINT64_MAX, nullptr, "InvalidTTL ''"},
      {"a", 5, &empty, "InvalidTTL ''"},  // then the lifetime
      {"a", 100, &empty, "InvalidSignedPeerRecord 'Empty peer record'"},
      {"a", 100, &bob.record, "InvalidSignedPeerRecord 'Bad Peer ID'"},  // another peer's valid record
      {"a", 100, &broken, "InvalidSignedPeerRecord 'EnvelopeInvalidSignature'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registerAnswer(alice, c.ns, c.ttl, c.record), c.expected) << c.ns.size() << " " << c.expected;
  }
  EXPECT_TRUE(rdv->registered.empty()) << "a refused request changes nothing";
  EXPECT_EQ(registerAnswer(alice, ns255, 100), "Ok ttl 100");
  EXPECT_EQ(registerAnswer(alice, "a", 1000), "Ok ttl 1000");
  EXPECT_EQ(registerAnswer(alice, "b", std::nullopt), "Ok ttl 100");
  EXPECT_EQ(rdv->registered.size(), 3u);
  EXPECT_FALSE(rdv->registered.rbegin()->second.data.ttl) << "the stored request keeps ttl absent";
}

TEST_F(RendezvousServer, FramesThatFailTheirExchange) {
  ASSERT_EQ(registerAnswer(alice, "a", 100), "Ok ttl 100");
  const size_t before = rdv->registered.size();
  // Each failed exchange leaves its line. A 4097-byte frame is refused
  // before its body is read.
  struct Logged {
    Bytes frame;
    std::string line;
  };
  const Logged logged[] = {
      {lpFrame(Bytes(4097, 0)), "exception in rendezvous handler"},
      {lpFrame(Bytes(4097, 0)), "description=\"Message exceeds maximum length\""},
      {lpFrame(Bytes{}), "failed to decode Message"},
      {lpFrame(Bytes{}), "Message didn't encode a required field: {0}"},
      {lpFrame(Bytes{0x08, 0x00}), "description=\"Trying to access value with err\""},
      {lpFrame(Bytes{0x08, 0x01, 0x1a, 0x00}), "Got an unexpected Register Response"},
      {lpFrame(Bytes{0x08, 0x04, 0x32, 0x02, 0x18, 0x00}), "Got an unexpected Discover Response"},
  };
  for (const auto& l : logged) {
    bool answered = true;
    const std::string out =
        svptest::captureFd(STDOUT_FILENO, [&] { answered = exchange(rdv, bob.id, l.frame).has_value(); });
    EXPECT_FALSE(answered);
    EXPECT_NE(out.find(l.line), std::string::npos) << l.line << "\n" << out;
  }
  // Exactly 4096 bytes: a register request padded with an unknown field.
  Bytes msg = encode(registerMsg("b", bob.record, 100));
  const size_t pad = 4096 - msg.size() - 3;  // header 0x3a and a two-byte length
  msg.push_back(0x3a);
  msg.push_back(static_cast<uint8_t>(0x80 | (pad & 0x7f)));
  msg.push_back(static_cast<uint8_t>(pad >> 7));
  msg.resize(4096, 0x00);
  auto a = exchange(rdv, bob.id, lpFrame(msg));
  ASSERT_TRUE(a && a->registerResponse);
  EXPECT_EQ(a->registerResponse->status, ResponseStatus::Ok);
  // No answer: an empty frame, a register without its body, answers sent
  // to the server and bytes that are no message.
  const Bytes noAnswer[] = {lpFrame(Bytes{}), lpFrame(Bytes{0x08, 0x00}), lpFrame(Bytes{0x08, 0x01, 0x1a, 0x00}),
                            lpFrame(Bytes{0x08, 0x04, 0x32, 0x00}), lpFrame(Bytes{0x08, 0x03, 0x2a, 0x05})};
  for (const auto& f : noAnswer) EXPECT_FALSE(exchange(rdv, bob.id, f)) << svptest::toHex(f);
  // A frame cut by the end of the stream.
  EXPECT_FALSE(exchange(rdv, bob.id, Bytes{0x05, 0x08, 0x03}, true));
  EXPECT_EQ(rdv->registered.size(), before + 1);
  EXPECT_EQ(discover(carol, "a").registrations.size(), 1u) << "the store kept its state";
}

TEST_F(RendezvousServer, CancelledHandlerClosesItsStream) {
  auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
  server->peerId = alice.id;
  auto handled = rdv->handler()(server, RendezVousCodec);
  drain();
  ASSERT_FALSE(handled.finished()) << "waits for the request";
  await(orvane::cancelAndWait(handled));
  EXPECT_EQ(outcome(handled), "cancelled");
  EXPECT_TRUE(server->closed());
  await(client->close());
}

TEST_F(RendezvousServer, SupersedeAndWithdraw) {
  const double registered0 = gauge(rendezVousMetrics().registered);
  ASSERT_EQ(registerAnswer(alice, "a", 100), "Ok ttl 100");
  ASSERT_EQ(registerAnswer(alice, "a", 200), "Ok ttl 200");
  ASSERT_EQ(registerAnswer(bob, "a", 300), "Ok ttl 300");
  ASSERT_EQ(registerAnswer(bob, "A", 300), "Ok ttl 300");
  // Alice's first entry left the store and the namespace index.
  EXPECT_EQ(rdv->registered.size(), 3u);
  EXPECT_EQ(rdv->countRegister(alice.id), 1);
  EXPECT_EQ(rdv->namespaces.at(rdv->keyOf("a")), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(gauge(rendezVousMetrics().registered), registered0 + 3);
  EXPECT_EQ(gauge(rendezVousMetrics().namespaces), 2);
  auto d = discover(carol, "a");
  ASSERT_EQ(d.registrations.size(), 2u);
  for (const auto& r : d.registrations) EXPECT_NE(r.ttl, std::optional<uint64_t>(100)) << "only the newer one";

  // Withdrawing: no answer; other peers' and other namespaces' entries stay.
  EXPECT_FALSE(request(rdv, alice.id, unregisterMsg("a")));
  EXPECT_FALSE(request(rdv, alice.id, unregisterMsg("a")));
  EXPECT_FALSE(request(rdv, carol.id, unregisterMsg("a")));
  EXPECT_FALSE(request(rdv, alice.id, unregisterMsg("never")));
  EXPECT_EQ(rdv->countRegister(alice.id), 0);
  EXPECT_EQ(rdv->countRegister(bob.id), 2);
  EXPECT_EQ(gauge(rendezVousMetrics().registered), registered0 + 2) << "a second withdrawal counts nothing";
  EXPECT_EQ(discover(carol, "A").registrations.size(), 1u) << "namespaces compare byte for byte";
  EXPECT_FALSE(request(rdv, bob.id, unregisterMsg("a")));
  EXPECT_FALSE(request(rdv, bob.id, unregisterMsg("A")));
  EXPECT_TRUE(rdv->registered.empty());
  EXPECT_TRUE(rdv->namespaces.empty());
  EXPECT_EQ(gauge(rendezVousMetrics().registered), registered0);
}

TEST_F(RendezvousServer, PerPeerLimitCountsLiveRegistrations) {
  TestClock clock;
  for (int i = 0; i < 999; ++i)
    rdv->save("ns" + std::to_string(i), alice.id, Register{"ns" + std::to_string(i), alice.record, 100});
  EXPECT_EQ(registerAnswer(alice, "one-more", 100), "Ok ttl 100");
  EXPECT_EQ(registerAnswer(alice, "too-many", 100), "NotAuthorized 'Registration limit reached'");
  // Re-registering a namespace it holds supersedes, so it stays at 1000.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registerAnswer(alice, "one-more", 1000), "Ok ttl 1000");
  EXPECT_EQ(rdv->countRegister(alice.id), 1000);
  EXPECT_EQ(registerAnswer(bob, "ns1", 100), "Ok ttl 100") << "the limit is per peer";
  // Once the short ones have expired, the peer may register again.
  clock.advance(orvane::seconds(101));
  EXPECT_EQ(rdv->countRegister(alice.id), 1);
  EXPECT_EQ(registerAnswer(alice, "too-many", 100), "Ok ttl 100");
  EXPECT_EQ(rdv->registered.size(), 2u) << "alice's one-more and too-many; bob's has expired";
}

TEST_F(RendezvousServer, TheWholeStoreIsBounded) {
  // Fresh peer ids are free, so a total cap stands beside the per-peer one.
  TestClock clock;
  rdv->config.maxRegistrations = 3;
  rdv->save("x", carol.id, Register{"x", carol.record, 100});
  EXPECT_EQ(registerAnswer(alice, "a", 100), "Ok ttl 100");
  EXPECT_EQ(registerAnswer(bob, "b", 100), "Ok ttl 100");
  EXPECT_EQ(registerAnswer(alice, "c", 100), "Unavailable 'Rendezvous point full'");
  EXPECT_EQ(registerAnswer(alice, "a", 1000), "Ok ttl 1000") << "a renewal replaces, so it fits";
  EXPECT_EQ(rdv->registered.size(), 3u);
  clock.advance(orvane::seconds(101));
  EXPECT_EQ(registerAnswer(alice, "c", 100), "Ok ttl 100") << "expired entries make room";
}

TEST_F(RendezvousServer, DiscoverPagesWithCookies) {
  ASSERT_EQ(registerAnswer(alice, "a", 1000), "Ok ttl 1000");
  ASSERT_EQ(registerAnswer(bob, "a", 1000), "Ok ttl 1000");
  ASSERT_EQ(registerAnswer(carol, "a", 1000), "Ok ttl 1000");
  auto p1 = discover(alice, "a", 2);
  EXPECT_EQ(p1.status, ResponseStatus::Ok);
  EXPECT_EQ(p1.registrations.size(), 2u);
  EXPECT_EQ(cookieOf(p1), (Cookie{2, std::string("a")}));
  auto p2 = discover(alice, "a", 2, p1.cookie);
  ASSERT_EQ(p2.registrations.size(), 1u);
  EXPECT_EQ(p2.registrations[0].signedPeerRecord, carol.record);
  EXPECT_EQ(cookieOf(p2), (Cookie{3, std::string("a")}));
  auto p3 = discover(alice, "a", 2, p2.cookie);
  EXPECT_TRUE(p3.registrations.empty());
  EXPECT_EQ(cookieOf(p3), (Cookie{3, std::string("a")}));
  // Every registration came back once over the pages.
  std::set<Bytes> seen;
  for (const auto* p : {&p1, &p2})
    for (const auto& r : p->registrations) seen.insert(r.signedPeerRecord);
  EXPECT_EQ(seen, (std::set<Bytes>{alice.record, bob.record, carol.record}));

  // Without a namespace: from the cookie's offset; at the end the cookie
  // starts over at 0.
  EXPECT_EQ(discover(alice, std::nullopt).registrations.size(), 3u);
  for (uint64_t offset : {uint64_t{3}, uint64_t{1000000}}) {
    auto d = discover(alice, std::nullopt, std::nullopt, encode(Cookie{offset, std::nullopt}));
    EXPECT_TRUE(d.registrations.empty());
    EXPECT_EQ(cookieOf(d), (Cookie{0, std::nullopt}));
  }
  auto tail = discover(alice, std::nullopt, std::nullopt, encode(Cookie{1, std::nullopt}));
  EXPECT_EQ(tail.registrations.size(), 2u);
  EXPECT_EQ(cookieOf(tail), (Cookie{3, std::nullopt}));
  // limit 0: nothing, the incoming offset (after its range check) back.
  auto none = discover(alice, "a", 0, encode(Cookie{1000000, std::string("a")}));
  EXPECT_TRUE(none.registrations.empty());
  EXPECT_EQ(cookieOf(none), (Cookie{3, std::string("a")}));
  // A cookie of another namespace starts over instead of failing.
  auto other = discover(alice, "a", 5000, encode(Cookie{3, std::string("b")}));
  EXPECT_EQ(other.registrations.size(), 3u);
  EXPECT_EQ(cookieOf(other), (Cookie{3, std::string("a")}));
}

TEST_F(RendezvousServer, DiscoverRefusals) {
  ASSERT_EQ(registerAnswer(alice, "a", 1000), "Ok ttl 1000");
  struct Case {
    Message msg;
    ResponseStatus status;
  };
  const Case cases[] = {
      {discoverMsg(std::string(256, 'a')), ResponseStatus::InvalidNamespace},
      {discoverMsg(std::string("a"), std::nullopt, Bytes{0x12, 0x00}), ResponseStatus::InvalidCookie},  // no offset
      {discoverMsg(std::string("a"), std::nullopt, Bytes{0xff}), ResponseStatus::InvalidCookie},
      {discoverMsg(std::string("never")), ResponseStatus::InvalidNamespace},
      {discoverMsg(std::string("")), ResponseStatus::InvalidNamespace},
  };
  for (const auto& c : cases) {
    auto a = request(rdv, bob.id, c.msg);
    ASSERT_TRUE(a && a->discoverResponse);
    EXPECT_EQ(a->discoverResponse->status, c.status);
    EXPECT_EQ(a->discoverResponse->text, std::optional<std::string>(""));
    EXPECT_FALSE(a->discoverResponse->cookie);
    EXPECT_TRUE(a->discoverResponse->registrations.empty());
  }
  EXPECT_EQ(rdv->registered.size(), 1u);
}

TEST_F(RendezvousServer, DiscoverAnswersAtMostAThousand) {
  for (int i = 0; i < 1001; ++i) {
    PeerId p;
    p.data = {0x00, 0x04, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0};
    rdv->save("big", p, Register{"big", {}, 500});
  }
  auto d = discover(carol, "big", 5000);
  EXPECT_EQ(d.registrations.size(), 1000u);
  EXPECT_EQ(cookieOf(d).offset, 1000u);
  EXPECT_EQ(discover(carol, "big", std::nullopt, d.cookie).registrations.size(), 1u);
}

TEST_F(RendezvousServer, RemainingLifetimeAndExpiry) {
  TestClock clock;
  ASSERT_EQ(registerAnswer(alice, "a", 1000), "Ok ttl 1000");
  ASSERT_EQ(registerAnswer(bob, "a", 700), "Ok ttl 700");
  clock.advance(orvane::milliseconds(600500));
  auto d = discover(carol, "a");
  ASSERT_EQ(d.registrations.size(), 2u);
  std::multiset<uint64_t> ttls;
  for (const auto& r : d.registrations) ttls.insert(*r.ttl);
  EXPECT_EQ(ttls, (std::multiset<uint64_t>{99, 399}));
  // Bob's has expired: neither returned nor counted against the limit.
  clock.advance(orvane::seconds(100));
  d = discover(carol, "a", 1);
  ASSERT_EQ(d.registrations.size(), 1u);
  EXPECT_EQ(d.registrations[0].signedPeerRecord, alice.record);
  EXPECT_EQ(rdv->registered.size(), 1u) << "the expired entry left the store";
  EXPECT_EQ(rdv->countRegister(bob.id), 0);
  clock.advance(orvane::seconds(300));
  EXPECT_EQ(rdv->countRegister(alice.id), 0);
  EXPECT_TRUE(rdv->registered.empty());
  EXPECT_TRUE(rdv->namespaces.empty());
}

TEST_F(RendezvousServer, FollowsPeerEvents) {
  EXPECT_EQ(sw->connManager()->peerEvents[static_cast<size_t>(PeerEventKind::Joined)].size(), 1u);
  EXPECT_EQ(sw->connManager()->peerEvents[static_cast<size_t>(PeerEventKind::Left)].size(), 1u);
  await(sw->connManager()->triggerPeerEvents(alice.id, PeerEvent{PeerEventKind::Joined, true}));
  await(sw->connManager()->triggerPeerEvents(bob.id, PeerEvent{PeerEventKind::Joined, false}));
  await(sw->connManager()->triggerPeerEvents(alice.id, PeerEvent{PeerEventKind::Joined, false}));
  EXPECT_EQ(rdv->peers, (std::vector<PeerId>{alice.id, bob.id, alice.id}));
  await(sw->connManager()->triggerPeerEvents(alice.id, PeerEvent{PeerEventKind::Left, false}));
  EXPECT_EQ(rdv->peers, (std::vector<PeerId>{bob.id}));
  // A protocol that goes away takes its handler with it.
  rdv = nullptr;
  EXPECT_TRUE(sw->connManager()->peerEvents[static_cast<size_t>(PeerEventKind::Joined)].empty());
}

}  // namespace
