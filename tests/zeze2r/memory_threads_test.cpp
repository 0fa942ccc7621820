// The in-memory transport's process-wide table used from two threads at
// once, each with its own loop (built and run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "metrics/runtime.hpp"
#include "orvane/orvane.hpp"
#include "zeze2r/transports/memorytransport.hpp"

using namespace zeze2r;

namespace {

MultiAddress ma(const std::string& text) { return MultiAddress::init(std::string_view(text)).value(); }

// One thread's work: races for the shared address, then pairs up through
// its own address `rounds` times; returns the bytes it read back.
size_t work(int id, int rounds, std::barrier<>& start, std::atomic<int>& sharedWins) {
  start.arrive_and_wait();
  try {
    MemoryListener l = MemoryConnManager::getInstance().accept("/memorytransport/shared");
    ++sharedWins;
    start.arrive_and_wait();  // the other thread has tried too
    l.close();
  } catch (const MemoryTransportError&) {
    start.arrive_and_wait();
  }
  auto upgrader = orvane::makeRef<Upgrade>();
  auto listener = MemoryTransport::create(upgrader, newRng());
  auto dialer = MemoryTransport::create(upgrader, newRng());
  const std::string at = "/memorytransport/thread-" + std::to_string(id);
  orvane::waitFor(listener->start({ma(at)}));
  size_t got = 0;
  for (int i = 0; i < rounds; ++i) {
    auto accepted = listener->accept();
    auto out = orvane::waitFor(dialer->dial("", ma(at)));
    auto in = orvane::waitFor(accepted);
    orvane::waitFor(writeLp(out, std::string_view("round")));
    got += orvane::waitFor(readLp(in, 16)).size();
    orvane::waitFor(in->close());
  }
  orvane::waitFor(listener->stop());
  orvane::waitFor(dialer->stop());
  return got;
}

TEST(MemoryTransportThreads, TheTableServesTwoThreadsAtOnce) {
  metrics::initMetrics();
  constexpr int kRounds = 200;
  std::barrier<> start(2);
  std::atomic<int> sharedWins{0};
  size_t got[2] = {};
  std::thread a([&] { got[0] = work(0, kRounds, start, sharedWins); });
  std::thread b([&] { got[1] = work(1, kRounds, start, sharedWins); });
  a.join();
  b.join();
  EXPECT_EQ(sharedWins.load(), 1);  // "Memory address already in use" for the other
  EXPECT_EQ(got[0], kRounds * 5u);
  EXPECT_EQ(got[1], kRounds * 5u);
  // Every listener left the table.
  EXPECT_THROW((void)MemoryConnManager::getInstance().dial("/memorytransport/shared"), MemoryTransportError);
  EXPECT_THROW((void)MemoryConnManager::getInstance().dial("/memorytransport/thread-0"), MemoryTransportError);
}

}  // namespace
