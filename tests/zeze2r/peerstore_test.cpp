// The peer store's books and address lifetimes, and the local peer info.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "peer_fixture.hpp"
#include "strelko/topics.hpp"
#include "support/support.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

using namespace p2ptest;
using orvane::Duration;

namespace {

// Exercises the peer store through its books, then the local peer info and the heartbeat logger.
// The fixture holds one store and a reference to its address book, and records each change
// notification in a list that tests clear before the calls they want to count. Tests that depend
// on age create a TestClock first and move time by hand, so lapses fall on exact instants. Reading
// the book gives live addresses only, while the entries helper shows what is stored, with
// confidence and time.
class PeerStoreTest : public P2pTest {
 protected:
  // Low lives 10 seconds, Medium 20, and High has the zero lifetime. The store forgets
  // disconnected peers beyond 1000.
  PeerStoreRef store =
      PeerStore::create(1000, AddressConfidenceTtls{orvane::seconds(10), orvane::seconds(20), orvane::ZeroDuration});
  // Must stay declared after store, since members are initialised in declaration order and this
  // one reads it.
  AddressBook& book = store->book<AddressBook>();
  PeerId a = newPeer(), b = newPeer();
  std::vector<PeerId> changes;
  void SetUp() override {
    P2pTest::SetUp();
    // The handler runs inside the changing call, so the list is up to date as soon as that call
    // returns.
    book.changeHandlers.push_back([this](const PeerId& p) { changes.push_back(p); });
  }
  // The qualified call goes around the address book's own operator[], which leaves out lapsed
  // addresses, and returns the raw entries.
  std::vector<AddressEntry> entries(const PeerId& p) { return book.PeerBook::operator[](p); }
};

}  // namespace

TEST_F(PeerStoreTest, LifetimesByConfidence) {
  TestClock clock;
  book.extend(a, mas({"/ip4/1.1.1.1/tcp/1"}), AddressConfidence::Low);
  book.extend(a, mas({"/ip4/2.2.2.2/tcp/2"}), AddressConfidence::Medium);
  book.extend(a, mas({"/ip4/3.3.3.3/tcp/3"}), AddressConfidence::High);  // lifetime 0: never lapses
  book.extend(a, mas({"/ip4/4.4.4.4/tcp/4"}), AddressConfidence::Infinite);
  EXPECT_EQ(book[a].size(), 4u);
  clock.advance(orvane::seconds(10));  // exactly as old as the Low lifetime: still live
  EXPECT_EQ(book[a].size(), 4u);
  // One nanosecond past 10 seconds is enough: an address lapses when its age exceeds the lifetime,
  // not when it reaches it.
  clock.advance(orvane::Nanosecond);
  EXPECT_EQ(book[a], mas({"/ip4/2.2.2.2/tcp/2", "/ip4/3.3.3.3/tcp/3", "/ip4/4.4.4.4/tcp/4"}));
  // Now 20 seconds and one nanosecond old, so Medium has lapsed as well.
  clock.advance(orvane::seconds(10));
  EXPECT_EQ(book[a], mas({"/ip4/3.3.3.3/tcp/3", "/ip4/4.4.4.4/tcp/4"}));
  // A connected peer reads every address, lapsed or not; reading removes nothing.
  store->markPeerConnected(a);
  EXPECT_EQ(book[a].size(), 4u);
  // At disconnection the lapsed addresses start a new lifetime.
  store->markPeerDisconnected(a);
  EXPECT_EQ(book[a].size(), 4u);
  clock.advance(orvane::seconds(11));
  // Counted from the disconnection, 11 seconds exceed Low's 10 but not Medium's 20, so only the
  // Low address is gone. Without the restart, Medium would be missing too.
  EXPECT_EQ(book[a].size(), 3u);
  // hasLiveAddrs answers as book[] does: a peer whose only addresses lapsed
  // has none, unless it is connected; an unknown peer has none.
  book.extend(b, mas({"/ip4/5.5.5.5/tcp/5"}), AddressConfidence::Low);
  EXPECT_TRUE(book.hasLiveAddrs(b));
  // This also brings a to 22 seconds after its disconnection, so its Medium address lapses and the
  // two lasting ones remain.
  clock.advance(orvane::seconds(11));
  EXPECT_TRUE(book[b].empty());
  EXPECT_FALSE(book.hasLiveAddrs(b));
  store->markPeerConnected(b);
  // The lapsed address was still stored; being connected is enough to make it count again.
  EXPECT_TRUE(book.hasLiveAddrs(b));
  EXPECT_TRUE(book.hasLiveAddrs(a));
  EXPECT_FALSE(book.hasLiveAddrs(newPeer()));
  // liveAddrs answers book[] for each peer, in the order asked: b's lapsed
  // address because b is connected, nothing for an unknown peer, a's two
  // that never lapse.
  EXPECT_EQ(book.liveAddrs(std::vector<PeerId>{b, newPeer(), a}),
            (std::vector<std::vector<MultiAddress>>{
                mas({"/ip4/5.5.5.5/tcp/5"}), {}, mas({"/ip4/3.3.3.3/tcp/3", "/ip4/4.4.4.4/tcp/4"})}));
}

TEST_F(PeerStoreTest, LiveAddrsOfACrowdedBook) {
  // Three hundred peers, so that many buckets hold several of them, asked
  // for with unknown peers between them: each answer is book[]'s.
  std::vector<PeerId> asked;
  for (int i = 0; i < 300; ++i) {
    const PeerId p = newPeer();
    // The index is split over two numbers to keep each within range and each address distinct: 299
    // gives 10.0.1.49.
    book.extend(p, mas({"/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/1"}),
                AddressConfidence::Medium);
    asked.push_back(p);
    if (i % 7 == 0) asked.push_back(newPeer());
  }
  const std::vector<std::vector<MultiAddress>> live = book.liveAddrs(asked);
  // Fatal on mismatch, because the loop uses the positions of asked to index live.
  ASSERT_EQ(live.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(live[i], book[asked[i]]) << i;
}

TEST_F(PeerStoreTest, ExtendAndMarkConnected) {
  TestClock clock;
  const MultiAddress x = ma("/ip4/1.2.3.4/tcp/4001");
  book.extend(a, {withPeer(x, a)}, AddressConfidence::High);
  clock.advance(orvane::seconds(5));
  // The /p2p part is stripped before addresses are compared, so x is the address already stored. A
  // lower confidence does not pull High down, but the time is renewed.
  book.extend(a, {x}, AddressConfidence::Low);  // one entry, confidence kept, confirmed now
  ASSERT_EQ(entries(a).size(), 1u);
  EXPECT_EQ(entries(a)[0].address, x);
  EXPECT_EQ(entries(a)[0].confidence, AddressConfidence::High);
  EXPECT_EQ(entries(a)[0].lastUpdated, orvane::Moment::now());
  changes.clear();
  book.extend(b, {}, AddressConfidence::Low);  // nothing stored, handlers still called once
  EXPECT_FALSE(book.contains(b));
  EXPECT_EQ(changes, std::vector<PeerId>{b});
  // The peer had no entry; connecting creates one with High confidence and without the peer id
  // part.
  book.markConnected(b, withPeer(ma("/ip4/5.5.5.5/tcp/5"), b));
  EXPECT_EQ(entries(b),
            (std::vector<AddressEntry>{{ma("/ip4/5.5.5.5/tcp/5"), AddressConfidence::High, orvane::Moment::now()}}));
}

TEST_F(PeerStoreTest, SetKeepsHighAddressesAndRaisesNamedOnes) {
  TestClock clock;
  const auto A = ma("/ip4/1.0.0.1/tcp/1"), B = ma("/ip4/1.0.0.2/tcp/2"), C = ma("/ip4/1.0.0.3/tcp/3"),
             D = ma("/ip4/1.0.0.4/tcp/4");
  book.extend(a, {A, D}, AddressConfidence::High);
  book.extend(a, {B}, AddressConfidence::Medium);
  // Taken before the clock moves, to tell entries left alone from those confirmed by the set
  // below.
  const orvane::Moment then = orvane::Moment::now();
  clock.advance(orvane::seconds(3));
  const orvane::Moment now = orvane::Moment::now();
  // Named addresses come first, in the order given and with the new time. D keeps High although it
  // is named with Medium. A is not named but is High, so it follows at the end with its old time.
  book.set(a, {B, withPeer(C, a), D}, AddressConfidence::Medium);
  EXPECT_EQ(entries(a), (std::vector<AddressEntry>{{B, AddressConfidence::Medium, now},
                                                   {C, AddressConfidence::Medium, now},
                                                   {D, AddressConfidence::High, now},
                                                   {A, AddressConfidence::High, then}}));
  // A Low or Medium address no longer named is dropped.
  book.set(a, {A}, AddressConfidence::Medium);
  // B and C were Medium and are gone. A is confirmed now, and D stays unnamed with the time it got
  // from the set before.
  EXPECT_EQ(entries(a),
            (std::vector<AddressEntry>{{A, AddressConfidence::High, now}, {D, AddressConfidence::High, now}}));
  changes.clear();
  // An empty list removes the peer with its High addresses too, so the rule that keeps unnamed
  // High ones does not apply here.
  book.set(a, {}, AddressConfidence::Medium);
  book.set(b, {}, AddressConfidence::Medium);
  EXPECT_FALSE(book.contains(a));
  // One call each, even for b, which had nothing stored.
  EXPECT_EQ(changes, (std::vector<PeerId>{a, b}));
}

TEST_F(PeerStoreTest, CapacityForgetsTheOldestDisconnectedPeer) {
  struct Case {
    // How many disconnected peers are remembered: 0 forgets each one at its cleanup, and a
    // negative value sets no limit.
    int64_t capacity;
    bool reconnectA;
    bool aKept, bKept;
  };
  // With capacity 1, cleaning b pushes out a, the older one. If a reconnects first, it leaves the
  // waiting list, b takes the single place and both are kept.
  for (const Case c : {Case{1, false, false, true}, Case{1, true, true, true}, Case{0, false, false, false},
                       Case{-1, false, true, true}, Case{2, false, true, true}}) {
    SCOPED_TRACE(c.capacity);
    auto s = PeerStore::create(c.capacity);
    for (const PeerId& p : {a, b}) {
      s->book<AgentBook>().put(p, "agent");
      s->book<AddressBook>().extend(p, mas({"/ip4/9.9.9.9/tcp/9"}), AddressConfidence::Medium);
      s->markPeerConnected(p);
    }
    // Disconnection only changes the connected state; it is cleanup that puts the peer in line to
    // be forgotten.
    s->markPeerDisconnected(a);
    s->cleanup(a);
    if (c.reconnectA) s->markPeerConnected(a);
    s->markPeerDisconnected(b);
    s->cleanup(b);
    EXPECT_EQ(s->book<AgentBook>().contains(a), c.aKept);
    // The same answer as for the agent book: a forgotten peer leaves all the books together.
    EXPECT_EQ(s->book<AddressBook>().contains(a), c.aKept);
    EXPECT_EQ(s->book<AgentBook>().contains(b), c.bKept);
    // Holds for each row, including those where b's data is kept.
    EXPECT_FALSE(s->book<AddressBook>().connectedPeers.contains(b));
  }
}

TEST_F(PeerStoreTest, TheStoreHoldsATableOfDisconnectedPeers) {
  auto s = PeerStore::create(1000);
  std::vector<PeerId> peers;
  for (int i = 0; i < 1001; ++i) {
    peers.push_back(newPeer());
    s->book<AgentBook>().put(peers.back(), "x");
    // Cleanup also lines up peers that were never connected. The 1001st call exceeds the capacity
    // by one and pushes out peers[0].
    s->cleanup(peers.back());
  }
  EXPECT_FALSE(s->book<AgentBook>().contains(peers[0]));
  EXPECT_TRUE(s->book<AgentBook>().contains(peers[1]));
  EXPECT_EQ(s->toClean.size(), 1000u);
  // The book shrinks with the waiting list, so forgotten peers leave no entries behind.
  EXPECT_EQ(s->book<AgentBook>().book.size(), 1000u);
}

TEST_F(PeerStoreTest, DeleteCallsEveryDeletorAndOnlyHoldersNotify) {
  std::vector<std::string> notified;
  store->book<AgentBook>().put(a, "agent/1");
  store->book<ProtoBook>().put(a, {"/x/1"});
  // Asked for but never filled, so the deletion of a reaches a book that does not hold it.
  store->book<KeyBook>();
  store->book<AgentBook>().changeHandlers.push_back([&](const PeerId&) { notified.push_back("agent"); });
  store->book<KeyBook>().changeHandlers.push_back([&](const PeerId&) { notified.push_back("key"); });
  store->del(b);  // no book holds b
  EXPECT_TRUE(notified.empty());
  store->del(a);
  // The key book has a handler but no entry for a, so it stays silent; the protocol book held a
  // but has no handler.
  EXPECT_EQ(notified, std::vector<std::string>{"agent"});
  // Reading a peer that is gone gives an empty value, not an error.
  EXPECT_EQ(store->book<ProtoBook>()[a], std::vector<std::string>{});
  EXPECT_EQ(store->book<AgentBook>()[a], "");
  // Repeated calls return the same book, which is what lets the fixture and other callers keep a
  // reference.
  EXPECT_EQ(&store->book<AgentBook>(), &store->book<AgentBook>());
}

TEST_F(PeerStoreTest, AHandlerThatChangesTheHandlersIsFatal) {
  auto& agents = store->book<AgentBook>();
  // Growing a vector can move its elements, so a push from inside a handler would pull the list
  // from under the loop that is calling it.
  agents.changeHandlers.push_back([&](const PeerId&) { agents.changeHandlers.push_back([](const PeerId&) {}); });
  // The call runs in a child process, so the handler list in this one does not grow.
  EXPECT_DEATH(agents.put(a, "x"), "change handlers changed");
}

// ---- local peer info ----

TEST(PeerInfoAddresses, StripAndParse) {
  const PeerId p = newPeer();
  const MultiAddress base = ma("/ip4/1.2.3.4/tcp/4001");
  // A p2p part whose value is no peer id, which the address library refuses to build.
  MultiAddress bogusP2p = base;
  // The two-byte p2p code, a length of two and two bytes of value, appended directly to the
  // buffer.
  for (uint8_t byte : {0xa5, 0x03, 0x02, 0x12, 0x01}) bogusP2p.data.buffer.push_back(byte);
  const MultiAddress p2pAlone = MultiAddress::init(mc::p2p, std::span<const uint8_t>(p.data)).value();
  EXPECT_EQ(stripPeerId(withPeer(base, p)), base);
  EXPECT_EQ(stripPeerId(base), base);
  // An address that is nothing but a peer id is returned whole; stripping it would leave an empty
  // address.
  EXPECT_EQ(stripPeerId(p2pAlone), p2pAlone);
  // Only a valid peer id is stripped; a bogus one stays in place.
  EXPECT_EQ(stripPeerId(bogusP2p), bogusP2p);

  auto full = parseFullAddress(toString(withPeer(base, p)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().first, p);
  EXPECT_EQ(full.value().second, base);
  auto alone = parseFullAddress(p2pAlone);
  ASSERT_TRUE(alone);
  // Unlike stripPeerId, the split into peer and address does give an empty address here.
  EXPECT_TRUE(alone.value().second.isEmpty());
  EXPECT_EQ(parseFullAddress("/ip4/1.2.3.4/tcp/4001").error(), "missing p2p part from multiaddress");
  EXPECT_FALSE(parseFullAddress(bogusP2p));
  EXPECT_FALSE(parseFullAddress("/ip4/nonsense"));
}

class PeerInfoTest : public P2pTest {
 protected:
  // One key for the test, so each PeerInfo made from it has the same peer id.
  PrivateKey key = newKey();
  int notified = 0;
  // Kept as a member because removal needs the same observer that was registered.
  PeerInfoObserver counter = makePeerInfoObserver([this](const PeerInfoRef&) { ++notified; });
};

TEST_F(PeerInfoTest, ExpandAppliesMappersInOrderThenThePolicy) {
  std::vector<std::string> calls;
  auto mapper = [&](std::string name, std::string_view add) {
    // The view is turned into an owned address when the mapper is built, so the mapper does not
    // depend on the caller's text. calls is captured by reference and has to outlive the mapper.
    return makeAddressMapper(
        [&calls, name, add = ma(add)](std::vector<MultiAddress> in) -> orvane::Future<std::vector<MultiAddress>> {
          calls.push_back(name);
          in.push_back(add);
          co_return in;
        });
  };
  const auto noLoopback = [](const MultiAddress& a) { return a != ma("/ip4/127.0.0.1/tcp/1"); };
  auto p =
      PeerInfo::create(key, mas({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"}), {"/a/1"}, "ipfs/0.1.0", "agent",
                       {mapper("first", "/ip4/8.8.8.8/tcp/1"), mapper("second", "/ip4/9.9.9.9/tcp/1")}, noLoopback);
  EXPECT_EQ(p->peerId, PeerId::init(getPublicKey(key).value()).value());
  EXPECT_EQ(await(expandAddrs(p)), mas({"/ip4/10.0.0.1/tcp/1", "/ip4/8.8.8.8/tcp/1", "/ip4/9.9.9.9/tcp/1"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  // Expanding only returns the list; it is update that stores it in addrs.
  EXPECT_TRUE(p->addrs.empty());

  // Announced addresses replace the mappers but still meet the policy.
  calls.clear();
  p->announcedAddrs = mas({"/ip4/127.0.0.1/tcp/1", "/ip4/7.7.7.7/tcp/7"});
  EXPECT_EQ(await(expandAddrs(p)), mas({"/ip4/7.7.7.7/tcp/7"}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(PeerInfoTest, UpdateSignsEveryTimeAndNotifiesOnChange) {
  auto empty = PeerInfo::create(key);
  addObserver(*empty, counter);
  await(update(empty));
  EXPECT_EQ(notified, 0);  // nothing advertised: no change
  // Signing does not depend on a change, so a record exists even with no addresses.
  ASSERT_TRUE(empty->signedPeerRecord);

  auto p = PeerInfo::create(key, mas({"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"}));
  addObserver(*p, counter);
  addObserver(*p, counter);
  await(update(p));
  EXPECT_EQ(notified, 2);  // registered twice, called twice
  ASSERT_TRUE(p->signedPeerRecord);
  EXPECT_EQ(p->signedPeerRecord->data.peerId, p->peerId);
  EXPECT_EQ(p->signedPeerRecord->data.addresses.size(), 2u);
  EXPECT_TRUE(verify(p->signedPeerRecord->envelope, kPeerRecordDomain));

  // The same set in another order: the order is taken, no notification.
  std::reverse(p->listenAddrs.begin(), p->listenAddrs.end());
  // Cleared so that the check after the update can pass only if a new record was signed.
  p->signedPeerRecord.reset();
  await(update(p));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(p->addrs, mas({"/ip4/2.2.2.2/tcp/2", "/ip4/1.1.1.1/tcp/1"}));
  ASSERT_TRUE(p->signedPeerRecord);
  EXPECT_EQ(p->signedPeerRecord->data.addresses[0].address, ma("/ip4/2.2.2.2/tcp/2"));

  // One removal drops both registrations: the address set changes in the next update and the count
  // still stays at 2.
  removeObserver(*p, counter);
  p->listenAddrs.pop_back();
  await(update(p));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(shortLog(*p).addrs, std::vector<std::string>{"/ip4/2.2.2.2/tcp/2"});
}

TEST_F(PeerInfoTest, ACancelledUpdateChangesNothing) {
  auto stall = makeAddressMapper([](std::vector<MultiAddress>) -> orvane::Future<std::vector<MultiAddress>> {
    // Far longer than the test, so the update is still waiting in the mapper when it is cancelled.
    co_await orvane::sleepAsync(orvane::hours(1));
    co_return std::vector<MultiAddress>{};
  });
  auto p = PeerInfo::create(key, mas({"/ip4/1.1.1.1/tcp/1"}), {}, "ipfs/0.1.0", "", {stall});
  addObserver(*p, counter);
  auto f = update(p);
  drain();
  await(orvane::cancelAndWait(f));
  EXPECT_TRUE(f.cancelled());
  // The addresses, the record and the notification all come after the mappers finish, so a
  // cancellation while one is running leaves the old state whole.
  EXPECT_TRUE(p->addrs.empty());
  EXPECT_FALSE(p->signedPeerRecord);
  EXPECT_EQ(notified, 0);
}

// One logger serves every heartbeat loop: the loop's level and message,
// under the topics of the module that runs it, none for the address
// book's pruning.
TEST(MissedHeartbeatLog, LevelMessageAndTopicsOfTheLoop) {
  auto& level = strelko::runtimeConfig.globalLogLevel;
  // The level is global to the process, so it is saved here and put back at the end for the tests
  // that follow.
  const auto before = level.load();
  // Debug lines would be filtered out at a higher level, and the captured text would then be
  // empty.
  level.store(strelko::LogLevel::TRACE);
  struct Case {
    orvane::HeartbeatLogLevel level;
    const char* message;
    // Topics are a template argument, so each set of topics gives its own plain function that a
    // heartbeat loop can hold.
    orvane::MissedHeartbeatLog log;
    std::string levelText, topicsText;
  } cases[] = {
      {orvane::HeartbeatLogLevel::Debug, "Missed heartbeat", logMissedHeartbeat<"">, "DBG ", ""},
      {orvane::HeartbeatLogLevel::Info, "Missed multiple heartbeats", logMissedHeartbeat<"zeze2r relay">, "INF ",
       "topics=\"zeze2r relay\""},
      {orvane::HeartbeatLogLevel::Debug, "Missed heartbeat", logMissedHeartbeat<"kad-dht">, "DBG ",
       "topics=\"kad-dht\""},
  };
  for (const auto& c : cases) {
    const std::string line = svptest::captureFd(STDOUT_FILENO, [&] {
      c.log(c.level, c.message, "AddressBook TTL pruning", orvane::milliseconds(1500), orvane::seconds(1));
    });
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind(c.levelText, 0), 0u) << line;
    // The space after the message makes sure that it ended there and was not the beginning of a
    // longer one.
    EXPECT_NE(line.find(std::string(c.message) + " "), std::string::npos) << line;
    // Durations are written in mixed units: 1500 milliseconds become 1s500ms.
    EXPECT_NE(line.find("heartbeat=\"AddressBook TTL pruning\" delay=1s500ms hinterval=1s"), std::string::npos) << line;
    if (c.topicsText.empty()) {
      // With empty topics the field is left out altogether, not written with an empty value.
      EXPECT_EQ(line.find("topics="), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(c.topicsText), std::string::npos) << line;
    }
  }
  // The checks above do not leave the test when they fail, so this line is reached after a
  // mismatch too.
  level.store(before);
}
