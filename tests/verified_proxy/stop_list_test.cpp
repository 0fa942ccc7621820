// The start's list of what it started: the stop runs it backwards, each stop
// to its end before the next begins, and a cancellation meanwhile cuts none
// short.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/http/http_fixture.hpp"
#include "orvane/timer.hpp"
#include "verified_proxy/start.hpp"

namespace verified_proxy {
namespace {

using httptest::await;
using Notes = std::shared_ptr<std::vector<std::string>>;

// A stop that takes `ms` (a turn of the loop at least) and notes its begin
// and its end.
orvane::Future<void> noted(Notes notes, std::string what, int64_t ms) {
  notes->push_back(what + " stops");
  auto waiting = orvane::sleepAsync(orvane::milliseconds(ms));
  co_await waiting;
  notes->push_back(what + " stopped");
}

// A start as the proxy's runs: each thing's stop pushed as it starts, then
// the stop, whatever ended the start, over what is on the list.
orvane::Future<void> startThenStop(Notes notes, bool failAtThird) {
  StopList stops;
  std::exception_ptr ended;
  try {
    stops.push([notes] { return noted(notes, "database", 0); });
    auto starting = orvane::sleepAsync(orvane::milliseconds(1));
    co_await starting;
    stops.push([notes] { return noted(notes, "execution servers", 20); });
    stops.push([notes] { return noted(notes, "beacon servers", 20); });
    if (failAtThird) throw ProxyError("Couldn't start the P2P light client node, the only beacon source");
    stops.push([notes] { return noted(notes, "peer-to-peer node", 0); });
  } catch (const results::CatchableError&) {
    ended = std::current_exception();
  }
  auto stopping = stopAll(std::move(stops));
  co_await orvane::noCancel(stopping);
  if (ended) std::rethrow_exception(ended);
}

TEST(StopList, AStartThatFailsStopsWhatStartedBackwards) {
  auto notes = std::make_shared<std::vector<std::string>>();
  auto f = startThenStop(notes, true);
  EXPECT_THROW(await(f), ProxyError);
  EXPECT_EQ(*notes,
            (std::vector<std::string>{"beacon servers stops", "beacon servers stopped", "execution servers stops",
                                      "execution servers stopped", "database stops", "database stopped"}));
}

// A cancellation that reaches the stop while one thing stops: that one and
// every one below it still stop, in order.
TEST(StopList, ACancellationDuringTheStopCutsNoStopShort) {
  auto notes = std::make_shared<std::vector<std::string>>();
  StopList stops;
  stops.push([notes] { return noted(notes, "execution servers", 0); });
  stops.push([notes] { return noted(notes, "beacon servers", 50); });
  auto stopping = stopAll(std::move(stops));
  orvane::cancelSoon(stopping);
  await(stopping);
  EXPECT_EQ(*notes, (std::vector<std::string>{"beacon servers stops", "beacon servers stopped",
                                              "execution servers stops", "execution servers stopped"}));
}

}  // namespace
}  // namespace verified_proxy
