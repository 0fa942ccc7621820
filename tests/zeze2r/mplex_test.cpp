// The mplex codec (byte examples, the span decoder's kinds at every cut,
// readMsg over a fed stream), the channel and the muxer over bridged pairs:
// ids, names, lazy opening, half-close and reset, the peer's faults, the
// in-flight write limit, the idle timeout and the bound on a stalled reader.

#include <gtest/gtest.h>

#include "mux_fixture.hpp"
#include "zeze2r/muxers/mplex/coder.hpp"
#include "zeze2r/muxers/mplex/coder_stream.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"

using namespace p2ptest;

namespace {

class MplexCodec : public MuxTest {};
class MplexMux : public MuxTest {};

TEST(MplexCoder, EncodesTheFrameExamples) {
  struct Case {
    uint64_t id;
    MessageType t;
    Bytes data;
    const char* hex;
  } cases[] = {
      {1, MessageType::New, bytesOf("ab"), "08 02 61 62"},
      {3, MessageType::CloseOut, {}, "1C 00"},
      {16, MessageType::ResetIn, {}, "85 01 00"},  // header 133: two varint bytes
      {0, MessageType::New, {}, "00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeMsg(c.id, c.t, c.data), hexBytes(c.hex)) << c.hex;
}

TEST(MplexCoder, SplitsAMessageOverOneMebibyte) {
  // 1,048,577 = 1,048,512 (C0 FF 3F) + 65 (41).
  const Bytes big = payload(1048577);
  const Bytes enc = encodeMsg(1, MessageType::MsgOut, big);
  ASSERT_EQ(enc.size(), 4 + 1048512 + 2 + 65u);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 4), hexBytes("0A C0 FF 3F"));
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1048512, enc.begin() + 4));
  EXPECT_EQ(Bytes(enc.begin() + 4 + 1048512, enc.begin() + 4 + 1048512 + 2), hexBytes("0A 41"));
  EXPECT_TRUE(std::equal(big.begin() + 1048512, big.end(), enc.end() - 65));
  // Exactly 1 MiB stays one frame.
  const Bytes one = encodeMsg(1, MessageType::MsgOut, payload(1048576));
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 4), hexBytes("0A 80 80 40"));
  EXPECT_EQ(one.size(), 4 + 1048576u);
}

TEST(MplexCoder, SpanDecoderKinds) {
  const Bytes frame = hexBytes("08 02 61 62");
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    size_t consumed = 0;
    auto r = decodeMsg(std::span<const uint8_t>(frame).first(cut), consumed);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), MplexDecodeError::Truncated) << cut;
  }
  struct Case {
    const char* hex;
    MplexDecodeError kind;
  } bad[] = {
      {"80 00 00", MplexDecodeError::InvalidVarint},  // header 0 in two bytes
      {"08 80 00", MplexDecodeError::InvalidVarint},
      {"FF FF FF FF FF FF FF FF FF 7F 00", MplexDecodeError::InvalidVarint},  // over 64 bits
      {"0A 81 80 40", MplexDecodeError::MaxSize},                             // 1,048,577, reported before the body
      {"0F 02 AA BB", MplexDecodeError::InvalidType},
  };
  for (const auto& c : bad) {
    size_t consumed = 0;
    auto r = decodeMsg(hexBytes(c.hex), consumed);
    ASSERT_TRUE(r.isErr()) << c.hex;
    EXPECT_EQ(r.error(), c.kind) << c.hex;
  }
  // The largest id: ten header bytes, back to the same id and type.
  const uint64_t maxId = (uint64_t{1} << 61) - 1;
  const Bytes enc = encodeMsg(maxId, MessageType::ResetOut, {});
  EXPECT_EQ(enc.size(), 11u);
  size_t consumed = 0;
  auto r = decodeMsg(enc, consumed);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().id, maxId);
  EXPECT_EQ(r.value().msgType, MessageType::ResetOut);
  EXPECT_EQ(consumed, 11u);
}

TEST_F(MplexCodec, ReadMsgFaultsLeaveTheStreamWhereTheyShould) {
  auto s = FedStream::create();
  // Type 7 with a two-byte body: refused after the body, so the next frame
  // reads from its start.
  await(s->pushData(hexBytes("0F 02 AA BB 08 02 61 62")));
  EXPECT_EQ(outcome(readMsg(s)), "InvalidMplexMsgType: invalid message type");
  auto next = readMsg(s);
  Msg m = await(next);
  EXPECT_EQ(m.id, 1u);
  EXPECT_EQ(m.msgType, MessageType::New);
  EXPECT_EQ(m.data, bytesOf("ab"));
  // A length of 1,048,577: refused before any body byte is read.
  await(s->pushData(hexBytes("0A 81 80 40 01 02 03")));
  EXPECT_EQ(outcome(readMsg(s)), "MaxSizeError: Message exceeds maximum length");
  EXPECT_EQ(s->len(), 3);
  await(s->close());
  auto t = FedStream::create();
  await(t->pushData(hexBytes("80 00 00")));
  EXPECT_EQ(outcome(readMsg(t)), "InvalidVarintError: Cannot parse varint");
  await(t->close());
}

// ---------------------------------------------------------------------------
// The muxer

using orvane::Duration;

// Our muxer on one end of a bridged pair, its read loop running; the
// other end is the raw peer. Tests that need a stream handler install it
// before the peer's first New.
struct RawPair {
  MplexRef m;
  BridgeStreamRef peer;
  Future<void> loop;
};

RawPair rawPair(int64_t maxChann = 200, Duration chanTimeout = {}) {
  auto [a, b] = bridgedConnections(Direction::In, Direction::Out);
  RawPair p{Mplex::create(a, chanTimeout, chanTimeout, maxChann), b, {}};
  p.loop = p.m->handle();
  p.m->handler = p.loop;
  return p;
}

// A handler that keeps each accepted channel and returns once it closed.
std::function<Future<void>(ConnectionRef)> keepInto(std::vector<LPChannelRef>& accepted) {
  return [&accepted](ConnectionRef c) -> Future<void> {
    accepted.push_back(LPChannelRef(static_cast<LPChannel*>(c.get())));
    return orvane::noCancel(c->join());
  };
}

// Reads and drops what reaches the raw peer until its end.
Future<void> discard(BridgeStreamRef s) {
  co_await orvane::raises<>();
  try {
    Bytes buf(4096);
    while (co_await s->readOnce(buf.data(), 4096) != 0) {
    }
  } catch (const LPStreamError&) {
  }
}

// Frames the raw peer reads until `n` of them have come.
std::vector<Msg> readFrames(const BridgeStreamRef& peer, size_t n) {
  std::vector<Msg> out;
  while (out.size() < n) out.push_back(await(readMsg(peer)));
  return out;
}

TEST_F(MplexMux, TwoMuxersEchoBothWaysWithIdsHalfCloseAndNames) {
  auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
  auto ma = Mplex::create(a, {}, {}, 200);
  auto mb = Mplex::create(b, {}, {}, 200);
  // Each accepted stream echoes what it reads until the peer half-closes,
  // then half-closes too.
  auto echo = [](ConnectionRef c) -> Future<void> {
    co_await orvane::raises<>();
    try {
      std::array<uint8_t, 64> buf{};
      for (;;) {
        int n = co_await c->readOnce(buf.data(), 64);
        if (n == 0) break;
        co_await c->write(Bytes(buf.begin(), buf.begin() + n));
      }
    } catch (const LPStreamError&) {
    }
    co_await c->close();
  };
  ma->streamHandler = echo;
  mb->streamHandler = echo;
  ma->handler = ma->handle();
  mb->handler = mb->handle();
  std::vector<ConnectionRef> out;
  for (int i = 0; i < 3; ++i) out.push_back(await(ma->newStream("ignored")));
  out.push_back(await(mb->newStream()));
  EXPECT_EQ(static_cast<LPChannel*>(out[0].get())->id, 1u);
  EXPECT_EQ(static_cast<LPChannel*>(out[2].get())->id, 3u);
  EXPECT_EQ(static_cast<LPChannel*>(out[3].get())->id, 1u);  // the other side's own space
  // The name of a stream is its object id: what the peer's channel shows.
  drain();
  ASSERT_EQ(mb->channels[false].size(), 3u);
  EXPECT_EQ(mb->channels[false].at(1)->name, toString(out[0]->oid));
  for (auto& s : out) {
    await(s->write(bytesOf("hello")));
    Bytes got(5);
    await(readExactly(s, got.data(), 5));
    EXPECT_EQ(got, bytesOf("hello"));
  }
  // Half-close: the echo side sees the end, closes, and we read 0, then
  // "Stream Remotely Closed!".
  await(out[0]->close());
  uint8_t byte = 0;
  EXPECT_EQ(await(out[0]->readOnce(&byte, 1)), 0);
  EXPECT_EQ(outcome(out[0]->readOnce(&byte, 1)), "LPStreamRemoteClosedError: Stream Remotely Closed!");
  EXPECT_TRUE(out[0]->isClosed);
  // The channel left both tables.
  drain();
  EXPECT_EQ(ma->channels[true].count(1), 0u);
  EXPECT_EQ(mb->channels[false].count(1), 0u);
  await(ma->close());
  await(ma->handler);
  await(mb->handler);
  EXPECT_TRUE(ma->channels[true].empty() && mb->channels[false].empty());
}

TEST_F(MplexMux, LazyStreamOpensWithItsFirstWrite) {
  auto p = rawPair();
  auto s = await(p.m->newStream("", true));
  auto* ch = static_cast<LPChannel*>(s.get());
  EXPECT_FALSE(ch->isOpen);
  EXPECT_EQ(p.peer->len(), 0);
  await(s->write({}));  // empty: nothing, not even New
  EXPECT_EQ(p.peer->len(), 0);
  auto w = s->write(bytesOf("xy"));
  auto frames = readFrames(p.peer, 2);
  await(w);
  EXPECT_EQ(frames[0].msgType, MessageType::New);
  EXPECT_EQ(frames[0].data, bytesOf(ch->name));
  EXPECT_EQ(frames[1].msgType, MessageType::MsgOut);
  EXPECT_EQ(frames[1].data, bytesOf("xy"));
  // A local reset sends ResetOut; later reads and writes are closed.
  await(s->resetStream());
  auto reset = readFrames(p.peer, 1);
  EXPECT_EQ(reset[0].msgType, MessageType::ResetOut);
  EXPECT_EQ(reset[0].id, ch->id);
  uint8_t byte = 0;
  EXPECT_EQ(outcome(s->readOnce(&byte, 1)), "LPStreamClosedError: Stream Closed!");
  EXPECT_EQ(outcome(s->write(bytesOf("z"))), "LPStreamClosedError: Stream Closed!");
  // A lazy stream closed before writing sends nothing.
  auto quiet = await(p.m->newStream("", true));
  await(quiet->close());
  await(quiet->resetStream());
  await(p.m->close());
  await(p.loop);
}

TEST_F(MplexMux, OverlappingFirstWritesOpenALazyChannelOnce) {
  auto p = rawPair();
  auto s = await(p.m->newStream("", true));
  auto w1 = s->write(bytesOf("a"));
  auto w2 = s->write(bytesOf("b"));
  auto frames = readFrames(p.peer, 3);
  await(w1);
  await(w2);
  EXPECT_EQ(frames[0].msgType, MessageType::New);
  EXPECT_EQ(frames[1].msgType, MessageType::MsgOut);
  EXPECT_EQ(frames[2].msgType, MessageType::MsgOut);
  await(s->resetStream());
  auto sink = discard(p.peer);
  await(p.m->close());
  await(p.loop);
  await(sink);
}

TEST_F(MplexMux, SharedWritesFrameInOrderWithPlainOnesAndFailAsTheyDo) {
  auto p = rawPair();
  auto busy = await(p.m->newStream());
  (void)readFrames(p.peer, 1);  // New
  auto s = await(p.m->newStream("", true));
  auto* ch = static_cast<LPChannel*>(s.get());
  // The first write opens the lazy channel while the peer has yet to take
  // another channel's frame: the channel holds the shared bytes while New
  // waits, after the caller has let go of them.
  auto filling = busy->write(bytesOf("fill"));
  auto opening = [&] {
    SharedBuffer first = std::make_shared<const Bytes>(payload(300));
    return s->writeShared(first);
  }();
  EXPECT_FALSE(opening.finished());
  auto frames = readFrames(p.peer, 3);
  await(filling);
  await(opening);
  EXPECT_EQ(frames[0].data, bytesOf("fill"));
  EXPECT_EQ(frames[1].msgType, MessageType::New);
  EXPECT_EQ(frames[2].id, ch->id);
  EXPECT_EQ(frames[2].data, payload(300));
  // On an open channel the frame is built during the call: no reference
  // is kept, and the frames follow the calls.
  const SharedBuffer shared = std::make_shared<const Bytes>(bytesOf("shared"));
  std::vector<Future<void>> w;
  w.push_back(s->write(bytesOf("before")));
  w.push_back(s->writeShared(shared));
  EXPECT_EQ(shared.use_count(), 1);
  w.push_back(s->write(bytesOf("after")));
  frames = readFrames(p.peer, 3);
  for (auto& f : w) await(f);
  EXPECT_EQ(ch->writes, 0);
  const char* want[] = {"before", "shared", "after"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].msgType, MessageType::MsgOut) << i;
    EXPECT_EQ(frames[i].data, bytesOf(want[i])) << i;
  }
  // Closed, or reset by the peer: the plain write's errors.
  await(s->close());
  (void)readFrames(p.peer, 1);  // CloseOut
  EXPECT_EQ(outcome(s->writeShared(shared)), "LPStreamClosedError: Stream Closed!");
  auto reset = await(p.m->newStream());
  (void)readFrames(p.peer, 1);  // New
  await(p.peer->write(encodeMsg(static_cast<LPChannel*>(reset.get())->id, MessageType::ResetIn, {})));
  httptest::loopUntil([&] { return reset->isClosed; }, 10000);
  EXPECT_EQ(outcome(reset->writeShared(shared)), "LPStreamResetError: Stream Reset!");
  EXPECT_EQ(outcome(reset->write(bytesOf("x"))), "LPStreamResetError: Stream Reset!");
  EXPECT_EQ(shared.use_count(), 1);
  await(s->resetStream());
  await(busy->resetStream());
  auto sink = discard(p.peer);
  await(p.m->close());
  await(p.loop);
  await(sink);
}

TEST_F(MplexMux, APeerResetOfAClosedChannelClosesNothingTwice) {
  // The leak check counts each close of the channel: one, not two.
  auto p = rawPair();
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = keepInto(accepted);
  await(p.peer->write(concat({encodeMsg(3, MessageType::New, {}), encodeMsg(3, MessageType::CloseOut, {})})));
  httptest::loopUntil([&] { return accepted.size() == 1; }, 10000);
  ASSERT_EQ(accepted.size(), 1u);
  uint8_t byte = 0;
  EXPECT_EQ(await(accepted[0]->readOnce(&byte, 1)), 0);
  await(accepted[0]->close());
  EXPECT_TRUE(accepted[0]->isClosed);
  await(accepted[0]->resetChannel(false));
  EXPECT_TRUE(accepted[0]->remoteReset);
  auto sink = discard(p.peer);
  await(p.m->close());
  await(p.loop);
  await(sink);
}

TEST_F(MplexMux, PeerResetAndHalfCloseReachTheChannel) {
  auto p = rawPair();
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = keepInto(accepted);
  // Channel 5 of the peer and our own channel 5 coexist.
  for (int i = 0; i < 5; ++i) (void)await(p.m->newStream("", true));
  await(p.peer->write(concat(
      {encodeMsg(5, MessageType::New, bytesOf("five")), encodeMsg(5, MessageType::MsgOut, bytesOf("to-theirs")),
       encodeMsg(5, MessageType::MsgIn, bytesOf("to-ours")), encodeMsg(9, MessageType::MsgIn, bytesOf("nobody"))})));
  httptest::loopUntil([&] { return accepted.size() == 1 && p.m->channels[true].at(5)->len() > 0; }, 10000);
  ASSERT_EQ(accepted.size(), 1u);
  auto theirs = accepted[0];
  EXPECT_EQ(theirs->name, "five");
  EXPECT_NE(theirs->shortLog().find(":five"), std::string::npos);
  Bytes buf(16);
  EXPECT_EQ(await(theirs->readOnce(buf.data(), 16)), 9);
  auto ours = p.m->channels[true].at(5);
  EXPECT_EQ(await(ours->readOnce(buf.data(), 16)), 7);
  // The peer's half-close after a partly read chunk: the rest and the end
  // in one read, then "Stream Remotely Closed!".
  await(p.peer->write(
      concat({encodeMsg(5, MessageType::MsgOut, bytesOf("abc")), encodeMsg(5, MessageType::CloseOut, {})})));
  EXPECT_EQ(await(theirs->readOnce(buf.data(), 1)), 1);
  EXPECT_EQ(await(theirs->readOnce(buf.data(), 16)), 2);
  EXPECT_EQ(outcome(theirs->readOnce(buf.data(), 16)), "LPStreamRemoteClosedError: Stream Remotely Closed!");
  // We can still write after the peer's half-close.
  await(theirs->write(bytesOf("late")));
  auto late = readFrames(p.peer, 1);
  EXPECT_EQ(late[0].msgType, MessageType::MsgIn);
  // The peer resets our channel 5: a pending read ends, then reset errors,
  // and nothing is sent back.
  auto pending = ours->readOnce(buf.data(), 16);
  await(p.peer->write(encodeMsg(5, MessageType::ResetIn, {})));
  EXPECT_EQ(await(pending), 0);
  EXPECT_EQ(outcome(ours->readOnce(buf.data(), 16)), "LPStreamResetError: Stream Reset!");
  EXPECT_EQ(outcome(ours->write(bytesOf("x"))), "LPStreamResetError: Stream Reset!");
  drain();
  EXPECT_EQ(p.peer->len(), 0);
  await(theirs->close());
  await(p.m->close());
  await(p.loop);
}

TEST_F(MplexMux, PeerFaultsCloseTheMuxer) {
  struct Case {
    const char* what;
    Bytes frames;
  } cases[] = {
      {"type 7", hexBytes("0F 00")},
      {"over 1 MiB", hexBytes("0A 81 80 40")},
      {"non-shortest header", hexBytes("80 00 00")},
      {"reused live id", concat({encodeMsg(4, MessageType::New, {}), encodeMsg(4, MessageType::New, {})})},
  };
  for (auto& c : cases) {
    auto p = rawPair(200);
    await(p.peer->write(c.frames));
    await(p.loop);
    EXPECT_TRUE(p.m->isClosed) << c.what;
    EXPECT_TRUE(p.peer->isClosed) << c.what;
    EXPECT_TRUE(p.m->channels[false].empty()) << c.what;
  }
  // The reuse of a live id has its own text.
  auto p = rawPair(200);
  (void)p.m->newStreamInternal(false, 7, "", {});
  EXPECT_THROW(
      {
        try {
          (void)p.m->newStreamInternal(false, 7, "", {});
        } catch (const InvalidChannelIdError& e) {
          EXPECT_EQ(e.message(), "channel id already in use");
          throw;
        }
      },
      InvalidChannelIdError);
  await(p.m->close());
  await(p.loop);
}

TEST_F(MplexMux, TheTwoHundredFirstPeerChannelClosesTheMuxer) {
  auto p = rawPair(200);
  Bytes opens;
  for (uint64_t id = 1; id <= 200; ++id) {
    const Bytes f = encodeMsg(id, MessageType::New, {});
    opens.insert(opens.end(), f.begin(), f.end());
  }
  await(p.peer->write(opens));
  // This side may open more than the limit of its own.
  std::vector<ConnectionRef> own;
  for (int i = 0; i < 250; ++i) own.push_back(await(p.m->newStream("", true)));
  httptest::loopUntil([&] { return p.m->channels[false].size() == 200; }, 10000);
  EXPECT_EQ(p.m->channels[false].size(), 200u);
  EXPECT_FALSE(p.loop.finished());
  auto sink = discard(p.peer);  // the Close frames of the muxer's end
  await(p.peer->write(encodeMsg(201, MessageType::New, {})));
  await(p.loop);
  await(sink);
  EXPECT_TRUE(p.m->isClosed);
  EXPECT_TRUE(p.m->channels[false].empty() && p.m->channels[true].empty());
  for (auto& s : own) EXPECT_TRUE(s->isClosed);
}

TEST_F(MplexMux, AChannelLimitOfZeroRefusesThePeersFirstChannel) {
  auto p = rawPair(0);
  // The limit counts only the peer's channels: ours still open.
  auto own = await(p.m->newStream("", true));
  EXPECT_FALSE(own->isClosed);
  await(p.peer->write(encodeMsg(1, MessageType::New, {})));
  await(p.loop);
  EXPECT_TRUE(p.m->isClosed);
  EXPECT_TRUE(p.m->channels[false].empty());
  EXPECT_TRUE(own->isClosed);
}

TEST_F(MplexMux, TheWriteBeyondTheInFlightLimitClosesTheConnection) {
  auto p = rawPair();
  auto s = await(p.m->newStream());
  auto* ch = static_cast<LPChannel*>(s.get());
  (void)readFrames(p.peer, 1);  // New
  // Nobody reads the peer end: the first write fills its queue, the rest
  // stay in flight.
  std::vector<Future<void>> writes;
  while (ch->writes < LPChannel::MaxInFlightWrites) writes.push_back(s->write(bytesOf("w")));
  EXPECT_FALSE(p.m->connection->isClosed);
  auto over = s->write(bytesOf("over"));
  await(over);  // completes without error and without sending
  EXPECT_TRUE(ch->localReset);
  EXPECT_TRUE(p.m->connection->isClosed);
  for (auto& w : writes) (void)outcome(w);
  await(p.loop);
}

// A peer that never reads: the close frame cannot be written, and closing
// the muxer ends after its bound with the channel reset and the
// connection closed.
TEST_F(MplexMux, CloseOfAPeerThatNeverReadsEndsAfterItsBound) {
  auto p = rawPair();
  auto s = await(p.m->newStream());
  auto* ch = static_cast<LPChannel*>(s.get());
  (void)readFrames(p.peer, 1);  // New
  auto filling = s->write(bytesOf("fills the peer's queue"));
  auto closing = p.m->close();
  p2ptest::drain();
  EXPECT_FALSE(closing.finished()) << "the close frame waits for room";
  await(closing);
  EXPECT_TRUE(p.m->connection->isClosed);
  EXPECT_TRUE(ch->closedLocal);
  EXPECT_TRUE(p.m->channels[true].empty());
  (void)outcome(filling);
  await(p.loop);
}

TEST_F(MplexMux, AStalledReaderIsResetAfterTheBoundAndOthersFlow) {
  auto p = rawPair();
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = keepInto(accepted);
  {
    // Everything below runs on queued callbacks: the loop is only drained,
    // since with the test clock a wait for descriptors would not end.
    TestClock clock;
    // Channel 1 never reads: its first chunk waits in its queue, the second
    // holds the read loop; channel 2's data comes behind it.
    auto sent = p.peer->write(
        concat({encodeMsg(1, MessageType::New, {}), encodeMsg(2, MessageType::New, {}),
                encodeMsg(1, MessageType::MsgOut, bytesOf("one")), encodeMsg(1, MessageType::MsgOut, bytesOf("two")),
                encodeMsg(2, MessageType::MsgOut, bytesOf("flows"))}));
    drain();
    ASSERT_TRUE(sent.completed());
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[1]->len(), 0);  // held up behind channel 1
    clock.advance(MplexPushTimeout - orvane::milliseconds(1));
    drain();
    EXPECT_EQ(accepted[1]->len(), 0);
    clock.advance(orvane::milliseconds(1));
    drain();
    EXPECT_EQ(accepted[1]->len(), 5);
    EXPECT_TRUE(accepted[0]->localReset);
  }
  Bytes buf(8);
  EXPECT_EQ(await(accepted[1]->readOnce(buf.data(), 8)), 5);
  auto told = readFrames(p.peer, 1);
  EXPECT_EQ(told[0].msgType, MessageType::ResetIn);
  EXPECT_EQ(told[0].id, 1u);
  await(accepted[1]->resetStream());
  await(p.m->close());
  await(p.loop);
}

// The frames the raw peer reads until `n` have come.
Future<std::vector<Msg>> collectFrames(BridgeStreamRef peer, size_t n) {
  co_await orvane::raises<LPError, orvane::CancelledError>();
  std::vector<Msg> out;
  while (out.size() < n) out.push_back(co_await readMsg(peer));
  co_return out;
}

// A peer pinning memory: channels 1 to 50 each open with a full-size name
// and send a full-size chunk nobody reads; channel 1000, named "reader",
// is read to its end while the others hold the cap.
Future<void> sendPinningPeer(BridgeStreamRef peer) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  const Bytes full(MaxMessageSize, 'n');
  co_await peer->write(encodeMsg(1000, MessageType::New, bytesOf("reader")));
  for (uint64_t id = 1; id <= 50; ++id) {
    co_await peer->write(encodeMsg(id, MessageType::New, full));
    co_await peer->write(encodeMsg(id, MessageType::MsgOut, full));
    if (id == 4) {
      for (const char c : {'a', 'b', 'c'})
        co_await peer->write(encodeMsg(1000, MessageType::MsgOut, Bytes(MaxMessageSize, static_cast<uint8_t>(c))));
      co_await peer->write(encodeMsg(1000, MessageType::CloseOut, {}));
    }
  }
}

// Reads the channel to its end into `got`, then closes it.
Future<void> readAllAndClose(ConnectionRef c, std::shared_ptr<Bytes> got) {
  co_await orvane::raises<>();
  try {
    *got = co_await readToEnd(c);
  } catch (const LPStreamError&) {
  }
  co_await c->close();
}

TEST_F(MplexMux, UnreadBytesStayUnderTheCapNamesAreCutAndAReaderGetsAll) {
  auto p = rawPair();
  std::vector<LPChannelRef> idle;
  auto got = std::make_shared<Bytes>();
  p.m->streamHandler = [&idle, got](ConnectionRef c) -> Future<void> {
    auto* ch = static_cast<LPChannel*>(c.get());
    if (ch->name == "reader") return readAllAndClose(c, got);
    idle.push_back(LPChannelRef(ch));
    return orvane::noCancel(c->join());
  };
  auto idleHeld = [&idle] {
    int64_t n = 0;
    for (const auto& c : idle) n += c->len();
    return n;
  };
  {
    TestClock clock;
    auto sent = sendPinningPeer(p.peer);
    auto told = collectFrames(p.peer, 47);  // the reader's Close, 46 resets
    for (int step = 0; step < 100 && !told.finished(); ++step) {
      drain();
      EXPECT_LE(idleHeld(), MplexMaxUnread) << step;
      EXPECT_LE(p.m->unread->held, MplexMaxUnread + MaxMessageSize) << step;
      clock.advance(MplexPushTimeout);
    }
    drain();
    ASSERT_TRUE(sent.completed());
    ASSERT_TRUE(told.completed());
    std::vector<uint64_t> reset;
    for (const Msg& f : told.value()) {
      if (f.msgType == MessageType::ResetIn) reset.push_back(f.id);
      else EXPECT_TRUE(f.id == 1000 && f.msgType == MessageType::CloseIn) << f.id;
    }
    std::vector<uint64_t> want;
    for (uint64_t id = 5; id <= 50; ++id) want.push_back(id);
    EXPECT_EQ(reset, want);  // each waited out the bound, in turn
  }
  ASSERT_EQ(idle.size(), 50u);
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i]->name, std::string(MplexMaxNameLen, 'n')) << i;
    EXPECT_LT(idle[i]->shortLog().size(), MplexMaxNameLen + 100) << i;
    EXPECT_EQ(idle[i]->len(), i < 4 ? MaxMessageSize : 0) << i;
    EXPECT_EQ(idle[i]->localReset, i >= 4) << i;
  }
  EXPECT_EQ(p.m->unread->held, 4 * MaxMessageSize);
  Bytes all;
  for (const char c : {'a', 'b', 'c'}) all.insert(all.end(), MaxMessageSize, static_cast<uint8_t>(c));
  EXPECT_TRUE(*got == all) << got->size();
  auto sink = discard(p.peer);  // the Close frames of the four left
  await(p.m->close());
  await(p.loop);
  await(sink);
  EXPECT_EQ(p.m->unread->held, 0);
}

TEST_F(MplexMux, AChunkHeldForRoomGoesInOnceAnotherChannelIsReadOrReset) {
  auto p = rawPair();
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = keepInto(accepted);
  const Bytes full(MaxMessageSize, 'x');
  {
    TestClock clock;  // no bound runs out here
    auto sent = [](BridgeStreamRef peer, Bytes full) -> Future<void> {
      co_await orvane::raises<LPStreamError, orvane::CancelledError>();
      for (uint64_t id = 1; id <= 6; ++id) co_await peer->write(encodeMsg(id, MessageType::New, {}));
      for (uint64_t id = 1; id <= 6; ++id) co_await peer->write(encodeMsg(id, MessageType::MsgOut, full));
    }(p.peer, full);
    drain();
    ASSERT_EQ(accepted.size(), 6u);
    EXPECT_EQ(accepted[3]->len(), MaxMessageSize);
    EXPECT_EQ(accepted[4]->len(), 0);  // waits: four chunks fill the cap
    Bytes buf(MaxMessageSize);
    EXPECT_EQ(await(accepted[0]->readOnce(buf.data(), static_cast<int>(buf.size()))), MaxMessageSize);
    drain();
    EXPECT_EQ(accepted[4]->len(), MaxMessageSize);
    EXPECT_EQ(accepted[5]->len(), 0);
    await(accepted[1]->resetStream());  // its unread chunk goes with it
    drain();
    EXPECT_EQ(accepted[5]->len(), MaxMessageSize);
    EXPECT_TRUE(sent.completed());
    EXPECT_EQ(p.m->unread->held, 4 * MaxMessageSize);
  }
  auto sink = discard(p.peer);
  await(p.m->close());
  await(p.loop);
  await(sink);
  EXPECT_EQ(p.m->unread->held, 0);
}

// Reads a few bytes once, then waits for the channel's end without reading,
// as a handler that gives up on what it was sent does.
Future<void> readOnceAndWait(ConnectionRef c) {
  co_await orvane::raises<>();
  try {
    Bytes buf(8);
    (void)co_await c->readOnce(buf.data(), 8);
  } catch (const LPStreamError&) {
  }
  co_await orvane::noCancel(c->join());
}

TEST_F(MplexMux, AChunkAReaderTookButLeftUnreadPastTheCapGetsItsChannelReset) {
  auto p = rawPair();
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = [&accepted](ConnectionRef c) -> Future<void> {
    accepted.push_back(LPChannelRef(static_cast<LPChannel*>(c.get())));
    return accepted.size() == 5 ? readOnceAndWait(c) : orvane::noCancel(c->join());
  };
  {
    TestClock clock;
    auto sent = [](BridgeStreamRef peer) -> Future<void> {
      co_await orvane::raises<LPStreamError, orvane::CancelledError>();
      for (uint64_t id = 1; id <= 5; ++id) {
        co_await peer->write(encodeMsg(id, MessageType::New, {}));
        co_await peer->write(encodeMsg(id, MessageType::MsgOut, Bytes(MaxMessageSize, 'x')));
      }
    }(p.peer);
    drain();
    ASSERT_EQ(accepted.size(), 5u);
    EXPECT_EQ(accepted[4]->len(), MaxMessageSize - 8);  // handed over, the rest left
    EXPECT_FALSE(accepted[4]->localReset);
    clock.advance(MplexPushTimeout);
    drain();
    EXPECT_TRUE(accepted[4]->localReset);
    EXPECT_EQ(p.m->unread->held, 4 * MaxMessageSize);
    EXPECT_TRUE(sent.completed());
  }
  auto sink = discard(p.peer);
  await(p.m->close());
  await(p.loop);
  await(sink);
}

TEST_F(MplexMux, AnIdleChannelIsResetAndActivityPostponesIt) {
  auto p = rawPair(200, orvane::seconds(10));
  std::vector<LPChannelRef> accepted;
  p.m->streamHandler = keepInto(accepted);
  auto seen = collectFrames(p.peer, 4);
  LPChannelRef ours;
  {
    TestClock clock;  // before the channels, whose idle timers it drives
    auto opened = p.m->newStream();
    auto sent = p.peer->write(encodeMsg(7, MessageType::New, {}));
    drain();
    ASSERT_TRUE(opened.finished());
    ASSERT_EQ(accepted.size(), 1u);
    ours = LPChannelRef(static_cast<LPChannel*>(opened.value().get()));
    clock.advance(orvane::seconds(5));
    auto w = opened.value()->write(bytesOf("x"));  // activity on ours only
    drain();
    clock.advance(orvane::seconds(5));
    drain();
    EXPECT_TRUE(accepted[0]->localReset);
    EXPECT_FALSE(ours->localReset);
    clock.advance(orvane::seconds(10));
    drain();
    EXPECT_TRUE(ours->localReset);
    EXPECT_TRUE(w.finished());
  }
  const std::vector<Msg> frames = await(seen);
  ASSERT_EQ(frames.size(), 4u);
  const uint64_t id = ours->id;
  const std::pair<uint64_t, MessageType> want[] = {
      {id, MessageType::New}, {id, MessageType::MsgOut}, {7, MessageType::ResetIn}, {id, MessageType::ResetOut}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].id, want[i].first) << i;
    EXPECT_EQ(frames[i].msgType, want[i].second) << i;
  }
  await(p.m->close());
  await(p.loop);
}

}  // namespace
