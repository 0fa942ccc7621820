// PubSubPeer over streams the test provides: the send priorities and their
// queue bounds against a writer that does not finish, splitting of large
// RPCs, the receive loop's frame limit and handler, the send stream's
// lifetime, and the final shutdown.
#include <gtest/gtest.h>

#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream_fixture.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using p2ptest::await;
using p2ptest::drain;

namespace {

using pubsubtest::StallStream;

// The RPC bytes of a captured frame (its LEB128 length stripped).
RPCMsg frameRpc(const std::vector<uint8_t>& frame) {
  size_t i = 0;
  while (frame.at(i) & 0x80) ++i;
  auto r = decodeRpc(std::span<const uint8_t>(frame).subspan(i + 1));
  EXPECT_TRUE(r) << r.error();
  return r ? r.value() : RPCMsg{};
}

RPCMsg oneMessage(uint8_t tag, size_t size = 10) {
  return withMessages(Message{{}, Bytes(size, tag), {}, "t", {}, {}});
}

class PubSubPeerTest : public p2ptest::StreamTest {
 protected:
  PubSubPeerRef makePeer(int64_t maxMessageSize = 1000) {
    PubSubPeerSettings s;
    s.peerId = pubsubtest::peerOf(pubsubtest::fixedKey(1));
    s.maxMessageSize = maxMessageSize;
    s.onEvent = [this](const PubSubPeerRef&, PubSubPeerEvent e) { events.push_back(e.kind); };
    s.getStream = [this]() { return getStream(); };
    return PubSubPeer::create(std::move(s));
  }
  void finish(const PubSubPeerRef& p) {
    await(stopTasks(p));
    if (p->sendStream) await(p->sendStream->close());
    drain();
  }
  std::function<Future<ConnectionRef>()> getStream = [] {
    auto f = orvane::newFuture<ConnectionRef>();
    return f;  // never answers unless a test says otherwise
  };
  std::vector<PubSubPeerEventKind> events;
};

uint8_t tagOf(const std::vector<uint8_t>& frame) { return frameRpc(frame).messages.at(0).data.span()[0]; }

}  // namespace

TEST(PubSubPeerQueues, Decisions) {
  using A = QueueAction;
  EXPECT_EQ(determineQueueAction(MessagePriority::High, 300, 600, 2000, 256, 512, 1024), A::SendNow);
  EXPECT_EQ(determineQueueAction(MessagePriority::Low, 0, 0, 0, 256, 512, 1024), A::SendNow);
  EXPECT_EQ(determineQueueAction(MessagePriority::Medium, 1, 511, 0, 256, 512, 1024), A::Enqueue);
  EXPECT_EQ(determineQueueAction(MessagePriority::Medium, 1, 512, 0, 256, 512, 1024), A::Drop);
  EXPECT_EQ(determineQueueAction(MessagePriority::Low, 0, 1, 1023, 256, 512, 1024), A::Enqueue);
  EXPECT_EQ(determineQueueAction(MessagePriority::Low, 0, 1, 1024, 256, 512, 1024), A::Drop);
}

TEST_F(PubSubPeerTest, PrioritiesAgainstAStalledWriter) {
  auto p = makePeer();
  auto s = StallStream::create();
  p->sendStream = s;
  send(p, oneMessage(1), false, MessagePriority::High);  // written at once, pending
  send(p, oneMessage(2), false, MessagePriority::Low);
  send(p, oneMessage(3), false, MessagePriority::Medium);
  send(p, oneMessage(4), false, MessagePriority::High);  // also at once
  drain();
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(tagOf(s->writes[0]), 1);
  EXPECT_EQ(tagOf(s->writes[1]), 4);
  EXPECT_EQ(p->rpcmessagequeue.sendPriorityQueue.size(), 2u);
  // Queued ones wait for the immediate sends, medium before low.
  s->release();
  drain();
  ASSERT_EQ(s->writes.size(), 4u);
  EXPECT_EQ(tagOf(s->writes[2]), 3);
  EXPECT_EQ(tagOf(s->writes[3]), 2);
  // With all queues empty a Low message is written at once.
  send(p, oneMessage(5), false, MessagePriority::Low);
  EXPECT_EQ(s->writes.size(), 5u);
  finish(p);
}

TEST_F(PubSubPeerTest, MediumQueueFullDropsWithPenalty) {
  auto p = makePeer();
  auto s = StallStream::create();
  p->sendStream = s;
  send(p, oneMessage(0), false, MessagePriority::High);
  send(p, oneMessage(1), false, MessagePriority::Medium);
  drain();  // the task holds this one while the high send is pending
  EXPECT_TRUE(p->rpcmessagequeue.mediumPriorityQueue.empty());
  for (int i = 0; i < 512; ++i) send(p, oneMessage(1), false, MessagePriority::Medium);
  drain();
  EXPECT_EQ(p->rpcmessagequeue.mediumPriorityQueue.size(), 512u);
  EXPECT_EQ(p->slowPeerPenalty, 0);
  send(p, oneMessage(2), false, MessagePriority::Medium);
  EXPECT_EQ(p->slowPeerPenalty, 1.0);
  EXPECT_EQ(p->rpcmessagequeue.mediumPriorityQueue.size(), 512u);
  finish(p);
}

TEST_F(PubSubPeerTest, HighQueueFullStopsThePeer) {
  auto p = makePeer();
  auto s = StallStream::create();
  p->sendStream = s;
  for (int i = 0; i < 256; ++i) send(p, oneMessage(1), false, MessagePriority::High);
  drain();
  EXPECT_EQ(p->rpcmessagequeue.sendPriorityQueue.size(), 256u);
  EXPECT_FALSE(p->stopped);
  send(p, oneMessage(2), false, MessagePriority::High);
  drain();
  EXPECT_TRUE(p->stopped);
  EXPECT_EQ(events, std::vector<PubSubPeerEventKind>{PubSubPeerEventKind::DisconnectionRequested});
  EXPECT_FALSE(p->sendStream);
  size_t written = s->writes.size();
  send(p, oneMessage(3), false, MessagePriority::High);  // a stopped peer sends nothing
  EXPECT_EQ(s->writes.size(), written);
  s->release();
  finish(p);
}

TEST_F(PubSubPeerTest, SplittingAndSizeLimits) {
  auto p = makePeer(1000);  // split threshold 900
  auto s = StallStream::create();
  s->stalled = false;
  p->sendStream = s;
  // Two messages of 400 payload bytes each (data 399 + topic 1), with a
  // subscription and a control block: over 900 encoded, so split into
  // message-only pieces of at most 900 payload bytes.
  RPCMsg big;
  big.subscriptions = {SubOpts{true, "t", {}, {}}};
  big.control = withGraft("t");
  for (uint8_t k = 1; k <= 3; ++k) big.messages.push_back(Message{{}, Bytes(399, k), {}, "t", {}, {}});
  big.messages.push_back(Message{{}, Bytes(950, 9), {}, "t", {}, {}});  // alone over the threshold: skipped
  send(p, big, false, MessagePriority::High);
  drain();
  ASSERT_EQ(s->writes.size(), 2u);
  auto first = frameRpc(s->writes[0]), second = frameRpc(s->writes[1]);
  EXPECT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(second.messages.size(), 1u);
  EXPECT_TRUE(first.subscriptions.empty());
  EXPECT_FALSE(first.control);
  // A single message is never split; over the frame limit it is refused.
  send(p, oneMessage(7, 1200), false, MessagePriority::High);
  drain();
  EXPECT_EQ(s->writes.size(), 2u);
  // Two small messages under the threshold go whole, control included.
  RPCMsg small = withMessages(
      std::vector<Message>{Message{{}, Bytes(10, 1), {}, "t", {}, {}}, Message{{}, Bytes(10, 2), {}, "t", {}, {}}});
  small.control = withGraft("t");
  send(p, small, false, MessagePriority::High);
  drain();
  ASSERT_EQ(s->writes.size(), 3u);
  EXPECT_TRUE(frameRpc(s->writes[2]).control);
  finish(p);
}

TEST_F(PubSubPeerTest, ReceiveLoopFramesLimitAndHandler) {
  auto p = makePeer(100);
  std::vector<std::vector<uint8_t>> frames;
  p->handler = [&](const PubSubPeerRef&, std::vector<uint8_t> data) {
    frames.push_back(std::move(data));
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  };
  auto in = BufferStream::create();
  auto loop = handleRecvStream(p, in);
  await(in->pushData({3, 'a', 'b', 'c'}));
  drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(p->recvStreams.size(), 1u);
  // A frame announced over the limit ends the loop; the stream is
  // unregistered and left to its owner.
  await(in->pushData({101}));
  await(loop);
  EXPECT_TRUE(p->recvStreams.empty());
  EXPECT_EQ(frames.size(), 1u);
  await(in->close());

  // A rate-limited handler closes its stream.
  p->handler = [](const PubSubPeerRef&, std::vector<uint8_t>) -> Future<void> {
    auto f = orvane::newFuture<void>();
    orvane::fail(f, std::make_exception_ptr(PeerRateLimitError("over")));
    return f;
  };
  auto limited = BufferStream::create();
  auto loop2 = handleRecvStream(p, limited);
  await(limited->pushData({1, 'x'}));
  await(loop2);
  EXPECT_TRUE(limited->closed());
  finish(p);
}

TEST_F(PubSubPeerTest, SendStreamLifetimeAndSlowPath) {
  auto out = StallStream::create();
  out->stalled = false;
  auto answer = orvane::newFuture<ConnectionRef>();
  getStream = [&] { return answer; };
  auto p = makePeer();
  // Before a stream exists a send waits for the connection attempt.
  send(p, oneMessage(1), false, MessagePriority::High);
  connect(p);
  drain();
  EXPECT_TRUE(out->writes.empty());
  orvane::complete(answer, ConnectionRef(out));
  drain();
  ASSERT_EQ(events, std::vector<PubSubPeerEventKind>{PubSubPeerEventKind::StreamOpened});
  EXPECT_TRUE(p->connected());
  EXPECT_TRUE(p->outbound());
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(tagOf(out->writes[0]), 1);
  // The remote end finishing closes the send stream; the next attempt
  // never answers and the peer reports the close.
  getStream = [] { return orvane::newFuture<ConnectionRef>(); };
  await(out->pushEof());
  drain();
  EXPECT_EQ(events.back(), PubSubPeerEventKind::StreamClosed);
  EXPECT_FALSE(p->sendStream);
  await(stopTasks(p));
  drain();
  EXPECT_TRUE(p->stopped);
  EXPECT_FALSE(p->rpcmessagequeue.sendNonHighPriorityTask);
}

TEST_F(PubSubPeerTest, InboundStreamsAndDialTimeout) {
  auto p = makePeer();
  // At most four registered: the fifth stops and drops the oldest.
  std::vector<Ref<BufferStream>> ins;
  std::vector<Future<void>> loops;
  for (int i = 0; i < 5; ++i) {
    ins.push_back(BufferStream::create());
    loops.push_back(handleRecvStream(p, ins.back()));
    drain();
  }
  ASSERT_EQ(p->recvStreams.size(), 4u);
  EXPECT_EQ(p->recvStreams.front().stream, ConnectionRef(ins[1]));
  EXPECT_TRUE(ins[0]->closed());
  await(loops[0]);
  // A dial that never answers ends after 5 s: the attempt reports the
  // close and completes the connection future.
  {
    p2ptest::TestClock clock;
    connect(p);
    drain();
    EXPECT_FALSE(p->connectedFut.finished());
    clock.advance(orvane::seconds(5));
    drain();
    EXPECT_TRUE(p->connectedFut.finished());
    EXPECT_EQ(events, std::vector<PubSubPeerEventKind>{PubSubPeerEventKind::StreamClosed});
    EXPECT_TRUE(p->connectFut.finished());
  }
  await(stopTasks(p));
  drain();
  for (auto& l : loops) EXPECT_TRUE(l.finished());
  // A stream arriving after the stop is reset and never registered.
  auto late = BufferStream::create();
  await(handleRecvStream(p, late));
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(p->recvStreams.empty());
  for (auto& s : ins) await(s->close());
}

// Bytes shared by several peers, and the frame built once for them, are
// copied where a send has to wait (in a queue behind a stalled write, and
// for a send stream still to come) and where a write starts at once. The
// caller's buffers are overwritten before any of them is written.
TEST_F(PubSubPeerTest, SharedBytesOutliveTheCallerWhereASendWaits) {
  auto queued = makePeer();
  auto stalled = StallStream::create();
  queued->sendStream = stalled;
  send(queued, oneMessage(9), false, MessagePriority::High);  // keeps the next ones queued
  auto answer = orvane::newFuture<ConnectionRef>();
  getStream = [&] { return answer; };
  auto waiting = makePeer();
  connect(waiting);
  auto direct = makePeer();
  auto ready = StallStream::create();
  ready->stalled = false;
  direct->sendStream = ready;
  const std::vector<uint8_t> expectedFrame = lpFrame(encode(oneMessage(7), false));
  {
    std::vector<uint8_t> shared = encode(oneMessage(7), false);
    std::vector<uint8_t> frame = lpFrame(shared);
    sendShared(queued, shared, MessagePriority::Low, frame);
    sendShared(waiting, shared, MessagePriority::High, frame);
    sendShared(direct, shared, MessagePriority::High, frame);
    std::fill(shared.begin(), shared.end(), 0xEE);
    std::fill(frame.begin(), frame.end(), 0xEE);
  }
  ASSERT_EQ(ready->writes.size(), 1u);
  EXPECT_EQ(ready->writes[0], expectedFrame);
  drain();  // the queue task holds the low one behind the stalled write
  EXPECT_EQ(stalled->writes.size(), 1u);
  stalled->release();
  drain();
  ASSERT_EQ(stalled->writes.size(), 2u);
  EXPECT_EQ(stalled->writes[1], expectedFrame);
  auto later = StallStream::create();
  later->stalled = false;
  orvane::complete(answer, ConnectionRef(later));
  drain();
  ASSERT_EQ(later->writes.size(), 1u);
  EXPECT_EQ(later->writes[0], expectedFrame);
  finish(queued);
  finish(waiting);
  finish(direct);
}

// A send that asks for a custom stream goes to the stream the callback
// gives (called with the peer's address, id and protocol), also from the
// queue; without the ask, or when the callback gives none, it goes to the
// send stream.
TEST_F(PubSubPeerTest, CustomStreamSends) {
  auto custom = StallStream::create();
  custom->stalled = false;
  bool giveNone = false;
  std::vector<std::pair<PeerId, std::string>> calls;
  std::optional<MultiAddress> seenAddress;
  PubSubPeerSettings s;
  s.peerId = pubsubtest::peerOf(pubsubtest::fixedKey(1));
  s.maxMessageSize = 1000;
  s.codec = "/meshsub/1.2.0";
  s.customStreamCallbacks = CustomStreamCallbacks{};
  s.customStreamCallbacks->customStreamCreationCB = [&](const std::optional<MultiAddress>& a, const PeerId& id,
                                                        const std::string& codec) {
    seenAddress = a;
    calls.emplace_back(id, codec);
    return giveNone ? ConnectionRef() : ConnectionRef(custom);
  };
  auto p = PubSubPeer::create(std::move(s));
  p->address = MultiAddress::init(std::string_view("/ip4/10.0.0.1/tcp/9000")).value();
  auto main = StallStream::create();
  p->sendStream = main;
  send(p, oneMessage(1), false, MessagePriority::High, true);
  send(p, oneMessage(2), false, MessagePriority::High);
  drain();
  ASSERT_EQ(custom->writes.size(), 1u);
  EXPECT_EQ(tagOf(custom->writes[0]), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<PeerId, std::string>{p->peerId, "/meshsub/1.2.0"}));
  EXPECT_EQ(seenAddress, p->address);
  ASSERT_EQ(main->writes.size(), 1u);
  // Queued behind the stalled write on the send stream, it keeps its ask.
  send(p, oneMessage(3), false, MessagePriority::Medium, true);
  EXPECT_EQ(p->rpcmessagequeue.mediumPriorityQueue.size(), 1u);
  main->release();
  drain();
  ASSERT_EQ(custom->writes.size(), 2u);
  EXPECT_EQ(tagOf(custom->writes[1]), 3);
  giveNone = true;
  send(p, oneMessage(4), false, MessagePriority::High, true);
  ASSERT_EQ(main->writes.size(), 2u);
  EXPECT_EQ(tagOf(main->writes[1]), 4);
  EXPECT_EQ(custom->writes.size(), 2u);
  finish(p);
  await(custom->close());
}
