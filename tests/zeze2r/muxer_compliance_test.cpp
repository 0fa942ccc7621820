// What every muxer owes its streams, run over mplex and yamux alike through
// the public operations only: streams opened from either side carry bytes
// both ways, a half-close lets the peer finish, a reset reaches the peer,
// many streams share one connection, a stream nobody reads holds up no
// other, and closing the muxer ends them all.
// Wire details of each muxer stay in its own file.

#include <gtest/gtest.h>

#include "mux_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"

using namespace p2ptest;

namespace {

// One muxer kind: how to build each end, and how many streams it still
// tracks.
struct MplexKind {
  static MuxerRef make(ConnectionRef c, bool /*initiator*/) { return MuxerRef(Mplex::create(c, {}, {}, 200)); }
  static size_t tracked(const MuxerRef& m) {
    auto* x = static_cast<Mplex*>(m.get());
    return x->channels[true].size() + x->channels[false].size();
  }
};
struct YamuxKind {
  static MuxerRef make(ConnectionRef c, bool initiator) { return MuxerRef(Yamux::create(c, initiator)); }
  static size_t tracked(const MuxerRef& m) { return static_cast<Yamux*>(m.get())->channelCount(); }
};

template <class Kind>
class MuxerCompliance : public MuxTest {
 protected:
  // Two muxers over loopback TCP, their read loops running, each with the
  // stream handler given.
  void connect(std::function<Future<void>(ConnectionRef)> handler) {
    auto [a, b] = tcpPair();
    ma = Kind::make(a, true);
    mb = Kind::make(b, false);
    ma->streamHandler = handler;
    mb->streamHandler = handler;
    ma->handler = ma->handle();
    mb->handler = mb->handle();
  }
  void closeBoth() {
    await(ma->close());
    await(ma->handler);
    await(mb->handler);
  }
  MuxerRef ma, mb;
};

using Kinds = ::testing::Types<MplexKind, YamuxKind>;
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MplexKind> ? "Mplex" : "Yamux";
  }
};
TYPED_TEST_SUITE(MuxerCompliance, Kinds, KindNames);

// Writes `data` while reading, half-closes, and reads to the end.
Future<Bytes> roundTrip(ConnectionRef s, Bytes data) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  auto w = s->write(std::move(data));
  auto got = readToEnd(s);
  co_await w;
  co_await s->close();
  co_return co_await got;
}

// True once a read of `s` says the stream has ended (0, or an end error).
bool readEnds(const ConnectionRef& s) {
  uint8_t byte = 0;
  try {
    return await(s->readOnce(&byte, 1)) == 0;
  } catch (const LPStreamEOFError&) {
    return true;
  }
}

TYPED_TEST(MuxerCompliance, StreamsFromEitherSideCarryBytesBothWays) {
  this->connect(echoUntilEnd);
  // Sizes from one byte to more than a flow-control window, from both ends,
  // lazy and announced.
  const size_t sizes[] = {1, 1000, 64 * 1024 + 1, 600 * 1024};
  std::vector<Future<Bytes>> trips;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 2 * std::size(sizes); ++i) {
    auto& m = i % 2 == 0 ? this->ma : this->mb;
    auto s = await(m->newStream("", i % 4 == 1));
    sent.push_back(payload(sizes[i / 2] + i));
    trips.push_back(roundTrip(s, sent.back()));
  }
  for (size_t i = 0; i < trips.size(); ++i) EXPECT_EQ(await(trips[i]), sent[i]) << i;
  // Closed both ways: no side keeps the streams.
  httptest::loopUntil([&] { return TypeParam::tracked(this->ma) + TypeParam::tracked(this->mb) == 0; }, 10000);
  EXPECT_EQ(TypeParam::tracked(this->ma), 0u);
  EXPECT_EQ(TypeParam::tracked(this->mb), 0u);
  this->closeBoth();
}

TYPED_TEST(MuxerCompliance, AHalfCloseLetsThePeerAnswerAfterTheEnd) {
  // The handler reads the whole request first, then answers and closes.
  this->connect([](ConnectionRef c) -> Future<void> {
    co_await orvane::raises<>();
    try {
      Bytes request = co_await readToEnd(c);
      request.insert(request.begin(), 'A');
      co_await c->write(request);
    } catch (const LPStreamError&) {
    }
    co_await c->close();
  });
  auto s = await(this->ma->newStream());
  await(s->write(bytesOf("question")));
  await(s->close());
  EXPECT_EQ(await(readToEnd(s)), bytesOf("Aquestion"));
  EXPECT_TRUE(readEnds(s));
  this->closeBoth();
}

TYPED_TEST(MuxerCompliance, AResetReachesThePeerAndEndsBothEnds) {
  std::vector<ConnectionRef> accepted;
  this->connect([&accepted](ConnectionRef c) -> Future<void> {
    accepted.push_back(c);
    return orvane::noCancel(c->join());
  });
  auto s = await(this->ma->newStream());
  await(s->write(bytesOf("x")));
  httptest::loopUntil([&] { return accepted.size() == 1; }, 10000);
  ASSERT_EQ(accepted.size(), 1u);
  auto theirs = accepted[0];
  uint8_t byte = 0;
  EXPECT_EQ(await(theirs->readOnce(&byte, 1)), 1);
  auto pending = theirs->readOnce(&byte, 1);
  await(s->resetStream());
  // The peer's read ends, then its reads and writes fail as reset.
  httptest::loopUntil([&] { return pending.finished(); }, 10000);
  ASSERT_TRUE(pending.finished());
  EXPECT_TRUE(pending.failed() ? outcome(pending).rfind("LPStream", 0) == 0 : pending.value() == 0) << outcome(pending);
  EXPECT_EQ(outcome(theirs->write(bytesOf("y"))), "LPStreamResetError: Stream Reset!");
  // Our own end refuses writes too.
  EXPECT_EQ(outcome(s->write(bytesOf("z"))).rfind("LPStream", 0), 0u);
  await(theirs->close());
  this->closeBoth();
}

TYPED_TEST(MuxerCompliance, ManyStreamsAtOnceKeepTheirBytesApart) {
  this->connect(echoUntilEnd);
  std::vector<Future<Bytes>> trips;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 100; ++i) {
    auto s = await((i % 3 == 0 ? this->mb : this->ma)->newStream());
    sent.push_back(payload(100 + 37 * i));
    trips.push_back(roundTrip(s, sent.back()));
  }
  for (size_t i = 0; i < trips.size(); ++i) EXPECT_EQ(await(trips[i]), sent[i]) << i;
  this->closeBoth();
}

TYPED_TEST(MuxerCompliance, AStreamNobodyReadsHoldsItsWriteWithoutHoldingUpTheOthers) {
  // The first byte picks the handler's part: 'q' keeps the stream unread,
  // anything else echoes the rest.
  std::vector<ConnectionRef> quiet;
  this->connect([&quiet](ConnectionRef c) -> Future<void> {
    co_await orvane::raises<>();
    uint8_t tag = 0;
    try {
      co_await readExactly(c, &tag, 1);
    } catch (const LPStreamError&) {
    }
    if (tag == 'q') {
      quiet.push_back(c);
      co_await orvane::noCancel(c->join());
    } else {
      co_await echoUntilEnd(c);
    }
  });
  const Bytes held = payload(1000);
  auto stalled = await(this->ma->newStream());
  await(stalled->write(concat({bytesOf("q"), held})));
  httptest::loopUntil([&] { return quiet.size() == 1; }, 10000);
  ASSERT_EQ(quiet.size(), 1u);
  // Other streams, from both sides, flow while those bytes sit unread.
  for (auto* m : {&this->ma, &this->mb}) {
    auto s = await((*m)->newStream());
    const Bytes data = payload(5000);
    EXPECT_EQ(await(roundTrip(s, concat({bytesOf("e"), data}))), data);
  }
  // The late reader gets them whole.
  Bytes got(held.size());
  await(readExactly(quiet[0], got.data(), static_cast<int64_t>(got.size())));
  EXPECT_EQ(got, held);
  await(quiet[0]->close());
  this->closeBoth();
}

TYPED_TEST(MuxerCompliance, ClosingTheMuxerEndsEveryStreamAndBothReadLoops) {
  // Each accepted stream reads its greeting, then waits for its end.
  std::vector<ConnectionRef> accepted;
  this->connect([&accepted](ConnectionRef c) -> Future<void> {
    co_await orvane::raises<>();
    try {
      Bytes hi(2);
      co_await readExactly(c, hi.data(), 2);
      accepted.push_back(c);
    } catch (const LPStreamError&) {
    }
    co_await orvane::noCancel(c->join());
  });
  std::vector<ConnectionRef> ours;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(await(this->ma->newStream()));
    await(ours.back()->write(bytesOf("hi")));
  }
  httptest::loopUntil([&] { return accepted.size() == 3; }, 10000);
  ASSERT_EQ(accepted.size(), 3u);
  // A read waiting on our side when the muxer closes ends too.
  uint8_t byte = 0;
  auto pending = ours[0]->readOnce(&byte, 1);
  this->closeBoth();
  httptest::loopUntil([&] { return pending.finished(); }, 10000);
  ASSERT_TRUE(pending.finished());
  for (auto& s : ours) EXPECT_TRUE(s->closed());
  for (auto& s : accepted) EXPECT_TRUE(readEnds(s));
  EXPECT_EQ(outcome(ours[1]->write(bytesOf("late"))).rfind("LPStream", 0), 0u);
  EXPECT_EQ(TypeParam::tracked(this->ma), 0u);
  EXPECT_EQ(TypeParam::tracked(this->mb), 0u);
}

}  // namespace
