// Sessions over a loopback pair: sending, receiving, control frames and
// the close handshake, with the peer's side written or read as raw frames.

#include <chrono>

#include "support/support.hpp"
#include "vesmar/ws_frame.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vesmar;
using namespace wstest;
using svptest::fromHex;
using svptest::toHex;

// A frame as the raw side sees it after decoding. `payload` is already unmasked: the fragmentation
// test joins masked client frames and compares them with the plain message.
struct RawFrame {
  bool fin;
  Opcode opcode;
  bool masked;
  MaskKey key;
  std::vector<uint8_t> payload;
};

// One whole frame from the raw side; `masked` is that side's own flag.
RawFrame readFrameRaw(const orvane::AsyncStream& s, bool masked) {
  // The header fixes the payload length, so the buffer can be sized before any payload is read.
  // With `masked` false the reader acts as a server and takes masked frames; with true it acts as
  // a client.
  auto f = await(decode(s.reader, masked, {}));
  RawFrame out{f->fin, f->opcode, f->mask, f->maskKey, std::vector<uint8_t>(f->length)};
  size_t at = 0;
  // One read may return less than was asked for, so the loop goes on from `at`. An empty payload
  // skips it.
  while (at < out.payload.size())
    at += static_cast<size_t>(
        await(read(f, s.reader, out.payload.data() + at, static_cast<int>(out.payload.size() - at))));
  return out;
}

// The defaults give a final, masked frame, as a client sends it; a test that plays the server
// passes masked = false. No session is involved, so broken frames can be built too.
std::vector<uint8_t> frameBytes(Opcode op, std::vector<uint8_t> payload, bool fin = true, bool masked = true) {
  Frame f;
  f.fin = fin;
  f.opcode = op;
  f.mask = masked;
  // A fixed key will do, because it travels in the frame and the receiver unmasks with it. In a
  // masked frame of up to 125 bytes the payload starts at byte 6, after two header bytes and four
  // key bytes.
  f.maskKey = {9, 8, 7, 6};
  f.data = std::move(payload);
  return encodeFrame(f);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WsSession : public WsTest {};

TEST_F(WsSession, FragmentsByFrameSizeWithAFreshKeyPerFrame) {
  SessionPair p(1000);
  std::vector<uint8_t> msg(2500);
  // Values wrap at 256, so the frames start with different bytes: offset 1000 holds 232 and offset
  // 2000 holds 208. Swapped or repeated frames would spoil the joined payload.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  auto sent = send(p.client, msg, Opcode::Text);
  // The qualified name is the raw stream of the pair; plain p.server is the session on top of it.
  RawFrame f1 = readFrameRaw(p.StreamPair::server, false);
  RawFrame f2 = readFrameRaw(p.StreamPair::server, false);
  RawFrame f3 = readFrameRaw(p.StreamPair::server, false);
  await(sent);
  EXPECT_EQ(f1.opcode, Opcode::Text);
  EXPECT_EQ(f2.opcode, Opcode::Cont);
  EXPECT_EQ(f3.opcode, Opcode::Cont);
  EXPECT_FALSE(f1.fin);
  EXPECT_FALSE(f2.fin);
  EXPECT_TRUE(f3.fin);
  EXPECT_EQ(f1.payload.size(), 1000u);
  EXPECT_EQ(f2.payload.size(), 1000u);
  EXPECT_EQ(f3.payload.size(), 500u);
  EXPECT_TRUE(f1.masked && f2.masked && f3.masked);
  EXPECT_NE(f1.key, f2.key);
  EXPECT_NE(f2.key, f3.key);
  std::vector<uint8_t> joined = f1.payload;
  joined.insert(joined.end(), f2.payload.begin(), f2.payload.end());
  joined.insert(joined.end(), f3.payload.begin(), f3.payload.end());
  EXPECT_EQ(joined, msg);

  // Exactly frameSize bytes and an empty message: one final frame each;
  // the server side never masks.
  await(send(p.server, std::vector<uint8_t>(1000, 1), Opcode::Binary));
  await(send(p.server, std::vector<uint8_t>(), Opcode::Binary));
  RawFrame a = readFrameRaw(p.StreamPair::client, true);
  RawFrame b = readFrameRaw(p.StreamPair::client, true);
  EXPECT_TRUE(a.fin && b.fin);
  EXPECT_FALSE(a.masked || b.masked);
  EXPECT_EQ(a.payload.size(), 1000u);
  EXPECT_TRUE(b.payload.empty());
}

TEST_F(WsSession, QueuedMessagesKeepOrderAndControlFramesCutIn) {
  // A message large enough that its writes wait on the socket.
  SessionPair p(65536);
  // In frames of 65536 bytes this makes 256 frames, which leaves many gaps for a control frame.
  const size_t big = 16 * 1024 * 1024;
  auto first = send(p.client, std::vector<uint8_t>(big, 'a'), Opcode::Binary);
  // Comparing this handle after the next send shows whether that send joined the running loop. Had
  // the loop already finished, the comparison would prove nothing, hence the ASSERT.
  auto loop = p.client->sendLoop;
  ASSERT_FALSE(loop.finished());
  auto second = send(p.client, std::vector<uint8_t>(10, 'b'), Opcode::Binary);
  EXPECT_EQ(p.client->sendLoop, loop) << "a second loop was started";
  auto pong = send(p.client, bytes("p"), Opcode::Pong);
  std::vector<Opcode> order;
  std::string firsts;
  size_t dataBytes = 0;
  // `firsts` gets one character per frame, such as "aapa...ab", and the single 'b' frame ends the
  // loop. A pong arriving later would be missed here and fail the npos check.
  while (firsts.empty() || firsts.back() != 'b') {
    RawFrame f = readFrameRaw(p.StreamPair::server, false);
    order.push_back(f.opcode);
    firsts += f.payload.empty() ? '-' : static_cast<char>(f.payload[0]);
    if (f.opcode != Opcode::Pong) dataBytes += f.payload.size();
  }
  // Awaited only after the peer has read everything: 16 MiB do not fit in the socket buffers, so
  // waiting earlier would never end.
  await(first);
  await(second);
  await(pong);
  EXPECT_EQ(dataBytes, big + 10);
  EXPECT_EQ(order.front(), Opcode::Binary);
  // The pong went out between two frames of the first message, and the
  // second message only after the first one's last frame.
  const size_t pongAt = firsts.find('p');
  ASSERT_NE(pongAt, std::string::npos);
  // With 256 'a', one 'p' and one 'b' the indexes run to 257. The last 'a' may sit at 256, so the
  // pong must come before that to lie inside the first message.
  EXPECT_LT(pongAt, firsts.size() - 2) << firsts;
  EXPECT_EQ(firsts.find('b'), firsts.size() - 1);
  EXPECT_EQ(order[order.size() - 2], Opcode::Cont);
}

TEST_F(WsSession, SendingByState) {
  SessionPair p(65536);
  // A queued message cancelled before its turn never reaches the wire.
  const size_t big = 16 * 1024 * 1024;
  // The big message keeps the send loop busy, so the next one is still queued when it is
  // cancelled.
  auto blocker = send(p.client, std::vector<uint8_t>(big, 'x'), Opcode::Binary);
  auto dropped = send(p.client, bytes("dropped"), Opcode::Binary);
  orvane::tryCancel(dropped);
  size_t got = 0;
  while (got < big) got += readFrameRaw(p.StreamPair::server, false).payload.size();
  await(blocker);
  settle(dropped);
  EXPECT_TRUE(dropped.cancelled());

  // Set by hand, with no Close sent. In this state data is dropped without an error, while a Close
  // still goes out.
  p.client->readyState = ReadyState::Closing;
  await(send(p.client, bytes("ignored"), Opcode::Text));
  await(send(p.client, prepareCloseBody(1000, ""), Opcode::Close));
  // One read serves both checks: frames arrive in order, so a leaked "dropped" or "ignored" would
  // come before the Close.
  RawFrame f = readFrameRaw(p.StreamPair::server, false);
  EXPECT_EQ(f.opcode, Opcode::Close) << "data was written while closing";

  p.client->readyState = ReadyState::Closed;
  // Unlike Closing, Closed makes a send fail. Two are started to show that each gets its own
  // error.
  auto a = send(p.client, bytes("a"), Opcode::Text);
  auto b = send(p.client, bytes("b"), Opcode::Text);
  settle(a);
  settle(b);
  EXPECT_EQ(errorText(a), "WebSocket is closed!");
  EXPECT_EQ(errorText(b), "WebSocket is closed!");
}

TEST_F(WsSession, MaskingNeedsARandomSource) {
  SessionPair p;
  p.client->rng = nullptr;
  auto f = send(p.client, bytes("x"), Opcode::Text);
  settle(f);
  EXPECT_EQ(errorText(f), "Failed to generate WebSocket random bytes");
  // A server session never draws keys.
  p.server->rng = nullptr;
  await(send(p.server, bytes("y"), Opcode::Text));
}

TEST_F(WsSession, PingBetweenFragmentsIsAnsweredAndTheMessageStaysWhole) {
  SessionPair p;
  std::string pinged;
  p.server->onPing = [&](std::span<const uint8_t> d) { pinged.assign(d.begin(), d.end()); };
  // Three frames go out in one write: "Hel" unfinished, the ping, then "lo" as the end. One
  // receive therefore meets the ping in the middle of its message.
  std::vector<uint8_t> wire = frameBytes(Opcode::Text, bytes("Hel"), false);
  auto ping = frameBytes(Opcode::Ping, bytes("are you there"));
  auto last = frameBytes(Opcode::Cont, bytes("lo"));
  wire.insert(wire.end(), ping.begin(), ping.end());
  wire.insert(wire.end(), last.begin(), last.end());
  writeRaw(p.StreamPair::client, wire);
  EXPECT_EQ(text(await(recvMsg(p.server, 1000))), "Hello");
  EXPECT_EQ(pinged, "are you there");
  RawFrame pong = readFrameRaw(p.StreamPair::client, true);
  EXPECT_EQ(pong.opcode, Opcode::Pong);
  EXPECT_EQ(text(pong.payload), "are you there");
}

// Peer frames that end the session: the error, then Closed with the stream
// closed.
TEST_F(WsSession, ProtocolViolationsEndTheSession) {
  // In the reserved opcode row 0x83 is the final bit with opcode 3, and 0x80 the mask bit with
  // length 0, before four key bytes. In the close rows 03e7 is 999 and 03e8 is 1000; the byte c0
  // cannot occur in valid UTF-8.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string error;
  } cases[] = {
      {"ping of 126 bytes", frameBytes(Opcode::Ping, std::vector<uint8_t>(126, 1)),
       "Control message payload is greater than 125 bytes!"},
      {"fragmented ping", frameBytes(Opcode::Ping, bytes("x"), false), "Control frame cannot be fragmented!"},
      {"continuation first", frameBytes(Opcode::Cont, bytes("x")), "Opcode mismatch: first: true, opcode: Cont"},
      {"unmasked client frame", frameBytes(Opcode::Text, bytes("x"), true, false), "Socket mask mismatch"},
      {"reserved opcode", fromHex("83807a7a7a7a"), "Wrong opcode!"},
      {"close code 999", frameBytes(Opcode::Close, fromHex("03e7")), "Can't use reserved status code: 999"},
      {"close reason not UTF-8", frameBytes(Opcode::Close, fromHex("03e8c0af")),
       "Invalid UTF8 sequence detected in close reason"},
      {"close payload of 1 byte", frameBytes(Opcode::Close, fromHex("03")),
       "Invalid close frame with payload length 1!"},
  };
  for (const auto& c : cases) {
    SessionPair p;
    writeRaw(p.StreamPair::client, c.wire);
    auto f = recvMsg(p.server, 1000);
    settle(f);
    EXPECT_EQ(errorText(f), c.error) << c.name;
    EXPECT_EQ(p.server->readyState, ReadyState::Closed) << c.name;
  }
  // A text frame where a continuation is due.
  SessionPair p;
  // The unfinished "a" leaves the session inside a message, so the error says "first: false"; the
  // table's lone Cont came with no message open and gave "first: true".
  std::vector<uint8_t> wire = frameBytes(Opcode::Text, bytes("a"), false);
  auto second = frameBytes(Opcode::Text, bytes("b"));
  wire.insert(wire.end(), second.begin(), second.end());
  writeRaw(p.StreamPair::client, wire);
  auto f = recvMsg(p.server, 1000);
  settle(f);
  EXPECT_EQ(errorText(f), "Opcode mismatch: first: false, opcode: Text");
}

TEST_F(WsSession, PingOf125BytesIsAnswered) {
  SessionPair p;
  std::vector<uint8_t> wire = frameBytes(Opcode::Ping, std::vector<uint8_t>(125, 7));
  auto msg = frameBytes(Opcode::Binary, bytes("after"));
  wire.insert(wire.end(), msg.begin(), msg.end());
  writeRaw(p.StreamPair::client, wire);
  // The limit of 100 is below the ping's 125 bytes, so control payloads do not count towards the
  // message size.
  EXPECT_EQ(text(await(recvMsg(p.server, 100))), "after");
  EXPECT_EQ(readFrameRaw(p.StreamPair::client, true).payload.size(), 125u);
}

TEST_F(WsSession, RecvHandsOutAMessageInPiecesAndStopsAtItsEnd) {
  SessionPair p;
  std::vector<uint8_t> wire = frameBytes(Opcode::Binary, bytes("abcdefghijklmnopqrstuvwxy"));
  auto next = frameBytes(Opcode::Text, bytes("next"));
  wire.insert(wire.end(), next.begin(), next.end());
  writeRaw(p.StreamPair::client, wire);
  uint8_t buf[10];
  std::vector<int> sizes;
  // 25 letters through a buffer of 10 give 10, 10 and 5. The third call returns short although the
  // next message is already on the wire.
  for (int i = 0; i < 3; ++i) sizes.push_back(await(recv(p.server, buf, 10)));
  EXPECT_EQ(sizes, (std::vector<int>{10, 10, 5}));
  EXPECT_EQ(std::string(buf, buf + 5), "uvwxy");
  // Size 0 fetches the next frame and keeps it.
  EXPECT_EQ(await(recv(p.server, buf, 0)), 0);
  // The session holds the fetched frame, so the next receive still gets all four bytes of "next".
  EXPECT_TRUE(p.server->frame);
  EXPECT_EQ(await(recv(p.server, buf, 10)), 4);
}

TEST_F(WsSession, MessageLimitsAndUtf8EndTheSessionWithACloseFrame) {
  // `closePayload` is the status in hex: 03f1 is 1009, 03ef is 1007. With a limit of 10, the
  // second row fills it while the message is unfinished and is refused, though the continuation
  // adds nothing. In the text row c3 opens a two-byte character that never gets its second byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string error;
    std::string closePayload;
  } cases[] = {
      {"one byte over", frameBytes(Opcode::Binary, std::vector<uint8_t>(11, 1)), "Max message size exceeded", "03f1"},
      {"limit filled by a non-final frame",
       concat(frameBytes(Opcode::Binary, std::vector<uint8_t>(10, 1), false), frameBytes(Opcode::Cont, {})),
       "Max message size exceeded", "03f1"},
      {"truncated UTF-8 text", frameBytes(Opcode::Text, fromHex("41c3")), "Invalid UTF8 sequence detected", "03ef"},
      // Refused from its header (20 MiB + 1, masked), before its bytes come.
      {"a frame past the codec's limit", fromHex("82ff000000000140000101020304"), "Frame too big: 20971521", "03f1"},
  };
  for (const auto& c : cases) {
    SessionPair p;
    writeRaw(p.StreamPair::client, c.wire);
    auto f = recvMsg(p.server, 10);
    settle(f);
    EXPECT_EQ(errorText(f), c.error) << c.name;
    EXPECT_EQ(p.server->readyState, ReadyState::Closed) << c.name;
    // The session is Closed, yet its Close frame was written first and the client can still read
    // it.
    RawFrame close = readFrameRaw(p.StreamPair::client, true);
    EXPECT_EQ(close.opcode, Opcode::Close) << c.name;
    EXPECT_EQ(toHex(close.payload), c.closePayload) << c.name;
    auto later = send(p.server, bytes("x"), Opcode::Text);
    settle(later);
    EXPECT_EQ(errorText(later), "WebSocket is closed!") << c.name;
  }
  // Exactly at the limit, and the same bad bytes as a binary message.
  SessionPair p;
  std::vector<uint8_t> wire = frameBytes(Opcode::Binary, std::vector<uint8_t>(10, 1));
  auto bin = frameBytes(Opcode::Binary, fromHex("41c3"));
  auto empty = frameBytes(Opcode::Text, {});
  wire.insert(wire.end(), bin.begin(), bin.end());
  wire.insert(wire.end(), empty.begin(), empty.end());
  writeRaw(p.StreamPair::client, wire);
  EXPECT_EQ(await(recvMsg(p.server, 10)).size(), 10u);
  EXPECT_EQ(toHex(await(recvMsg(p.server, 10))), "41c3");
  EXPECT_TRUE(await(recvMsg(p.server, 10)).empty());
}

TEST_F(WsSession, PeerVanishingMidMessage) {
  SessionPair p;
  std::vector<uint8_t> wire = frameBytes(Opcode::Binary, std::vector<uint8_t>(100, 1));
  // The whole frame has 106 bytes: 2 of header, 4 of key, 100 of payload. At 50 the header is
  // complete and 44 payload bytes follow, so the stream ends inside the payload.
  wire.resize(50);
  writeRaw(p.StreamPair::client, wire);
  await(vesmar::closeWait(p.StreamPair::client));
  auto f = recvMsg(p.server, 1000);
  settle(f);
  EXPECT_EQ(errorText(f), "WebSocket is closed!");
  EXPECT_EQ(p.server->readyState, ReadyState::Closed);
}

TEST_F(WsSession, CancellingAPendingReceiveClosesTheSession) {
  SessionPair p;
  auto f = recvMsg(p.server, 100);
  // Wait until the receive is suspended, so that the cancellation hits a pending read and not one
  // that has yet to start.
  loopUntil([&] { return httptest::reachedWait(f); });
  ASSERT_TRUE(httptest::reachedWait(f));
  orvane::tryCancel(f);
  settle(f);
  EXPECT_TRUE(f.cancelled());
  // A cancelled receive cannot be repeated: whoever gives up waiting gives up the session.
  EXPECT_EQ(p.server->readyState, ReadyState::Closed);
}

// --- close handshake

TEST_F(WsSession, LocalCloseBothWays) {
  SessionPair p;
  // The server reads; the client closes with the defaults.
  auto reading = recvMsg(p.server, 100);
  // Started but not awaited, because closing needs the peer's Close, which the server's pending
  // receive sends.
  auto closing = close(p.client);
  settle(reading);
  await(closing);
  EXPECT_EQ(errorText(reading), "WebSocket is closed by the peer: 1000");
  EXPECT_EQ(p.client->readyState, ReadyState::Closed);
  EXPECT_EQ(p.server->readyState, ReadyState::Closed);
  // Closing again does nothing.
  await(close(p.client));
}

TEST_F(WsSession, LocalCloseWritesTheCodeMasked) {
  SessionPair p;
  auto closing = close(p.client);
  RawFrame f = readFrameRaw(p.StreamPair::server, false);
  EXPECT_EQ(f.opcode, Opcode::Close);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(toHex(f.payload), "03e8");
  // The test answers as the server, so this frame is unmasked; it completes the handshake.
  writeRaw(p.StreamPair::server, frameBytes(Opcode::Close, fromHex("03e8"), true, false));
  await(closing);
  EXPECT_EQ(p.client->readyState, ReadyState::Closed);

  SessionPair q;
  auto quiet = close(q.server, 999, "bye");
  RawFrame g = readFrameRaw(q.StreamPair::client, true);
  EXPECT_EQ(text(g.payload), "bye");
  writeRaw(q.StreamPair::client, frameBytes(Opcode::Close, {}));
  await(quiet);
}

TEST_F(WsSession, PeerCloseCodes) {
  // An empty `error` marks an accepted code. The rows sit at the edges: 1015 passes and 1016 does
  // not, 2999 is refused and 3000 passes, 4999 passes and 5000 is out of range.
  struct Case {
    unsigned code;
    std::string error;
  } cases[] = {
      {999, "Can't use reserved status code: 999"},
      {1004, "Can't use reserved status code: 1004"},
      {1005, "Can't use reserved status code: 1005"},
      {1006, "Can't use reserved status code: 1006"},
      {1016, "Can't use reserved status code: 1016"},
      {2999, "Can't use reserved status code: 2999"},
      {5000, "Status code out of range!"},
      {65535, "Status code out of range!"},
      {1000, ""},
      {1003, ""},
      {1007, ""},
      {1015, ""},
      {3000, ""},
      {4999, ""},
  };
  for (const auto& c : cases) {
    SessionPair p;
    unsigned seen = 0;
    std::string reason;
    // The callback's result decides the reply: 0bb878 below is 3000 and 'x', not an echo of the
    // received code.
    p.server->onClose = [&](StatusCodes code, const std::string& r) {
      seen = code;
      reason = r;
      return CloseResult{3000, "x"};
    };
    writeRaw(p.StreamPair::client, frameBytes(Opcode::Close, {static_cast<uint8_t>(c.code >> 8),
                                                              static_cast<uint8_t>(c.code), 'a', 'b', 'c'}));
    auto f = recvMsg(p.server, 100);
    settle(f);
    EXPECT_EQ(p.server->readyState, ReadyState::Closed) << c.code;
    if (c.error.empty()) {
      EXPECT_EQ(errorText(f), "WebSocket is closed by the peer: " + std::to_string(c.code) + " abc") << c.code;
      EXPECT_EQ(seen, c.code);
      EXPECT_EQ(reason, "abc");
      EXPECT_EQ(toHex(readFrameRaw(p.StreamPair::client, true).payload), "0bb878") << c.code;
    } else {
      EXPECT_EQ(errorText(f), c.error) << c.code;
    }
  }
}

TEST_F(WsSession, PeerCloseWithoutPayloadOrCallback) {
  SessionPair p;
  unsigned seen = 0;
  p.server->onClose = [&](StatusCodes code, const std::string&) {
    seen = code;
    return CloseResult{};
  };
  writeRaw(p.StreamPair::client, frameBytes(Opcode::Close, {}));
  settle(recvMsg(p.server, 100));
  // 1005 is the standard's value for a missing status; the empty CloseResult is then answered with
  // 1000 (03e8).
  EXPECT_EQ(seen, 1005u);
  EXPECT_EQ(toHex(readFrameRaw(p.StreamPair::client, true).payload), "03e8");

  // In a session whose last message was binary the reason is not checked.
  SessionPair q;
  // c0af is the invalid reason that ProtocolViolationsEndTheSession refuses; here the binary
  // message before it turns the check off.
  std::vector<uint8_t> wire = frameBytes(Opcode::Binary, bytes("b"));
  auto cl = frameBytes(Opcode::Close, fromHex("0bb8c0af"));
  wire.insert(wire.end(), cl.begin(), cl.end());
  writeRaw(q.StreamPair::client, wire);
  EXPECT_EQ(text(await(recvMsg(q.server, 100))), "b");
  auto f = recvMsg(q.server, 100);
  settle(f);
  EXPECT_EQ(errorText(f), "WebSocket is closed by the peer: 3000 \\xc0\\xaf");
  EXPECT_EQ(toHex(readFrameRaw(q.StreamPair::client, true).payload), "03e8");
}

// The end of a session the peer closed names its Close, for the receive
// that was waiting and for every send after it; the reason as a peer's
// words are shown. A session that ended otherwise says only that it is
// closed (PeerVanishingMidMessage).
TEST_F(WsSession, APeersCloseIsNamedInTheSessionsEnd) {
  // 03f5 is 1013 and 03e9 is 1001. The last row shows how a reason is tidied: outer spaces go, the
  // line break becomes one space and quotes get a backslash.
  struct Case {
    std::vector<uint8_t> payload;
    const char* text;
  } cases[] = {
      {concat(fromHex("03f5"), bytes("Try Again Later")), "WebSocket is closed by the peer: 1013 Try Again Later"},
      {fromHex("03e9"), "WebSocket is closed by the peer: 1001"},
      {{}, "WebSocket is closed by the peer, without a status code"},
      {concat(fromHex("03f5"), bytes("  busy\r\nnow \"x\"  ")),
       "WebSocket is closed by the peer: 1013 busy now \\\"x\\\""},
  };
  for (const auto& c : cases) {
    SessionPair p;
    writeRaw(p.StreamPair::server, frameBytes(Opcode::Close, c.payload, true, false));
    auto f = recvMsg(p.client, 100);
    settle(f);
    EXPECT_EQ(errorText(f), c.text);
    auto later = send(p.client, bytes("x"), Opcode::Text);
    settle(later);
    EXPECT_EQ(errorText(later), c.text);
  }
}

}  // namespace

namespace {

// Gives the server side of a pair the limits of a served session.
void limit(SessionPair& p, orvane::Duration idle, orvane::Duration message, orvane::ByteBudgetRef budget = nullptr) {
  // InfiniteDuration for one limit leaves the other as the only one that can run out.
  p.server->idleTimeout = idle;
  p.server->messageTimeout = message;
  p.server->messageLease = orvane::BudgetLease(std::move(budget));
}

}  // namespace

// A silent session is pinged; a pong (or anything else) keeps it, silence
// as long again closes it with 1001.
TEST_F(WsSession, IdleSessionIsPingedThenClosedWith1001) {
  {
    SessionPair p;
    limit(p, orvane::milliseconds(300), orvane::InfiniteDuration);
    auto f = recvMsg(p.server, 100);
    RawFrame ping = readFrameRaw(p.StreamPair::client, true);
    EXPECT_EQ(ping.opcode, Opcode::Ping);
    // Sent in one write, so the session cannot fall silent again between the pong and the message.
    writeRaw(p.StreamPair::client, concat(frameBytes(Opcode::Pong, {}), frameBytes(Opcode::Text, bytes("hi"))));
    EXPECT_EQ(text(await(f)), "hi");
  }
  SessionPair p;
  limit(p, orvane::milliseconds(300), orvane::InfiniteDuration);
  auto f = recvMsg(p.server, 100);
  EXPECT_EQ(readFrameRaw(p.StreamPair::client, true).opcode, Opcode::Ping);
  // Nothing answers, so a second 300 ms pass and the receive fails about 600 ms after it began.
  settle(f);
  EXPECT_EQ(errorText(f), "Connection idle: no answer to a ping");
  EXPECT_EQ(p.server->readyState, ReadyState::Closed);
  RawFrame close = readFrameRaw(p.StreamPair::client, true);
  EXPECT_EQ(close.opcode, Opcode::Close);
  EXPECT_EQ(toHex(close.payload), "03e9");
}

// A message must be whole within the message limit once it began, however
// it is held up: a fragment that never gets its end (pings between do not
// help), or one frame trickled a byte at a time.
TEST_F(WsSession, MessageNotFinishedInTimeIsClosedWith1008) {
  struct Case {
    const char* name;
    std::vector<uint8_t> first;  // sent at once
    std::vector<uint8_t> rest;   // a byte every 50 ms
  };
  const auto ping = frameBytes(Opcode::Ping, {});
  // One byte per 50 ms stretches these 120 bytes over six seconds, far past the 400 ms limit. In
  // the other row the six bytes of header and key go at once and 40 payload bytes would take two
  // seconds.
  std::vector<uint8_t> pings;
  for (int i = 0; i < 20; ++i) pings = concat(pings, ping);
  const auto whole = frameBytes(Opcode::Text, std::vector<uint8_t>(40, 'x'));
  const Case cases[] = {
      {"half-fragmented", frameBytes(Opcode::Text, bytes("part"), false), pings},
      {"trickled frame", std::vector<uint8_t>(whole.begin(), whole.begin() + 6),
       std::vector<uint8_t>(whole.begin() + 6, whole.end())},
  };
  for (const auto& c : cases) {
    SessionPair p;
    limit(p, orvane::InfiniteDuration, orvane::milliseconds(400));
    writeRaw(p.StreamPair::client, c.first);
    auto f = recvMsg(p.server, 1000);
    size_t next = 0;
    auto last = std::chrono::steady_clock::now();
    // The condition itself does the trickling: a pass writes at most one byte, then asks whether
    // the receive has ended. Nothing sleeps, as that would hold up the loop both sides run on.
    loopUntil([&] {
      if (next < c.rest.size() && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(50)) {
        last = std::chrono::steady_clock::now();
        orvane::write(p.StreamPair::client.writer, std::vector<uint8_t>{c.rest[next++]});
      }
      return f.finished();
    });
    ASSERT_TRUE(f.finished()) << c.name;
    EXPECT_EQ(errorText(f), "Message not received in time") << c.name;
    // The peer reads its own pongs, then the close.
    RawFrame frame = readFrameRaw(p.StreamPair::client, true);
    while (frame.opcode == Opcode::Pong) frame = readFrameRaw(p.StreamPair::client, true);
    EXPECT_EQ(frame.opcode, Opcode::Close) << c.name;
    EXPECT_EQ(toHex(frame.payload), "03f0") << c.name;
  }
}

// Messages beyond their uncounted first bytes draw on a shared budget: one
// that cannot get its share within the message limit is closed with 1013,
// one larger than the whole budget with 1009, and one that holds a share
// and needs more than is free at once with 1013. The next receive gives a
// message's share back.
TEST_F(WsSession, MessagesShareTheRequestBudget) {
  // Of these 102,400 bytes the holder's message takes 84,464, which leaves 17,936 for the cases.
  auto budget = orvane::makeRef<orvane::ByteBudget>(100 * 1024);
  const size_t large = 150000;  // its share: 84,464 bytes
  SessionPair holder;
  limit(holder, orvane::InfiniteDuration, orvane::milliseconds(400), budget);
  writeRaw(holder.StreamPair::client, frameBytes(Opcode::Binary, std::vector<uint8_t>(large, 1)));
  EXPECT_EQ(await(recvMsg(holder.server, 1 << 20)).size(), large);
  EXPECT_EQ(budget->available(), 100 * 1024 - int64_t(large - orvane::kUncountedRequestBytes));

  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string error, closePayload;
  };
  // Past 65,536 uncounted bytes, the first row needs 84,464 with 17,936 free and waits in vain.
  // The second needs 134,464, more than the whole budget, so no wait could help. The third gets
  // 4,464 for its first frame, then needs 70,000 more with 13,472 free; waiting while holding a
  // share could block other sessions.
  const Case cases[] = {
      {"waits past its limit", frameBytes(Opcode::Binary, std::vector<uint8_t>(large, 2)),
       "Server busy: too many large messages at once", "03f5"},
      {"larger than the budget", frameBytes(Opcode::Binary, std::vector<uint8_t>(200000, 3)),
       "Message exceeds the server's memory for requests", "03f1"},
      {"cannot grow its share",
       concat(frameBytes(Opcode::Binary, std::vector<uint8_t>(70000, 4), false),
              frameBytes(Opcode::Cont, std::vector<uint8_t>(70000, 4))),
       "Server busy: too many large messages at once", "03f5"},
  };
  for (const auto& c : cases) {
    SessionPair p;
    limit(p, orvane::InfiniteDuration, orvane::milliseconds(400), budget);
    writeRaw(p.StreamPair::client, c.wire);
    auto f = recvMsg(p.server, 1 << 20);
    settle(f);
    EXPECT_EQ(errorText(f), c.error) << c.name;
    RawFrame close = readFrameRaw(p.StreamPair::client, true);
    EXPECT_EQ(close.opcode, Opcode::Close) << c.name;
    EXPECT_EQ(toHex(close.payload), c.closePayload) << c.name;
  }
  // Refused sessions give back what they took, such as the third row's 4,464 bytes.
  EXPECT_EQ(budget->available(), 100 * 1024 - int64_t(large - orvane::kUncountedRequestBytes));
  // The holder's next receive gives its share back; small messages never wait.
  writeRaw(holder.StreamPair::client, frameBytes(Opcode::Binary, std::vector<uint8_t>(10, 5)));
  EXPECT_EQ(await(recvMsg(holder.server, 1 << 20)).size(), 10u);
  EXPECT_EQ(budget->available(), 100 * 1024);
}
