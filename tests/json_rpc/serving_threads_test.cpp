// The JSON-RPC HTTP server with serving threads: connections served on
// threads of their own while this thread's loop routes every call. Plain
// blocking clients on threads beside the loop pipeline their requests;
// every answer must come back on its own connection, in request order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_rpc/router.hpp"
#include "json_rpc/servers/httpserver.hpp"
#include "orvane/http/http_fixture.hpp"
#include "orvane/timer.hpp"
#include "test_router.hpp"
#include "verified_proxy/api/call_shelf.hpp"

namespace {

using namespace json_rpc;

struct Answer {
  int status = 0;
  std::string body;
  bool closes = false;  // the head says the connection ends with it
};

// One blocking client connection.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  bool sendRaw(const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Requests posted one after another, written at once.
  bool send(const std::vector<std::string>& bodies, const std::string& extraHeaders = "") {
    std::string out;
    for (const auto& b : bodies) {
      out += "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extraHeaders +
             "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    }
    return sendRaw(out);
  }

  // The next answer; none when the connection ended (or nothing came in
  // `ms`).
  std::optional<Answer> read(int ms = 30000) {
    for (;;) {
      if (auto a = parse()) return a;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // The peer closed the connection (within `ms`), nothing unread before.
  bool closedByPeer(int ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  std::optional<Answer> parse() {
    const size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    Answer a;
    a.status = std::stoi(in_.substr(9, 3));
    size_t length = 0;
    std::string lower = in_.substr(0, head + 2);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::stoul(lower.substr(at + 18));
    a.closes = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    if (in_.size() < head + 4 + length) return std::nullopt;
    a.body = in_.substr(head + 4, length);
    in_.erase(0, head + 4 + length);
    return a;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Runs each client on a thread of its own while this thread's loop runs.
void runClients(std::vector<std::function<void()>> clients) {
  std::atomic<size_t> finished{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&finished, c] {
      c();
      ++finished;
    });
  httptest::loopUntil([&] { return finished.load() == threads.size(); }, 120000);
  for (auto& t : threads) t.join();
}

std::string call(const std::string& method, const std::string& params, int id) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" + std::to_string(id) + "}";
}
std::string result(const std::string& value, int id) {
  return R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":)" + std::to_string(id) + "}";
}

class ServingThreadsTest : public httptest::LeakCheck {
 protected:
  RpcHttpServerRef startServer(size_t threads, ServerLimits limits = {}, std::vector<HttpAuthHook> hooks = {},
                               AnswerHere here = {}) {
    auto s = newRpcHttpServer(jrpctest::testRouter(), std::move(hooks));
    s->serverFlags = {orvane::HttpServerFlags::Http11Pipeline};
    s->limits = limits;
    s->servingThreads = threads;
    s->answerHere = std::move(here);
    addHttpServer(s, orvane::initTAddress("127.0.0.1", 0));
    start(s);
    port_ = s->httpServers.at(0)->address.port;
    return s;
  }
  void shutdown(const RpcHttpServerRef& s, orvane::Duration grace = {}) {
    httptest::await(stop(s));
    httptest::await(finishInFlight(s, grace));
    httptest::await(closeWait(s));
  }
  int port_ = 0;
};

// Many clients at once over several threads, each pipelining quick and
// delayed calls: the delayed ones finish out of order on the routing loop,
// and every connection still gets its answers in the order it asked.
TEST_F(ServingThreadsTest, PipelinedAnswersComeBackInOrderOnTheirConnection) {
  auto s = startServer(3);
  constexpr int kClients = 12;
  constexpr int kCalls = 30;
  std::vector<std::vector<Answer>> got(kClients);
  std::vector<std::function<void()>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &got] {
      RawConn conn(port_);
      if (!conn.connected()) return;
      std::vector<std::string> bodies;
      for (int i = 0; i < kCalls; ++i) {
        const int id = c * 1000 + i;
        // Every third call waits a little, later ones less: they end
        // before the ones sent ahead of them.
        if (i % 3 == 0)
          bodies.push_back(call("slow", "[" + std::to_string(30 - i) + "," + std::to_string(id) + "]", id));
        else bodies.push_back(call("echo", "[\"c" + std::to_string(id) + "\"]", id));
      }
      if (!conn.send(bodies)) return;
      for (int i = 0; i < kCalls; ++i) {
        auto a = conn.read();
        if (!a) return;
        got[static_cast<size_t>(c)].push_back(*a);
      }
    });
  }
  runClients(std::move(clients));
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(got[static_cast<size_t>(c)].size(), static_cast<size_t>(kCalls)) << "client " << c;
    for (int i = 0; i < kCalls; ++i) {
      const int id = c * 1000 + i;
      const Answer& a = got[static_cast<size_t>(c)][static_cast<size_t>(i)];
      EXPECT_EQ(a.status, 200);
      const std::string want =
          i % 3 == 0 ? result(std::to_string(id), id) : result("\"c" + std::to_string(id) + "\"", id);
      EXPECT_EQ(a.body, want) << "client " << c << " call " << i;
    }
  }
  shutdown(s);
}

// Hooks run on the serving threads and may answer a request themselves.
TEST_F(ServingThreadsTest, HooksAnswerOnTheServingThreads) {
  HttpAuthHook deny = [](orvane::HttpRequestRef request) -> orvane::Future<std::optional<orvane::HttpResponseRef>> {
    if (!request->headers.contains("x-deny")) co_return std::nullopt;
    auto answering = orvane::respond(request, vesmar::HttpCode::Http403, "denied");
    co_return co_await answering;
  };
  auto s = startServer(2, {}, {deny});
  std::vector<Answer> got;
  runClients({[this, &got] {
    for (const std::string& extra : {std::string(), std::string("X-Deny: 1\r\n")}) {
      RawConn conn(port_);
      if (!conn.send({call("echo", "[1]", 1)}, extra)) return;
      if (auto a = conn.read()) got.push_back(*a);
    }
  }});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, result("1", 1));
  EXPECT_EQ(got[1].status, 403);
  EXPECT_EQ(got[1].body, "denied");
  shutdown(s);
}

// A stop lets the calls in flight finish within the grace period and
// answers the others "shutting down", each on the thread serving it.
TEST_F(ServingThreadsTest, StopAnswersCallsStillOpenShuttingDown) {
  auto s = startServer(2);
  std::vector<std::optional<Answer>> got(4);
  std::vector<std::function<void()>> clients;
  for (int c = 0; c < 4; ++c) {
    // Two calls end within the grace, two would take far longer.
    const std::string ms = c < 2 ? "100" : "60000";
    clients.emplace_back([this, c, ms, &got] {
      RawConn conn(port_);
      if (!conn.send({call("slow", "[" + ms + "," + std::to_string(c) + "]", c)})) return;
      got[static_cast<size_t>(c)] = conn.read();
    });
  }
  std::atomic<size_t> finished{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&finished, c] {
      c();
      ++finished;
    });
  httptest::loopUntil([&] { return s->answering.size() == 4; });
  ASSERT_EQ(s->answering.size(), 4u);
  httptest::await(stop(s));
  httptest::await(finishInFlight(s, orvane::seconds(2)));
  httptest::loopUntil([&] { return finished.load() == threads.size(); });
  for (auto& t : threads) t.join();
  httptest::await(closeWait(s));
  for (int c = 0; c < 4; ++c) {
    ASSERT_TRUE(got[static_cast<size_t>(c)].has_value()) << c;
    const Answer& a = *got[static_cast<size_t>(c)];
    if (c < 2) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, result(std::to_string(c), c));
    } else {
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body, kShuttingDownAnswer);
    }
  }
}

// From the end of the stop's grace, on the loop and on a serving thread
// alike, a request is answered "shutting down" as soon as the server sees
// it: one that comes after, on a connection kept from before the stop, at
// once, its body neither waited for (this one never comes) nor read; one
// whose body was still coming in, once it is in, instead of being routed.
// Either answer tells the client that its connection ends, which it does.
TEST_F(ServingThreadsTest, RequestsAfterTheGraceAreRefusedAndEndTheirConnection) {
  const std::string late = call("echo", "[2]", 2);
  const std::string lateHead =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(late.size()) + "\r\n\r\n";
  for (size_t threads : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(threads);
    auto s = startServer(threads);
    std::atomic<int> step{0};
    std::optional<Answer> before, after, halfway;
    bool afterClosed = false, halfwayClosed = false;
    std::thread client([&] {
      RawConn kept(port_), slow(port_);
      if (kept.send({call("echo", "[1]", 1)})) before = kept.read();
      if (!slow.sendRaw(lateHead + late.substr(0, 10))) return;
      step = 1;
      while (step.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (slow.sendRaw(late.substr(10))) halfway = slow.read();
      if (kept.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")) after = kept.read();
      halfwayClosed = slow.closedByPeer();
      afterClosed = kept.closedByPeer();
      step = 3;
    });
    httptest::loopUntil([&] { return step.load() >= 1; });
    // Time for the server to take the slow request's head and wait for the
    // rest of its body.
    httptest::await(orvane::sleepAsync(orvane::milliseconds(300)));
    httptest::await(stop(s));
    httptest::await(finishInFlight(s, {}));
    step = 2;
    httptest::loopUntil([&] { return step.load() >= 3; }, 60000);
    client.join();
    httptest::await(closeWait(s));
    ASSERT_TRUE(before && after && halfway);
    EXPECT_EQ(before->body, result("1", 1));
    EXPECT_FALSE(before->closes);
    for (const Answer* a : {&*halfway, &*after}) {
      EXPECT_EQ(a->status, 503);
      EXPECT_EQ(a->body, kShuttingDownAnswer);
      EXPECT_TRUE(a->closes);
    }
    EXPECT_TRUE(halfwayClosed);
    EXPECT_TRUE(afterClosed);
  }
}

// Closing without a grace period: the connections go, and so do the calls
// their threads gave up on, on the routing loop too.
TEST_F(ServingThreadsTest, ClosingGivesUpTheCallsOfTheClosedConnections) {
  auto s = startServer(2);
  std::optional<Answer> got;
  std::atomic<bool> done{false};
  std::thread client([&] {
    RawConn conn(port_);
    if (conn.send({call("slow", "[60000,1]", 1)})) got = conn.read();
    done = true;
  });
  httptest::loopUntil([&] { return s->answering.size() == 1; });
  ASSERT_EQ(s->answering.size(), 1u);
  httptest::await(stop(s));
  httptest::await(closeWait(s));
  httptest::loopUntil([&] { return done.load() && s->answering.empty(); });
  client.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(s->answering.empty());
}

// Large bodies on every thread draw on the one budget of the routing loop:
// a request holds its share there until its answer is written, those that
// fit together are read at once, one larger than the whole budget is
// refused, and every share is back once the connections are gone.
TEST_F(ServingThreadsTest, LargeBodiesShareTheServersBudget) {
  ServerLimits limits;
  limits.requestBudget = orvane::makeRef<orvane::ByteBudget>(512 * 1024);
  const orvane::ByteBudgetRef budget = limits.requestBudget;
  auto s = startServer(3, limits);
  const std::string big(160 * 1024, 'a');

  // Held while its call is being answered.
  const std::string held = call("slow", "[1000,\"" + big + "\"]", 7);
  std::optional<Answer> slow;
  std::atomic<bool> slowDone{false};
  std::thread holder([&] {
    RawConn conn(port_);
    if (conn.send({held})) slow = conn.read();
    slowDone = true;
  });
  // Its body and what it decodes into, beyond the uncounted part.
  const auto text = std::make_shared<const std::string>(held);
  const size_t decoded = decodedBytes(decodeRequestBatch(*text, RequestDecoding{text}));
  const int64_t share = static_cast<int64_t>(held.size() + decoded) - orvane::kUncountedRequestBytes;
  httptest::loopUntil([&] { return budget->available() == budget->limit() - share; });
  EXPECT_EQ(budget->available(), budget->limit() - share);
  httptest::loopUntil([&] { return slowDone.load(); });
  holder.join();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, result("\"" + big + "\"", 7));

  // Each of these takes about 96 KiB beyond the uncounted part: five fit.
  std::vector<std::optional<Answer>> got(5);
  std::vector<std::function<void()>> clients;
  for (int c = 0; c < 5; ++c) {
    clients.emplace_back([this, c, &big, &got] {
      RawConn conn(port_);
      if (!conn.send({call("echo", "[\"" + big + "\"]", c)})) return;
      got[static_cast<size_t>(c)] = conn.read();
    });
  }
  std::optional<Answer> tooLarge;
  clients.emplace_back([this, &tooLarge] {
    RawConn conn(port_);
    // The head alone: the answer comes before any of the body is read.
    if (!conn.sendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n")) return;
    tooLarge = conn.read();
  });
  runClients(std::move(clients));
  for (int c = 0; c < 5; ++c) {
    ASSERT_TRUE(got[static_cast<size_t>(c)].has_value()) << c;
    EXPECT_EQ(got[static_cast<size_t>(c)]->status, 200);
    EXPECT_EQ(got[static_cast<size_t>(c)]->body, result("\"" + big + "\"", c));
  }
  ASSERT_TRUE(tooLarge.has_value());
  EXPECT_EQ(tooLarge->status, 413);
  shutdown(s);
  EXPECT_EQ(budget->available(), budget->limit());
  EXPECT_EQ(budget->waiting(), 0u);
}

// What a body decodes into counts under the request budget beside the
// body, on the loop and on serving threads alike, whichever answers it:
// one whose parameters are copies (not written compact) needs about twice
// its size and does not fit, one whose parameters borrow from it does; bad
// bodies are refused -32700 where they were read.
TEST_F(ServingThreadsTest, DecodedFormsCountUnderTheBudget) {
  const std::string big(150 * 1024, 'a');
  const std::string borrowing = call("echo", R"([{"k":")" + big + R"("}])", 1);
  const std::string copied = call("echo", R"([{ "k" : ")" + big + R"(" }])", 2);
  const std::string trailing = call("echo", "[3]", 3) + "xyz";
  // Answers every call itself on the serving threads.
  const AnswerHere answerAll = [](const RequestBatchRx& request) -> std::optional<std::string> {
    if (request.kind != ReBatchKind::rbkSingle || !request.single.id) return std::nullopt;
    ResponseTx resp;
    resp.kind = ResponseKind::rkResult;
    resp.result = JsonString{"\"here\""};
    resp.id = *request.single.id;
    return encodeResponse(resp);
  };
  struct Case {
    size_t threads;
    bool answeredHere;
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, answered there: " << c.answeredHere);
    ServerLimits limits;
    limits.requestBudget = orvane::makeRef<orvane::ByteBudget>(200 * 1024);
    const orvane::ByteBudgetRef budget = limits.requestBudget;
    auto s = startServer(c.threads, limits, {}, c.answeredHere ? answerAll : AnswerHere{});
    std::vector<std::optional<Answer>> got(3);
    runClients({[&] {
      // One connection each: the refusal of a body may close its own.
      const std::string bodies[] = {borrowing, copied, trailing};
      for (size_t i = 0; i < got.size(); ++i) {
        RawConn conn(port_);
        if (conn.send({bodies[i]})) got[i] = conn.read();
      }
    }});
    ASSERT_TRUE(got[0] && got[1] && got[2]);
    EXPECT_EQ(got[0]->status, 200);
    EXPECT_EQ(got[0]->body, c.answeredHere ? result("\"here\"", 1) : result(R"({"k":")" + big + R"("})", 1));
    EXPECT_EQ(got[1]->status, 413);
    EXPECT_EQ(got[2]->status, 200);
    EXPECT_EQ(
        got[2]->body,
        R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unexpected text after the JSON value"},"id":null})");
    shutdown(s);
    EXPECT_EQ(budget->available(), budget->limit());
  }
}

// A routing that fails on the server's loop (no request can make one fail:
// the test does) is answered as the server's own failure, 503, whether the
// loop or a serving thread serves the request.
TEST_F(ServingThreadsTest, AFailedRoutingIsAnsweredAsTheServersFailure) {
  struct Failing {
    Failing() {
      failRoutingsForTesting([] { throw results::ValueError("no routing now"); });
    }
    ~Failing() { failRoutingsForTesting(nullptr); }
  } failing;
  for (size_t threads : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(threads);
    auto s = startServer(threads);
    std::optional<Answer> got;
    runClients({[&] {
      RawConn conn(port_);
      if (conn.send({call("echo", "[1]", 1)})) got = conn.read();
    }});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 503);
    EXPECT_TRUE(got->closes);
    shutdown(s);
  }
}

// The listener's cap holds across the threads: with two connections
// allowed over three threads, a third connection closes one that waits
// idle on its client, and is served.
TEST_F(ServingThreadsTest, ConnectionCapHoldsAcrossThreads) {
  ServerLimits limits;
  limits.maxConnections = 2;
  auto s = startServer(3, limits);
  int answered = 0, closed = 0;
  bool thirdServed = false;
  runClients({[&] {
    RawConn a(port_), b(port_);
    for (RawConn* conn : {&a, &b}) {
      if (!conn->send({call("echo", "[1]", 1)})) return;
      if (conn->read()) ++answered;
    }
    // A connection whose answer its client has read may not yet be back to
    // waiting on it when the third one comes (its thread has not moved on
    // from the write on a loaded machine): the third is refused then with a
    // 503, and tries again as a client would.
    std::optional<RawConn> c;
    for (int attempt = 0; attempt < 100 && !thirdServed; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.emplace(port_);
      if (!c->send({call("echo", "[3]", 3)})) continue;
      auto got = c->read();
      thirdServed = got && got->body == result("3", 3);
    }
    // One of the first two went to make room; the other still serves.
    for (RawConn* conn : {&a, &b}) {
      if (!conn->send({call("echo", "[2]", 2)})) {
        ++closed;
        continue;
      }
      auto got = conn->read();
      if (!got) ++closed;
      else if (got->body == result("2", 2)) ++answered;
    }
  }});
  EXPECT_TRUE(thirdServed);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(answered, 3);
  shutdown(s);
}

// Calls answered on the serving threads from a shelf the loop keeps, while
// the loop moves the value they answer and empties the shelf in the same
// turn, before it counts the move as made: no client that saw a move made
// gets the value from before it, and each answer carries its own id.
TEST_F(ServingThreadsTest, AnswersFromTheShelfNeverPredateTheLastMove) {
  using verified_proxy::CallShelf;
  using verified_proxy::ShelfWindow;
  CallShelf shelf;
  uint64_t head = 1;               // the loop's own
  std::atomic<uint64_t> moved{1};  // the last move the loop has made
  std::atomic<int> aside{0}, routed{0};
  const ShelfWindow window{[] { return uint64_t{5}; }, 0, 10};
  const auto hashOf = [](uint64_t v) {
    eth::Hash32 h{};
    for (int i = 0; i < 8; ++i) h.data[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return h;
  };
  const auto bytesOf = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
  };
  const auto textOf = [](const std::vector<uint8_t>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string t = "\"0x";
    for (uint8_t c : b) t += {kHex[c >> 4], kHex[c & 15]};
    return t + "\"";
  };

  RpcRouter router;
  // On the loop: the value now, left on the shelf as a memo hit leaves it.
  register_(router, "value", [&](RequestParamsRx) -> orvane::Future<JsonString> {
    ++routed;
    shelf.put(hashOf(head), window, "k", bytesOf(head));
    co_return JsonString{textOf(bytesOf(head))};
  });
  auto s = newRpcHttpServer(router);
  s->serverFlags = {orvane::HttpServerFlags::Http11Pipeline};
  s->servingThreads = 4;
  s->answerHere = [&](const RequestBatchRx& request) -> std::optional<std::string> {
    if (request.kind != ReBatchKind::rbkSingle || request.single.method != "value" || !request.single.id)
      return std::nullopt;
    auto out = shelf.find("k");
    if (!out) return std::nullopt;
    ++aside;
    ResponseTx resp;
    resp.kind = ResponseKind::rkResult;
    resp.result = JsonString{textOf(*out)};
    resp.id = *request.single.id;
    return encodeResponse(resp);
  };
  addHttpServer(s, orvane::initTAddress("127.0.0.1", 0));
  start(s);
  port_ = s->httpServers.at(0)->address.port;

  // The loop moves the value every millisecond: the shelf is emptied, then
  // the move counts as made; every other move the shelf is filled at once.
  bool done = false;
  auto mover = [&]() -> orvane::Future<void> {
    while (!done) {
      co_await orvane::sleepAsync(orvane::milliseconds(1));
      ++head;
      shelf.clear();
      moved.store(head, std::memory_order_release);
      if (head % 2 == 0) shelf.put(hashOf(head), window, "k", bytesOf(head));
    }
  };
  auto moving = mover();

  constexpr int kClients = 8;
  constexpr int kCalls = 400;
  std::atomic<int> stale{0}, wrong{0}, answered{0};
  std::vector<std::function<void()>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawConn conn(port_);
      for (int i = 0; i < kCalls && conn.connected(); ++i) {
        const int id = c * 10000 + i;
        const uint64_t floor = moved.load(std::memory_order_acquire);
        if (!conn.send({call("value", "[]", id)})) return;
        auto a = conn.read();
        if (!a) return;
        ++answered;
        const std::string prefix = R"({"jsonrpc":"2.0","result":"0x)";
        const std::string suffix = R"(","id":)" + std::to_string(id) + "}";
        if (a->body.rfind(prefix, 0) != 0 || a->body.size() != prefix.size() + 16 + suffix.size() ||
            a->body.substr(prefix.size() + 16) != suffix) {
          ++wrong;
          continue;
        }
        const uint64_t v = std::stoull(a->body.substr(prefix.size(), 16), nullptr, 16);
        if (v < floor || v > moved.load(std::memory_order_acquire)) ++stale;
      }
    });
  }
  runClients(std::move(clients));
  done = true;
  httptest::await(moving);
  EXPECT_EQ(answered.load(), kClients * kCalls);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  // Both ways were taken, many times.
  EXPECT_GT(aside.load(), 0);
  EXPECT_GT(routed.load(), 0);
  EXPECT_GT(head, 10u);
  shutdown(s);
}

}  // namespace
