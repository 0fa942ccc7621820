// The runtime's hot paths: awaiting a finished future, a socketpair
// ping-pong through the loop against raw epoll, arming and cancelling
// timers, and an idle loop turn. Allocations are counted per iteration.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "orvane/orvane.hpp"

namespace {
// Constant-initialised, so allocations made by static constructors before main can already count
// into it. The benchmarks use only the difference between two loads, never the value itself.
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough: the counter guards no other memory, and only its total matters.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  size_t al = static_cast<size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
// free takes back memory from both malloc and aligned_alloc, so all the delete forms can share it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

using namespace orvane;

namespace {

// Call it after the timed loop, when state.iterations() is final. The subtraction is unsigned, so
// before, with any set-up allocations the caller adds to it, must not exceed the current count.
void reportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations()));
}

// The future is a by-value parameter, so the coroutine frame holds its own handle and the same
// finished future is awaited in every iteration.
Future<void> awaitLoop(benchmark::State* state, Future<int> done) {
  for (auto _ : *state) {
    int v = co_await done;
    benchmark::DoNotOptimize(v);
  }
}

// Nothing here turns the event loop, so the figures are complete only if the coroutine runs to its
// end inside the call. That is why the future is completed before it is awaited.
void BM_AwaitCompleted(benchmark::State& state) {
  auto done = newFuture<int>();
  complete(done, 1);
  uint64_t before = 0;
  // The loop body measured is inside the coroutine; its frame is made once.
  auto wrapper = [&] {
    // Read after the shared future exists, so its allocations stay out of the count.
    before = gAllocs.load();
    return awaitLoop(&state, done);
  };
  auto f = wrapper();
  reportAllocs(state, before + 2);  // the frame and the coroutine's future
  benchmark::DoNotOptimize(f.finished());
}
BENCHMARK(BM_AwaitCompleted);

constexpr size_t kMsg = 64;

// Owns both ends of a connected stream pair and closes them on destruction. A copy would close the
// same descriptors twice, so the benchmarks keep it as a local and hand out pointers or the bare
// descriptors.
struct Pair {
  int a, b;
  Pair() {
    int fds[2];
    // Non-blocking ends make a read without data return at once instead of stalling the single
    // thread that plays both sides.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

// One iteration is a full round trip: 64 bytes written to a wake the reader of b, which echoes
// them, and the echo wakes the reader of a, which sets answered. This can take more than one turn,
// so poll() repeats until the flag is set.
void BM_PingPong_Runtime(benchmark::State& state) {
  Pair p;
  char buf[kMsg] = {};
  bool answered = false;
  // The callbacks get a bare pointer to this stack object. Both descriptors are therefore
  // unregistered before the function returns, which is also before Pair closes them.
  struct Ctx {
    Pair* p;
    char* buf;
    bool* answered;
  } ctx{&p, buf, &answered};
  // Plain callbacks with the context as udata: what a transport registers.
  (void)register2(AsyncFD(p.a));
  (void)register2(AsyncFD(p.b));
  (void)addReader2(AsyncFD(p.b), InternalAsyncCallback{[](RcObject*, void* u) {
                                                         auto* c = static_cast<Ctx*>(u);
                                                         if (::read(c->p->b, c->buf, kMsg) == kMsg)
                                                           (void)!::write(c->p->b, c->buf, kMsg);
                                                       },
                                                       nullptr, &ctx});
  (void)addReader2(AsyncFD(p.a), InternalAsyncCallback{[](RcObject*, void* u) {
                                                         auto* c = static_cast<Ctx*>(u);
                                                         if (::read(c->p->a, c->buf, kMsg) == kMsg) *c->answered = true;
                                                       },
                                                       nullptr, &ctx});
  // Read once both readers are registered, so only the round trips are counted.
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    // Must be cleared before the write, or the flag from the previous trip would end the wait at
    // once.
    answered = false;
    (void)!::write(p.a, buf, kMsg);
    while (!answered) poll();
  }
  reportAllocs(state, before);
  (void)unregister2(AsyncFD(p.a));
  (void)unregister2(AsyncFD(p.b));
}
BENCHMARK(BM_PingPong_Runtime);

// The baseline: the same sockets, message size and echo, but with the dispatch written out in the
// loop instead of going through registered callbacks.
void BM_PingPong_RawEpoll(benchmark::State& state) {
  Pair p;
  char buf[kMsg] = {};
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {p.a, p.b}) {
    epoll_event ev{};
    // Without EPOLLET the watch is level-triggered, so a descriptor is reported again for as long
    // as unread bytes remain.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  epoll_event evs[32];
  for (auto _ : state) {
    bool answered = false;
    (void)!::write(p.a, buf, kMsg);
    while (!answered) {
      // With timeout -1 the wait blocks until an end is readable. An interrupted wait returns -1,
      // which skips the inner loop and leads to another wait.
      int n = ::epoll_wait(ep, evs, 32, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == p.b) {
          if (::read(p.b, buf, kMsg) == kMsg) (void)!::write(p.b, buf, kMsg);
        } else if (::read(p.a, buf, kMsg) == kMsg) {
          answered = true;
        }
      }
    }
  }
  ::close(ep);
}
BENCHMARK(BM_PingPong_RawEpoll);

// Each iteration arms n timers, cancels them all and runs one turn, so the time per item covers a
// timer's whole life without its firing.
void BM_Timers(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<TimerCallback> timers;
  // Reserved once, and clear() keeps the capacity, so growth of the vector is not timed.
  timers.reserve(n);
  for (auto _ : state) {
    // An hour ahead, so that no timer comes due before it is cancelled.
    Moment base = Moment::now() + seconds(3600);
    for (size_t i = 0; i < n; ++i) {
      // The offsets repeat every 1000 timers: with n = 1,000,000 there are 1000 distinct
      // deadlines, each shared by 1000 timers.
      timers.push_back(setTimer(base + nanoseconds(static_cast<int64_t>(i % 1000)),
                                InternalAsyncCallback{[](RcObject*, void*) {}, nullptr, nullptr}));
    }
    for (auto& t : timers) clearTimer(t);
    timers.clear();
    // Gives the turn something ready to run, so that poll() does not wait.
    callSoon([](RcObject*, void*) {}, nullptr);
    poll();  // drops the cleared timers from the heap
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Timers)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_LoopTurn_Idle(benchmark::State& state) {
  // One queued callback keeps the turn from blocking; the queues have room.
  for (int i = 0; i < 4; ++i) {
    callSoon([](RcObject*, void*) {}, nullptr);
    poll();
  }
  // Read after the warm-up turns, so the first growth of the queues is not charged to the measured
  // ones.
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    callSoon([](RcObject*, void*) {}, nullptr);
    poll();
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_LoopTurn_Idle);

}  // namespace

BENCHMARK_MAIN();
