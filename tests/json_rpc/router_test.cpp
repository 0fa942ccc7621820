// The router's answers: exact texts for every failure class, notifications,
// and batch order when a later call finishes first.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "json_rpc/router.hpp"
#include "orvane/http/http_fixture.hpp"
#include "test_router.hpp"

namespace {

using namespace json_rpc;

std::string answer(const RpcRouter& r, const std::string& text) { return httptest::await(route(r, text)); }

struct Case {
  const char* request;
  const char* answer;
};

TEST(Router, Answers) {
  const RpcRouter r = jrpctest::testRouter();
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","params":[{"a":[1,"x"]}],"id":1})",
       R"({"jsonrpc":"2.0","result":{"a":[1,"x"]},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":["s"],"id":"abc"})",
       R"({"jsonrpc":"2.0","result":"s","id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":null})", R"({"jsonrpc":"2.0","result":null,"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":[1]})", ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {R"({"jsonrpc":"2.0","method":"fail"})", ""},
      {R"({"jsonrpc":"2.0","method":"foo","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'foo' is not a registered RPC method"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"ECHO","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'ECHO' is not a registered RPC method"},"id":7})"},
      {"[]",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Batch must contain at least one message"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"echo","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON-RPC version, want=\"2.0\" got=\"1.0\""},"id":null})"},
      {"not json",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"RequestBatch must be either array or object, got=Null"},"id":null})"},
      {"{]", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"string expected"},"id":null})"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unknown character"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"echo","id":1},1])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"'{' expected"},"id":null})"},
      // A lone low surrogate is not text: it is refused, not echoed back.
      {R"({"jsonrpc":"2.0","method":"\udc00x","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unicode surrogates must be followed by another unicode character"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":1.5})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid integer value"},"id":null})"},
      // One value and more text, or two values: not one JSON value, so no
      // call of it runs.
      {R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1}xyz)",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unexpected text after the JSON value"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1}{"jsonrpc":"2.0","method":"echo","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unexpected text after the JSON value"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"echo","id":1}] [{"jsonrpc":"2.0","method":"echo","id":2}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"unexpected text after the JSON value"},"id":null})"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[1],\"id\":1}\r\n",
       R"({"jsonrpc":"2.0","result":1,"id":1})"},
      {R"({"jsonrpc":"2.0","method":"failParams","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"`failParams` raised an exception","data":"bad \"address\""},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"failRemote","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"`failRemote` raised an exception","data":"server error"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"failLocal","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32010,"message":"local reason","data":7},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"failApp","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":3,"message":"custom failure"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"failAppData","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-31000,"message":"custom failure","data":{"k":[1]}},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"fail","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"`fail` raised an exception","data":"it broke"},"id":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(r, c.request), c.answer) << c.request;
  EXPECT_EQ(wrapError(-32600, "Invalid Request"),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})");
}

// A handler that ends cancelled without the call being cancelled is still
// answered, alone or in a batch; a call cancelled from outside (a server's
// stop) ends cancelled, for the server to answer as it stops.
TEST(Router, AHandlerCancelledInsideIsAnswered) {
  const RpcRouter r = jrpctest::testRouter();
  const std::string error = R"("error":{"code":-32000,"message":"`cancelledInside` raised an exception",)"
                            R"("data":"the request was cancelled inside the server"})";
  EXPECT_EQ(answer(r, R"({"jsonrpc":"2.0","method":"cancelledInside","id":5})"),
            R"({"jsonrpc":"2.0",)" + error + R"(,"id":5})");
  EXPECT_EQ(
      answer(
          r,
          R"([{"jsonrpc":"2.0","method":"cancelledInside","id":1},{"jsonrpc":"2.0","method":"echo","params":[2],"id":2}])"),
      R"([{"jsonrpc":"2.0",)" + error + R"(,"id":1},{"jsonrpc":"2.0","result":2,"id":2}])");
  auto stopped = route(r, std::string_view(R"({"jsonrpc":"2.0","method":"slow","params":[10000,1],"id":1})"));
  orvane::cancelSoon(stopped);
  httptest::loopUntil([&] { return stopped.finished(); });
  EXPECT_TRUE(stopped.cancelled());
}

TEST(Router, BatchKeepsOrderWhenALaterCallFinishesFirst) {
  const RpcRouter r = jrpctest::testRouter();
  // The first call takes 200 ms, the third none; the second is a notification.
  const std::string batch = R"([{"jsonrpc":"2.0","method":"slow","params":[200,"first"],"id":1},)"
                            R"({"jsonrpc":"2.0","method":"echo","params":[2]},)"
                            R"({"jsonrpc":"2.0","method":"slow","params":[0,"third"],"id":3},)"
                            R"({"jsonrpc":"2.0","method":"missing","id":4}])";
  EXPECT_EQ(
      answer(r, batch),
      R"([{"jsonrpc":"2.0","result":"first","id":1},{"jsonrpc":"2.0","result":"third","id":3},)"
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"'missing' is not a registered RPC method"},"id":4}])");
  EXPECT_EQ(answer(r, R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"fail"}])"), "");
}

// Routers that share a call gate run at most its count of calls at once,
// the calls of a batch each counting: the next ones wait their turn in
// arrival order, and those past the queue are refused at once. Every slot
// comes back, also from a call cancelled while it waits.
TEST(Router, CallGateBoundsCallsAcrossRouters) {
  RpcRouter a = jrpctest::testRouter();
  a.limits.callGate = orvane::makeRef<CallGate>(2, 2);
  RpcRouter b = a;  // another listener's copy, the same gate
  const auto slow = [](int id) {
    return R"({"jsonrpc":"2.0","method":"slow","params":[300,)" + std::to_string(id) + R"(],"id":)" +
           std::to_string(id) + "}";
  };
  const std::string refused = R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"too many calls in flight"},"id":)";
  auto first = route(a, "[" + slow(1) + "," + slow(2) + "]");  // both run
  auto third = route(b, slow(3));                              // waits
  auto cancelled = route(a, slow(9));                          // waits, then is cancelled
  auto fourth = route(b, slow(4));                             // past the queue
  auto fifth = route(a, slow(5));
  EXPECT_EQ(httptest::await(fourth), refused + "4}");
  EXPECT_EQ(httptest::await(fifth), refused + "5}");
  EXPECT_EQ(a.limits.callGate->inFlight(), 2);
  EXPECT_EQ(a.limits.callGate->queued, 2u);
  orvane::cancelSoon(cancelled);
  httptest::loopUntil([&] { return cancelled.finished(); }, 5000);
  EXPECT_EQ(a.limits.callGate->queued, 1u);
  EXPECT_EQ(httptest::await(first), R"([{"jsonrpc":"2.0","result":1,"id":1},{"jsonrpc":"2.0","result":2,"id":2}])");
  EXPECT_EQ(httptest::await(third), R"({"jsonrpc":"2.0","result":3,"id":3})");
  EXPECT_EQ(a.limits.callGate->inFlight(), 0);
  EXPECT_EQ(a.limits.callGate->queued, 0u);
  EXPECT_EQ(answer(b, slow(6)), R"({"jsonrpc":"2.0","result":6,"id":6})");
}

TEST(Router, CopiesAreIndependent) {
  RpcRouter a = jrpctest::testRouter();
  RpcRouter b = a;
  register_(a, "late", [](RequestParamsRx) -> orvane::Future<JsonString> { co_return JsonString{"1"}; });
  EXPECT_NE(a.find("late"), nullptr);
  EXPECT_EQ(b.find("late"), nullptr);
  EXPECT_NE(b.find("echo"), nullptr);
}

}  // namespace

namespace {

std::string batchOf(size_t n, const std::string& call) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + call;
  return s + "]";
}

}  // namespace

// A batch over the call limit is refused whole before anything runs; one
// whose answers pass the size limit gets one error in their place, and the
// calls not yet started then never run.
TEST(Router, BatchLimits) {
  int calls = 0;
  RpcRouter r;
  register_(r, "count", [&calls](RequestParamsRx) -> orvane::Future<JsonString> {
    ++calls;
    co_return JsonString{"\"0123456789\""};
  });
  const std::string call = R"({"jsonrpc":"2.0","method":"count","id":1})";
  r.limits = {3, 0, {}};
  EXPECT_EQ(answer(r, batchOf(4, call)),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large"},"id":null})");
  EXPECT_EQ(calls, 0);
  const std::string one = R"({"jsonrpc":"2.0","result":"0123456789","id":1})";
  EXPECT_EQ(answer(r, batchOf(3, call)), "[" + one + "," + one + "," + one + "]");
  EXPECT_EQ(calls, 3);

  r.limits = {0, 30, {}};
  calls = 0;
  EXPECT_EQ(answer(r, batchOf(3, call)),
            R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"response too large"},"id":null})");
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_EQ(answer(r, batchOf(5 * kBatchSlice, call)),
            R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"response too large"},"id":null})");
  EXPECT_EQ(calls, 3);  // the third answer passes the limit
}

// The bytes the heap holds for live data now.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// Calls that wait before answering large texts all start before any
// answers; their answers are counted as they come in, and once past the
// limit they are dropped instead of held until the last call ends.
TEST(Router, BatchLimitHoldsNoAnswersPastIt) {
  constexpr size_t kAnswer = 512 * 1024, kCalls = 64;
  // Call i answers once gate i opens; the gates open one at a time.
  std::vector<orvane::Future<void>> gates;
  int started = 0, done = 0;
  RpcRouter r;
  register_(r, "big", [&](RequestParamsRx p) -> orvane::Future<JsonString> {
    ++started;
    const orvane::Future<void> gate = gates[std::stoul(std::string(p.positional[0].param.text()))];
    co_await gate;
    ++done;
    // Built in place: the concatenation of temporaries would add copies of
    // its own to the peak measured below, as many as the compiler leaves.
    std::string answer;
    answer.reserve(kAnswer + 2);
    answer += '"';
    answer.append(kAnswer, 'a');
    answer += '"';
    co_return JsonString{std::move(answer)};
  });
  std::string batch = "[";
  for (size_t i = 0; i < kCalls; ++i)
    batch += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","method":"big","params":[)") + std::to_string(i) +
             R"(],"id":)" + std::to_string(i) + "}";
  batch += "]";

  struct Case {
    size_t limit;
    bool refused;
  };
  for (const Case c : {Case{4 * kAnswer, true}, Case{kCalls * kAnswer + 1024 * 1024, false}}) {
    SCOPED_TRACE(c.limit);
    r.limits = {0, c.limit, {}};
    gates.clear();
    for (size_t i = 0; i < kCalls; ++i) gates.push_back(orvane::newFuture<void>());
    started = done = 0;
    const size_t before = liveHeapBytes();
    size_t peak = before;
    auto f = route(r, batch);
    EXPECT_EQ(started, int(kCalls));
    for (size_t i = 0; i < kCalls; ++i) {
      orvane::complete(gates[i]);
      httptest::loopUntil([&] { return done == int(i + 1); });
      peak = std::max(peak, liveHeapBytes());
    }
    const std::string text = httptest::await(f);
    if (c.refused) {
      EXPECT_EQ(text, R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"response too large"},"id":null})");
      // The limit and the answer just in: far below the 32 MiB of all.
      EXPECT_LT(peak - before, 8 * kAnswer);
    } else {
      // Within the limit every answer is held: the measure sees them.
      EXPECT_GT(peak - before, kCalls * kAnswer);
      ASSERT_GT(text.size(), kCalls * kAnswer);
      EXPECT_TRUE(text.starts_with(R"([{"jsonrpc":"2.0","result":")"));
      EXPECT_TRUE(text.ends_with(R"(","id":63}])"));
    }
  }
}

// A slice also ends once the parameters of its calls add up to
// kBatchSliceBytes: calls with large parameters start a turn of the loop
// apart, and the answers keep batch order.
TEST(Router, BatchSlicesEndAtTheSizeOfTheirParameters) {
  int turns = 0;
  bool ticking = true;
  auto ticker = [&]() -> orvane::Future<void> {
    while (ticking) {
      co_await orvane::sleepAsync(orvane::ZeroDuration);
      ++turns;
    }
  };
  std::vector<int> startedAt;
  RpcRouter r;
  register_(r, "mark", [&](RequestParamsRx) -> orvane::Future<JsonString> {
    startedAt.push_back(turns);
    co_return JsonString{std::to_string(startedAt.size() - 1)};
  });
  const std::string big = "\"" + std::string(kBatchSliceBytes, 'a') + "\"";
  // Small, small, large | small, large | small.
  const std::vector<std::string> params = {"1", "1", big, "1", big, "1"};
  std::string text = "[", expected = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string id = std::to_string(i);
    text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"mark","params":[)" + params[i] + R"(],"id":)" +
            id + "}";
    expected += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","result":)" + id + R"(,"id":)" + id + "}";
  }
  auto ticks = ticker();
  EXPECT_EQ(answer(r, text + "]"), expected + "]");
  ticking = false;
  httptest::await(ticks);
  ASSERT_EQ(startedAt.size(), params.size());
  EXPECT_EQ(startedAt[1], startedAt[0]);
  EXPECT_EQ(startedAt[2], startedAt[0]);
  EXPECT_GT(startedAt[3], startedAt[2]);
  EXPECT_EQ(startedAt[4], startedAt[3]);
  EXPECT_GT(startedAt[5], startedAt[4]);
}

// A large text is decoded in parts, the loop running between them, to the
// request (or the refusal) decoding it at once gives.
TEST(Router, LargeTextsDecodeInParts) {
  const std::string param = "\"" + std::string(kDecodeSliceBytes, 'a') + "\"";
  std::string text = "[";
  for (int i = 0; i < 3; ++i)
    text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"echo","params":[)" + param + R"(],"id":)" +
            std::to_string(i) + "}";
  text += "]";
  for (const std::string& t : {text, text + "x"}) {
    auto owner = std::make_shared<const std::string>(t);
    auto parts = decodeRequestInParts(*owner, owner, 0);
    EXPECT_FALSE(parts.finished());
    const DecodedRequest inParts = httptest::await(parts);
    const DecodedRequest atOnce = decodeRequest(*owner, owner, 0);
    EXPECT_EQ(inParts.refusal, atOnce.refusal);
    ASSERT_EQ(inParts.request.many.size(), atOnce.request.many.size());
    for (size_t i = 0; i < atOnce.request.many.size(); ++i)
      EXPECT_EQ(inParts.request.many[i].params.positional.at(0).param,
                atOnce.request.many[i].params.positional.at(0).param);
  }
}

// A batch larger than a slice lets the loop run between slices, so one
// client's batch does not hold the others up; its answers stay whole and
// in order.
TEST(Router, LargeBatchYieldsToTheLoop) {
  const RpcRouter r = jrpctest::testRouter();
  const size_t n = 3 * kBatchSlice + 1;
  std::string text = "[";
  std::string expected = "[";
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"echo","params":[)" + id + R"(],"id":)" + id + "}";
    expected += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","result":)" + id + R"(,"id":)" + id + "}";
  }
  auto other = orvane::sleepAsync(orvane::ZeroDuration);
  auto f = route(r, text + "]");
  EXPECT_FALSE(f.finished());
  httptest::loopUntil([&] { return f.finished(); });
  EXPECT_TRUE(other.finished());
  EXPECT_EQ(httptest::await(f), expected + "]");
}
