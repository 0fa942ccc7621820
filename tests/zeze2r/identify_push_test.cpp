// IdentifyPush on an in-memory pair: which pushes reach the callback, the
// refusals and their log lines, and that every push ends with the stream
// closed.

#include <gtest/gtest.h>

#include <unistd.h>

#include "switch_fixture.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/varint.hpp"

using namespace p2ptest;

namespace {

using IdentifyPushTest = P2pTest;

// Seven bits a turn, lowest first, with the top bit set while more follow: 65537 gives 81 80 04.
// The loop runs at least once, so zero becomes the single byte 00.
Bytes varintBytes(uint64_t v) {
  Bytes out;
  do {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return out;
}

// The key in a push is compared with the peer of the connection; without a key that peer is taken
// as the sender. An empty frame is a valid message with no fields and is delivered too. The
// undecodable row declares five bytes for field 1 and supplies one.
TEST_F(IdentifyPushTest, PushesReachTheCallbackOnlyFromTheConnectionsPeer) {
  const PrivateKey senderKey = newKey(), otherKey = newKey();
  const PeerId sender = PeerId::init(getPublicKey(senderKey).value()).value();
  auto message = [](std::optional<PrivateKey> key) {
    IdentifyMsg m;
    if (key) m.publicKey = getPublicKey(*key).value();
    m.protocols = {"/pushed/1.0.0"};
    m.agentVersion = "pusher/1.0";
    return encode(m);
  };
  auto frame = [](const Bytes& body) {
    Bytes out = varintBytes(body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    std::string what;
    Bytes sent;
    bool delivered;
    std::string logged;  // a line the handler must write
  };
  const std::vector<Case> cases = {
      {"the peer's own key", frame(message(senderKey)), true, "identify push: info received"},
      {"no key: the connection's peer", frame(message(std::nullopt)), true, "identify push: info received"},
      {"an empty frame", frame({}), true, "identify push: info received"},
      {"another peer's key", frame(message(otherKey)), false, "Peer ids don't match"},
      {"a frame over 65536 bytes", varintBytes(65537), false, "Message exceeds maximum length"},
      {"a frame that does not decode", frame({0x0a, 0x05, 0x01}), false, "failed to decode identify message"},
  };
  for (const Case& c : cases) {
    std::vector<IdentifyInfo> got;
    IdentifyPushRef p = IdentifyPush::create([&](IdentifyInfo info) -> Future<void> {
      got.push_back(std::move(info));
      co_return;
    });
    auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
    // The in-memory pair runs no handshake, so the identity a push is checked against is set by
    // hand.
    b->peerId = sender;
    std::string result;
    const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] {
      // The frame is written before the handler runs. For the oversized row that is the length
      // alone, so the handler has to refuse on the prefix without waiting for a body.
      await(a->write(c.sent));
      result = outcome(p->handler()(ConnectionRef(b.get()), std::string(IdentifyPushCodec)));
    });
    // A refused push does not fail the handler; the refusal shows in the log and in the callback
    // not being run.
    EXPECT_EQ(result, "ok") << c.what;
    EXPECT_TRUE(b->isClosed) << c.what;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.what << "\n" << logged;
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    if (c.delivered) {
      EXPECT_EQ(got[0].peerId, sender) << c.what;
    }
    // The size check must end the push before decoding starts, so the line for a received message
    // may not appear.
    if (c.logged == "Message exceeds maximum length") {
      EXPECT_EQ(logged.find("identify push: info received"), std::string::npos) << "decoded anyway";
    }
    await(a->close());
  }
}

// An error from the callback stays inside the handler: it is logged, the outcome is "ok", and the
// stream is closed as after a good push.
TEST_F(IdentifyPushTest, AFailingCallbackIsLoggedAndThePushStillEndsWell) {
  IdentifyPushRef p = IdentifyPush::create([](IdentifyInfo) -> Future<void> {
    co_await orvane::raises<LPError>();
    throw LPError("store refused");
  });
  auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
  b->peerId = newPeer();
  std::string result;
  const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] {
    // A zero length is an empty but valid message, the shortest frame that gets as far as the
    // callback.
    await(a->write(Bytes{0x00}));
    result = outcome(p->handler()(ConnectionRef(b.get()), std::string(IdentifyPushCodec)));
  });
  EXPECT_EQ(result, "ok");
  EXPECT_NE(logged.find("got unexpected error"), std::string::npos) << logged;
  EXPECT_TRUE(b->isClosed);
  await(a->close());
}

}  // namespace
