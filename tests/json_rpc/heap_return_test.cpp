// The heap's return after a burst of large requests: one trim on its own
// thread once nothing has been held for the quiet period, none while a
// large request is still held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "json_rpc/heap_return.hpp"

namespace {

using json_rpc::HeapReturn;
using namespace std::chrono_literals;

class Trims {
 public:
  void count() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      ++n_;
    }
    changed_.notify_all();
  }
  // Whether `n` trims are in within `wait`.
  bool reach(int n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, wait, [&] { return n_ >= n; });
  }
  int now() {
    const std::lock_guard<std::mutex> guard(lock_);
    return n_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int n_ = 0;
};

TEST(HeapReturn, TrimsOnceAfterEachBurstAndNeverWhileOneIsHeld) {
  Trims trims;
  HeapReturn heap(50ms, [&trims] { trims.count(); });
  heap.enter();
  heap.enter();
  heap.leave();
  EXPECT_FALSE(trims.reach(1, 400ms)) << "a trim while a large request is held";
  heap.leave();
  EXPECT_TRUE(trims.reach(1, 20s)) << "no trim after the first burst";
  EXPECT_FALSE(trims.reach(2, 400ms)) << "a second trim without a second burst";
  heap.enter();
  heap.leave();
  EXPECT_TRUE(trims.reach(2, 20s)) << "no trim after the second burst";
  EXPECT_EQ(trims.now(), 2);
}

// A burst that never ends keeps the heap as it is; closing does not wait
// for the quiet period.
TEST(HeapReturn, ClosesWhileABurstIsUnderWay) {
  Trims trims;
  {
    HeapReturn heap(10min, [&trims] { trims.count(); });
    heap.enter();
    heap.leave();
    heap.enter();
  }
  EXPECT_EQ(trims.now(), 0);
}

}  // namespace
