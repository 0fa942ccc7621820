// The relayed connection's limits and `bridge` over in-memory stream pairs.

#include "relay_fixture.hpp"

namespace {

using namespace p2ptest;

class RelayBridge : public httptest::LeakCheck {
 protected:
  RelayBridge() : LeakCheck(relayTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)rl::relayMetrics();
  }
};

TEST_F(RelayBridge, CopiesBothWaysInChunks) {
  auto [srcFar, srcNear] = bridgedConnections();
  auto [dstNear, dstFar] = bridgedConnections();
  auto bridged = rl::bridge(srcNear, dstNear);
  const Bytes up = payload(10000), down = payload(5000);
  auto w1 = srcFar->write(up);
  auto w2 = dstFar->write(down);
  Bytes gotUp(up.size()), gotDown(down.size());
  auto r1 = readExactly(dstFar, gotUp.data(), static_cast<int64_t>(gotUp.size()));
  auto r2 = readExactly(srcFar, gotDown.data(), static_cast<int64_t>(gotDown.size()));
  await(r1, 5000);
  await(r2, 5000);
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
  await(w1);
  await(w2);
  await(dstFar->close());
  await(bridged, 5000);
  await(srcFar->close());
}

}  // namespace

namespace {

using namespace p2ptest;

class RelayConnectionLimits : public RelayBridge {};

// A write past the budget is refused whole and fails; nothing of it arrives.
TEST_F(RelayConnectionLimits, DataBudget) {
  auto [near, far] = bridgedConnections();
  auto rc = rl::RelayConnection::create(near, 0, 100);
  Bytes got(100);
  auto arrived = readExactly(far, got.data(), 100);
  await(rc->write(Bytes(60, 1)));
  await(rc->write(Bytes(40, 2)));  // exactly the budget
  await(arrived);
  auto over = rc->write(Bytes(1, 3));
  EXPECT_EQ(outcome(over), "LPStreamLimitError: Relayed connection data limit reached");
  EXPECT_TRUE(rc->closed());
  EXPECT_EQ(outcome(rc->write(Bytes{})), "LPStreamLimitError: Relayed connection data limit reached");
  Bytes rest(1);
  EXPECT_EQ(outcome(readExactly(far, rest.data(), 1)), "LPStreamEOFError: Stream EOF!");
  EXPECT_EQ(rc->dataSent, 101u);
  await(far->close());
}

TEST_F(RelayConnectionLimits, DurationIsALifetime) {
  TestClock clock;
  auto [near, far] = bridgedConnections();
  auto rc = rl::RelayConnection::create(near, 2, 0);
  clock.advance(orvane::seconds(1));
  drain();
  await(rc->write(Bytes(10, 1)));  // busy or not, the lifetime runs
  EXPECT_FALSE(near->closed());
  clock.advance(orvane::seconds(1));
  pumpUntil([&] { return near->closed(); }, 2000);
  EXPECT_TRUE(near->closed());
  EXPECT_FALSE(rc->closed());  // its own state is kept; its I/O fails
  await(rc->close());
  await(far->close());

  auto [n2, f2] = bridgedConnections();
  auto early = rl::RelayConnection::create(n2, 2, 0);
  await(early->close());
  EXPECT_TRUE(n2->closed());
  pumpUntil([&] { return early->durationCheckFut.finished(); }, 2000);
  EXPECT_TRUE(early->durationCheckFut.cancelled());
  await(f2->close());
}

TEST_F(RelayConnectionLimits, StatusFrames) {
  auto s = CaptureStream::create();
  await(rl::sendStatus(s, rl::StatusV1::Success));
  await(rl::sendHopStatus(s, rl::StatusV2::Ok));
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(svptest::toHex(s->writes[0]), "0408032064");
  EXPECT_EQ(svptest::toHex(s->writes[1]), "0408022864");
  await(s->close());
  // A failed write is only logged.
  auto [near, far] = bridgedConnections();
  await(far->close());
  await(rl::sendStatus(near, rl::StatusV1::HopCantDialDst));
  EXPECT_EQ(outcome(rl::sendHopStatus(near, rl::StatusV2::Ok)), "LPStreamClosedError: Stream Closed!");
}

TEST_F(RelayConnectionLimits, BridgeCountsEachDirection) {
  auto& bytes = *rl::relayMetrics().bytes;
  const double in0 = valueOf(rl::relayMetrics().bytes, {"in"}), out0 = valueOf(rl::relayMetrics().bytes, {"out"});
  (void)bytes;
  auto [srcFar, srcNear] = bridgedConnections();
  auto [dstNear, dstFar] = bridgedConnections();
  auto bridged = rl::bridge(srcNear, dstNear);
  await(srcFar->write(Bytes(10, 1)));
  Bytes a(10);
  await(readExactly(dstFar, a.data(), 10));
  await(dstFar->write(Bytes(5, 2)));
  Bytes b(5);
  await(readExactly(srcFar, b.data(), 5));
  await(dstNear->close());  // closed by its owner
  await(bridged);
  EXPECT_EQ(valueOf(rl::relayMetrics().bytes, {"in"}) - in0, 10);
  EXPECT_EQ(valueOf(rl::relayMetrics().bytes, {"out"}) - out0, 5);
  await(srcFar->close());

  // Cancelled: no counts.
  auto [s2f, s2n] = bridgedConnections();
  auto [d2n, d2f] = bridgedConnections();
  auto running = rl::bridge(s2n, d2n);
  await(s2f->write(Bytes(7, 1)));
  Bytes c(7);
  await(readExactly(d2f, c.data(), 7));
  const double in1 = valueOf(rl::relayMetrics().bytes, {"in"});
  EXPECT_EQ(outcome(orvane::cancelAndWait(running)), "ok");
  EXPECT_TRUE(running.cancelled());
  EXPECT_EQ(valueOf(rl::relayMetrics().bytes, {"in"}), in1);
  await(s2f->close());
  await(d2f->close());
}

}  // namespace
