// The execution backend against a recording Node server over HTTP and
// WebSocket: the exact request texts, and how every kind of answer maps to
// an engine error.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>

#include "beacon_chain/rest_peer_fixture.hpp"
#include "exec_peer_fixture.hpp"
#include "orvane/http/http_fixture.hpp"
#include "strelko/url.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "verified_proxy/backends/url_checks.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/engine/transaction_send.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {
namespace {

using httptest::await;

TEST(BackendInit, SchemeChoosesTheTransport) {
  const std::string kNeeds = " (the URL needs http://, https://, ws:// or wss://)";
  struct Case {
    std::string url;
    bool ok;
    ClientKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP://127.0.0.1:8545/Path", true, ClientKind::Http, ""},
      {"https://example.org", true, ClientKind::Http, ""},
      {"ws://127.0.0.1:8546", true, ClientKind::WebSocket, ""},
      {"wss://example.org", true, ClientKind::WebSocket, ""},
      {"ftp://127.0.0.1:21", false, {}, "Invalid URL scheme: ftp" + kNeeds},
      {"HTTPS2://127.0.0.1", false, {}, "Invalid URL scheme: https2" + kNeeds},
      {"htp://127.0.0.1:8545", false, {}, "Invalid URL scheme: htp" + kNeeds},
      {"", false, {}, "Invalid URL scheme: none" + kNeeds},
      // What comes before a ":" without "//" is no scheme but maybe a key:
      // the text is named as a logged URL.
      {"s3cr3t:pw@127.0.0.1/x", false, {}, "Invalid URL scheme: none in 127.0.0.1/\xE2\x80\xA6" + kNeeds},
      {"ftp:127.0.0.1", false, {}, "Invalid URL scheme: none in ftp:127.0.0.1" + kNeeds},
      {"localhost:8545", false, {}, "Invalid URL scheme: none in localhost:8545" + kNeeds},
      {"127.0.0.1:8545", false, {}, "Invalid URL scheme: none in 127.0.0.1:8545" + kNeeds},
      {"127.0.0.1:8545/s3cr3t", false, {}, "Invalid URL scheme: none in 127.0.0.1:8545/\xE2\x80\xA6" + kNeeds},
  };
  for (const auto& c : cases) {
    auto r = init(c.url);
    ASSERT_EQ(r.isOk(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(r.get()->kind, c.kind) << c.url;
      EXPECT_EQ(r.get()->url, c.url);
    } else {
      EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError, c.error, -1})) << c.url;
    }
  }
}

TEST(BackendStart, HttpAddressErrorsAreBackendErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:///no-host", "Hostname missing from URL"},
      {"http://127.0.0.1:99999", "Invalid port number"},
  };
  for (const auto& [url, message] : cases) {
    auto c = init(url).get();
    auto r = await(start(c));
    ASSERT_TRUE(r.isErr()) << url;
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError, message, -1})) << url;
  }
}

// The sizes a client asks of a server that refuses every batch above
// `cap` calls, naming the cap (`named`) or not, until the size holds: a
// refusal that names no number halves the size, the first size answered
// then gets one try between it and the smallest refused; one that names
// the cap takes it.
TEST(BatchLimits, AnUnnamedCapIsFoundWithinOneTryOfIt) {
  struct Case {
    size_t cap;
    bool named;
    std::vector<size_t> asked;
  };
  const Case cases[] = {
      // 100, 50, 25, 12 refused; 6 answered; the try 6 + (12 - 6) / 2 = 9.
      {10, false, {100, 50, 25, 12, 6, 9, 9}},
      // 25 refused, 12 answered, 12 + (25 - 12) / 2 = 18.
      {20, false, {100, 50, 25, 12, 18, 18}},
      // 50 answered, 50 + (100 - 50) / 2 = 75 refused: back to 50.
      {50, false, {100, 50, 75, 50, 50}},
      {10, true, {100, 10, 10}},
      // 3 refused, 1 answered, 1 + (3 - 1) / 2 = 2 refused: back to 1.
      {1, false, {100, 50, 25, 12, 6, 3, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << (c.named ? ", named" : ""));
    BatchLimits limits;
    const BatchTime now{};
    std::vector<size_t> asked;
    for (size_t i = 0; i < c.asked.size(); ++i) {
      const size_t n = limits.size(now);
      asked.push_back(n);
      if (n > c.cap) limits.refused(n, c.named ? c.cap : 0, now);
      else limits.answered(n);
    }
    EXPECT_EQ(asked, c.asked);
  }
}

// A lowered size is probed one batch at a time until a batch of it is
// answered, and tried higher again once it has held kBatchLimitsHold: to
// the smallest size refused, then twice as many, up to kBackendBatchCalls.
TEST(BatchLimits, ALoweredSizeIsProbedAndTriedHigherAfterAWhile) {
  BatchLimits limits;
  BatchTime now{};
  EXPECT_FALSE(limits.probing());
  limits.refused(100, 0, now);
  EXPECT_EQ(limits.size(now), 50u);
  EXPECT_TRUE(limits.probing());
  limits.answered(50);
  // The one try between: 50 + (100 - 50) / 2.
  EXPECT_EQ(limits.size(now), 75u);
  EXPECT_TRUE(limits.probing());
  limits.answered(75);
  EXPECT_FALSE(limits.probing());
  now += kBatchLimitsHold - std::chrono::seconds(1);
  EXPECT_EQ(limits.size(now), 75u);
  now += std::chrono::seconds(1);
  EXPECT_EQ(limits.size(now), 100u);
  EXPECT_TRUE(limits.probing());
  limits.answered(100);
  EXPECT_FALSE(limits.probing());
  // The first 30 answered of 100: a cap of 30, kept; a while later 60, then
  // 100 are tried.
  limits.capped(30, 100, now);
  EXPECT_EQ(limits.size(now), 30u);
  EXPECT_FALSE(limits.probing());
  now += kBatchLimitsHold;
  EXPECT_EQ(limits.size(now), 31u);
}

// An answer that breaks off halves the size down to a few calls; a few
// calls that break too are the server's outage, not its size: the size is
// as before the breaks.
TEST(BatchLimits, BreaksHalveTheSizeUntilAFewCallsBreakToo) {
  BatchLimits limits;
  const BatchTime now{};
  std::vector<size_t> asked;
  while (true) {
    const size_t n = limits.size(now);
    asked.push_back(n);
    if (!limits.broke(n, now)) break;
  }
  EXPECT_EQ(asked, (std::vector<size_t>{100, 50, 25, 12, 6, 3}));
  EXPECT_EQ(limits.size(now), 100u);
  EXPECT_FALSE(limits.probing());
  // Breaks above 20 calls: 100, 50, 25 broke, 12 answered, then 18.
  for (const size_t n : {100, 50, 25}) EXPECT_TRUE(limits.broke(n, now));
  limits.answered(12);
  EXPECT_EQ(limits.size(now), 18u);
}

// A rate limit's refusal holds every call for its wait, else a second from
// when the refused request went, and never lowers the size; calls it
// refuses again pace each second's calls to what a window took (refused
// whole, half what it was sent); calls answered between refusals keep them
// asked, four windows without one end the asking.
TEST(BatchLimits, RateLimitsPauseAndPaceWithoutLoweringTheSize) {
  BatchLimits limits;
  BatchTime now{};
  EXPECT_EQ(limits.rateLimited({.calls = 40}, now), now + kRateWindow);
  EXPECT_EQ(limits.rateLimited({.calls = 1, .wait = std::chrono::seconds(7)}, now), now + std::chrono::seconds(7));
  EXPECT_EQ(limits.size(now), kBackendBatchCalls);
  EXPECT_EQ(limits.allowance(now), LimitSearch::unbounded);
  // Met half a second after the refused request went: held a second from
  // then; met later: a tenth of a second.
  BatchLimits late;
  EXPECT_EQ(late.rateLimited({.calls = 5, .sentAt = now}, now + std::chrono::milliseconds(500)), now + kRateWindow);
  const BatchTime after = now + std::chrono::milliseconds(1200);
  EXPECT_EQ(late.rateLimited({.calls = 5, .sentAt = now}, after), after + std::chrono::milliseconds(100));
  // Whole, once: the calls refused go again together after the window;
  // the same calls refused again: a pace of half the second's calls.
  BatchLimits paced;
  now = {};
  paced.sent(100, now);
  paced.rateLimited({.calls = 100, .sentAt = now, .whole = true}, now);
  now += kRateWindow;
  EXPECT_EQ(paced.allowance(now), 100u);
  paced.sent(100, now);
  EXPECT_EQ(paced.rateLimited({.calls = 100, .sentAt = now, .whole = true, .again = true}, now), now + kRateWindow);
  now += kRateWindow;
  EXPECT_EQ(paced.allowance(now), 50u);
  paced.sent(50, now);
  EXPECT_EQ(paced.allowance(now), 0u);
  EXPECT_GE(paced.nextWindow(now), now + kRateWindow);
  EXPECT_EQ(paced.allowance(paced.nextWindow(now)), 50u);
  EXPECT_EQ(paced.size(now), kBackendBatchCalls);
  EXPECT_TRUE(paced.stillAsking());
  // Refused call by call, the second time calls refused before: the calls
  // a window took, 25 of the 81 it was sent.
  BatchLimits taken;
  now = {};
  for (int second = 0; second < 2; ++second, now += kRateWindow) {
    taken.sent(81, now);
    taken.took(25, now);
    taken.rateLimited({.calls = 56, .sentAt = now, .again = second > 0}, now);
    EXPECT_EQ(taken.allowance(now + kRateWindow), second == 0 ? LimitSearch::unbounded : 25u);
  }
  // A window's calls sent as a read apart and two batches (1, 100 and 56
  // of a budget of 100), the smaller refused whole before the larger's
  // answer came: what the window took is not known until every call of it
  // is answered, so the read apart is no pace (a CI run paced the server to
  // one call a second so); the larger's answer, 99 taken and one refused,
  // then names it: the 100 the window took, though the refusal before it
  // halved the pace.
  BatchLimits apart;
  now = {};
  for (int second = 0; second < 2; ++second, now += kRateWindow) {
    apart.sent(1, now);
    apart.sent(156, now);
    apart.took(1, now);
    apart.rateLimited({.calls = 56, .sentAt = now, .again = second > 0}, now);
    if (second > 0) {
      // (A copy: a look a window ahead ends the window under way.)
      BatchLimits ahead = apart;
      EXPECT_GT(ahead.allowance(now + kRateWindow), 50u);
    }
    apart.took(99, now);
    apart.rateLimited({.calls = 1, .sentAt = now, .again = second > 0}, now);
  }
  EXPECT_EQ(apart.allowance(now), 100u);
  // Windows refused in a row with nothing answered.
  BatchLimits spent;
  BatchTime at{};
  for (int i = 0; i < kRateWindowsUnanswered; ++i) {
    at = spent.rateLimited({.calls = 10, .sentAt = at}, at);
    EXPECT_TRUE(spent.stillAsking()) << i;
  }
  spent.took(1, at);
  for (int i = 0; i <= kRateWindowsUnanswered; ++i) at = spent.rateLimited({.calls = 10, .sentAt = at}, at);
  EXPECT_FALSE(spent.stillAsking());
}

// A server that refuses whole requests: the pace bounds the calls sent
// within any second, not within each second of the client's own, so that
// calls sent late in one and early in the next do not meet in one of the
// server's.
TEST(BatchLimits, AWholeRefusalsPaceBoundsEverySecond) {
  BatchLimits limits;
  BatchTime now{};
  limits.sent(40, now);
  limits.rateLimited({.calls = 40, .sentAt = now, .whole = true, .again = true}, now);
  now += kRateWindow;
  ASSERT_EQ(limits.allowance(now), 20u);
  now += std::chrono::milliseconds(900);
  limits.sent(20, now);
  // A tenth of a second later, a second of the client's begun anew: what
  // was sent within the second is all.
  EXPECT_EQ(limits.allowance(now + std::chrono::milliseconds(100)), 0u);
  EXPECT_GE(limits.nextWindow(now + std::chrono::milliseconds(100)), now + kRateWindow);
  EXPECT_GT(limits.allowance(now + kRateWindow + std::chrono::milliseconds(20)), 0u);
}

// A metered server on a fake clock, as providers keep one: `budget` calls
// in each second of its own clock (starting `phase` into the client's),
// counted as a request arrives, `oneWay` after it went. A request that
// fits what is left of the second is taken whole and answered `work`
// after it arrives; one that does not is refused whole (HTTP 429, no wait
// named, costing nothing) and answered at once; with `queue` it is held
// instead, its calls taken as seconds have room, in turn. With `perCall`
// it takes the calls of a batch that fit and refuses each after them
// (-32005 call by call); a single call past it is refused (HTTP 429).
struct MeteredServer {
  size_t budget;
  std::chrono::milliseconds phase;
  bool queue = false;
  bool perCall = false;
  std::chrono::milliseconds oneWay{25};
  std::chrono::milliseconds work{3};
};

struct MeteredRun {
  std::chrono::milliseconds took{};
  size_t served = 0;
  int refused = 0;
  size_t pace = 0;
};

// A script of moments (the calls of a read's level, the next once they
// are all answered) through the client's queue as it sends them: the
// calls the pace lets go now (the calls before a try first, the others
// once they are answered), in batches of the size, refused ones asked
// again together first.
MeteredRun runMetered(const MeteredServer& server, const std::vector<size_t>& moments) {
  using std::chrono::milliseconds;
  BatchLimits limits;
  const BatchTime start = BatchTime{} + std::chrono::hours(1);
  const auto secondOf = [&](BatchTime at) { return (at - start - server.phase + std::chrono::hours(1)) / kRateWindow; };
  const auto secondStart = [&](int64_t second) {
    return start + server.phase - std::chrono::hours(1) + second * kRateWindow;
  };
  std::map<int64_t, size_t> spent;
  BatchTime queueFreeAt = start;
  struct InFlight {
    BatchTime sentAt;
    BatchTime backAt;
    size_t calls;
    size_t taken;
    bool again;
  };
  std::vector<InFlight> flying;
  // The calls waiting, each with whether a rate limit refused it before.
  std::deque<bool> waiting;
  size_t moment = 0;
  size_t total = 0;
  for (size_t m : moments) total += m;
  MeteredRun run;
  bool probing = false;
  BatchTime wake = start;
  BatchTime now = start;
  const auto arrive = [&](size_t calls, BatchTime at) {
    if (server.queue) {
      // Served in turn, each call as a second has room.
      BatchTime t = std::max(at, queueFreeAt);
      for (size_t need = calls;;) {
        size_t& used = spent[secondOf(t)];
        const size_t take = std::min(need, server.budget - std::min(used, server.budget));
        used += take;
        need -= take;
        if (need == 0) break;
        t = secondStart(secondOf(t) + 1);
      }
      queueFreeAt = t;
      return std::pair{calls, t + server.work};
    }
    size_t& used = spent[secondOf(at)];
    if (used + calls > server.budget) {
      const size_t room = server.budget - std::min(used, server.budget);
      if (!server.perCall || calls == 1 || room == 0) return std::pair{size_t{0}, at};
      used += room;
      return std::pair{room, at + server.work};
    }
    used += calls;
    return std::pair{calls, at + server.work};
  };
  while (run.served < total && now - start < std::chrono::minutes(2)) {
    // Answers back.
    bool answered = false;
    for (auto it = flying.begin(); it != flying.end();) {
      if (it->backAt > now) {
        ++it;
        continue;
      }
      answered = true;
      if (it->taken > 0) {
        limits.took(it->taken, now, it->sentAt);
        run.served += it->taken;
      }
      if (const size_t refused = it->calls - it->taken; refused > 0) {
        ++run.refused;
        limits.rateLimited(
            {.calls = refused, .sentAt = it->sentAt, .whole = !server.perCall && refused > 1, .again = it->again}, now);
        waiting.insert(waiting.begin(), refused, true);
      }
      it = flying.erase(it);
    }
    // Answers sent back, or a new moment queued, look again at once.
    if (answered) {
      probing = false;
      wake = now;
    }
    if (flying.empty() && waiting.empty() && moment < moments.size()) {
      waiting.resize(moments[moment++], false);
      wake = now;
    }
    if (!waiting.empty() && !probing && now >= wake) {
      wake = BatchTime::max();
      if (limits.pausedUntil() > now) {
        wake = limits.pausedUntil();
      } else if (const size_t room = limits.allowance(now, waiting.size()); room == 0) {
        wake = limits.nextWindow(now, waiting.size());
      } else {
        const size_t size = limits.size(now);
        size_t take = std::min(room, waiting.size());
        if (const size_t first = limits.beforeTheTry(now); first > 0 && first < take) {
          take = first;
          probing = true;
        }
        if (take <= 1) probing = false;
        limits.sent(take, now);
        for (size_t at = 0; at < take; at += size) {
          const size_t calls = std::min(size, take - at);
          const bool again =
              std::any_of(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(calls), [](bool b) { return b; });
          waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(calls));
          const auto [taken, answeredAt] = arrive(calls, now + server.oneWay);
          flying.push_back({now, answeredAt + server.oneWay, calls, taken, again});
        }
        if (!waiting.empty() && !probing) wake = limits.nextWindow(now, waiting.size());
      }
    }
    // On to the next answer or wake-up.
    BatchTime next = wake > now ? wake : now + milliseconds(1);
    for (const auto& f : flying) next = std::min(next, f.backAt);
    now = std::max(next, now + std::chrono::microseconds(1));
  }
  run.took = std::chrono::duration_cast<milliseconds>(now - start);
  run.pace = limits.pace();
  return run;
}

// Refused requests ask again after the refusal's window; the pace is
// learned from what the server took and refused, not halved again at each
// refusal, and climbs to the budget: the calls are served within about
// the time a server that queues them instead takes.
// A cold script's levels: proofs, code, an execution's accounts, blocks,
// receipts and logs.
const std::vector<size_t> kColdScript = {1, 1, 2, 2, 1, 1, 3, 8, 3, 24, 1, 20, 1, 113, 1, 177, 40, 1};

struct MeteredCase {
  size_t budget;
  std::chrono::milliseconds phase;
  std::vector<size_t> moments;
};

// The case's script through a server that queues, then one that refuses.
std::pair<MeteredRun, MeteredRun> queuedAndRefused(const MeteredCase& c, bool perCall) {
  return {runMetered({.budget = c.budget, .phase = c.phase, .queue = true}, c.moments),
          runMetered({.budget = c.budget, .phase = c.phase, .perCall = perCall}, c.moments)};
}

TEST(BatchLimits, AWholeRefusingBudgetIsPacedToFitIt) {
  using std::chrono::milliseconds;
  const std::vector<size_t>& script = kColdScript;
  const MeteredCase cases[] = {
      {25, milliseconds(0), {330}},    {25, milliseconds(480), {330}},  {25, milliseconds(960), {330}},
      {100, milliseconds(300), {900}}, {10, milliseconds(700), {130}},  {25, milliseconds(0), script},
      {25, milliseconds(300), script}, {25, milliseconds(550), script}, {25, milliseconds(800), script},
      {25, milliseconds(970), script}, {100, milliseconds(400), script}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.budget << " a second, its seconds " << c.phase.count() << " ms in, "
                                      << c.moments.size() << " moments");
    const auto [queued, run] = queuedAndRefused(c, false);
    ASSERT_EQ(run.served, queued.served);
    // All at once: within three seconds of what the budget takes; a
    // script's levels, within a tenth and a second of the queuing server.
    const auto most = c.moments.size() == 1
                          ? std::chrono::duration_cast<milliseconds>(kRateWindow * (c.moments[0] / c.budget + 3))
                          : queued.took * 11 / 10 + std::chrono::duration_cast<milliseconds>(kRateWindow);
    EXPECT_LE(run.took, most) << "served in " << run.took.count() << " ms, queued in " << queued.took.count() << " ms";
    EXPECT_LE(run.refused, 12);
    // Near the budget, neither a try that never went nor one below it.
    const size_t near = c.budget / 20;
    EXPECT_LE(run.pace, c.budget + near) << "paced at " << run.pace;
    EXPECT_GE(run.pace, c.budget - near - 1) << "paced at " << run.pace;
  }
}

// A budget refused call by call: the calls a batch's refusal leaves go
// again at the server's next second, once where its seconds begin is
// learned from the batches it took in part and whole, and a pace counts
// its calls within one of the server's seconds: the reads are served
// within about the time a server that queues them takes.
TEST(BatchLimits, ACallByCallRefusingBudgetIsAskedAgainAtTheServersSecond) {
  using std::chrono::milliseconds;
  std::vector<MeteredCase> cases;
  for (int phase = 0; phase < 1000; phase += 125) {
    cases.push_back({100, milliseconds(phase), kColdScript});
    cases.push_back({25, milliseconds(phase), kColdScript});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.budget << " a second, its seconds " << c.phase.count() << " ms in, "
                                      << c.moments.size() << " moments");
    const auto [queued, run] = queuedAndRefused(c, true);
    ASSERT_EQ(run.served, queued.served);
    // Each pause ends at most a few steps of a phase after the server's
    // second begins: within a tenth of the queuing server.
    EXPECT_LE(run.took, queued.took * 11 / 10)
        << "served in " << run.took.count() << " ms, queued in " << queued.took.count() << " ms";
    EXPECT_LE(run.refused, 20);
  }
}

class BackendTest : public httptest::LeakCheck, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    port_ = exec_peer::start(peer_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    for (auto& c : clients_) await(stop(c));
    clients_.clear();
    peer_.reset();
    httptest::LeakCheck::TearDown();
  }
  std::string url(const std::string& mode) const { return GetParam() + "://127.0.0.1:" + std::to_string(port_) + mode; }
  // A started client for the server's `mode`.
  JsonRpcClientRef client(const std::string& mode) { return clientAt(url(mode)); }
  // As the batches of a server far away show them: the peer on loopback is
  // near, whose large moments go in smaller batches (the near-server tests
  // set it back).
  JsonRpcClientRef clientAt(const std::string& at) {
    auto c = init(at).get();
    c->nearWithin = {};
    auto started = await(start(c));
    EXPECT_TRUE(started.isOk()) << (started.isErr() ? started.error().errMsg : "");
    clients_.push_back(c);
    return c;
  }
  std::string nextRequest() {
    std::string line = peer_->readLine();
    return line.rfind("req ", 0) == 0 ? line.substr(4) : "(no request: " + line + ")";
  }
  std::unique_ptr<httptest::Peer> peer_;
  int port_ = 0;
  std::vector<JsonRpcClientRef> clients_;
};

web3::Hash32 hashOf(uint8_t b) {
  web3::Hash32 h;
  h.data.fill(b);
  return h;
}
web3::Address addressOf(uint8_t b) {
  web3::Address a;
  a.data.fill(b);
  return a;
}

// Whether what the client's chain check found sets the server aside now.
bool setAside(const JsonRpcClient& c) { return c.chainCheck->asideAt(std::chrono::steady_clock::now()); }

TEST_P(BackendTest, EveryCallSendsItsExactRequestAndDecodesTheAnswer) {
  auto b = getExecutionApiBackend(client("/ok"));
  const std::string h1 = "\"0x" + std::string(64, '1') + "\"";
  const std::string a2 = "\"0x" + std::string(40, '2') + "\"";

  auto chain = await(b->eth_chainId());
  ASSERT_TRUE(chain.isOk());
  EXPECT_EQ(chain.get(), UInt256(1));
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})");

  auto byHash = await(b->eth_getBlockByHash(hashOf(0x11), false));
  ASSERT_TRUE(byHash.isOk());
  EXPECT_EQ(web3::toU64(byHash.get()->number), 16u);
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getBlockByHash","params":[)" + h1 + R"(,false],"id":2})");

  const std::pair<RtBlockIdentifier, std::string> ids[] = {
      {web3::blockId("latest"), "\"latest\""}, {web3::blockId(0), "\"0x0\""}, {web3::blockId(16), "\"0x10\""}};
  int id = 3;
  for (const auto& [blockId, text] : ids) {
    auto r = await(b->eth_getBlockByNumber(blockId, true));
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":[)" + text +
                                 ",true],\"id\":" + std::to_string(id++) + "}");
  }

  std::vector<Bytes32> slots;
  auto proof = b->eth_getProof(addressOf(0x22), slots, web3::blockId(0));
  slots.push_back(hashOf(1));  // the request already left with the list as it was
  auto proofR = await(proof);
  ASSERT_TRUE(proofR.isOk());
  EXPECT_EQ(web3::toU64(proofR.get().nonce), 2u);
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getProof","params":[)" + a2 + R"(,[],"0x0"],"id":6})");

  web3::TransactionArgs args;
  args.to = results::ok(addressOf(0x22));
  args.data = results::ok(Bytes{0xab});
  auto acl = await(b->eth_createAccessList(args, web3::blockId("pending")));
  ASSERT_TRUE(acl.isOk());
  EXPECT_EQ(acl.get().error.get(), "execution reverted");
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_createAccessList","params":[{"to":)" + a2 +
                               R"(,"data":"0xab"},"pending"],"id":7})");

  auto code = await(b->eth_getCode(addressOf(0x22), web3::blockId(1)));
  ASSERT_TRUE(code.isOk());
  EXPECT_EQ(code.get(), (Bytes{0x60, 0x01}));
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getCode","params":[)" + a2 + R"(,"0x1"],"id":8})");

  auto receipts = await(b->eth_getBlockReceipts(web3::blockId(16)));
  ASSERT_TRUE(receipts.isOk());
  ASSERT_TRUE(receipts.get().isSome());
  ASSERT_EQ(receipts.get().get().size(), 2u);
  EXPECT_NE(receipts.get().get()[0], nullptr);
  EXPECT_EQ(receipts.get().get()[1], nullptr);  // a null entry is a receipt the server lacks
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["0x10"],"id":9})");

  auto receipt = await(b->eth_getTransactionReceipt(hashOf(0x11)));
  ASSERT_TRUE(receipt.isOk() && receipt.get());
  EXPECT_EQ(receipt.get()->logs.size(), 1u);
  EXPECT_EQ(nextRequest(),
            R"({"jsonrpc":"2.0","method":"eth_getTransactionReceipt","params":[)" + h1 + R"(],"id":10})");

  auto tx = await(b->eth_getTransactionByHash(hashOf(0x11)));
  ASSERT_TRUE(tx.isOk() && tx.get());
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getTransactionByHash","params":[)" + h1 + R"(],"id":11})");

  web3::FilterOptions filter;
  filter.fromBlock = results::ok(web3::blockId(1));
  auto logs = await(b->eth_getLogs(filter));
  ASSERT_TRUE(logs.isOk());
  EXPECT_EQ(logs.get().size(), 1u);
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getLogs","params":[{"fromBlock":"0x1"}],"id":12})");

  auto fees = await(b->eth_feeHistory(Quantity{16}, web3::blockId("latest"), {25, 50, 75}));
  ASSERT_TRUE(fees.isOk());
  EXPECT_EQ(fees.get().baseFeePerGas.size(), 2u);
  EXPECT_TRUE(fees.get().reward.isSome());
  EXPECT_EQ(nextRequest(),
            R"({"jsonrpc":"2.0","method":"eth_feeHistory","params":["0x10","latest",[25.0,50.0,75.0]],"id":13})");
  auto noPercentiles = await(b->eth_feeHistory(Quantity{0}, web3::blockId(0), {}));
  EXPECT_TRUE(noPercentiles.isOk());
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_feeHistory","params":["0x0","0x0",[]],"id":14})");

  auto sent = await(b->eth_sendRawTransaction(Bytes{}));
  ASSERT_TRUE(sent.isOk());
  EXPECT_EQ(sent.get(), hashOf(0x99));
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0x"],"id":15})");

  auto uncle = await(b->eth_getUncleByBlockHashAndIndex(hashOf(0x11), Quantity{1}));
  ASSERT_TRUE(uncle.isOk() && uncle.get());
  EXPECT_EQ(web3::toU64(uncle.get()->number), 16u);
  EXPECT_TRUE(uncle.get()->transactions.empty());
  EXPECT_EQ(nextRequest(),
            R"({"jsonrpc":"2.0","method":"eth_getUncleByBlockHashAndIndex","params":[)" + h1 + R"(,"0x1"],"id":16})");
}

// One call of the backend record, its outcome as "ok" or "<kind>: <message>".
using Probe = std::function<orvane::Future<std::string>(const ExecutionApiBackendRef&)>;

template <class T>
orvane::Future<std::string> describe(EngineFuture<T> f) {
  auto r = co_await f;
  if (r.isOk()) co_return std::string("ok");
  EXPECT_EQ(r.error().backendIdx, -1);
  co_return std::string(enumName(r.error().errType)) + ": " + r.error().errMsg;
}

Probe probe(const std::string& method) {
  return [method](const ExecutionApiBackendRef& b) -> orvane::Future<std::string> {
    if (method == "chainId") return describe(b->eth_chainId());
    if (method == "blockByNumber") return describe(b->eth_getBlockByNumber(web3::blockId("latest"), false));
    if (method == "blockByHash") return describe(b->eth_getBlockByHash(hashOf(1), false));
    if (method == "uncle") return describe(b->eth_getUncleByBlockHashAndIndex(hashOf(1), Quantity{0}));
    if (method == "txByHash") return describe(b->eth_getTransactionByHash(hashOf(1)));
    if (method == "receipt") return describe(b->eth_getTransactionReceipt(hashOf(1)));
    if (method == "receipts") return describe(b->eth_getBlockReceipts(web3::blockId(1)));
    if (method == "proof") return describe(b->eth_getProof(addressOf(1), {}, web3::blockId(1)));
    if (method == "logs") return describe(b->eth_getLogs({}));
    if (method == "feeHistory") return describe(b->eth_feeHistory(Quantity{1}, web3::blockId(1), {}));
    return describe(b->eth_getCode(addressOf(1), web3::blockId(1)));
  };
}

TEST_P(BackendTest, AnswersMapToEngineErrors) {
  struct Case {
    std::string mode, method, expected;
  };
  // A null block is an answer (no such block) for the engine to judge.
  std::vector<Case> cases = {
      {"/null", "blockByNumber", "ok"},
      {"/null", "blockByHash", "ok"},
      {"/null", "uncle", "ok"},
      {"/number", "uncle", "BackendDecodingError: result(1, 1) '{' expected"},
      {"/null", "txByHash", "ok"},
      {"/null", "receipt", "ok"},
      {"/null", "receipts", "ok"},
      {"/null", "proof", "BackendDecodingError: result(1, 1) '{' expected"},
      {"/null", "logs", "BackendDecodingError: result(1, 1) '[' expected"},
      {"/null", "chainId", "BackendDecodingError: result(1, 1) Expected string for UInt256, got=Null"},
      {"/empty", "proof", "ok"},
      {"/empty", "feeHistory", "ok"},
      {"/empty", "blockByNumber", "ok"},
      {"/empty", "logs", "BackendDecodingError: result(1, 1) '[' expected"},
      {"/number", "chainId", "BackendDecodingError: result(1, 1) Expected string for UInt256, got=Number"},
      {"/number", "code", "BackendDecodingError: result(1, 1) string expected"},
      {"/err", "chainId", R"(BackendDecodingError: {"code":-32000,"message":"header not found"})"},
      {"/errdata", "proof", R"(BackendDecodingError: {"code":3,"message":"execution reverted","data":"0x08c379a0"})"},
      // A proof longer than any path of a trie, or with a node larger than
      // any node, is refused as it is read.
      {"/longproof", "proof", "BackendDecodingError: result(1, 969) proof of more than 128 nodes"},
      {"/bignode", "proof", "BackendDecodingError: result(1, 73) proof node of more than 1024 bytes"},
  };
  if (GetParam() == "http") {
    // What its body said comes after the status line.
    cases.push_back({"/500", "chainId", "BackendFetchError: HTTP 500 Internal Server Error: oops"});
    cases.push_back({"/429/v2/ABCDEF0123", "code",
                     "BackendFetchError: HTTP 429 Too Many Requests: daily request limit reached for \xE2\x80\xA6 "
                     "upgrade your plan"});
    // A body that is no JSON-RPC answer is no answer: a failure to answer,
    // named, as a 502 is.
    cases.push_back({"/html", "blockByNumber", R"(BackendFetchError: answered an HTML page "Welcome")"});
    cases.push_back({"/cut", "receipt", "BackendFetchError: answered JSON cut short at byte 40"});
    cases.push_back({"/shortlength", "blockByNumber", "BackendFetchError: answered JSON cut short at byte 40"});
    cases.push_back({"/huge", "blockByNumber",
                     "BackendDecodingError: answer too large (over 134217728 bytes), 2147483648 announced"});
  }
  for (const auto& c : cases) {
    auto b = getExecutionApiBackend(client(c.mode));
    auto outcome = await(probe(c.method)(b));
    EXPECT_EQ(outcome, c.expected) << c.mode << " " << c.method;
  }

  // The error object itself travels with the error, to reach the client as
  // the server gave it; no other failure carries one.
  auto withData = await(getExecutionApiBackend(client("/errdata"))->eth_getProof(addressOf(1), {}, web3::blockId(1)));
  ASSERT_TRUE(withData.isErr());
  EXPECT_EQ(withData.error().rpcError(), results::some(RpcErrorObject{3, "execution reverted", R"("0x08c379a0")"}));
  auto without = await(getExecutionApiBackend(client("/err"))->eth_chainId());
  ASSERT_TRUE(without.isErr());
  EXPECT_EQ(without.error().rpcError(), results::some(RpcErrorObject{-32000, "header not found", ""}));
  auto undecodable = await(getExecutionApiBackend(client("/number"))->eth_chainId());
  ASSERT_TRUE(undecodable.isErr());
  EXPECT_FALSE(undecodable.error().rpcError());

  // A rate limit's Retry-After travels with its failure, for the registry
  // to leave the server alone that long.
  if (GetParam() != "http") return;
  auto limited = await(getExecutionApiBackend(client("/429"))->eth_chainId());
  ASSERT_TRUE(limited.isErr());
  EXPECT_EQ(limited.error().errType, EngineError::BackendFetchError);
  EXPECT_EQ(limited.error().retryAfter(), results::some(std::chrono::seconds(7)));
  EXPECT_FALSE(await(getExecutionApiBackend(client("/500"))->eth_chainId()).error().retryAfter());
}

// A connection that breaks or stalls fails the call as the server's
// failure to answer; only one that could not be made says that nothing of
// the request was sent (a transaction may then go to another server).
TEST_P(BackendTest, BrokenAndStalledConnectionsAreFetchErrors) {
  auto dropped = await(getExecutionApiBackend(client("/drop"))->eth_sendRawTransaction(web3::Bytes{1, 2}));
  ASSERT_TRUE(dropped.isErr());
  EXPECT_EQ(dropped.error().errType, EngineError::BackendFetchError) << dropped.error().errMsg;
  EXPECT_FALSE(dropped.error().unsent());

  auto stalled = client("/hang");
  stalled->requestTimeout = orvane::milliseconds(300);
  auto late = await(getExecutionApiBackend(stalled)->eth_getBlockByNumber(web3::blockId("latest"), false));
  ASSERT_TRUE(late.isErr());
  EXPECT_EQ(late.error(),
            (ErrorTuple{EngineError::BackendFetchError,
                        "no answer within 300 ms (a request's own bound; --backend-timeout=0 sets none)", -1}));
  EXPECT_FALSE(late.error().unsent());

  auto refused = httptest::RefusingPort();
  auto unreachable = init(GetParam() + "://127.0.0.1:" + std::to_string(refused.port())).get();
  if (GetParam() == "http") {
    ASSERT_TRUE(await(start(unreachable)).isOk());  // HTTP connects on the first call
    clients_.push_back(unreachable);
    auto r = await(getExecutionApiBackend(unreachable)->eth_sendRawTransaction(web3::Bytes{1, 2}));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().errType, EngineError::BackendFetchError) << r.error().errMsg;
    EXPECT_NE(r.error().errMsg.find("Connection refused"), std::string::npos) << r.error().errMsg;
    EXPECT_TRUE(r.error().unsent());
  } else {
    auto r = await(start(unreachable));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().errType, EngineError::BackendError);
    EXPECT_EQ(r.error().backendIdx, -1);
    EXPECT_FALSE(r.error().errMsg.empty());
  }
}

TEST_P(BackendTest, CancellingACallCancelsItWithoutAResult) {
  auto b = getExecutionApiBackend(client("/hang"));
  auto f = b->eth_getCode(addressOf(1), web3::blockId(1));
  // The server has the request and keeps it unanswered.
  EXPECT_EQ(peer_->readLineLooping().rfind("req ", 0), 0u);
  EXPECT_FALSE(f.finished());
  orvane::cancelSoon(f);
  httptest::loopUntil([&] { return f.finished(); });
  EXPECT_TRUE(f.cancelled());
}

TEST_P(BackendTest, ClientWithoutConnectionFailsEveryCall) {
  auto never = init(url("/ok")).get();
  std::string notConnected = GetParam() == "http" ? "BackendDecodingError: Not connected"
                                                  : "BackendDecodingError: Transport is not initialised "
                                                    "(missing a call to connect?)";
  EXPECT_EQ(await(probe("chainId")(getExecutionApiBackend(never))), notConnected);
  await(stop(never));  // never started: nothing to do

  auto c = client("/ok");
  auto b = getExecutionApiBackend(c);
  EXPECT_EQ(await(probe("chainId")(b)), "ok");
  await(stop(c));
  for (const char* m : {"chainId", "code", "logs", "feeHistory"}) {
    EXPECT_EQ(await(probe(m)(b)), notConnected) << m;
  }
  await(stop(c));
}

// Calls that find the server's chain unchecked wait for one check; one
// that leaves early (its deadline passed) leaves the check to the others,
// which get their answers.
TEST_P(BackendTest, ASharedChainCheckOutlivesACallerThatLeaves) {
  auto c = client("/slow");
  c->expectedChainId = UInt256(1);
  auto b = getExecutionApiBackend(c);
  auto leaving = b->eth_getCode(addressOf(1), web3::blockId(1));
  auto staying = b->eth_getCode(addressOf(2), web3::blockId(1));
  EXPECT_NE(peer_->readLineLooping().find("\"method\":\"eth_chainId\""), std::string::npos);
  orvane::cancelSoon(leaving);
  httptest::loopUntil([&] { return staying.finished(); });
  EXPECT_TRUE(leaving.cancelled());
  ASSERT_TRUE(staying.completed());
  ASSERT_TRUE(staying.value().isOk()) << staying.value().error().errMsg;
  EXPECT_EQ(c->chainCheck->state, ServerState::Serving);
}

// What a server is found to be, by its answer to eth_chainId: the error a
// call gets, and whether the server is set aside (not chosen until it is
// asked again). A server out of reach is not set aside: it is asked again
// on the next call. So is one that answers an error object (rate limited,
// busy: "header not found" here), paid for as one out of reach, without
// the object as the error's own; only one that does not serve eth_chainId
// (-32601, as the peer answers a mode it does not know) is set aside. A
// registry that holds the server reads the same: its record names it by
// the check's words while it is set aside, and not at all otherwise (no
// call of it was paid for here).
TEST_P(BackendTest, TheChainCheckSetsAsideServersOfAnotherChainOrNoJsonRpc) {
  struct Case {
    std::string mode;
    uint64_t expected;
    ServerState state;
    std::string error;  // after the server's URL when set aside; empty: any text
  };
  std::vector<Case> cases = {
      {"/ok", 1, ServerState::Serving, ""},
      {"/ok", 5, ServerState::OtherChain, " serves chain id 1, not 5"},
      {"/err", 1, ServerState::Unreachable,
       R"(answered eth_chainId with an error: {"code":-32000,"message":"header not found"})"},
      {"/nomethod", 1, ServerState::OtherChain,
       R"( does not say its chain id: {"code":-32601,"message":"unknown mode /nomethod"})"},
      {"/number", 1, ServerState::OtherChain,
       " does not say its chain id: result(1, 1) Expected string for UInt256, got=Number"},
      {"/drop", 1, ServerState::Unreachable, ""},
  };
  if (GetParam() == "http") {
    cases.push_back({"/html", 1, ServerState::NotJsonRpc, " is not a JSON-RPC server (it answers an HTML page)"});
    // A 404 to the POST and to the beacon genesis request: no beacon node,
    // a server at a path it does not serve (a wrong key), which may heal.
    cases.push_back({"/404", 1, ServerState::Unreachable, ""});
    cases.push_back({"/500", 1, ServerState::Unreachable, "HTTP 500 Internal Server Error: oops"});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode + " expecting " + std::to_string(k.expected));
    auto c = client(k.mode);
    c->expectedChainId = UInt256(k.expected);
    BackendRegistry<ExecutionApiBackend> registry(BackendKind::Execution);
    const int64_t idx = registry.add(getExecutionApiBackend(c), kAllExecutionCapabilities);
    auto r = await(getExecutionApiBackend(c)->eth_getCode(addressOf(1), web3::blockId(1)));
    EXPECT_EQ(c->chainCheck->state, k.state);
    const bool aside = k.state == ServerState::OtherChain || k.state == ServerState::NotJsonRpc;
    EXPECT_EQ(setAside(*c), aside);
    EXPECT_EQ(registry.whyNotAsked(idx, BackendCapability::GetCode).empty(), !aside);
    if (k.state == ServerState::Serving) {
      EXPECT_TRUE(r.isOk());
      continue;
    }
    ASSERT_TRUE(r.isErr());
    EXPECT_FALSE(r.error().rpcError());
    // The call itself was never sent.
    EXPECT_TRUE(r.error().unsent());
    const auto checkedAt = c->chainCheck->checkedAt;
    auto again = await(getExecutionApiBackend(c)->eth_getCode(addressOf(1), web3::blockId(1)));
    ASSERT_TRUE(again.isErr());
    if (aside) {
      EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError, strelko::redactedUrl(url(k.mode)) + k.error, -1}));
      EXPECT_EQ(registry.whyNotAsked(idx, BackendCapability::GetCode), r.error().errMsg);
      EXPECT_EQ(registry.noneEligible(BackendCapability::GetCode).errMsg,
                std::string(kNoEligibleExecution) + ": " + r.error().errMsg);
      // Refused without asking the server again.
      EXPECT_EQ(again.error(), r.error());
      EXPECT_EQ(c->chainCheck->checkedAt, checkedAt);
    } else {
      EXPECT_EQ(r.error().errType, EngineError::BackendFetchError);
      if (!k.error.empty()) {
        EXPECT_EQ(r.error().errMsg, k.error);
      }
      // Asked again: a new check, which finds the server as it is now.
      EXPECT_EQ(again.error().errType, EngineError::BackendFetchError);
      EXPECT_GT(c->chainCheck->checkedAt, checkedAt);
      EXPECT_EQ(c->chainCheck->state, ServerState::Unreachable);
    }
  }
}

// A server that served verified answers and then lacks blocks in a row
// has its chain asked again before its next call: found on another chain
// now (the service behind its URL changed; here, the chain it must
// serve), the call is refused unsent, and the registry's record sets it
// aside naming its chain.
TEST_P(BackendTest, AServerThatLacksWhatItServedIsAskedItsChainAndSetAside) {
  auto c = client("/ok");
  c->expectedChainId = UInt256(1);
  auto b = getExecutionApiBackend(c);
  BackendRegistry<ExecutionApiBackend> registry(BackendKind::Execution);
  const int64_t idx = registry.add(b, kAllExecutionCapabilities);
  ASSERT_TRUE(await(b->eth_getCode(addressOf(1), web3::blockId(1))).isOk());
  registry.answerVerified(idx);
  const ErrorTuple lack{EngineError::UnavailableDataError, "the backend has no such block"};
  for (int i = 0; i < kLacksBeforeChainCheck; ++i) registry.lacked(idx, lack);
  EXPECT_EQ(c->chainCheck->state, ServerState::Unchecked);
  EXPECT_EQ(registry.whyNotAsked(idx, BackendCapability::GetCode), "");
  c->expectedChainId = UInt256(5);
  auto r = await(b->eth_getCode(addressOf(1), web3::blockId(1)));
  ASSERT_TRUE(r.isErr());
  const std::string why = strelko::redactedUrl(url("/ok")) + " serves chain id 1, not 5";
  EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError, why, -1}));
  EXPECT_EQ(r.error().cause, FailureCause::SetAside);
  EXPECT_EQ(registry.whyNotAsked(idx, BackendCapability::GetCode), why);
  EXPECT_TRUE(registry.choose(BackendCapability::GetCode).isErr());
}

// A check begun on a server that hangs ends at the check's own bound (the
// proxy makes it the backend timeout), not at the calls' 30 s; the next
// call asks again.
TEST_P(BackendTest, AChainCheckOfAHungServerEndsAtItsOwnBound) {
  auto c = client("/hang");
  c->expectedChainId = UInt256(1);
  c->checkTimeout = orvane::milliseconds(300);
  c->checkBound = "--backend-timeout";
  for (int round = 0; round < 2; ++round) {
    auto r = await(checkChain(c), 10000);
    ASSERT_TRUE(r.isErr()) << round;
    // Told as a read past the deadline is, with the option that sets it.
    EXPECT_EQ(r.error(),
              (ErrorTuple{EngineError::BackendFetchError, "no answer within 300 ms (--backend-timeout)", -1}))
        << round;
    EXPECT_EQ(c->chainCheck->state, ServerState::Unreachable) << round;
    EXPECT_NE(peer_->readLineLooping().find("\"method\":\"eth_chainId\""), std::string::npos) << round;
  }
}

// A TLS URL of a plain-text server (this one): its first bytes are no TLS
// record, which the check says with the schemes to compare; the server is
// set aside, as it will not speak TLS later.
TEST_P(BackendTest, ATlsUrlOfAPlainServerIsSetAsideNamingTheSchemes) {
  const bool ws = GetParam() == "ws";
  const std::string tlsUrl = GetParam() + "s://127.0.0.1:" + std::to_string(port_) + "/ok";
  auto c = init(tlsUrl).get();
  clients_.push_back(c);
  auto started = await(start(c));
  // A WebSocket client out of reach at start is connected on a call, as
  // the proxy keeps it.
  EXPECT_EQ(started.isOk(), !ws);
  c->started = true;
  c->expectedChainId = UInt256(1);
  auto r = await(getExecutionApiBackend(c)->eth_getCode(addressOf(1), web3::blockId(1)));
  EXPECT_EQ(c->chainCheck->state, ServerState::NoTls);
  EXPECT_TRUE(setAside(*c));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError,
                                   strelko::redactedUrl(tlsUrl) + " did not answer TLS: check " +
                                       (ws ? "wss:// against ws://" : "https:// against http://"),
                                   -1}));
}

// The batch size the client keeps now.
size_t batchSize(JsonRpcClient& c) { return c.batchLimits.size(std::chrono::steady_clock::now()); }

// The numbers of the blocks of a many-block call, or its failure.
std::string numbersOf(const EngineResult<std::vector<BlockObjectRef>>& r) {
  if (r.isErr()) return std::string(enumName(r.error().errType)) + ": " + r.error().errMsg;
  std::string out;
  for (const auto& blk : r.get())
    out += (out.empty() ? "" : ",") + (blk ? std::to_string(web3::toU64(blk->number)) : "null");
  return out;
}

TEST_P(BackendTest, ManyCallsGoInOneBatchMatchedById) {
  auto c = client("/ok");
  auto b = getExecutionApiBackend(c);
  // The server answers in reverse order; each block carries the number
  // asked for.
  auto blocks = await(b->getBlocks({web3::blockId(3), web3::blockId(4), web3::blockId(5)}, false));
  EXPECT_EQ(numbersOf(blocks), "3,4,5");
  EXPECT_EQ(nextRequest(), R"([{"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x3",false],"id":1},)"
                           R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x4",false],"id":2},)"
                           R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x5",false],"id":3}])");
  RtBlockIdentifier byHash;
  byHash.kind = web3::BlockIdentifierKind::bidHash;
  byHash.hash = hashOf(0x11);
  auto receipts = await(b->getBlocksReceipts({web3::blockId(1), byHash}));
  ASSERT_TRUE(receipts.isOk()) << receipts.error().errMsg;
  ASSERT_EQ(receipts.get().size(), 2u);
  for (const auto& list : receipts.get()) EXPECT_EQ(list->size(), 2u);
  const std::string h1 = "\"0x" + std::string(64, '1') + "\"";
  EXPECT_EQ(nextRequest(), R"([{"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["0x1"],"id":4},)"
                           R"({"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":[)" +
                               h1 + R"(],"id":5}])");
  EXPECT_EQ(batchSize(*c), kBackendBatchCalls);
}

// Reads made in the same moment, one call and a many-block call, go to the
// server as one batch; a read alone goes as a call of its own.
TEST_P(BackendTest, ReadsOfOneMomentGoInOneBatch) {
  auto c = client("/ok");
  auto b = getExecutionApiBackend(c);
  auto one = b->eth_getBlockByNumber(web3::blockId(3), false);
  auto more = b->getBlocks({web3::blockId(4), web3::blockId(5)}, false);
  EXPECT_EQ(numbersOf(await(more)), "4,5");
  auto first = await(one);
  ASSERT_TRUE(first.isOk()) << first.error().errMsg;
  EXPECT_EQ(web3::toU64(first.get()->number), 3u);
  EXPECT_EQ(nextRequest(), R"([{"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x3",false],"id":1},)"
                           R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x4",false],"id":2},)"
                           R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x5",false],"id":3}])");
  auto alone = await(b->eth_getBlockByNumber(web3::blockId(6), false));
  ASSERT_TRUE(alone.isOk()) << alone.error().errMsg;
  EXPECT_EQ(nextRequest(), R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x6",false],"id":4})");
}

// State a server has pruned, said for the calls of a batch, is its answer
// as it would be apart: each read fails with the server's object, and none
// is asked again on its own.
TEST_P(BackendTest, PrunedStateSaidInABatchIsNotAskedAgainApart) {
  auto b = getExecutionApiBackend(client("/pruned"));
  auto one = b->eth_getCode(addressOf(1), web3::blockId(1));
  auto two = b->eth_getCode(addressOf(2), web3::blockId(1));
  for (auto* read : {&one, &two}) {
    auto r = await(*read);
    ASSERT_TRUE(r.isErr());
    ASSERT_TRUE(r.error().rpcError());
    EXPECT_EQ(r.error().rpcError()->message, "missing trie node 60e7 (path ) <nil>");
    EXPECT_TRUE(serverLacksState(r.error()));
  }
  EXPECT_EQ(nextRequest().substr(0, 2), "[{") << "the reads did not go as one batch";
  (void)await(b->eth_chainId());
  EXPECT_NE(nextRequest().find("\"method\":\"eth_chainId\""), std::string::npos) << "a read was asked again apart";
}

// The calls of each request the peer gets next, `count` requests, sorted:
// batches of one moment go at once, in any order.
std::vector<size_t> callsPerRequest(std::function<std::string()> next, size_t count) {
  std::vector<size_t> out;
  for (size_t i = 0; i < count; ++i) {
    const std::string text = next();
    size_t calls = 0;
    for (size_t at = text.find("\"method\""); at != std::string::npos; at = text.find("\"method\"", at + 1)) ++calls;
    out.push_back(text.front() == '[' ? calls : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bound of a near server in the tests: the peer on loopback within it
// however loaded the machine running the tests.
constexpr std::chrono::seconds kLoadedLoopback{5};

// A near server (its quickest answer within kNearServerAnswer, as the peer
// on loopback) gets a moment of more than kNearFewReads reads in batches of
// at most kNearBatchCalls, spread over kNearBatchSpread requests at least,
// its proofs one per request; a few reads, and a server far away, go in
// batches of its batch size, a lone moment's proofs in one.
// Sizes in the table: 0 a call apart.
TEST_P(BackendTest, ANearServerGetsAMomentsReadsSideBySide) {
  struct Case {
    bool nearServer;
    uint64_t reads;
    std::vector<size_t> requests;
    size_t proofs = 0;  // asked in the same moment as the reads
  };
  const Case cases[] = {
      // A few reads in one batch, more spread over four requests, many in
      // batches of 25.
      {true, 8, {8}},
      {true, 9, {3, 3, 3}},
      {true, 40, {10, 10, 10, 10}},
      {true, 130, {5, 25, 25, 25, 25, 25}},
      // The few proofs of a moment with nothing else on its way in one
      // batch, beside the reads' or alone; in a moment of more reads, one
      // per request.
      {true, 0, {3}, 3},
      {true, 2, {2, 4}, 4},
      {true, 3, {1, 1, 1, 1, 1, 1, 3}, 6},
      // Far away: batches of up to 100, the proofs in one.
      {false, 9, {9}},
      {false, 130, {30, 100}},
      {false, 0, {3}, 3},
      {false, 2, {2, 4}, 4},
      {false, 3, {3, 6}, 6},
  };
  for (const auto& c : cases) {
    auto cl = client("/ok");
    // The peer on loopback answers within kNearServerAnswer, but not on a
    // loaded machine: how near counts is the client's bound, not the clock.
    if (c.nearServer) cl->nearWithin = kLoadedLoopback;
    auto b = getExecutionApiBackend(cl);
    // The quickest answer of a few tells how near the server is.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(await(probe("chainId")(b)), "ok");
      (void)nextRequest();
    }
    EXPECT_EQ(nearServer(*cl), c.nearServer);
    std::vector<EngineFuture<ProofResponse>> proofs;
    for (size_t i = 0; i < c.proofs; ++i) proofs.push_back(b->eth_getProof(addressOf(i + 1), {}, web3::blockId(1)));
    std::vector<RtBlockIdentifier> ids;
    for (uint64_t n = 1; n <= c.reads; ++n) ids.push_back(web3::blockId(n));
    if (c.reads > 0) {
      auto blocks = await(b->getBlocks(ids, false));
      ASSERT_TRUE(blocks.isOk()) << blocks.error().errMsg;
      EXPECT_EQ(blocks.get().size(), c.reads);
    }
    for (auto& p : proofs) {
      auto r = await(p);
      ASSERT_TRUE(r.isOk()) << r.error().errMsg;
      EXPECT_EQ(web3::toU64(r.get().nonce), 2u);
    }
    EXPECT_EQ(callsPerRequest([&] { return nextRequest(); }, c.requests.size()), c.requests)
        << c.reads << " reads, " << c.proofs << " proofs" << (c.nearServer ? " near" : " far");
  }
}

// The proofs of a moment that comes while a batch is still on its way to a
// near server (many readers at once) go to it one per request, side by
// side; to a server far away, in one batch still. The peer answers 300 ms
// late, so the first batch is on its way when the second moment's proofs
// are asked.
TEST_P(BackendTest, ProofsBesideABatchOnItsWayGoApartToANearServer) {
  for (const bool near : {true, false}) {
    auto cl = client("/slow");
    if (near) cl->nearWithin = kLoadedLoopback;
    auto b = getExecutionApiBackend(cl);
    ASSERT_EQ(await(probe("chainId")(b)), "ok");
    (void)nextRequest();
    ASSERT_EQ(nearServer(*cl), near);
    const auto nextLooping = [&] {
      const std::string line = peer_->readLineLooping();
      return line.rfind("req ", 0) == 0 ? line.substr(4) : "(no request: " + line + ")";
    };
    std::vector<EngineFuture<ProofResponse>> proofs;
    for (uint8_t i = 1; i <= 2; ++i) proofs.push_back(b->eth_getProof(addressOf(i), {}, web3::blockId(1)));
    EXPECT_EQ(callsPerRequest(nextLooping, 1), (std::vector<size_t>{2}));
    for (uint8_t i = 3; i <= 5; ++i) proofs.push_back(b->eth_getProof(addressOf(i), {}, web3::blockId(1)));
    EXPECT_EQ(callsPerRequest(nextLooping, near ? 3 : 1),
              near ? (std::vector<size_t>{1, 1, 1}) : std::vector<size_t>{3})
        << (near ? "near" : "far");
    for (auto& p : proofs) {
      auto r = await(p);
      ASSERT_TRUE(r.isOk()) << r.error().errMsg;
      EXPECT_EQ(web3::toU64(r.get().nonce), 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, BackendTest, ::testing::Values("http", "ws"));

class HttpBackendTest : public BackendTest {};

// Calls share one kept connection; one that the server closed while it sat
// idle is replaced, and the call on it still gets its answer.
TEST_P(HttpBackendTest, ConnectionsAreKeptAndClosedOnesReplaced) {
  auto kept = getExecutionApiBackend(client("/ok"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(await(probe("chainId")(kept)), "ok") << i;
  // Our client's one connection, and curl's own.
  EXPECT_EQ(httptest::runBeside({"curl", "-sS", url("/connections")}).out, "2");

  auto closing = getExecutionApiBackend(client("/closeidle"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(await(probe("blockByNumber")(closing)), "ok") << i;
    std::string line;
    while (!(line = peer_->readLineLooping()).empty() && line != "closed idle") {
    }
    ASSERT_EQ(line, "closed idle") << i;
  }
  EXPECT_EQ(httptest::runBeside({"curl", "-sS", url("/connections")}).out, "6");
}

TEST_P(HttpBackendTest, RefusedOrBrokenBatchesAreAskedAgainSmallerOrApart) {
  // A call answered apart gets the server's single answer, block 16: which
  // calls went apart shows in the numbers.
  struct Case {
    std::string mode, numbers;
    size_t batchCallsAfter;
  };
  const Case cases[] = {
      // A server that takes no batch answers one error for the whole.
      {"/nobatch", "16,16,16,16,16", 1},
      // One that takes only small batches refuses larger ones by status.
      {"/batch2", "3,4,5,6,7", 2},
      // A call left out, or answered under an id of no call of it (a
      // gateway that rewrote it): that call asked once more, alone; the
      // size kept.
      {"/batchgap", "16,4,5,6,7", kBackendBatchCalls},
      {"/batchalien", "16,4,5,6,7", kBackendBatchCalls},
      // A batch limit said to each call, or once for the first one: the
      // batch refused for its size, not calls to ask apart; the limit its
      // words name is taken, else half.
      {"/batch3each", "3,4,5,6,7", 3},
      {"/batch2geth", "3,4,5,6,7", 2},
  };
  for (const auto& c : cases) {
    auto cl = client(c.mode);
    auto b = getExecutionApiBackend(cl);
    std::vector<RtBlockIdentifier> ids;
    for (uint64_t n = 3; n <= 7; ++n) ids.push_back(web3::blockId(n));
    EXPECT_EQ(numbersOf(await(b->getBlocks(ids, false))), c.numbers) << c.mode;
    EXPECT_EQ(batchSize(*cl), c.batchCallsAfter) << c.mode;
  }
}

// A plain HTTP 400 to a batch is read by the same reads in smaller
// batches: a server that refuses larger batches so has its size learnt; a
// strict one that cannot read one call (400 alone too) fails that read with
// its words, answers the others and keeps the size. Three reads of one
// moment (blocks 3-4, 5, 6-7) go as one batch of five; a call asked alone
// gets the peer's single answer, block 16.
TEST_P(HttpBackendTest, APlain400RefusesTheSizeOnlyWhenSmallerBatchesAreAnswered) {
  struct Case {
    std::string mode;
    std::array<std::string, 3> numbers;
    size_t batchCallsAfter;
  };
  const Case cases[] = {
      {"/batch2by400", {"3,4", "16", "6,7"}, 2},
      {"/poison400",
       {"3,4", "BackendFetchError: HTTP 400 Bad Request: invalid argument 0: hex string has odd length", "6,7"},
       kBackendBatchCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cl = client(c.mode);
    auto b = getExecutionApiBackend(cl);
    auto first = b->getBlocks({web3::blockId(3), web3::blockId(4)}, false);
    auto fifth = b->getBlocks({web3::blockId(5)}, false);
    auto last = b->getBlocks({web3::blockId(6), web3::blockId(7)}, false);
    EXPECT_EQ(numbersOf(await(first)), c.numbers[0]);
    EXPECT_EQ(numbersOf(await(fifth)), c.numbers[1]);
    EXPECT_EQ(numbersOf(await(last)), c.numbers[2]);
    EXPECT_EQ(batchSize(*cl), c.batchCallsAfter);
  }
}

// What passes (a rate limit, an internal error, a call's answer under a
// null id, met once) costs those calls, not the batch size; ids echoed as
// strings are ours, read as a single answer's are. A rate limit's calls go
// again together once its window is over, the server in reach.
TEST_P(BackendTest, PassingFailuresOfABatchKeepItsSize) {
  struct Case {
    std::string mode, numbers;
    bool waitsAWindow;
  };
  std::vector<Case> cases = {
      {"/ratebatchonce", "3,4,5,6,7", true},
      {"/rateitemsonce", "3,4,5,6,7", true},
      {"/internalbatchonce", R"(BackendDecodingError: {"code":-32603,"message":"internal error"})", false},
      // The answer under a null id names no call: the call left is asked
      // again in the next batch, alone, where the server answers block 16.
      {"/nullidonce", "3,4,5,6,16", false},
      {"/stringids", "3,4,5,6,7", false},
  };
  if (GetParam() == "http") cases.push_back({"/429once", "3,4,5,6,7", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cl = client(c.mode);
    cl->expectedChainId = UInt256(1);
    auto b = getExecutionApiBackend(cl);
    std::vector<RtBlockIdentifier> ids;
    for (uint64_t n = 3; n <= 7; ++n) ids.push_back(web3::blockId(n));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(numbersOf(await(b->getBlocks(ids, false))), c.numbers);
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.waitsAWindow) {
      EXPECT_GE(took, std::chrono::milliseconds(900));
    }
    EXPECT_EQ(batchSize(*cl), kBackendBatchCalls);
    EXPECT_EQ(cl->chainCheck->state, ServerState::Serving);
    // Whatever passed has passed.
    EXPECT_EQ(numbersOf(await(b->getBlocks(ids, false))), "3,4,5,6,7");
  }
}

// A batch whose answer is cut off above a size, or that is answered for
// its first calls only, is asked again in smaller batches: the size kept
// is one that works (the cap itself where the answer shows it), the server
// still in reach, asked no chain check again.
TEST_P(BackendTest, CutOrCappedBatchesAreAskedAgainSmaller) {
  struct Case {
    std::string mode;
    size_t size;  // the size kept
  };
  // The first 10 answered: a cap of 10. Cut above 10 of 24 calls: 24 and
  // 12 cut, 6 answered, then the one try between 6 and 12, 9, answered.
  std::vector<Case> cases = {{"/first10", 10}};
  if (GetParam() == "http") cases.push_back({"/cut10", 9});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cl = client(c.mode);
    cl->expectedChainId = UInt256(1);
    cl->chainCheck->state = ServerState::Serving;
    auto b = getExecutionApiBackend(cl);
    std::vector<RtBlockIdentifier> ids;
    std::string numbers;
    for (uint64_t n = 1; n <= 24; ++n) {
      ids.push_back(web3::blockId(n));
      numbers += (n > 1 ? "," : "") + std::to_string(n);
    }
    EXPECT_EQ(numbersOf(await(b->getBlocks(ids, false))), numbers);
    EXPECT_EQ(batchSize(*cl), c.size);
    EXPECT_EQ(cl->chainCheck->state, ServerState::Serving);
  }
}

// The reads of a batch are answered as it ends, whatever the other batches
// of their moment wait for: on a near server, whose moment of twelve reads
// goes in four batches, blocks by number are not held by the batches of
// blocks by hash, which are never answered.
TEST_P(HttpBackendTest, AReadIsAnsweredWithItsOwnBatch) {
  auto c = client("/hashhangs");
  c->nearWithin = kLoadedLoopback;
  auto b = getExecutionApiBackend(c);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(await(probe("chainId")(b)), "ok");
  ASSERT_TRUE(nearServer(*c));
  RtBlockIdentifier byHash;
  byHash.kind = web3::BlockIdentifierKind::bidHash;
  byHash.hash = hashOf(0x11);
  auto hanging = b->getBlocks(std::vector<RtBlockIdentifier>(6, byHash), false);
  std::vector<RtBlockIdentifier> numbers;
  for (uint64_t n = 3; n <= 8; ++n) numbers.push_back(web3::blockId(n));
  auto quick = b->getBlocks(numbers, false);
  EXPECT_EQ(numbersOf(await(quick, 10000)), "3,4,5,6,7,8");
  EXPECT_FALSE(hanging.finished());
}

// A server that has served the chain, then answers a page with status 200
// (a gateway's, in front of it), is out of reach for now, as after a 502,
// and asked again on the next call; the same page from a server never
// checked is a URL of no JSON-RPC server, set aside.
TEST_P(HttpBackendTest, APageAfterServingIsOutOfReachForNow) {
  auto c = client("/ok");
  c->expectedChainId = UInt256(1);
  auto b = getExecutionApiBackend(c);
  ASSERT_TRUE(await(b->eth_getCode(addressOf(1), web3::blockId(1))).isOk());
  // The same client, now in front of the page.
  await(json_rpc::connect(c->httpClient, url("/html")));
  const ErrorTuple page{EngineError::BackendFetchError, R"(answered an HTML page "Welcome")", -1};
  auto failed = await(b->eth_getCode(addressOf(1), web3::blockId(1)));
  ASSERT_TRUE(failed.isErr());
  EXPECT_EQ(failed.error(), page);
  EXPECT_EQ(c->chainCheck->state, ServerState::Unreachable);
  // Its check finds the page too.
  auto checked = await(b->eth_getCode(addressOf(1), web3::blockId(1)));
  ASSERT_TRUE(checked.isErr());
  EXPECT_EQ(checked.error(), page);
  EXPECT_EQ(c->chainCheck->state, ServerState::Unreachable);
  EXPECT_FALSE(setAside(*c));
  await(json_rpc::connect(c->httpClient, url("/ok")));
  EXPECT_TRUE(await(b->eth_getCode(addressOf(1), web3::blockId(1))).isOk());
  EXPECT_EQ(c->chainCheck->state, ServerState::Serving);
}

// A loopback listener with room for connections that it never accepts: a
// connection to it is made and then hears nothing (a TLS handshake hangs);
// with `dark`, its one place is taken, and the kernel drops every later
// SYN, as a host gone dark does (a connection never made, no reset).
class SilentListener {
 public:
  explicit SilentListener(bool dark) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, dark ? 0 : 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!dark) return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A transaction whose request was never written goes to the next server,
// whatever ended it: its connection refused, a connection that the call's
// deadline cut before it was made (a host gone dark), a TLS handshake that
// hangs; and its server is not asked for it by its hash. One that may have
// been sent (its server read it and dropped the connection) is not sent
// again.
TEST_P(HttpBackendTest, ATransactionNeverSentGoesToTheNextServer) {
  httptest::RefusingPort refusing;
  SilentListener dark(true);
  SilentListener silent(false);
  const auto at = [](const std::string& scheme, int port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/ok";
  };
  struct Case {
    std::string what;
    std::string first;
    bool unsent;
  };
  const Case cases[] = {
      {"connection refused", at("http", refusing.port()), true},
      {"connect past the deadline", at("http", dark.port()), true},
      {"TLS handshake past the deadline", at("https", silent.port()), true},
      {"read whole, then dropped", url("/drop"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RpcVerificationEngineConf conf;
    conf.backendTimeoutMs = 400;
    auto engine = newEngine(conf);
    for (const auto& u : {c.first, url("/ok")})
      registerBackend(*engine, getExecutionApiBackend(clientAt(u)), kAllExecutionCapabilities);
    // The first is the faster, so the one chosen; the random source fixed
    // so that its one pick in 16 of any server is not the first choice.
    engine->servers[0].latency = 0.001;
    engine->servers[1].latency = 0.1;
    engine->rng.seed(1);
    web3::Hash32 own;
    own.data.fill(7);
    auto r = await(sendTransaction(engine, web3::Bytes{1, 2}, own), 10000);
    if (!c.unsent) {
      ASSERT_TRUE(r.isErr());
      EXPECT_NE(r.error().errMsg.find("was lost"), std::string::npos) << r.error().errMsg;
      continue;
    }
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 1);
    EXPECT_EQ(r->value, hashOf(0x99));
  }
}

// A read that its server's rate limit holds (a 429 asking for 2 s) and that
// the server then answers within the deadline is answered, though the
// whole took longer than the deadline; one the server then never answers
// is cut at the deadline of the server's own time.
TEST_P(HttpBackendTest, AReadsWaitForItsServersRateLimitIsNoPartOfTheDeadline) {
  struct Case {
    std::string mode;
    bool answered;
  };
  const Case cases[] = {{"/429thenlate", true}, {"/429thenhang", false}};
  std::vector<EngineRef> engines;
  std::vector<EngineFuture<Attributed<BlockObjectRef>>> reads;
  for (const auto& c : cases) {
    RpcVerificationEngineConf conf;
    conf.backendTimeoutMs = 3000;
    auto engine = newEngine(conf);
    auto client = clientAt(url(c.mode));
    client->checkTimeout = orvane::seconds(3);
    registerBackend(*engine, getExecutionApiBackend(client), kAllExecutionCapabilities);
    reads.push_back(callBackend(engine, BackendCapability::GetBlockByNumber, [](ExecutionApiBackend& b) {
      return b.eth_getBlockByNumber(web3::blockId(16), false);
    }));
    engines.push_back(std::move(engine));
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    auto r = await(reads[i], 20000);
    if (cases[i].answered) {
      ASSERT_TRUE(r) << r.error().errMsg;
      EXPECT_EQ(web3::toU64(r->value->number), 16u);
      // Its latency is the server's answer, not the wait beside it.
      ASSERT_TRUE(engines[i]->servers[0].latency);
      EXPECT_LT(*engines[i]->servers[0].latency, 3.0);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_TRUE(r.error().errMsg.ends_with("no answer within 3 s (--backend-timeout)")) << r.error().errMsg;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpBackendTest, ::testing::Values("http"));

class WebSocketBackendTest : public BackendTest {};

TEST_P(WebSocketBackendTest, EndedConnectionReconnectsOnTheNextCall) {
  auto b = getExecutionApiBackend(client("/closeafter"));
  EXPECT_EQ(await(probe("chainId")(b)), "ok");
  nextRequest();
  httptest::loopUntil([&] { return clients_.back()->wsClient->transport == nullptr; });
  ASSERT_EQ(clients_.back()->wsClient->transport, nullptr) << "the server did not close the connection";
  EXPECT_EQ(await(probe("code")(b)), "ok");
  EXPECT_NE(nextRequest().find("\"method\":\"eth_getCode\""), std::string::npos);
}

// A server that closes the connection for a message too big (1009, as the
// ws package does past its maxPayload, before reading it) refused that
// request for its size: a batch over it is asked again in smaller ones,
// and a single call over it fails as a limit of that request, told by the
// close's meaning, its server still in reach and not paid for it.
TEST_P(WebSocketBackendTest, AMessageTooBigIsALimitOfThatRequest) {
  auto c = client("/maxpayload");
  c->expectedChainId = UInt256(1);
  auto b = getExecutionApiBackend(c);
  std::vector<RtBlockIdentifier> ids;
  for (uint64_t n = 3; n <= 12; ++n) ids.push_back(web3::blockId(n));
  EXPECT_EQ(numbersOf(await(b->getBlocks(ids, false))), "3,4,5,6,7,8,9,10,11,12");
  EXPECT_LT(batchSize(*c), ids.size());
  auto r = await(b->eth_getProof(addressOf(1), std::vector<Bytes32>(20), web3::blockId(1)));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            (ErrorTuple{EngineError::BackendFetchError, "the server closed the connection: 1009 message too big", -1}));
  EXPECT_EQ(r.error().cause, FailureCause::TooLarge);
  EXPECT_EQ(outcomeOf(r.error(), BackendCapability::GetProof), CallOutcome::RequestLimit);
  EXPECT_EQ(c->chainCheck->state, ServerState::Serving) << "a close for a message too big put the server out of reach";
  BackendRegistry<ExecutionApiBackend> registry(BackendKind::Execution);
  const int64_t idx = registry.add(b, kAllExecutionCapabilities);
  ErrorTuple paid = r.error();
  paid.backendIdx = idx;
  registry.penalize(paid);
  EXPECT_EQ(registry.server(idx).score, BackendScore{}) << "the server paid for the request's size";
  EXPECT_EQ(await(probe("code")(b)), "ok");
}

// A transaction on a WebSocket server whose connection has ended, and
// whose host has gone dark since: the new connection is never made, the
// call is cut at the deadline with nothing of it written, and it goes to
// the next server.
TEST_P(WebSocketBackendTest, ATransactionWhoseReconnectHangsGoesToTheNextServer) {
  auto gone = client("/closeafter");
  EXPECT_EQ(await(probe("chainId")(getExecutionApiBackend(gone))), "ok");
  nextRequest();
  httptest::loopUntil([&] { return gone->wsClient->transport == nullptr; });
  ASSERT_EQ(gone->wsClient->transport, nullptr) << "the server did not close the connection";
  SilentListener dark(true);
  gone->url = "ws://127.0.0.1:" + std::to_string(dark.port()) + "/ok";
  RpcVerificationEngineConf conf;
  conf.backendTimeoutMs = 400;
  auto engine = newEngine(conf);
  registerBackend(*engine, getExecutionApiBackend(gone), kAllExecutionCapabilities);
  registerBackend(*engine, getExecutionApiBackend(client("/ok")), kAllExecutionCapabilities);
  engine->servers[0].latency = 0.001;
  engine->servers[1].latency = 0.1;
  web3::Hash32 own;
  own.data.fill(7);
  auto r = await(sendTransaction(engine, web3::Bytes{1, 2}, own), 10000);
  ASSERT_TRUE(r) << r.error().errMsg;
  EXPECT_EQ(r->backendIdx, 1);
}

// A server that answers the upgrade as one that serves HTTP only (200, no
// upgrade) will not speak WebSocket later: set aside, the text naming the
// scheme to use.
TEST_P(WebSocketBackendTest, AnUpgradeAnsweredAsPlainHttpIsSetAsideNamingTheScheme) {
  auto c = init(url("/upgrade200")).get();
  clients_.push_back(c);
  auto started = await(start(c));
  ASSERT_TRUE(started.isErr());
  EXPECT_NE(started.error().errMsg.find("Header code: 200"), std::string::npos) << started.error().errMsg;
  EXPECT_EQ(peer_->readLineLooping(), "upgrade /upgrade200");
  // Kept as the proxy keeps a WebSocket server out of reach at start.
  c->started = true;
  c->expectedChainId = UInt256(1);
  auto r = await(getExecutionApiBackend(c)->eth_getCode(addressOf(1), web3::blockId(1)));
  EXPECT_EQ(c->chainCheck->state, ServerState::NoWebSocket);
  EXPECT_TRUE(setAside(*c));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError,
                                   strelko::redactedUrl(url("/upgrade200")) +
                                       " answers HTTP, not WebSocket (status 200): use http://",
                                   -1}));
}

// A server that accepts and never answers the upgrade holds a connection
// attempt no longer than the check's bound: the next check connects anew
// (a second upgrade request), rather than wait on the first attempt's own
// two minutes.
TEST_P(WebSocketBackendTest, AnUpgradeNeverAnsweredIsGivenUpAtTheChecksBound) {
  auto c = init(url("/upgradehang")).get();
  clients_.push_back(c);
  c->started = true;
  c->expectedChainId = UInt256(1);
  c->checkTimeout = orvane::milliseconds(300);
  for (int round = 0; round < 2; ++round) {
    auto r = await(checkChain(c), 10000);
    ASSERT_TRUE(r.isErr()) << round;
    EXPECT_EQ(r.error().errType, EngineError::BackendFetchError) << round;
    EXPECT_EQ(c->chainCheck->state, ServerState::Unreachable) << round;
    EXPECT_EQ(peer_->readLineLooping(), "upgrade /upgradehang") << round;
    // The attempt ends, cancelled, a few turns of the loop later.
    httptest::loopUntil([&] { return c->reconnecting.finished(); }, 2000);
    ASSERT_TRUE(c->reconnecting.finished()) << round;
  }
}

// A server that cannot read a call answers it with a parse error whose id
// is null, while other calls wait on the connection: that call fails with
// the server's words once the others are answered, at once, not at its
// deadline; the others are answered, on the same connection.
TEST_P(WebSocketBackendTest, ANullIdErrorAmongSeveralWaitingFailsOnlyItsOwnCall) {
  auto c = client("/unreadws");
  c->expectedChainId = UInt256(1);
  auto b = getExecutionApiBackend(c);
  EXPECT_EQ(await(probe("code")(b)), "ok");
  web3::FilterOptions filter;
  filter.fromBlock = results::ok(web3::blockId(1));
  auto logs = b->eth_getLogs(filter);
  auto fees = b->eth_feeHistory(Quantity{16}, web3::blockId("latest"), {});
  auto code = b->eth_getCode(addressOf(1), web3::blockId(1));
  auto fee = await(fees);
  ASSERT_TRUE(fee.isErr());
  EXPECT_EQ(fee.error().errMsg, R"({"code":-32700,"message":"Parse error"})");
  EXPECT_EQ(fee.error().cause, FailureCause::ErrorObject);
  auto logged = await(logs);
  ASSERT_TRUE(logged.isOk()) << logged.error().errMsg;
  EXPECT_EQ(logged.get().size(), 1u);
  auto coded = await(code);
  EXPECT_TRUE(coded.isOk()) << coded.error().errMsg;
  // The WebSocket connection, and this request's own.
  EXPECT_EQ(httptest::runBeside({"curl", "-sS", "http://127.0.0.1:" + std::to_string(port_) + "/connections"}).out,
            "2");
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketBackendTest, ::testing::Values("ws"));

// A beacon node given as an execution server (the fake beacon server, which
// answers a path it does not serve as beacon nodes do: 404 with the API's
// JSON error body): the check asks it the beacon genesis, and names it.
class BeaconServerAsExecution : public beacon_chain::resttest::BeaconRestPeerTest {};

TEST_F(BeaconServerAsExecution, IsSetAsideAsABeaconServer) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  auto c = init(url).get();
  ASSERT_TRUE(await(start(c)).isOk());
  c->expectedChainId = UInt256(1);
  auto r = await(getExecutionApiBackend(c)->eth_getCode(addressOf(1), web3::blockId(1)));
  EXPECT_EQ(c->chainCheck->state, ServerState::NotJsonRpc);
  EXPECT_TRUE(setAside(*c));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(
      r.error(),
      (ErrorTuple{EngineError::BackendError,
                  url + " is not a JSON-RPC server (it is a beacon REST server: give it as --beacon-api-url)", -1}));
  // Asked its chain, then its genesis, nothing more.
  std::vector<std::string> asked;
  for (std::string line = peer_->readLine(500); !line.empty(); line = peer_->readLine(200)) asked.push_back(line);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].rfind("req / ", 0), 0u) << asked[0];
  EXPECT_EQ(asked[1].rfind("req /eth/v1/beacon/genesis ", 0), 0u) << asked[1];
  await(stop(c));
}

}  // namespace
}  // namespace verified_proxy
