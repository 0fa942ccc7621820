// The stream family: the close protocol, object ids and metrics; exact,
// varint and length-prefixed reads and writes; ZeroQueue, BufferStream and
// BridgeStream in push, read and close orders; the inactivity monitor on
// the test clock.

#include <gtest/gtest.h>

#include <limits>

#include "stream_fixture.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

using namespace p2ptest;
using orvane::Duration;
using orvane::milliseconds;

namespace {

class Stream : public StreamTest {};

// A connection with no operations of its own.
struct PlainConnection : Connection {
  static Ref<PlainConnection> create() {
    Ref<PlainConnection> c(new PlainConnection());
    c->initStream();
    return c;
  }
};

double openStreams(const std::string& type, Direction d) {
  return valueOf(streamMetrics().openStreams, {type, metricLabel(d)});
}

TEST_F(Stream, CloseRunsCloseImplOnceAndCountsTheStream) {
  const double before = openStreams("BufferStream", Direction::Out);
  auto s = BufferStream::create(Direction::Out);
  EXPECT_EQ(openStreams("BufferStream", Direction::Out), before + 1);
  EXPECT_EQ(s->objName, "BufferStream");
  auto first = s->close();
  auto second = s->close();  // "Already closed", at once
  EXPECT_TRUE(second.completed());
  await(first);
  EXPECT_EQ(openStreams("BufferStream", Direction::Out), before);
  EXPECT_TRUE(s->join().completed());  // already closed: at once
  // A reset after the close is not counted and does not mark the stream.
  const double resets = valueOf(streamMetrics().streamResets, {"BufferStream", "out"});
  await(s->resetStream());
  EXPECT_FALSE(s->wasResetLocally());
  EXPECT_EQ(valueOf(streamMetrics().streamResets, {"BufferStream", "out"}), resets);
}

TEST_F(Stream, ResetMarksAndCountsOnceThenCloseDoesNothing) {
  auto s = BufferStream::create(Direction::In);
  const double resets = valueOf(streamMetrics().streamResets, {"BufferStream", "in"});
  auto joined = s->join();
  await(s->resetStream());
  EXPECT_TRUE(s->wasResetLocally());
  EXPECT_TRUE(s->isClosed);
  await(s->close());
  await(s->resetStream());
  EXPECT_EQ(valueOf(streamMetrics().streamResets, {"BufferStream", "in"}), resets + 1);
  await(joined);
}

TEST_F(Stream, CloseWithEOF) {
  // Reset first: closes without reading.
  auto reset = FedStream::create();
  await(reset->resetStream());
  await(reset->closeWithEOF());
  EXPECT_EQ(reset->reads, 0);
  // The remote sends data instead of ending: one read of at most 8 bytes.
  auto pair = bridgedConnections();
  auto a = pair.first, b = pair.second;
  await(b->write(bytesOf("0123456789")));
  auto c = a->closeWithEOF();
  auto again = a->closeWithEOF();  // "Already closed", without waiting
  EXPECT_TRUE(again.completed());
  await(c);
  EXPECT_TRUE(a->isClosed && b->isClosed);
}

TEST_F(Stream, ConnDownErrorKeepsItsParent) {
  auto parent = std::make_exception_ptr(LPStreamResetError("inner"));
  LPStreamConnDownError e = newLPStreamConnDownError(parent);
  EXPECT_EQ(e.message(), "Stream Underlying Connection Closed!");
  EXPECT_EQ(e.parent(), parent);
  EXPECT_TRUE(dynamic_cast<const LPStreamEOFError*>(&e) != nullptr);
}

TEST_F(Stream, ObjectIds) {
  // time 0x01020304, fuzz 0xAABBCCDD (least significant byte first), count 5.
  EXPECT_EQ(toString(Oid{0x0102030405LL, 0xAABBCCDD, 5}), "02030405ddccbbaa00000005");
  Oid a = genOid(), b = genOid();
  EXPECT_NE(toString(a), toString(b));
  EXPECT_EQ(b.count, a.count + 1);
  EXPECT_EQ(a.fuzz, b.fuzz);
  auto s = BufferStream::create();
  EXPECT_EQ(s->shortLog().size(), std::string(":").size() + 24);  // an empty peer id, ":", the id
  EXPECT_EQ(shortLog(Ref<BufferStream>()), "BufferStream(nil)");
  EXPECT_EQ(shortLog(Ref<Connection>()), "Connection(nil)");
  EXPECT_EQ(shortLog(Ref<LPStream>()), "LPStream(nil)");
  await(s->close());
}

// ---------------------------------------------------------------------------
// readExactly, readVarint, readLp, writeLp

TEST_F(Stream, ReadExactly) {
  auto s = FedStream::create();
  uint8_t buf[10] = {};
  // Zero bytes on an open stream: at once, without a read.
  auto zero = readExactly(s, buf, 0);
  EXPECT_TRUE(zero.completed());
  EXPECT_EQ(s->reads, 0);
  // 10 bytes delivered as 3 + 7: two reads.
  auto r = readExactly(s, buf, 10);
  await(s->pushData(bytesOf("abc")));
  await(s->pushData(bytesOf("defghij")));
  await(r);
  EXPECT_EQ(std::string(buf, buf + 10), "abcdefghij");
  EXPECT_EQ(s->reads, 2);
  // The stream ends after 4 of 10.
  auto part = readExactly(s, buf, 10);
  await(s->pushData(bytesOf("wxyz")));
  await(s->pushEof());
  EXPECT_EQ(outcome(part), "LPStreamIncompleteError: Incomplete data received");
  // At its end even zero bytes fail.
  EXPECT_EQ(outcome(readExactly(s, buf, 0)), "LPStreamEOFError: Stream EOF!");
  await(s->close());
}

TEST_F(Stream, ReadExactlyAtTheEndBeforeAnyByte) {
  auto s = FedStream::create();
  uint8_t buf[4];
  auto r = readExactly(s, buf, 4);
  await(s->pushEof());
  EXPECT_EQ(outcome(r), "LPStreamEOFError: Stream EOF!");
  await(s->close());
}

struct VarintCase {
  Bytes in;
  bool ok;
  uint64_t value;
};

TEST_F(Stream, ReadVarintAcceptsOnlyTheShortestFormOfAt64Bits) {
  const Bytes nineFF(9, 0xFF);
  auto with = [&](uint8_t last) {
    Bytes b = nineFF;
    b.push_back(last);
    return b;
  };
  const std::vector<VarintCase> cases = {
      {{0x00}, true, 0},
      {{0x7F}, true, 127},
      {{0x80, 0x01}, true, 128},
      {{0xAC, 0x02}, true, 300},
      {with(0x01), true, std::numeric_limits<uint64_t>::max()},
      {{0x80, 0x00}, false, 0},  // 0 in two bytes
      {with(0x00), false, 0},    // 2^63 - 1 in ten bytes
      {with(0x02), false, 0},    // past 64 bits
      {Bytes(10, 0x80), false, 0},
      {Bytes(11, 0xFF), false, 0},
  };
  for (const auto& c : cases) {
    auto s = FedStream::create();
    await(s->pushData(c.in));
    auto v = readVarint(s);
    if (c.ok) {
      EXPECT_EQ(await(v), c.value) << svptest::toHex(c.in);
      EXPECT_EQ(s->reads, static_cast<int>(c.in.size()));  // one byte a read
    } else {
      EXPECT_EQ(outcome(v), "InvalidVarintError: Cannot parse varint") << svptest::toHex(c.in);
    }
    await(s->close());
  }
  // The end inside a varint is the end of the stream.
  auto s = FedStream::create();
  await(s->pushData({0x80}));
  auto v = readVarint(s);
  await(s->pushEof());
  EXPECT_EQ(outcome(v), "LPStreamEOFError: Stream EOF!");
  await(s->close());
}

TEST_F(Stream, ReadLpBoundsTheLengthBeforeReadingThePayload) {
  {
    auto s = FedStream::create();
    Bytes frame = lpFrame(payload(1025));
    await(s->pushData(frame));
    EXPECT_EQ(outcome(readLp(s, 1024)), "MaxSizeError: Message exceeds maximum length");
    // The payload stays unread.
    Bytes rest(1025);
    await(readExactly(s, rest.data(), 1025));
    EXPECT_EQ(rest, payload(1025));
    await(s->close());
  }
  {
    auto s = FedStream::create();
    await(s->pushData(lpFrame(payload(1024))));
    EXPECT_EQ(await(readLp(s, 1024)), payload(1024));
    await(s->close());
  }
  {
    // An empty message costs no further read.
    auto s = FedStream::create();
    await(s->pushData({0x00, 0x41}));
    EXPECT_TRUE(await(readLp(s, 10)).empty());
    EXPECT_EQ(s->reads, 1);
    await(s->close());
  }
  {
    // Without a bound: a length of 2^63 or more still fails before any
    // payload, and a large announced length allocates only what arrives.
    auto s = FedStream::create();
    Bytes huge(9, 0x80);
    huge.push_back(0x01);  // 2^63
    await(s->pushData(huge));
    EXPECT_EQ(outcome(readLp(s, -1)), "MaxSizeError: Message exceeds maximum length");
    await(s->close());
    auto t = FedStream::create();
    await(t->pushData({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}));  // 2^55 - 1
    auto r = readLp(t, -1);
    await(t->pushData(payload(100)));
    await(t->pushEof());
    EXPECT_EQ(outcome(r), "LPStreamIncompleteError: Incomplete data received");
    await(t->close());
  }
}

TEST_F(Stream, WriteLpIsOneWriteOfTheShortestPrefixAndTheBytes) {
  struct Case {
    size_t n;
    Bytes prefix;
  };
  for (const Case& c : std::vector<Case>{
           {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}}, {16384, {0x80, 0x80, 0x01}}}) {
    auto s = CaptureStream::create();
    await(writeLp(s, payload(c.n)));
    ASSERT_EQ(s->writes.size(), 1u);
    Bytes expected = c.prefix;
    const Bytes p = payload(c.n);
    expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(s->writes[0], expected) << c.n;
    await(s->close());
  }
}

// ---------------------------------------------------------------------------
// ZeroQueue, BufferStream, BridgeStream

TEST(ZeroQueue, ChunksAreConsumedInPlace) {
  ZeroQueue q;
  q.push({});
  EXPECT_TRUE(q.isEmpty());
  uint8_t out[8] = {};
  EXPECT_EQ(q.consumeTo(out, 8), 0);
  q.push({1, 2, 3});
  q.push({4, 5, 6, 7, 8});
  EXPECT_EQ(q.len(), 8);
  EXPECT_EQ(q.consumeTo(out, 4), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(q.len(), 4);
  EXPECT_EQ(q.consumeTo(out, 8), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{5, 6, 7, 8}));
  EXPECT_TRUE(q.isEmpty());
  q.push({9});
  q.clear();
  EXPECT_EQ(q.len(), 0);
}

// One step of a push, read or close order on a buffer stream.
struct Step {
  enum Op { Push, PushEof, Read, Close } op;
  std::string data;  // Push: the bytes
  int n = 10;        // Read: the capacity
};
Step push(std::string d) { return {Step::Push, std::move(d), 0}; }
Step read(int n = 10) { return {Step::Read, "", n}; }
const Step kEof{Step::PushEof, "", 0};
const Step kClose{Step::Close, "", 0};

// Runs `steps`, letting the loop settle after each; the outcome of each
// push and read is collected at the end, in the order started: "push:ok", "read:abc",
// "read:0", "read:<error>", "push:<error>", or ":pending".
std::string runOrder(const std::vector<Step>& steps) {
  auto s = BufferStream::create();
  struct Pending {
    std::string kind;
    Future<void> push;
    Future<int> read;
    std::shared_ptr<std::vector<uint8_t>> buf;
  };
  std::vector<Pending> started;
  for (const Step& st : steps) {
    switch (st.op) {
      case Step::Push: started.push_back({"push", s->pushData(bytesOf(st.data)), {}, nullptr}); break;
      case Step::PushEof: started.push_back({"eof", s->pushEof(), {}, nullptr}); break;
      case Step::Read: {
        auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(st.n));
        started.push_back({"read", {}, s->readOnce(buf->data(), st.n), buf});
        break;
      }
      case Step::Close: (void)s->close(); break;
    }
    drain();
  }
  drain();
  std::string out;
  for (const Pending& p : started) {
    if (!out.empty()) out += " ";
    out += p.kind + ":";
    const orvane::AnyFuture f = p.read ? orvane::AnyFuture(p.read) : orvane::AnyFuture(p.push);
    if (!f.finished()) out += "pending";
    else if (f.failed()) out += f.errorObject()->message();
    else if (p.read) out += p.read.value() == 0 ? "0" : std::string(p.buf->begin(), p.buf->begin() + p.read.value());
    else out += "ok";
  }
  (void)s->close();
  drain();
  return out;
}

TEST_F(Stream, BufferStreamPushReadAndCloseOrders) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"data, end, then reads",
       {push("abcde"), kEof, read(), read(), read()},
       "push:ok eof:ok read:abcde read:0 read:Stream EOF!"},
      {"a second chunk waits for the reader", {push("ab"), push("cd")}, "push:ok push:pending"},
      {"the reader takes the first, the second goes in",
       {push("ab"), push("cd"), read(1), read(1)},
       "push:ok push:ok read:a read:b"},
      {"a short buffer waits for the next chunk",
       {push("abcde"), read(2), read(10), push("fg")},
       "push:ok read:ab read:cdefg push:ok"},
      {"an empty push queues nothing and ends nothing", {push(""), read()}, "push:ok read:pending"},
      {"push after the end", {kEof, push("x")}, "eof:ok push:Stream Closed!"},
      {"push and end after close", {kClose, push("x"), kEof}, "push:Stream Closed! eof:ok"},
      {"close while a reader waits on nothing", {read(), kClose}, "read:0"},
      {"close while a reader waits with bytes", {push("abc"), read(1), read(10), kClose}, "push:ok read:a read:bc"},
      {"close while a pusher waits: it completes, its chunk is dropped",
       {push("ab"), push("cd"), kClose, read(), read()},
       "push:ok push:ok read:0 read:Stream EOF!"},
  };
  for (const Case& c : cases) EXPECT_EQ(runOrder(c.steps), c.expected) << c.name;
}

TEST_F(Stream, BufferStreamLenAndCancelledWaits) {
  auto s = BufferStream::create();
  await(s->pushData(bytesOf("abcd")));
  uint8_t buf[8];
  EXPECT_EQ(await(s->readOnce(buf, 1)), 1);  // "bcd" in readBuf
  await(s->pushData(bytesOf("ef")));
  auto third = s->pushData(bytesOf("ghi"));  // waits: the queue holds "ef"
  EXPECT_EQ(s->len(), 3 + 2);                // readBuf and the first queued chunk only
  await(orvane::cancelAndWait(third));
  EXPECT_TRUE(third.cancelled());
  EXPECT_FALSE(s->pushing);
  EXPECT_EQ(await(s->readOnce(buf, 8)), 5);  // "bcd" + "ef", not "ghi"
  auto r = s->readOnce(buf, 8);
  drain();
  await(orvane::cancelAndWait(r));
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(s->reading);
  await(s->pushData(bytesOf("j")));
  EXPECT_EQ(await(s->readOnce(buf, 8)), 1);
  await(s->close());
}

TEST_F(Stream, BridgePair) {
  auto [a, b] = bridgedConnections();
  EXPECT_EQ(a->dir, Direction::In);
  EXPECT_EQ(b->dir, Direction::Out);
  uint8_t buf[10];
  await(a->write(bytesOf("abc")));
  EXPECT_EQ(await(b->readOnce(buf, 10)), 3);
  // Two writes without a read: the second waits for the reader.
  auto w1 = a->write(bytesOf("1"));
  auto w2 = a->write(bytesOf("2"));
  drain();
  EXPECT_TRUE(w1.completed());
  EXPECT_FALSE(w2.finished());
  EXPECT_EQ(await(b->readOnce(buf, 10)), 1);
  await(w2);
  EXPECT_EQ(await(b->readOnce(buf, 10)), 1);
  EXPECT_EQ(buf[0], '2');
  // An empty write delivers nothing, not the end.
  await(a->write({}));
  auto waiting = b->readOnce(buf, 10);
  drain();
  EXPECT_FALSE(waiting.finished());
  // Closing A ends B's waiting read, then B's reads fail, B's writes too.
  await(a->close());
  EXPECT_EQ(await(waiting), 0);
  EXPECT_TRUE(b->isClosed);
  EXPECT_EQ(outcome(b->readOnce(buf, 10)), "LPStreamEOFError: Stream EOF!");
  EXPECT_EQ(outcome(b->write(bytesOf("x"))), "LPStreamClosedError: Stream Closed!");
  EXPECT_EQ(outcome(a->write(bytesOf("x"))), "LPStreamClosedError: Stream Closed!");
  await(b->close());
  await(a->close());
}

// A stream without a shared-bytes write of its own writes a copy: the
// bytes arrive in order with plain writes, the buffer is not kept, and the
// write fails as a plain one does.
TEST_F(Stream, SharedWritesAreCopiedWhereTheStreamHasNoWayOfItsOwn) {
  auto [a, b] = bridgedConnections();
  auto shared = std::make_shared<const Bytes>(bytesOf("shared"));
  auto w1 = a->writeShared(shared);
  auto w2 = a->write(bytesOf("!"));
  EXPECT_EQ(shared.use_count(), 1);
  uint8_t buf[16];
  EXPECT_EQ(await(b->readOnce(buf, 16)), 6);
  EXPECT_EQ(std::string(buf, buf + 6), "shared");
  EXPECT_EQ(await(b->readOnce(buf, 16)), 1);
  EXPECT_EQ(buf[0], '!');
  await(w1);
  await(w2);
  await(b->close());
  EXPECT_EQ(outcome(a->writeShared(shared)), "LPStreamClosedError: Stream Closed!");
  await(a->close());
}

// ---------------------------------------------------------------------------
// The inactivity monitor, on the test clock

class Monitor : public StreamTest {};

const Duration kPeriod = orvane::seconds(10);

double timeouts() { return valueOf(streamMetrics().streamTimeouts, {"BufferStream", "in"}); }

void touch(const BufferStreamRef& s) {
  uint8_t b;
  (void)s->pushData({1});
  (void)s->readOnce(&b, 1);
  drain();
}

TEST_F(Monitor, IdleClosesBetweenOneAndTwoPeriodsAfterTheLastActivity) {
  TestClock clock;
  const double before = timeouts();
  auto s = BufferStream::create(Direction::In, kPeriod);
  clock.advance(kPeriod / 2);
  touch(s);  // the last activity, at 0.5 periods
  clock.advance(kPeriod / 2 + kPeriod - milliseconds(1));
  EXPECT_FALSE(s->isClosed);  // the check at 1 period saw the activity
  clock.advance(milliseconds(1));
  EXPECT_TRUE(s->isClosed);  // idle at 2 periods: 1.5 after the last activity
  EXPECT_EQ(timeouts(), before + 1);
}

TEST_F(Monitor, SteadyActivityKeepsTheConnection) {
  TestClock clock;
  const double before = timeouts();
  auto s = BufferStream::create(Direction::In, kPeriod);
  for (int i = 0; i < 20; ++i) {
    clock.advance(kPeriod * 9 / 10);
    touch(s);
  }
  EXPECT_FALSE(s->isClosed);
  await(s->close());
  // Closing cancelled the monitor: nothing is counted afterwards.
  clock.advance(kPeriod * 5);
  EXPECT_EQ(timeouts(), before);
  EXPECT_FALSE(s->timerTaskFut);
}

TEST_F(Monitor, ACallersHandlerReplacesTheClose) {
  TestClock clock;
  struct Own : BufferStream {};
  Ref<Own> s(new Own());
  s->timeout = kPeriod;
  int calls = 0;
  s->timeoutHandler = [&calls]() -> Future<void> {
    ++calls;
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  };
  s->initStream();
  clock.advance(kPeriod * 5);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s->isClosed);
  EXPECT_TRUE(s->timerTaskFut.finished());  // not restarted
  await(s->close());
}

TEST_F(Monitor, NoTimeoutNoMonitor) {
  auto s = BufferStream::create(Direction::In, orvane::ZeroDuration);
  EXPECT_FALSE(s->timerTaskFut);
  EXPECT_FALSE(s->timeoutHandler);
  await(s->close());
}

// ---------------------------------------------------------------------------
// Broken invariants

using StreamDeathTest = Stream;

TEST_F(StreamDeathTest, AbstractOperationsAndConcurrentUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto c = PlainConnection::create();
        uint8_t b;
        (void)c->readOnce(&b, 1);
      },
      "\\[LPStream.readOnce\\] abstract method not implemented!");
  EXPECT_DEATH((void)BufferStream::create()->write({1}), "\\[LPStream.write\\] abstract method not implemented!");
  EXPECT_DEATH((void)BufferStream::create()->getWrapped(),
               "\\[Connection.getWrapped\\] abstract method not implemented!");
  EXPECT_DEATH(
      {
        auto s = BufferStream::create();
        (void)s->pushData({1});
        (void)s->pushData({2});  // waits for the reader
        (void)s->pushData({3});
      },
      "Only one concurrent push allowed for stream ");
  EXPECT_DEATH(
      {
        auto s = BufferStream::create();
        uint8_t b;
        (void)s->readOnce(&b, 1);
        (void)s->readOnce(&b, 1);
      },
      "Only one concurrent read allowed for stream ");
  EXPECT_DEATH((void)readExactly(LPStreamRef(), nullptr, 1), "cannot dispatch; dispatcher is nil");
}

}  // namespace
