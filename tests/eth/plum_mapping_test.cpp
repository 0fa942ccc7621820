// The asynchronous port-mapping front over a fake mapping library that
// reports from a thread of its own, as the real one would. Time-outs run on
// the test clock; the thread hand-over wakes the loop through the signal's
// descriptor.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "eth/net/plum/plum_mapping.hpp"
#include "orvane/orvane.hpp"
#include "support/peer.hpp"

using namespace eth::net::plum;

namespace {

// A mapping library whose reports come from its own thread; the test says
// what it reports and when.
class FakeBackend final : public MappingBackend {
 public:
  FakeBackend() : worker_([this] { run(); }) {}
  ~FakeBackend() override {
    {
      // The flag changes under m_, so the worker cannot test its predicate, miss the change and
      // then sleep through the notification. The join comes before the members are destroyed,
      // because run() uses them to its end.
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  int createMapping(const PlumRequest& request, PlumCallback callback) override {
    std::lock_guard l(m_);
    request_ = request;
    callback_ = callback;
    // Counts up from 6, so the first mapping of each fixture gets id 7, the number the tests below
    // expect.
    return ++lastId_;
  }
  void destroyMapping(int id) override {
    std::lock_guard l(m_);
    destroyed_.push_back(id);
    // The confirmation is queued, not called here: m_ is held, and the callback belongs on the
    // worker thread. With confirmDestroy off, the test has to report Destroyed itself.
    if (confirmDestroy) jobs_.push_back([this, id] { callback_(id, PlumState::Destroyed, &request_); });
    cv_.notify_all();
  }

  // Reports `state` for the last request from the library's thread and
  // returns once the callback has run.
  void report(PlumState state, MappingProtocol how = MappingProtocol::PCP, uint16_t external = 40000,
              const char* host = "203.0.113.5") {
    // These three live on the caller's stack and the job refers to them, so report() must not
    // return before the job has run. Called from the worker thread, it would wait for itself for
    // ever.
    std::mutex done;
    std::condition_variable doneCv;
    bool finished = false;
    {
      std::lock_guard l(m_);
      jobs_.push_back([=, this, &done, &doneCv, &finished] {
        // A copy is edited, so request_ keeps what createMapping was given and later reports start
        // from it again.
        PlumRequest r = request_;
        r.mappingProtocol = how;
        r.externalPort = external;
        std::snprintf(r.externalHost, sizeof r.externalHost, "%s", host);
        callback_(lastId_, state, &r);
        std::lock_guard d(done);
        finished = true;
        // Notified while `done` is still held: the waiter cannot leave wait() and destroy doneCv
        // in the middle of this call.
        doneCv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock d(done);
    doneCv.wait(d, [&] { return finished; });
  }
  std::vector<int> destroyed() {
    std::lock_guard l(m_);
    return destroyed_;
  }
  bool confirmDestroy = true;

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || !jobs_.empty(); });
      // The wait ends on quit or on work, so an empty queue here means quit. Jobs already queued
      // when the destructor runs are still carried out first.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without m_, so the callback may call createMapping or destroyMapping, which
      // take that lock, and the test thread can go on queueing.
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  PlumRequest request_;
  PlumCallback callback_ = nullptr;
  int lastId_ = 6;
  std::vector<int> destroyed_;
  // Declared last so that the mutex, the queue and the flags exist before the thread starts to use
  // them.
  std::thread worker_;
};

std::mutex gChangesM;
std::vector<std::pair<PlumState, PlumMapping>> gChanges;
// Runs within the backend's callback, on the worker thread: the success test finds the entry as
// soon as report() returns, without another turn of the loop. Hence the lock around the list.
void recordChange(PlumState s, const PlumMapping& m) {
  std::lock_guard l(gChangesM);
  gChanges.emplace_back(s, m);
}

template <class T>
void runUntilFinished(const orvane::Future<T>& f) {
  while (!f.finished()) orvane::poll();
}

class PlumPortMap : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    setMappingBackend(&backend_);
    gChanges.clear();
  }
  void TearDown() override {
    // The backend is taken out here because backend_ is destroyed with the fixture, after
    // TearDown.
    setMappingBackend(nullptr);
    orvane::detail::setTestClockForTesting(false);
    httptest::LeakCheck::TearDown();
  }
  FakeBackend backend_;
};

TEST_F(PlumPortMap, SuccessGivesTheMappingAndLaterOutcomesGoToTheCallback) {
  auto f = createMapping(PlumProtocol::UDP, 9000, 9000, orvane::seconds(30), recordChange);
  backend_.report(PlumState::Pending);  // changes nothing
  for (int i = 0; i < 3; ++i) {         // turns that do not wait for the time-out
    orvane::callSoon(orvane::closure([](void*) {}));
    orvane::poll();
  }
  EXPECT_FALSE(f.finished());
  backend_.report(PlumState::Success, MappingProtocol::PCP, 40000, "203.0.113.5");
  runUntilFinished(f);
  auto r = f.value();
  ASSERT_TRUE(r.isOk()) << results::textOf(r.error());
  // Id 7 is the fake's first. Below, the external port is the reported 40000, not the 9000 that
  // was asked for.
  EXPECT_EQ(r.value().id, 7);
  EXPECT_EQ(r.value().mapping.protocol, PlumProtocol::UDP);
  EXPECT_EQ(r.value().mapping.mappingProtocol, MappingProtocol::PCP);
  EXPECT_EQ(r.value().mapping.internalPort, 9000);
  EXPECT_EQ(r.value().mapping.externalPort, 40000);
  EXPECT_EQ(r.value().mapping.externalHost, "203.0.113.5");
  EXPECT_TRUE(backend_.destroyed().empty());

  // A later loss reaches the callback, not the finished future; the
  // library's final Destroyed frees the handle (LeakSanitizer checks).
  backend_.report(PlumState::Failure, MappingProtocol::NatPmp, 0, "");
  {
    std::lock_guard l(gChangesM);
    // One entry means that Pending and Success, reported earlier with the same callback in place,
    // were not passed to it.
    ASSERT_EQ(gChanges.size(), 1u);
    EXPECT_EQ(gChanges[0].first, PlumState::Failure);
    EXPECT_EQ(gChanges[0].second.mappingProtocol, MappingProtocol::NatPmp);
  }
  backend_.report(PlumState::Destroyed);
  EXPECT_TRUE(f.value().isOk());
}

TEST_F(PlumPortMap, FirstOutcomesOtherThanSuccess) {
  struct Case {
    PlumState first;
    PlumError error;
    const char* text;
    bool destroyCalled;
  };
  const Case cases[] = {
      {PlumState::Destroyed, {PlumErrorKind::destroyed, 7, {}}, "plum: mapping 7 destroyed before completion", false},
      {PlumState::Failure, {PlumErrorKind::failed, 8, {}}, "plum: mapping 8 failed", true},
  };
  // Both cases share one backend, so the ids run on from 7 to 8 and the list of destroyed ids is
  // never cleared. The case that expects no destroy call must therefore stay first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    backend_.confirmDestroy = false;
    auto f = createMapping(PlumProtocol::TCP, 9001, 9001, orvane::seconds(30), nullptr);
    backend_.report(c.first);
    runUntilFinished(f);
    ASSERT_TRUE(f.value().isErr());
    EXPECT_EQ(f.value().error(), c.error);
    EXPECT_EQ(results::textOf(f.value().error()), c.text);
    EXPECT_EQ(!backend_.destroyed().empty(), c.destroyCalled);
    // The library lets go of a failed mapping by destroying it.
    if (c.first == PlumState::Failure) backend_.report(PlumState::Destroyed);
  }
}

TEST_F(PlumPortMap, NoAnswerTimesOutAfterTheWithdrawal) {
  orvane::detail::setTestClockForTesting(true);
  auto f = createMapping(PlumProtocol::UDP, 9000, 9000, orvane::seconds(30), nullptr);
  // One second short of the 30 allowed; the further second below reaches the limit exactly.
  orvane::detail::advanceTestClockForTesting(orvane::seconds(29));
  EXPECT_FALSE(f.finished());
  EXPECT_TRUE(backend_.destroyed().empty());
  orvane::detail::advanceTestClockForTesting(orvane::seconds(1));
  // Withdrawn; the library's Destroyed confirmation ends the wait.
  runUntilFinished(f);
  EXPECT_EQ(backend_.destroyed(), std::vector<int>{7});
  ASSERT_TRUE(f.value().isErr());
  // The kind stays timedOut although the last thing the library reported was Destroyed.
  EXPECT_EQ(f.value().error(), (PlumError{PlumErrorKind::timedOut, 7, {}}));
  EXPECT_EQ(results::textOf(f.value().error()), "plum: mapping 7 timed out");
}

TEST_F(PlumPortMap, CancellingWithdrawsTheRequestFirst) {
  auto f = createMapping(PlumProtocol::UDP, 9000, 9000, orvane::seconds(30), nullptr);
  // The cancellation has to meet an operation that is already waiting, with id 7 handed out, or
  // there would be no request to withdraw.
  ASSERT_TRUE(httptest::reachedWait(f));
  orvane::cancelSoon(f);
  runUntilFinished(f);
  EXPECT_TRUE(f.cancelled());
  EXPECT_EQ(backend_.destroyed(), std::vector<int>{7});
}

TEST_F(PlumPortMap, TheBuiltInLibraryRefusesAtOnce) {
  setMappingBackend(nullptr);
  auto f = createMapping(PlumProtocol::TCP, 9000, 9000, orvane::seconds(30), nullptr);
  ASSERT_TRUE(f.finished());
  ASSERT_TRUE(f.value().isErr());
  // For a refusal the number is the library's return code, not a mapping id.
  EXPECT_EQ(f.value().error(), (PlumError{PlumErrorKind::createRefused, -2, {}}));
  EXPECT_EQ(results::textOf(f.value().error()), "plum_create_mapping failed: -2");
}

// The number is a return code for cleanupFailed and createRefused and a mapping id for timedOut,
// destroyed and failed. For noSignal the text shows the string and leaves the number out.
TEST(PlumErrors, TextsTheNatServiceReports) {
  const struct {
    PlumError e;
    const char* text;
  } cases[] = {
      {{PlumErrorKind::cleanupFailed, -1, {}}, "plum_cleanup failed: -1"},
      {{PlumErrorKind::noSignal, 0, "Too many open files"}, "plum: cannot create signal: Too many open files"},
      {{PlumErrorKind::createRefused, -2, {}}, "plum_create_mapping failed: -2"},
      {{PlumErrorKind::timedOut, 12, {}}, "plum: mapping 12 timed out"},
      {{PlumErrorKind::destroyed, 0, {}}, "plum: mapping 0 destroyed before completion"},
      {{PlumErrorKind::failed, 3, {}}, "plum: mapping 3 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(results::textOf(c.e), c.text) << enumName(c.e.kind);
}

}  // namespace
