// The yamux header (byte examples, refused headers, text forms), and the
// muxer over bridged pairs: two muxers echoing with writes over the window,
// and a raw peer for ping, go-away, dropped payloads and protocol faults,
// the send-queue limit, a channel limit of 0 and the idle timeout.

#include <gtest/gtest.h>

#include "mux_fixture.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"

using namespace p2ptest;

namespace {

class YamuxMux : public MuxTest {};

YamuxHeader decoded(const Bytes& b) {
  auto r = decodeHeader(std::span<const uint8_t, 12>(b.data(), 12));
  EXPECT_TRUE(r.isOk());
  return r.isOk() ? r.value() : YamuxHeader{};
}

TEST(YamuxHeaderCodec, ByteExamples) {
  const YamuxHeader zero = decoded(hexBytes("00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(zero, YamuxHeader::data(0, 0));
  const Bytes wu = hexBytes("00 01 00 01 00 00 00 05 00 04 00 00");
  const YamuxHeader h = decoded(wu);
  EXPECT_EQ(h, YamuxHeader::windowUpdate(5, 262144, MsgFlag::Syn));
  const auto enc = encode(h);
  EXPECT_EQ(Bytes(enc.begin(), enc.end()), wu);
  const auto ga = encode(YamuxHeader::goAway(GoAwayStatus::ProtocolError));
  EXPECT_EQ(Bytes(ga.begin(), ga.end()), hexBytes("00 03 00 00 00 00 00 00 00 00 00 01"));
  const auto ping = encode(YamuxHeader::ping(MsgFlag::Ack, 7));
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), hexBytes("00 02 00 02 00 00 00 00 00 00 00 07"));
  EXPECT_EQ(decoded(hexBytes("00 00 00 0F 00 00 00 01 00 00 00 00")).flags.bits, 15);
  for (const char* bad : {"00 00 00 10 00 00 00 01 00 00 00 00", "00 00 01 00 00 00 00 01 00 00 00 00",
                          "00 04 00 00 00 00 00 01 00 00 00 00", "01 00 00 00 00 00 00 00 00 00 00 00"}) {
    const Bytes b = hexBytes(bad);
    EXPECT_TRUE(decodeHeader(std::span<const uint8_t, 12>(b.data(), 12)).isErr()) << bad;
  }
  EXPECT_EQ(toString(YamuxHeader::windowUpdate(1, 0, MsgFlag::Syn)), "{WindowUpdate, {Syn}, streamId: 1, length: 0}");
  EXPECT_EQ(toString(YamuxHeader::data(3, 1024)), "{Data, {}, streamId: 3, length: 1024}");
  EXPECT_EQ(toString(YamuxHeader::data(7, 0, MsgFlag::Fin | MsgFlag::Rst)),
            "{Data, {Fin, Rst}, streamId: 7, length: 0}");
}

TEST_F(YamuxMux, ReadHeaderKinds) {
  auto s = FedStream::create();
  await(s->pushData(hexBytes("01 00 00 00 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(outcome(readHeader(s)), "YamuxError: Wrong header");
  await(s->pushData(hexBytes("00 00 00 00 00")));
  auto cut = readHeader(s);
  await(s->pushEof());
  EXPECT_EQ(outcome(cut), "LPStreamIncompleteError: Incomplete data received");
  await(s->close());
}

// Writes `data`, half-closes, reads everything back.
Future<Bytes> roundTrip(ConnectionRef s, Bytes data) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  // Read while writing: the echo holds back once our window is full.
  auto w = s->write(data);
  co_await s->close();  // with bytes queued: the last frame carries Fin
  Bytes got;
  Bytes buf(64 * 1024);
  for (;;) {
    int n = co_await s->readOnce(buf.data(), static_cast<int>(buf.size()));
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  co_await w;
  co_return got;
}

TEST_F(YamuxMux, TwoMuxersEchoWritesOverTheWindow) {
  // Over TCP: each read loop also writes (acks, window updates), which a
  // one-chunk bridge could not hold while the other loop is writing too.
  auto [a, b] = tcpPair();
  auto ma = Yamux::create(a, true);
  auto mb = Yamux::create(b, false);
  ma->streamHandler = echoUntilEnd;
  mb->streamHandler = echoUntilEnd;
  ma->handler = ma->handle();
  mb->handler = mb->handle();
  std::vector<Future<Bytes>> trips;
  std::vector<Bytes> sent;
  for (int i = 0; i < 6; ++i) {
    // Two writes of 600 KiB need window updates on the way out and back.
    const Bytes data = payload(i < 2 ? 600 * 1024 : 1000 + i);
    auto& m = (i % 2 == 0) ? ma : mb;
    auto s = await(m->newStream("", i == 4));
    sent.push_back(data);
    trips.push_back(roundTrip(s, data));
  }
  for (size_t i = 0; i < trips.size(); ++i) EXPECT_EQ(await(trips[i]), sent[i]) << i;
  httptest::loopUntil([&] { return ma->channelCount() == 0 && mb->channelCount() == 0; }, 10000);
  EXPECT_TRUE(ma->channelCount() == 0 && mb->channelCount() == 0);
  await(ma->close());
  await(ma->handler);
  await(mb->handler);
}

std::vector<YamuxHeader> readHeaders(const BridgeStreamRef& peer, size_t n) {
  std::vector<YamuxHeader> out;
  while (out.size() < n) out.push_back(await(readHeader(peer)));
  return out;
}

Bytes frame(const YamuxHeader& h, const Bytes& body = {}) {
  const auto e = encode(h);
  Bytes out(e.begin(), e.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct RawYamux {
  YamuxRef m;
  BridgeStreamRef peer;
};

RawYamux rawYamux(YamuxSettings s = {}) {
  auto [a, b] = bridgedConnections(Direction::In, Direction::Out);
  RawYamux r{Yamux::create(a, false, s), b};  // we take even ids, the raw peer odd ones
  r.m->handler = r.m->handle();
  return r;
}

TEST_F(YamuxMux, PingsLazySynAndDroppedPayloads) {
  auto r = rawYamux();
  // A payload for a stream nobody knows is read and dropped: the ping behind
  // it is answered; an answer to a ping gets none.
  await(r.peer->write(concat({frame(YamuxHeader::data(9, 5), bytesOf("junk!")),
                              frame(YamuxHeader::ping(MsgFlag::Ack, 3)), frame(YamuxHeader::ping(MsgFlag::Syn, 7))})));
  auto pong = readHeaders(r.peer, 1);
  EXPECT_EQ(pong[0], YamuxHeader::ping(MsgFlag::Ack, 7));
  // A lazy stream sends nothing until it writes; its first frame has Syn.
  auto s = await(r.m->newStream("", true));
  drain();
  EXPECT_EQ(r.peer->len(), 0);
  await(s->write(bytesOf("hi")));
  auto first = readHeaders(r.peer, 1);
  EXPECT_EQ(first[0], YamuxHeader::data(2, 2, MsgFlag::Syn));
  Bytes body(2);
  await(readExactly(r.peer, body.data(), 2));
  EXPECT_EQ(body, bytesOf("hi"));
  // The peer's GoAway ends the muxer, which answers with its own.
  await(r.peer->write(frame(YamuxHeader::goAway(GoAwayStatus::InternalError))));
  auto bye = readHeaders(r.peer, 1);
  EXPECT_EQ(bye[0], YamuxHeader::goAway(GoAwayStatus::NormalTermination));
  await(r.m->handler);
  EXPECT_TRUE(r.m->closed());
  EXPECT_TRUE(s->isClosed);
}

TEST_F(YamuxMux, ProtocolFaultsEndTheMuxerWithGoAway) {
  struct Case {
    const char* what;
    Bytes frames;
  } cases[] = {
      {"malformed header", hexBytes("01 00 00 00 00 00 00 00 00 00 00 00")},
      {"our parity", frame(YamuxHeader::windowUpdate(4, 0, MsgFlag::Syn))},
      {"over the window",
       concat({frame(YamuxHeader::windowUpdate(1, 0, MsgFlag::Syn)), frame(YamuxHeader::data(1, 262145))})},
  };
  for (auto& c : cases) {
    auto r = rawYamux();
    r.m->streamHandler = [](ConnectionRef s) -> Future<void> { return s->join(); };
    await(r.peer->write(c.frames));
    // An accepted stream is answered with Ack first.
    auto h = readHeaders(r.peer, 1);
    if (h[0].msgType == MsgType::WindowUpdate) {
      EXPECT_EQ(h[0], YamuxHeader::windowUpdate(1, 0, MsgFlag::Ack)) << c.what;
      h = readHeaders(r.peer, 1);
    }
    EXPECT_EQ(h[0], YamuxHeader::goAway(GoAwayStatus::ProtocolError)) << c.what;
    await(r.m->handler);
    EXPECT_TRUE(r.m->closed()) << c.what;
  }
}

TEST_F(YamuxMux, RefusedAndResetStreamsKeepTheReadLoopInStep) {
  YamuxSettings s;
  s.maxChannCount = 1;
  auto r = rawYamux(s);
  std::vector<YamuxChannelRef> accepted;
  r.m->streamHandler = [&accepted](ConnectionRef c) -> Future<void> {
    accepted.push_back(YamuxChannelRef(static_cast<YamuxChannel*>(c.get())));
    return orvane::noCancel(c->join());
  };
  // Stream 1 is accepted; stream 3 is over the limit and refused, and its
  // payload is dropped; the ping behind it is answered.
  await(r.peer->write(concat({frame(YamuxHeader::windowUpdate(1, 0, MsgFlag::Syn)),
                              frame(YamuxHeader::data(3, 4, MsgFlag::Syn), bytesOf("nope")),
                              frame(YamuxHeader::ping(MsgFlag::Syn, 1))})));
  auto h = readHeaders(r.peer, 2);
  EXPECT_EQ(h[0], YamuxHeader::windowUpdate(1, 0, MsgFlag::Ack));
  EXPECT_EQ(h[1], YamuxHeader::ping(MsgFlag::Ack, 1));
  ASSERT_EQ(accepted.size(), 1u);
  // A local reset sends Rst; the peer may still send up to the window left,
  // which is read and dropped; one byte more ends the muxer.
  await(accepted[0]->resetStream());
  auto rst = readHeaders(r.peer, 1);
  EXPECT_EQ(rst[0], YamuxHeader::data(1, 0, MsgFlag::Rst));
  httptest::loopUntil([&] { return r.m->flushedAllowance(1).has_value(); }, 10000);
  ASSERT_EQ(r.m->flushedAllowance(1), 262144);
  await(r.peer->write(
      concat({frame(YamuxHeader::data(1, 4), bytesOf("late")), frame(YamuxHeader::ping(MsgFlag::Syn, 2))})));
  EXPECT_EQ(readHeaders(r.peer, 1)[0], YamuxHeader::ping(MsgFlag::Ack, 2));
  EXPECT_EQ(r.m->flushedAllowance(1), 262140);
  await(r.peer->write(frame(YamuxHeader::data(1, 262141), payload(262141))));
  auto end = readHeaders(r.peer, 1);
  EXPECT_EQ(end[0], YamuxHeader::goAway(GoAwayStatus::ProtocolError));
  await(r.m->handler);
}

TEST_F(YamuxMux, TheSendQueueLimitCountsEachWriteAtAThird) {
  YamuxSettings st;
  st.maxSendQueueSize = 900;
  auto r = rawYamux(st);
  // Two channels spend their whole initial credit.
  std::vector<YamuxChannelRef> chans;
  for (int i = 0; i < 2; ++i) {
    auto s = await(r.m->newStream());
    chans.emplace_back(static_cast<YamuxChannel*>(s.get()));
    EXPECT_EQ(readHeaders(r.peer, 1)[0], YamuxHeader::windowUpdate(chans.back()->streamId(), 0, MsgFlag::Syn));
    auto w = s->write(payload(262144));
    EXPECT_EQ(readHeaders(r.peer, 1)[0], YamuxHeader::data(chans.back()->streamId(), 262144));
    Bytes body(262144);
    await(readExactly(r.peer, body.data(), 262144));
    await(w);
    EXPECT_EQ(chans.back()->sendCredit(), 0);
  }
  // One write of 10,000 counts 300 and never trips the limit.
  auto single = chans[1]->write(payload(10000));
  // Three writes of 400 count 900: nothing happens; a fourth makes 1,200
  // and the channel resets itself, failing every queued write, with no
  // frame to the peer.
  std::vector<Future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(chans[0]->write(payload(400)));
  drain();
  EXPECT_FALSE(chans[0]->wasReset());
  for (auto& q : queued) EXPECT_FALSE(q.finished());
  queued.push_back(chans[0]->write(payload(400)));
  drain();
  EXPECT_TRUE(chans[0]->wasReset());
  for (auto& q : queued) EXPECT_TRUE(outcome(q).starts_with("LPStreamEOFError")) << outcome(q);
  EXPECT_EQ(r.peer->len(), 0);
  EXPECT_FALSE(chans[1]->wasReset());
  EXPECT_FALSE(single.finished());
  await(r.m->close());
  (void)outcome(single);
  await(r.m->handler);
}

// The payload of the Data frames the raw peer reads until `n` bytes have
// come.
Bytes readPayload(const BridgeStreamRef& peer, size_t n) {
  Bytes out;
  while (out.size() < n) {
    const YamuxHeader h = await(readHeader(peer));
    EXPECT_EQ(h.msgType, MsgType::Data);
    Bytes body(h.length);
    await(readExactly(peer, body.data(), h.length));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST_F(YamuxMux, SharedWritesQueueTheirBufferAndFailAsPlainOnes) {
  auto r = rawYamux();
  auto s = await(r.m->newStream());
  auto* ch = static_cast<YamuxChannel*>(s.get());
  EXPECT_EQ(readHeaders(r.peer, 1)[0], YamuxHeader::windowUpdate(ch->streamId(), 0, MsgFlag::Syn));
  // A shared write over the credit between two plain ones: the caller lets
  // go of it at once, and the queue's reference carries it until the peer
  // grants more.
  const Bytes big = payload(300 * 1024);
  std::vector<Future<void>> w;
  w.push_back(s->write(bytesOf("before")));
  w.push_back(s->writeShared(std::make_shared<const Bytes>(big)));
  w.push_back(s->write(bytesOf("after")));
  const Bytes want = concat({bytesOf("before"), big, bytesOf("after")});
  Bytes got = readPayload(r.peer, YamuxDefaultWindowSize);
  drain();
  EXPECT_EQ(got.size(), size_t(YamuxDefaultWindowSize));
  EXPECT_EQ(ch->sendCredit(), 0);
  EXPECT_FALSE(w[1].finished());
  await(r.peer->write(frame(YamuxHeader::windowUpdate(ch->streamId(), YamuxDefaultWindowSize))));
  const Bytes rest = readPayload(r.peer, want.size() - got.size());
  for (auto& f : w) await(f);
  EXPECT_EQ(concat({got, rest}), want);
  // Queued past the credit when the peer resets: failed as the queue is
  // cleared; later shared and plain writes fail alike.
  const SharedBuffer again = std::make_shared<const Bytes>(payload(300 * 1024));
  const auto credit = static_cast<size_t>(ch->sendCredit());
  auto queued = s->writeShared(again);
  (void)readPayload(r.peer, credit);
  drain();
  EXPECT_FALSE(queued.finished());
  await(r.peer->write(frame(YamuxHeader::data(ch->streamId(), 0, MsgFlag::Rst))));
  EXPECT_TRUE(outcome(queued).starts_with("LPStreamEOFError")) << outcome(queued);
  EXPECT_EQ(outcome(s->writeShared(again)), "LPStreamResetError: Stream Reset!");
  EXPECT_EQ(outcome(s->write(bytesOf("x"))), "LPStreamResetError: Stream Reset!");
  EXPECT_EQ(again.use_count(), 1);
  auto closed = await(r.m->newStream());
  (void)readHeaders(r.peer, 1);
  await(closed->close());
  EXPECT_EQ(readHeaders(r.peer, 1)[0],
            YamuxHeader::data(static_cast<YamuxChannel*>(closed.get())->streamId(), 0, MsgFlag::Fin));
  EXPECT_EQ(outcome(closed->writeShared(again)), "LPStreamClosedError: Stream Closed!");
  await(r.m->close());
  await(r.m->handler);
}

TEST_F(YamuxMux, AChannelLimitOfZeroRefusesEveryChannel) {
  YamuxSettings st;
  st.maxChannCount = 0;
  auto r = rawYamux(st);
  int accepted = 0;
  r.m->streamHandler = [&accepted](ConnectionRef c) -> Future<void> {
    ++accepted;
    return orvane::noCancel(c->join());
  };
  const uint32_t firstId = r.m->nextStreamId();
  EXPECT_EQ(outcome(r.m->newStream()), "TooManyChannels: max allowed channel count exceeded");
  EXPECT_EQ(r.m->nextStreamId(), firstId);
  // The peer's channel is refused without a frame and not remembered; its
  // payload is dropped and the ping behind it answered.
  await(r.peer->write(concat(
      {frame(YamuxHeader::data(1, 3, MsgFlag::Syn), bytesOf("abc")), frame(YamuxHeader::ping(MsgFlag::Syn, 5))})));
  EXPECT_EQ(readHeaders(r.peer, 1)[0], YamuxHeader::ping(MsgFlag::Ack, 5));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(r.m->channelCount(), 0u);
  EXPECT_EQ(r.m->flushedCount(), 0u);
  await(r.m->close());
  await(r.m->handler);
}

// The headers the raw peer reads until `n` have come, payloads skipped.
Future<std::vector<YamuxHeader>> collectHeaders(BridgeStreamRef peer, size_t n) {
  co_await orvane::raises<LPError, orvane::CancelledError>();
  std::vector<YamuxHeader> out;
  while (out.size() < n) {
    const YamuxHeader h = co_await readHeader(peer);
    if (h.msgType == MsgType::Data && h.length > 0) {
      Bytes body(h.length);
      co_await readExactly(peer, body.data(), h.length);
    }
    out.push_back(h);
  }
  co_return out;
}

TEST_F(YamuxMux, AnIdleChannelIsResetAndActivityPostponesIt) {
  YamuxSettings st;
  st.inTimeout = st.outTimeout = orvane::seconds(10);
  auto r = rawYamux(st);
  auto seen = collectHeaders(r.peer, 5);
  {
    TestClock clock;  // before the channels, whose idle timers it drives
    auto busy = r.m->newStream();
    auto idle = r.m->newStream();
    drain();
    ASSERT_TRUE(busy.finished() && idle.finished());
    auto* b = static_cast<YamuxChannel*>(busy.value().get());
    auto* i = static_cast<YamuxChannel*>(idle.value().get());
    clock.advance(orvane::seconds(5));
    auto w = busy.value()->write(bytesOf("x"));
    drain();
    clock.advance(orvane::seconds(5));
    drain();
    EXPECT_TRUE(i->wasReset());
    EXPECT_FALSE(b->wasReset());
    clock.advance(orvane::seconds(10));
    drain();
    EXPECT_TRUE(b->wasReset());
    EXPECT_TRUE(w.finished());
  }
  EXPECT_EQ(await(seen), (std::vector<YamuxHeader>{
                             YamuxHeader::windowUpdate(2, 0, MsgFlag::Syn),
                             YamuxHeader::windowUpdate(4, 0, MsgFlag::Syn),
                             YamuxHeader::data(2, 1),
                             YamuxHeader::data(4, 0, MsgFlag::Rst),
                             YamuxHeader::data(2, 0, MsgFlag::Rst),
                         }));
  await(r.m->close());
  await(r.m->handler);
}

}  // namespace
