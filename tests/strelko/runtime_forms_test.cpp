// Log forms of the runtime's types, and errors of futures nobody awaits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/time.hpp"
#include "serialization/record.hpp"
#include "strelko/async_errors.hpp"
#include "strelko/init.hpp"
#include "strelko/log.hpp"
#include "support/support.hpp"

namespace rf {
struct TopicInfo {
  orvane::Moment graftTime;
  orvane::Duration meshTime;
  bool inMesh;
  double firstMessageDeliveries;
};
SVP_RECORD(TopicInfo, field("graftTime", &TopicInfo::graftTime), field("meshTime", &TopicInfo::meshTime),
           field("inMesh", &TopicInfo::inMesh), field("firstMessageDeliveries", &TopicInfo::firstMessageDeliveries));
}  // namespace rf

namespace {

TEST(LogRuntimeForms, DurationsMomentsAndStates) {
  EXPECT_EQ(strelko::topForm(orvane::seconds(90)), "1m30s");
  EXPECT_EQ(strelko::topForm(orvane::milliseconds(1500)), "1s500ms");
  EXPECT_EQ(strelko::topForm(orvane::Duration()), "");
  EXPECT_EQ(strelko::topForm(orvane::Moment(0)), "0ns");
  EXPECT_EQ(strelko::topForm(orvane::FutureState::Cancelled), "Cancelled");
  EXPECT_EQ(strelko::topForm(rf::TopicInfo{orvane::Moment(12), orvane::seconds(2), true, 1.0}),
            "\"(graftTime: 12ns, meshTime: 2s, inMesh: true, firstMessageDeliveries: 1.0)\"");
}

// Runs `f`, then turns the loop once so the callbacks it queued run, and
// returns what went to stdout meanwhile.
template <class F>
std::string stdoutOf(F&& f) {
  return svptest::captureFd(STDOUT_FILENO, [&] {
    f();
    orvane::poll();  // `f` always queues callbacks, so this does not block
  });
}

TEST(LogRuntimeForms, RecoverableErrorsOfUnawaitedFuturesAreTraced) {
  strelko::initLogging();
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::TRACE);
  std::string out = stdoutOf([] {
    auto failed = orvane::newFuture<int>();
    strelko::traceAsyncErrors(failed);
    orvane::fail(failed, results::ValueError("lost peer"));
    auto done = orvane::newFuture<void>();
    strelko::traceAsyncErrors(done);
    orvane::complete(done);
  });
  ASSERT_GE(out.size(), 34u) << out;
  EXPECT_EQ(out.substr(0, 4), "TRC ");
  EXPECT_EQ(out.substr(33), " Async operation ended with a recoverable error err=\"lost peer\"\n");
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  EXPECT_EQ(stdoutOf([] {
              auto failed = orvane::newFuture<int>();
              strelko::traceAsyncErrors(failed);
              orvane::fail(failed, results::ValueError("quiet"));
            }),
            "");
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::NONE);
}

}  // namespace
