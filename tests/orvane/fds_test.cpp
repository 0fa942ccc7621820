// Descriptors on the loop: real socketpairs, interest bookkeeping and
// closeSocket ordering.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::Trace;

namespace {

// Owns both ends of the socketpair. A test that has an end closed by other means must set that
// field to -1, or the destructor closes the same number again, which by then may belong to another
// descriptor.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// The dispatcher belongs to the thread and outlives a test, so its system call count has no known
// start value. Tests compare it with a reading taken beforehand.
Selector& sel() { return *getThreadDispatcher().selector; }

TEST(Fds, InterestFollowsCallbacksWithMinimalSystemCalls) {
  Pair p;
  AsyncFD fd = AsyncFD(p.a);
  uint64_t c0 = sel().ctlCalls();
  ASSERT_TRUE(register2(fd));
  EXPECT_EQ(sel().ctlCalls(), c0);  // empty interest: no system call
  ASSERT_TRUE(addReader2(fd, closure([](void*) {})));
  ASSERT_TRUE(addWriter2(fd, closure([](void*) {})));
  EXPECT_EQ(sel().ctlCalls(), c0 + 2);  // ADD, MOD
  EXPECT_EQ(sel().key(p.a)->events, (EventSet{Event::Read, Event::Write}));
  // Read and Write are both in the set already, so neither this nor the direct updateHandle2 call
  // below moves the count from c0 + 2.
  ASSERT_TRUE(addWriter2(fd, closure([](void*) {})));  // same interest
  EXPECT_EQ(sel().ctlCalls(), c0 + 2);
  ASSERT_TRUE(sel().updateHandle2(p.a, {Event::Read, Event::Write}));
  EXPECT_EQ(sel().ctlCalls(), c0 + 2);
  ASSERT_TRUE(removeReader2(fd));
  EXPECT_EQ(sel().key(p.a)->events, (EventSet{Event::Write}));
  // The third call was the MOD that left Write alone; this DEL is the fourth, hence c0 + 4.
  ASSERT_TRUE(removeWriter2(fd));  // DEL; stays registered
  EXPECT_EQ(sel().ctlCalls(), c0 + 4);
  EXPECT_TRUE(contains(getThreadDispatcher(), fd));
  EXPECT_TRUE(sel().key(p.a)->events.empty());
  ASSERT_TRUE(unregister2(fd));
  EXPECT_EQ(sel().ctlCalls(), c0 + 4);  // nothing to delete
  EXPECT_FALSE(contains(getThreadDispatcher(), fd));
}

TEST(Fds, UnregisteredDescriptorGivesEbadfAndStaysUnregistered) {
  Pair p;
  // Without a prior register2 the call reports an error value instead of registering the
  // descriptor on the side.
  auto r = addReader2(AsyncFD(p.a), closure([](void*) {}));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toInt(r.error()), EBADF);
  EXPECT_FALSE(contains(getThreadDispatcher(), AsyncFD(p.a)));
}

TEST(Fds, ReaderAndWriterOverASocketpair) {
  Pair p;
  AsyncFD r = AsyncFD(p.a), w = AsyncFD(p.b);
  ASSERT_TRUE(register2(r));
  ASSERT_TRUE(register2(w));
  std::string got;
  int writes = 0;
  ASSERT_TRUE(addReader2(r, closure([&](void*) {
                           char buf[64];
                           ssize_t n = ::read(p.a, buf, sizeof buf);
                           // The guard keeps a -1 from read out of the cast to size_t, where it
                           // would become a huge length.
                           if (n > 0) got.append(buf, static_cast<size_t>(n));
                         })));
  // An idle socket is writable straight away and stays so, so the callback has to remove itself or
  // it would write again on later turns.
  ASSERT_TRUE(addWriter2(w, closure([&](void*) {
                           ASSERT_EQ(::write(p.b, "ping", 4), 4);
                           ++writes;
                           ASSERT_TRUE(removeWriter2(AsyncFD(p.b)));  // one-shot
                         })));
  ASSERT_TRUE(orvanetest::pollUntil([&] { return got == "ping"; }, 100));
  EXPECT_EQ(writes, 1);
  ASSERT_TRUE(unregister2(r));
  ASSERT_TRUE(unregister2(w));
}

TEST(Fds, PeerCloseIsReportedAsErrorWithRead) {
  Pair p;
  ASSERT_TRUE(register2(AsyncFD(p.a)));
  ASSERT_TRUE(addReader2(AsyncFD(p.a), closure([](void*) {})));
  ::close(p.b);
  // The peer end is already closed, so the destructor must skip it.
  p.b = -1;
  std::vector<ReadyKey> keys(8);
  // Asking the selector directly shows the raw events, which the dispatcher would otherwise turn
  // into a call of the reader.
  auto n = sel().selectInto2(1000, keys);
  ASSERT_TRUE(n);
  ASSERT_GE(n.value(), 1);
  bool found = false;
  // The first n entries are the filled ones. The selector is shared by the thread, so the search
  // does not assume that p.a comes first.
  for (int i = 0; i < n.value(); ++i) {
    if (keys[static_cast<size_t>(i)].fd == p.a) {
      found = true;
      EXPECT_TRUE(keys[static_cast<size_t>(i)].events.has(Event::Error));
      EXPECT_TRUE(keys[static_cast<size_t>(i)].events.has(Event::Read));
    }
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(unregister2(AsyncFD(p.a)));
}

TEST(Fds, CloseSocketRunsReaderBeforeTheCloseAndAftercbAfter) {
  Trace t;
  Pair p;
  int fd = p.a;
  ASSERT_TRUE(register2(AsyncFD(fd)));
  // No data is ever written to the peer, so the reader runs here because of closeSocket and not
  // because of readiness.
  ASSERT_TRUE(addReader2(AsyncFD(fd), closure([&](void*) {
                           // Still open while the reader runs.
                           t.items.push_back(::fcntl(fd, F_GETFD) >= 0 ? "reader-open" : "reader-closed");
                         })));
  closeSocket(AsyncFD(fd), closure([&](void* u) {
                t.items.push_back(::fcntl(fd, F_GETFD) < 0 && u == nullptr ? "after-closed" : "after-open");
              }));
  EXPECT_EQ(t.take(), "");  // nothing closed inside the call
  drain();
  // The loop has closed the descriptor by now; fd keeps the number for the checks that follow.
  p.a = -1;
  EXPECT_EQ(t.take(), "reader-open after-closed");
  EXPECT_FALSE(contains(getThreadDispatcher(), AsyncFD(fd)));
}

TEST(Fds, CloseSocketOfAnUnregisteredDescriptorStillClosesIt) {
  Pair p;
  int fd = p.a;
  bool after = false;
  closeSocket(AsyncFD(fd), closure([&](void*) { after = true; }));
  drain();
  p.a = -1;
  EXPECT_TRUE(after);
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);
}

TEST(Fds, UnregisterAndCloseFd) {
  Pair p;
  ASSERT_TRUE(register2(AsyncFD(p.a)));
  // Unlike closeSocket this closes inside the call, so the check needs no drain before it.
  ASSERT_TRUE(unregisterAndCloseFd(AsyncFD(p.a)));
  EXPECT_LT(::fcntl(p.a, F_GETFD), 0);
  p.a = -1;
}

TEST(Selector, DescriptorTexts) {
  EXPECT_EQ(descriptorText(-1), "InvalidIdent");
  // Apart from -1, the negative value here prints as V and the number without its sign.
  EXPECT_EQ(descriptorText(-5), "V5");
  EXPECT_EQ(descriptorText(17), "17");
}

TEST(SelectorDeathTest, DoubleRegistrationAndUnknownDescriptorsAreDefects) {
  Pair p;
  // A death test runs its statement in a child process, so the registration made there does not
  // reach this one and p.a is still unknown to the selector in the next check.
  EXPECT_DEATH(
      {
        (void)register2(AsyncFD(p.a));
        (void)register2(AsyncFD(p.a));
      },
      "Descriptor \\[[0-9]+\\] is already registered in the selector!");
  EXPECT_DEATH((void)sel().updateHandle2(p.a, {Event::Read}), "is not registered in the selector!");
  EXPECT_DEATH(
      {
        std::vector<ReadyKey> k(1);
        (void)sel().selectInto2(-2, k);
      },
      "Cannot select with incorrect timeout value, got -2");
}

}  // namespace
