// Multistream-select in both roles over in-memory pairs, its bad input,
// the handler table with its inbound budget and protocol lifecycle, and
// the protocol base with its stream budget.

#include <gtest/gtest.h>

#include "stream_fixture.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/stream/protocol.hpp"

using namespace p2ptest;
using orvane::Future;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Multistream : public StreamTest {};

// Raw messages on the other end of a pair.
void send(const LPStreamRef& s, std::string_view body) { await(writeLp(s, body)); }
// Reads one length-prefixed message. The closing line feed is part of the body, so the expected
// texts include it.
std::string recv(const LPStreamRef& s) {
  Bytes b = await(readLp(s, 4096));
  return std::string(b.begin(), b.end());
}

// The form sent on the wire, with its line feed. Results such as that of select come back without
// it.
const std::string kHeader = "/multistream/1.0.0\n";

TEST_F(Multistream, SelectWithAnEmptyListExchangesTheHeaderOnly) {
  auto [a, b] = bridgedConnections();
  // The future must not be awaited yet: select waits for the peer's header, and the test itself
  // plays that peer a few lines further down.
  auto sel = MultistreamSelect::select(ConnectionRef(b), std::vector<std::string>{});
  EXPECT_EQ(recv(a), kHeader);
  send(a, kHeader);
  EXPECT_EQ(await(sel), "/multistream/1.0.0");
  EXPECT_EQ(a->len(), 0);  // nothing else was sent
  await(a->close());
}

TEST_F(Multistream, SelectProposesInOrderAndTakesAnyOtherAnswerAsRefusal) {
  auto [a, b] = bridgedConnections();
  auto sel = MultistreamSelect::select(ConnectionRef(b), std::vector<std::string>{"/a", "/b", "/c"});
  // Header and first proposal go out before anything is read.
  EXPECT_EQ(recv(a), kHeader);
  EXPECT_EQ(recv(a), "/a\n");
  send(a, kHeader);
  send(a, "na\n");
  // A refusal is answered by the next id alone; the header is not sent again.
  EXPECT_EQ(recv(a), "/b\n");
  send(a, "/x\n");  // not the id proposed: a refusal all the same
  EXPECT_EQ(recv(a), "/c\n");
  send(a, "/c\n");
  EXPECT_EQ(await(sel), "/c");
  // Select records the agreed id on the stream as well as returning it.
  EXPECT_EQ(b->protocol, "/c");
  await(a->close());
}

TEST_F(Multistream, SelectOutcomesOfTheAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // after the proposal of "/noise"
    // The text "ok:" with nothing after it is a refusal: select succeeds but returns an empty id.
    // Only broken messages or a wrong header make it fail.
    std::string expected;              // the result, or the error
  };
  // With its line feed this is exactly 1024 bytes, the longest message accepted; one more x makes
  // 1025. At the limit the message is read, but as it is not the proposed id it counts as a
  // refusal.
  const std::string big(1023, 'x');
  const std::vector<Case> cases = {
      {"refused", {kHeader, "na\n"}, "ok:"},
      {"another version", {"/multistream/2.0.0\n"}, "MultiStreamError: MultistreamSelect handshake failed"},
      {"no line feed", {kHeader, "/noise"}, "MultiStreamError: MultistreamSelect failed, malformed message"},
      {"two line feeds lose one", {kHeader, "/noise\n\n"}, "ok:"},
      {"empty body", {kHeader, ""}, "MultiStreamError: MultistreamSelect failed, malformed message"},
      {"1024 bytes are read", {kHeader, big + "\n"}, "ok:"},
      {"1025 bytes are not", {kHeader, big + "x\n"}, "MaxSizeError: Message exceeds maximum length"},
  };
  for (const Case& c : cases) {
    auto [a, b] = bridgedConnections();
    auto sel = MultistreamSelect::select(ConnectionRef(b), std::vector<std::string>{"/noise"});
    // The header and the proposal are taken off the stream first, so that the answers below meet a
    // select that is already waiting.
    recv(a);
    recv(a);
    for (const auto& m : c.answers) send(a, m);
    std::string got = outcome(sel);
    // One line feed is removed from an answer, no more: "/noise\n\n" becomes "/noise\n", which
    // differs from "/noise" and so gives an empty id.
    if (got == "ok") got = "ok:" + sel.value();
    EXPECT_EQ(got, c.expected) << c.name;
    await(a->close());
  }
  // The single-id form.
  auto [a, b] = bridgedConnections();
  // Given one string instead of a list, select reports whether the id was accepted rather than
  // which one was.
  auto one = MultistreamSelect::select(ConnectionRef(b), std::string("/noise"));
  recv(a);
  recv(a);
  send(a, kHeader);
  send(a, "na\n");
  EXPECT_FALSE(await(one));
  await(a->close());
}

TEST_F(Multistream, ResponderAnswersEachRequestWithOneMessage) {
  auto [a, b] = bridgedConnections();
  Matcher prefix = [](const std::string& p) { return p.starts_with("/pre/"); };
  // The exact ids and the matchers are separate arguments. A request is accepted if either knows
  // it, but "ls" can list the exact ids alone.
  auto h = MultistreamSelect::handle(ConnectionRef(a), {"/a", "/b"}, {prefix});
  send(b, kHeader);
  EXPECT_EQ(recv(b), kHeader);
  send(b, "ls\n");
  EXPECT_EQ(recv(b), "/a\n/b\n");  // the matcher's ids are not listed
  send(b, kHeader);
  // The header is valid as the first message only. Later it is treated like an unknown id, and the
  // loop goes on until a request is accepted.
  EXPECT_EQ(recv(b), "na\n");  // a second header
  send(b, "\n");
  EXPECT_EQ(recv(b), "na\n");  // the empty request
  send(b, "/z\n");
  EXPECT_EQ(recv(b), "na\n");
  send(b, "/pre/1\n");
  EXPECT_EQ(recv(b), "/pre/1\n");
  // The result is the id the peer asked for, which a matcher accepted without its being in the
  // list.
  EXPECT_EQ(await(h), "/pre/1");
  EXPECT_EQ(a->protocol, "/pre/1");
  await(a->close());
}

TEST_F(Multistream, ResponderRolesAndEnds) {
  {
    // Passive: "ls" first is refused.
    auto [a, b] = bridgedConnections();
    auto h = MultistreamSelect::handle(ConnectionRef(a), {"/a"});
    send(b, "ls\n");
    // A passive responder insists on the header first. Anything else ends the negotiation with an
    // error instead of an "na".
    EXPECT_EQ(outcome(h), "MultiStreamError: MultistreamSelect handling failed, invalid first message");
    await(a->close());
  }
  {
    // Active: an id first is accepted, a header refused.
    auto [a, b] = bridgedConnections();
    // The last argument makes the responder active: it expects no header and takes ids at once. A
    // header is then just an unknown request, refused without ending the loop.
    auto h = MultistreamSelect::handle(ConnectionRef(a), {"/a"}, {}, true);
    send(b, kHeader);
    EXPECT_EQ(recv(b), "na\n");
    send(b, "/a\n");
    EXPECT_EQ(await(h), "/a");
    await(a->close());
  }
  {
    // An empty list answers "ls" with a lone line feed; a stream that ends
    // while the responder waits fails with the read's error.
    auto [a, b] = bridgedConnections();
    auto h = MultistreamSelect::handle(ConnectionRef(a), {});
    send(b, kHeader);
    recv(b);
    send(b, "ls\n");
    EXPECT_EQ(recv(b), "\n");
    await(b->close());
    EXPECT_EQ(outcome(h), "LPStreamEOFError: Stream EOF!");
  }
  {
    // A stream already at its end: "" without reading.
    auto s = FedStream::create();
    await(s->pushEof());
    uint8_t x;
    // This read returns 0 and makes the stream notice its end. The count of one read checked below
    // then proves that handle did not try another.
    EXPECT_EQ(await(s->readOnce(&x, 1)), 0);
    EXPECT_EQ(await(MultistreamSelect::handle(ConnectionRef(s), {"/a"})), "");
    EXPECT_EQ(s->reads, 1);
    await(s->close());
  }
}

// ---------------------------------------------------------------------------
// The protocol base

PeerId peer(uint8_t n) {
  // The byte fills the whole private key, so equal numbers give equal peers and different numbers
  // different ones. Zero must not be used, as it is no valid secp256k1 key.
  auto key = PrivateKey::fromRaw(Bytes(32, n)).value();
  return PeerId::init(getPublicKey(key).value()).value();
}

StreamLimits inPerPeer(int64_t n) {
  // Sets a single limit and leaves the others at their defaults, so a test exercises one scope at
  // a time.
  StreamLimits l;
  l.maxIncomingStreamsPerPeer = n;
  return l;
}
StreamLimits inTotal(int64_t n) {
  StreamLimits l;
  l.maxIncomingStreamsTotal = n;
  return l;
}
StreamLimits inBoth(int64_t total, int64_t perPeer) {
  StreamLimits l = inTotal(total);
  l.maxIncomingStreamsPerPeer = perPeer;
  return l;
}

LPProtoHandler idleHandler() {
  return [](ConnectionRef, std::string) -> Future<void> {
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  };
}

TEST_F(Multistream, ProtocolBase) {
  auto p = LPProtocol::create({"/a/1", "/a/2", "/a/3"}, idleHandler());
  EXPECT_EQ(p->codec(), "/a/1");
  p->setCodec("/a/0");
  // The new codec goes to the front and becomes the primary one, while the old ones stay available
  // behind it.
  EXPECT_EQ(p->codecs, (std::vector<std::string>{"/a/0", "/a/1", "/a/2", "/a/3"}));
  // No budget object exists without limits, so code has to test the pointer before reading counts.
  EXPECT_EQ(p->streamBudget, nullptr);
  EXPECT_FALSE(p->started);
  await(p->start());
  EXPECT_TRUE(p->started);
  await(p->stop());
  EXPECT_FALSE(p->started);
  auto limited = LPProtocol::create({"/b"}, idleHandler(), inPerPeer(10));
  ASSERT_NE(limited->streamBudget, nullptr);
  EXPECT_EQ(limited->streamBudget->totalIncoming, 0);
}

// The metrics are shared by the protocols and told apart by id. Tests therefore use ids of their
// own or compare with a value taken before.
double rejections(const std::string& id, const char* scope) {
  return valueOf(protocolMetrics().capRejections, {id, "in", scope});
}
double openGauge(const std::string& id, const char* dir) { return valueOf(protocolMetrics().streamsOpen, {id, dir}); }

TEST_F(Multistream, StreamBudget) {
  const PeerId p1 = peer(1), p2 = peer(2);
  {
    auto p = LPProtocol::create({"/budget/perpeer"}, idleHandler(), inPerPeer(10));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(reserveIncoming(*p, p1));
    const double before = rejections("/budget/perpeer", "per_peer");
    auto refused = reserveIncoming(*p, p1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), StreamBudgetScope::PerPeer);
    EXPECT_EQ(rejections("/budget/perpeer", "per_peer"), before + 1);
    EXPECT_TRUE(reserveIncoming(*p, p2));  // another peer is unaffected
    releaseIncoming(*p, p1);
    // One release frees exactly one place, so the peer is back at its limit of ten after this.
    EXPECT_TRUE(reserveIncoming(*p, p1));
    // Outbound streams are counted, never refused.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(reserveOutgoing(*p, p1));
    EXPECT_EQ(p->streamBudget->totalOutgoing, 20);
    for (int i = 0; i < 20; ++i) releaseOutgoing(*p, p1);
    // The first peer holds 10 - 1 + 1 = 10 incoming places and the second holds one, which makes
    // the eleven releases that bring the total to 0.
    for (int i = 0; i < 10; ++i) releaseIncoming(*p, p1);
    releaseIncoming(*p, p2);
    EXPECT_EQ(p->streamBudget->totalIncoming, 0);
    // A peer's entry is removed when its count reaches zero, so the maps do not grow with the
    // number of peers seen.
    EXPECT_TRUE(p->streamBudget->perPeerIncoming.empty() && p->streamBudget->perPeerOutgoing.empty());
    EXPECT_EQ(openGauge("/budget/perpeer", "in"), 0);
    EXPECT_EQ(openGauge("/budget/perpeer", "out"), 0);
    // A release for a peer with nothing reserved changes nothing.
    const double closed = valueOf(protocolMetrics().streamsClosed, {"/budget/perpeer", "in"});
    releaseIncoming(*p, p2);
    EXPECT_EQ(valueOf(protocolMetrics().streamsClosed, {"/budget/perpeer", "in"}), closed);
    EXPECT_EQ(openGauge("/budget/perpeer", "in"), 0);
  }
  {
    // Both limits reached: the per-peer one is reported. A total alone.
    auto both = LPProtocol::create({"/budget/both"}, idleHandler(), inBoth(1, 1));
    EXPECT_TRUE(reserveIncoming(*both, p1));
    EXPECT_EQ(reserveIncoming(*both, p1).error(), StreamBudgetScope::PerPeer);
    auto total = LPProtocol::create({"/budget/total"}, idleHandler(), inTotal(2));
    EXPECT_TRUE(reserveIncoming(*total, p1));
    EXPECT_TRUE(reserveIncoming(*total, p2));
    // The second peer holds one place, but both peers together already fill the total of two.
    EXPECT_EQ(reserveIncoming(*total, p2).error(), StreamBudgetScope::Total);
    EXPECT_EQ(total->streamBudget->perPeerIncoming.size(), 2u);
    // A limit of zero is a real limit that refuses the first stream; it does not mean unlimited.
    auto zero = LPProtocol::create({"/budget/zero"}, idleHandler(), inTotal(0));
    EXPECT_EQ(reserveIncoming(*zero, p1).error(), StreamBudgetScope::Total);
  }
  {
    // Without limits every stream is admitted and counted.
    auto free = LPProtocol::create({"/budget/free"}, idleHandler());
    EXPECT_TRUE(reserveIncoming(*free, p1));
    EXPECT_EQ(openGauge("/budget/free", "in"), 1);
    releaseIncoming(*free, p1);
    releaseIncoming(*free, p1);  // counted again: there is no budget to check
    EXPECT_EQ(openGauge("/budget/free", "in"), -1);
    EXPECT_EQ(valueOf(protocolMetrics().streamsClosed, {"/budget/free", "in"}), 2);
  }
}

// ---------------------------------------------------------------------------
// The handler table

// A protocol whose handler waits for `release` and records what it got.
struct Recording {
  std::vector<std::string> got;
  // Handlers started before this is replaced share the one future, so completing it lets them
  // finish together.
  Future<void> release = orvane::newFuture<void>();
  LPProtocolRef make(std::vector<std::string> codecs, StreamLimits limits = {}) {
    return LPProtocol::create(
        std::move(codecs),
        [this](ConnectionRef, std::string proto) -> Future<void> {
          // Recorded before the wait, so the size of the list counts handlers that were started,
          // finished or not.
          got.push_back(proto);
          return release;
        },
        limits);
  }
};

TEST_F(Multistream, HandleServesTheNegotiatedProtocolAndClosesTheStream) {
  auto m = MultistreamSelect::create();
  Recording first, second;
  first.release = orvane::newFuture<void>();
  // Completed in advance, so the first handler returns at once and awaiting the table's handle
  // below can end.
  orvane::complete(first.release);
  m->addHandler(first.make({"/p/1", "/shared"}));
  m->addHandler(second.make({"/shared", "/q/1"}), [](const std::string& s) { return s.starts_with("/q/"); });
  EXPECT_EQ(m->lookupProtocol("/shared").value()->codec(), "/p/1");  // the earlier entry wins
  EXPECT_EQ(m->lookupProtocol("/q/7").value()->codec(), "/shared");  // by its matcher
  EXPECT_FALSE(m->lookupProtocol("/nothing"));
  auto [a, b] = bridgedConnections();
  auto h = MultistreamSelect::handle(m, ConnectionRef(a));
  EXPECT_EQ(await(MultistreamSelect::select(ConnectionRef(b), std::vector<std::string>{"/zzz", "/shared"})), "/shared");
  // This future ends after the handler has run and the stream is closed, which makes the checks
  // below free of races.
  await(h);
  // The handler receives the id that was negotiated, not the primary codec of its protocol.
  EXPECT_EQ(first.got, std::vector<std::string>{"/shared"});
  EXPECT_TRUE(a->isClosed && b->isClosed);
  // A stream negotiated under a secondary id counts under the primary one.
  EXPECT_EQ(valueOf(protocolMetrics().streamsOpened, {"/p/1", "in"}), 1);
  EXPECT_EQ(valueOf(protocolMetrics().streamsClosed, {"/p/1", "in"}), 1);
  complete(second.release);
}

TEST_F(Multistream, HandleClosesTheStreamOnBadInputAndEmptyTables) {
  const std::string big(1025, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a line over 1024 bytes", {big}},
      {"no line feed", {"/multistream/1.0.0"}},
      {"a wrong header", {"/multistream/2.0.0\n"}},
      {"ls first", {"ls\n"}},
      {"an empty body", {""}},
      {"an empty table refuses, then the peer ends", {kHeader, "/a\n"}},
  };
  auto m = MultistreamSelect::create();
  for (const Case& c : cases) {
    auto [a, b] = bridgedConnections();
    auto h = MultistreamSelect::handle(m, ConnectionRef(a));
    // The writes are not awaited, because the responder may give up and close the stream before it
    // has taken them.
    for (const auto& msg : c.messages) (void)writeLp(b, msg);
    // The row with two messages is the one that gets as far as a refusal. The responder then waits
    // for another request, so the peer has to close for it to end.
    if (c.messages.size() == 2) {
      EXPECT_EQ(recv(b), kHeader);
      EXPECT_EQ(recv(b), "na\n");
      await(b->close());
    }
    await(h);
    // With the handler table, bad input shows as a closed stream and a normally completed future.
    // The form that takes a list of ids fails with the error instead.
    EXPECT_TRUE(h.completed()) << c.name;
    EXPECT_TRUE(a->isClosed) << c.name;
  }
}

TEST_F(Multistream, InboundBudgetRefusesASecondStreamOfOnePeer) {
  auto m = MultistreamSelect::create();
  Recording r;
  m->addHandler(r.make({"/limited"}, inPerPeer(1)));
  const PeerId p = peer(3);
  // A stream from `p`; its negotiation is returned with the loop's future.
  auto open = [&](BridgeStreamRef& local, BridgeStreamRef& remote, Future<std::string>& selected) {
    auto pair = bridgedConnections();
    local = pair.first;
    remote = pair.second;
    // The budget is counted by peer, so the streams must carry the same peer id before the
    // responder starts.
    local->peerId = p;
    auto h = MultistreamSelect::handle(m, ConnectionRef(local));
    selected = MultistreamSelect::select(ConnectionRef(remote), std::vector<std::string>{"/limited"});
    return h;
  };
  Future<std::string> s1, s2, s3;
  BridgeStreamRef a1, b1, a2, b2, a3, b3;
  const double before = rejections("/limited", "per_peer");
  auto h1 = open(a1, b1, s1);
  // The first handler now waits on the release future and keeps the peer's single place occupied.
  EXPECT_EQ(await(s1), "/limited");
  auto h2 = open(a2, b2, s2);
  await(h2);  // negotiated, then refused: closed without its handler
  EXPECT_TRUE(a2->isClosed);
  EXPECT_EQ(r.got.size(), 1u);
  EXPECT_FALSE(h1.finished());
  EXPECT_EQ(rejections("/limited", "per_peer"), before + 1);
  complete(r.release);
  // The place is given back as the first stream finishes, so this wait has to come before the
  // third stream is opened.
  await(h1);
  r.release = orvane::newFuture<void>();
  orvane::complete(r.release);
  auto h3 = open(a3, b3, s3);
  await(h3);
  EXPECT_EQ(r.got.size(), 2u);
}

TEST_F(Multistream, CancellingARunningHandlerReleasesAndCloses) {
  auto m = MultistreamSelect::create();
  Recording r;
  m->addHandler(r.make({"/slow"}, inPerPeer(1)));
  auto [a, b] = bridgedConnections();
  auto h = MultistreamSelect::handle(m, ConnectionRef(a));
  await(MultistreamSelect::select(ConnectionRef(b), std::vector<std::string>{"/slow"}));
  // Select may finish before the responder has called its handler. Running the pending work makes
  // sure that the cancellation below hits a running handler.
  drain();
  ASSERT_EQ(r.got.size(), 1u);
  auto protocol = m->lookupProtocol("/slow").value();
  EXPECT_EQ(protocol->streamBudget->totalIncoming, 1);
  await(orvane::cancelAndWait(h));
  EXPECT_TRUE(h.cancelled());
  // The place must be returned on cancellation too, or this peer, limited to one stream, could not
  // open another.
  EXPECT_EQ(protocol->streamBudget->totalIncoming, 0);
  EXPECT_TRUE(a->isClosed);
}

// A protocol whose start and stop the test sees.
struct Lifecycle : LPProtocol {
  Future<void> startFut;
  int stops = 0;
  // Sets the fields directly, because LPProtocol::create would build the base type and lose the
  // overrides.
  static Ref<Lifecycle> create(std::string id, Future<void> start) {
    Ref<Lifecycle> p(new Lifecycle());
    p->codecs = {std::move(id)};
    p->handlerImpl = idleHandler();
    p->startFut = std::move(start);
    return p;
  }
  Future<void> start() override { return startFut; }
  Future<void> stop() override {
    // Counted before the base is called, so the number shows how often stop was requested.
    ++stops;
    return LPProtocol::stop();
  }
};

Future<void> completedFuture() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

TEST_F(Multistream, StartStopsTheStartedOnesWhenOneStartIsCancelled) {
  auto m = MultistreamSelect::create();
  auto pending = orvane::newFuture<void>();
  auto p1 = Lifecycle::create("/one", completedFuture());
  auto p2 = Lifecycle::create("/two", pending);
  auto p3 = Lifecycle::create("/three", completedFuture());
  for (auto& p : {p1, p2, p3}) m->addHandler(p);
  auto started = m->start();
  drain();
  // The table's start waits for the slowest protocol, here the second, whose future is still open.
  EXPECT_FALSE(started.finished());
  orvane::cancelAndSchedule(pending);
  EXPECT_EQ(outcome(started), "cancelled");
  EXPECT_EQ(p1->stops, 1);
  EXPECT_EQ(p2->stops, 0);
  // The third protocol was started although the second had not finished, so starts do not wait for
  // one another. Those that completed are stopped again; the cancelled one is not.
  EXPECT_EQ(p3->stops, 1);
}

TEST_F(Multistream, StartCancelledFromOutsideAndStopThatWaits) {
  auto m = MultistreamSelect::create();
  auto pending = orvane::newFuture<void>();
  auto p1 = Lifecycle::create("/one", completedFuture());
  auto p2 = Lifecycle::create("/two", pending);
  m->addHandler(p1);
  m->addHandler(p2);
  auto started = m->start();
  drain();
  // Here the caller cancels the table's start itself, and the cancellation is passed on to the
  // protocol that is still starting.
  await(orvane::cancelAndWait(started));
  EXPECT_TRUE(started.cancelled());
  EXPECT_TRUE(pending.cancelled());  // the unfinished start was cancelled
  EXPECT_EQ(p1->stops, 1);
  auto stopped = m->stop();
  orvane::cancelSoon(stopped);
  await(stopped);
  // A cancellation arriving while stop runs does not cut it short: the future completes normally
  // and both protocols are stopped.
  EXPECT_TRUE(stopped.completed());
  // One stop came from the cancelled start and one from the table's stop. The second protocol
  // shows just the latter, so stop also reaches a protocol that did not finish starting.
  EXPECT_EQ(p1->stops, 2);
  EXPECT_EQ(p2->stops, 1);
}

using MultistreamDeathTest = Multistream;

TEST_F(MultistreamDeathTest, ProtocolWithoutCodecsOrHandler) {
  // In this style the child process runs the test program afresh instead of continuing from a
  // fork, which avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // These are preconditions that end the process, not errors a caller can handle: at least one
  // codec and a handler must be given.
  EXPECT_DEATH((void)LPProtocol::create({}, idleHandler()), "codecs sequence must not be empty");
  EXPECT_DEATH((void)LPProtocol::create({"/a"}, nullptr), "handler must be set");
}

}  // namespace
