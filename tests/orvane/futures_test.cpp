// Futures: ending them, callback order, read side, coroutine bodies and
// cancellation travelling down a chain of waiting bodies.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::Trace;

namespace {

TEST(Future, FreshFutureIsPendingAndEmpty) {
  auto f = newFuture<int>();
  EXPECT_EQ(f.state(), FutureState::Pending);
  EXPECT_TRUE(f->internalLocation[1].empty());
  EXPECT_FALSE(f->internalCallback);
  EXPECT_FALSE(f->internalChild);
  EXPECT_FALSE(f.error());
  EXPECT_FALSE(f->internalCancelcb);
  // Reading the value of a pending future gives the default of its type, here 0, and does not
  // raise as read does.
  EXPECT_EQ(f.value(), 0);
  // OwnCancelSchedule installs a cancel callback from the start. That default ends the process
  // when a cancellation is requested, until setCancelCallback replaces it.
  auto own = newFuture<void>(std::source_location::current(), OwnCancelSchedule);
  EXPECT_TRUE(own->internalCancelcb);
}

TEST(Future, ReadPendingRaisesFuturePendingErrorNamingTheFuture) {
  auto f = newFuture<int>();
  try {
    (void)f.read();
    FAIL();
  } catch (const FuturePendingError& e) {
    EXPECT_STREQ(e.what(), "Future is still pending");
    // The error carries the future itself, so a handler can tell which one was read too early.
    EXPECT_EQ(e.future.get(), f.get());
  }
}

TEST(Future, CancelledReadRaisesTheSameCancelledErrorEveryTime) {
  auto f = newFuture<int>();
  cancelAndSchedule(f);
  // Comparing addresses across two reads shows that the error is stored once and raised again, not
  // built anew for each read.
  const void* first = nullptr;
  for (int i = 0; i < 2; ++i) {
    try {
      (void)f.read();
      FAIL();
    } catch (const CancelledError& e) {
      EXPECT_STREQ(e.what(), "Future operation cancelled!");
      EXPECT_STREQ(e.name(), "CancelledError");
      // The future member stays empty here, unlike that of FuturePendingError.
      EXPECT_FALSE(e.future);
      if (first == nullptr) first = &e;
      EXPECT_EQ(first, &e);
      // The error object the future reports is the one its read raises.
      EXPECT_EQ(f.errorObject(), static_cast<const results::CatchableError*>(&e));
    }
  }
  drain();
}

TEST(Future, CompletingACancelledFutureChangesNothing) {
  Trace t;
  auto f = newFuture<int>();
  cancelAndSchedule(f);
  drain();
  addCallback(f.get(), t.cb("late"));
  // A cancelled future swallows a later complete or fail, because an operation may still report
  // its result after the cancellation. A future that completed or failed treats the same call as a
  // defect.
  complete(f, 5);
  fail(f, results::ValueError("x"));
  EXPECT_TRUE(f.cancelled());
  EXPECT_EQ(f.value(), 0);
  drain();
  // A callback added to a finished future still runs, on a later turn.
  EXPECT_EQ(t.take(), "late");
  cancelAndSchedule(f);  // on a finished future: nothing
  EXPECT_FALSE(orvanetest::workQueued());
}

// The message lists where the future was made and where both completions came from; an empty
// procedure name prints as [unspecified]. The second case shows that fail followed by complete
// counts as two completions as well.
TEST(FutureDeathTest, SecondCompletionIsAFutureDefectWithLocations) {
  EXPECT_DEATH(
      {
        auto f = newFuture<int>(ORVANE_SRCLOC("made.here", "mod.cpp"));
        complete(f, 1, ORVANE_SRCLOC("", "first.cpp"));
        complete(f, 2, ORVANE_SRCLOC("second", "second.cpp"));
      },
      "An attempt was made to complete a Future more than once. Details:\n  Future ID: [0-9]+\n  "
      "Creation location:\n    mod.cpp\\([0-9]+\\)    made.here\n  First completion location:\n    "
      "first.cpp\\([0-9]+\\)    \\[unspecified\\]\n  Second completion location:\n    "
      "second.cpp\\([0-9]+\\)    second");
  EXPECT_DEATH(
      {
        auto f = newFuture<void>();
        fail(f, results::ValueError("a"));
        complete(f);
      },
      "complete a Future more than once");
}

TEST(Future, CallbacksRunInlineSlotThenListOnALaterTurn) {
  Trace t;
  auto f = newFuture<void>();
  auto a = t.cb("A"), b = t.cb("B"), c = t.cb("C");
  addCallback(f.get(), a);
  addCallback(f.get(), b);
  addCallback(f.get(), c);
  // A sat in the inline slot, with B and C in the list behind it. Removing A empties the slot
  // without moving B forward, so D lands in front and the order becomes D B C.
  removeCallback(f.get(), a);
  addCallback(f.get(), t.cb("D"));  // takes the emptied inline slot
  complete(f);
  EXPECT_EQ(t.take(), "");  // never inside the ending call
  drain();
  EXPECT_EQ(t.take(), "D B C");
}

TEST(Future, RemovingAnEqualRegistrationRemovesAllOfThem) {
  Trace t;
  auto f = newFuture<void>();
  auto a = t.cb("A");
  addCallback(f.get(), a);
  addCallback(f.get(), a);
  addCallback(f.get(), t.cb("B"));
  // One A is in the inline slot and the other in the list; a single removal has to clear both
  // places.
  removeCallback(f.get(), a);
  complete(f);
  drain();
  EXPECT_EQ(t.take(), "B");
}

TEST(Future, CallbacksOfSeveralFuturesRunInTheOrderTheyEnded) {
  Trace t;
  auto f1 = newFuture<void>(), f2 = newFuture<void>();
  addCallback(f1.get(), t.cb("f1"));
  addCallback(f2.get(), t.cb("f2"));
  // The futures end in the reverse of the order in which their callbacks were added, so the trace
  // can tell the two orders apart.
  complete(f2);
  complete(f1);
  drain();
  EXPECT_EQ(t.take(), "f2 f1");
}

TEST(Future, LocationTextForms) {
  // The directory is dropped from the path, and the line number follows in parentheses.
  EXPECT_EQ(toString(Loc(ORVANE_SRCLOC("", "dir/x.cpp"))).substr(0, 6), "x.cpp(");
  std::string s = toString(Loc(ORVANE_SRCLOC("", "x.cpp")));
  // The expected tail is 18 characters long: the closing parenthesis, four spaces and the 13 of
  // [unspecified].
  EXPECT_EQ(s.substr(s.size() - 18), ")    [unspecified]");
  EXPECT_EQ(toString(Loc(ORVANE_SRCLOC("orvane.or()", "asyncfutures"))).find("asyncfutures("), 0u);
}

// --- coroutine bodies ----------------------------------------------------

Future<int> immediate(int v) { co_return v; }

// The co_return that is never reached is what makes this a coroutine. Without it the function
// would throw straight at its caller instead of storing the error in the future.
Future<int> raisesBeforeWait() {
  throw results::ValueError("early");
  co_return 0;
}

Future<int> waitsOn(Future<int> f) {
  int v = co_await f;
  co_return v * 2;
}

Future<void> rethrowsChild(Future<void> f, const void** seen) {
  try {
    co_await f;
  } catch (const results::ValueError& e) {
    *seen = &e;
    // A bare throw passes on the same object; throwing e by name would copy it and break the
    // identity check in the test.
    throw;
  }
}

TEST(Coroutine, BodyWithoutWaitReturnsCompletedFutureCallbacksLater) {
  Trace t;
  auto f = immediate(7);
  // The body runs inside the call up to its first wait, and with no wait it is finished on return.
  EXPECT_TRUE(f.completed());
  EXPECT_EQ(f.value(), 7);
  EXPECT_FALSE(f->internalClosure);
  addCallback(f.get(), t.cb("cb"));
  EXPECT_EQ(t.take(), "");
  drain();
  EXPECT_EQ(t.take(), "cb");
}

TEST(Coroutine, ErrorBeforeFirstWaitFailsTheFutureWithoutThrowing) {
  auto f = raisesBeforeWait();
  ASSERT_TRUE(f.failed());
  EXPECT_STREQ(f.errorObject()->what(), "early");
  EXPECT_STREQ(f.errorObject()->name(), "ValueError");
  // Location 0 is where the future was created, named after the body. Location 1, where it ended,
  // has no procedure name when the body ends it by an error.
  EXPECT_EQ(f->internalLocation[0].procedure(), "{anonymous}::raisesBeforeWait");
  EXPECT_EQ(f->internalLocation[1].procedure(), "");
}

TEST(Coroutine, ResumesOneTurnAfterTheAwaitedFutureEnds) {
  auto inner = newFuture<int>();
  auto outer = waitsOn(inner);
  // The child link names the future being waited for. Cancellation follows it downwards, and it is
  // cleared once the body has ended.
  EXPECT_EQ(outer->internalChild.get(), inner.get());
  complete(inner, 21);
  EXPECT_FALSE(outer.finished());  // never resumed inline
  // One turn is enough: complete queued the resumption, which reads 21, and the body returns 42.
  poll();
  ASSERT_TRUE(outer.completed());
  EXPECT_EQ(outer.value(), 42);
  EXPECT_FALSE(outer->internalClosure);
  EXPECT_FALSE(outer->internalChild);
}

TEST(Coroutine, AwaitRethrowsTheSameErrorObject) {
  auto inner = newFuture<void>();
  const void* seen = nullptr;
  auto outer = rethrowsChild(inner, &seen);
  fail(inner, results::ValueError("boom"));
  drain();
  ASSERT_TRUE(outer.failed());
  EXPECT_EQ(seen, static_cast<const void*>(inner.errorObject()));
  // The failure is shared by pointer through both futures, so the rethrow makes no copy.
  EXPECT_EQ(outer.errorObject(), inner.errorObject());
}

TEST(Coroutine, AwaitingACancelledFutureCancelsTheWaiterWithANewError) {
  auto inner = newFuture<int>();
  auto outer = waitsOn(inner);
  cancelAndSchedule(inner);
  drain();
  ASSERT_TRUE(outer.cancelled());
  // Cancellation differs from failure here: the waiter gets an error object of its own instead of
  // sharing the inner one.
  EXPECT_NE(outer.errorObject(), inner.errorObject());
}

Future<int> awaitsTemporaries() {
  co_await sleepAsync(ZeroDuration);
  // Each awaited future is a temporary that has to survive the suspension. The result is 2 * 2 = 4
  // from this line plus 1 from the next, so 5.
  int v = co_await waitsOn(immediate(2));
  co_return v + co_await immediate(1);
}

TEST(Coroutine, AwaitingTemporaries) { EXPECT_EQ(waitFor(awaitsTemporaries()), 5); }

// The awaited value's buffer, when it arrived whole.
Future<const char*> takesValue(Future<std::string> f, bool take) {
  std::string v;
  if (take) {
    // The qualification is needed because the parameter take hides the function of that name.
    v = co_await orvane::take(f);
  } else {
    v = co_await f;
  }
  // The string dies with the body, so the returned pointer may be compared but not read through.
  co_return v.data();
}

// take moves the value out where co_await copies it, and raises what the
// future failed with.
TEST(Coroutine, TakeMovesTheValueOutOfTheFuture) {
  for (bool take : {false, true}) {
    auto f = newFuture<std::string>();
    auto waiter = takesValue(f, take);
    // A string of 1000 characters lives on the heap, so a move hands over its buffer. A short one
    // could be stored inside the string object, and its address would change even when moved.
    complete(f, std::string(1000, 'x'));
    // The address is read before the drain, while the value is still in the future: complete has
    // only queued the waiter.
    const char* buffer = f.value().data();
    drain();
    ASSERT_TRUE(waiter.completed());
    // With take the waiter ends up with the original buffer and leaves an empty string behind.
    // With a plain co_await both strings exist at once, so the addresses must differ.
    EXPECT_EQ(waiter.value() == buffer, take);
    EXPECT_EQ(f.value().size(), take ? 0u : 1000u);
  }
  auto failing = newFuture<std::string>();
  auto waiter = takesValue(failing, true);
  fail(failing, results::ValueError("boom"));
  drain();
  ASSERT_TRUE(waiter.failed());
  // Taking from a failed future behaves like co_await: the waiter fails with the same error
  // object.
  EXPECT_EQ(waiter.errorObject(), failing.errorObject());
  auto cancelled = newFuture<std::string>();
  auto cancelledWaiter = takesValue(cancelled, true);
  cancelAndSchedule(cancelled);
  drain();
  EXPECT_TRUE(cancelledWaiter.cancelled());
}

Future<void> awaitsNil() {
  // A default-constructed Future refers to no future at all.
  Future<int> nothing;
  co_await nothing;
}

// What the running code carries, in `seen`, as a body starts, once `gate`
// has ended, and, when there is an `inner` gate, once the body it starts
// then on `inner` has ended.
Future<void> notesCarried(Future<void> gate, Future<void> inner, std::vector<TaskLocal*>* seen) {
  seen->push_back(taskLocal());
  co_await gate;
  seen->push_back(taskLocal());
  // An empty inner gate ends the recursion, since the nested call below passes one.
  if (!inner) co_return;
  auto later = notesCarried(inner, Future<void>(), seen);
  co_await later;
  seen->push_back(taskLocal());
}

// A body carries the value set as it started over each of its waits, and
// the bodies it starts carry it too, whenever it starts them; a scope's
// end, a callback and the loop between turns carry the value set before; a
// body that has ended lets its value go.
TEST(Coroutine, ABodyCarriesTheTaskLocalItStartedWith) {
  auto mark = makeRef<TaskLocal>();
  auto gate = newFuture<void>();
  auto inner = newFuture<void>();
  auto open = newFuture<void>();
  complete(open);
  std::vector<TaskLocal*> seen;
  Future<void> body;
  {
    // The scope closes before any gate ends, so later resumptions happen outside it and can find
    // mark only if the body itself kept it.
    const TaskLocalScope carried(mark.get());
    body = notesCarried(gate, inner, &seen);
  }
  EXPECT_EQ(taskLocal(), nullptr);
  auto plain = notesCarried(open, Future<void>(), &seen);
  // Starting from mark makes the later null check prove that the callback ran and saw no value.
  TaskLocal* inCallback = mark.get();
  addCallback(gate.get(), closure([&inCallback](void*) { inCallback = taskLocal(); }));
  complete(gate);
  drain();
  // The inner gate is completed after the first drain, so the nested body really suspends and has
  // to carry the value over a wait of its own.
  complete(inner);
  drain();
  EXPECT_EQ(inCallback, nullptr);
  EXPECT_EQ(taskLocal(), nullptr);
  ASSERT_TRUE(body.completed());
  ASSERT_TRUE(plain.completed());
  // In order: body starts with mark; plain starts and passes its open gate with null twice; body
  // resumes with mark; the nested body starts and resumes with mark; body sees mark once more
  // after it.
  const std::vector<TaskLocal*> expected{mark.get(), nullptr, nullptr, mark.get(), mark.get(), mark.get(), mark.get()};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(body->internalLocal);
  // The vector holds raw pointers, so the one remaining reference is the local mark; both bodies
  // have released theirs.
  EXPECT_EQ(mark->refCount(), 1u);
}

TEST(CoroutineDeathTest, AwaitingAnEmptyFutureIsADefect) {
  EXPECT_DEATH(awaitsNil(),
               "Async procedure \\(futures_test.cpp\\([0-9]+\\)    \\{anonymous\\}::awaitsNil\\) "
               "yielded `nil`, are you await'ing a `nil` Future\\?");
}

Future<void> level(Future<void> inner) { co_await inner; }

TEST(Cancellation, TravelsDownAChainOfThreeBodiesOneLevelPerTurn) {
  Trace t;
  auto timer = sleepAsync(hours(1));
  auto c = level(timer);
  auto b = level(c);
  auto a = level(b);
  addCallback(timer.get(), t.cb("timer"));
  addCallback(c.get(), t.cb("C"));
  addCallback(b.get(), t.cb("B"));
  addCallback(a.get(), t.cb("A"));
  // The request follows the child links from a through b and c to the timer and cancels that one.
  // The bodies are still waiting and end as the cancellation is raised in them turn by turn.
  EXPECT_TRUE(tryCancel(a));
  EXPECT_TRUE(timer.cancelled());  // the innermost future, at once
  EXPECT_FALSE(a.finished());
  std::vector<std::string> turns;
  for (int i = 0; i < 4; ++i) {
    // The first turn runs the timer's callbacks, which resume c and note "timer". The end of c
    // queues its own callbacks for the second turn, and so on up to a in the fourth.
    poll();
    turns.push_back(t.take());
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"timer", "C", "B", "A"}));
  EXPECT_TRUE(a.cancelled() && b.cancelled() && c.cancelled());
}

TEST(Cancellation, OwnCancelScheduleWithoutCallbackIgnoresTheRequest) {
  auto f = newFuture<void>(std::source_location::current(), OwnCancelSchedule);
  // Setting an empty callback means that the owner declines cancellation: tryCancel returns false
  // and the future stays pending. Leaving out this call keeps the default callback, for which the
  // same request is a defect.
  setCancelCallback(f, {});
  EXPECT_FALSE(tryCancel(f));
  EXPECT_EQ(f.state(), FutureState::Pending);
  complete(f);
  drain();
}

TEST(CancellationDeathTest, RequestToANonCancellableFutureIsADefect) {
  EXPECT_DEATH(
      {
        auto f = newFuture<void>(std::source_location::current(), OwnCancelSchedule);
        tryCancel(f);
      },
      "Cancellation request for non-cancellable future");
}

TEST(CancelSoon, FinishedFutureQueuesTheAfterCallbackWithItsUdata) {
  auto f = newFuture<void>();
  complete(f);
  void* got = nullptr;
  int marker = 0;
  // Even with nothing to cancel, the after callback is queued and not called directly, so a caller
  // sees the same order in both cases.
  cancelSoon(f, closure([&](void* u) { got = u; }, &marker));
  EXPECT_EQ(got, nullptr);
  drain();
  EXPECT_EQ(got, &marker);
}

TEST(CancelSoon, OuterEndsCancelledThenAfterCallbackGetsTheFuture) {
  auto timer = sleepAsync(hours(1));
  auto outer = level(timer);
  void* got = nullptr;
  cancelSoon(outer, closure([&](void* u) { got = u; }));
  EXPECT_TRUE(timer.cancelled());
  drain();
  EXPECT_TRUE(outer.cancelled());
  // The closure was given no udata of its own, and the callback receives the future it waited for.
  EXPECT_EQ(got, outer.get());
}

Future<int> catchesAndWaitsAgain(Future<void> first, Future<void> second) {
  try {
    co_await first;
  } catch (const CancelledError&) {
  }
  co_await second;
  co_return 1;
}

TEST(CancelSoon, BodyThatCatchesIsNotCancelledAgain) {
  auto first = newFuture<void>(), second = newFuture<void>();
  auto body = catchesAndWaitsAgain(first, second);
  bool after = false;
  cancelSoon(body, closure([&](void*) { after = true; }));
  drain();
  EXPECT_TRUE(first.cancelled());
  // The request was delivered once, at the first wait. Had it been repeated on later ticks, second
  // would be cancelled too.
  EXPECT_FALSE(second.finished());
  // The after callback waits for the body to end, not for the request to be delivered.
  EXPECT_FALSE(after);
  complete(second);
  drain();
  EXPECT_TRUE(body.completed());
  EXPECT_TRUE(after);
}

TEST(CancelSoon, RepeatsTheOwnersCallbackEveryTickUntilEnded) {
  int calls = 0;
  auto f = newFuture<void>(std::source_location::current(), OwnCancelSchedule);
  // The callback counts but does not end the future, so the request remains open and is made
  // again.
  setCancelCallback(f, closure([&](void*) { ++calls; }));
  cancelSoon(f);
  EXPECT_EQ(calls, 1);
  // Ticks alone do not stop a turn from blocking: keep one callback queued.
  for (int i = 0; i < 2; ++i) {
    callSoon(closure([](void*) {}));
    poll();
  }
  // One call came from cancelSoon itself and one from each of the two turns, which gives 3.
  EXPECT_EQ(calls, 3);
  cancelAndSchedule(f);
  drain();
  // The count is taken once the future has ended; a further drain must not raise it, or the
  // repetition would outlive the future.
  int seen = calls;
  drain();
  EXPECT_EQ(calls, seen);
}

TEST(CancelAndWait, EmptyOrFinishedListsCompleteAtOnce) {
  // With nothing left to wait for, the returned future is already completed when the call returns.
  EXPECT_TRUE(cancelAndWait(std::vector<AnyFuture>{}).completed());
  auto f = newFuture<void>();
  complete(f);
  EXPECT_TRUE(cancelAndWait(f).completed());
  drain();
}

TEST(CancelAndWait, CompletesAfterABodyThatCatchesAndCompletesAndIgnoresCancel) {
  auto first = newFuture<void>(), second = newFuture<void>();
  auto body = catchesAndWaitsAgain(first, second);
  auto timer = sleepAsync(hours(1));
  auto w = cancelAndWait(body, timer);
  EXPECT_EQ(std::string(w->internalLocation[0].procedure()), "orvane.cancelAndWait(varargs[FutureBase])");
  // The waiting future cannot be cancelled itself, and the request is refused without ending the
  // process.
  EXPECT_FALSE(tryCancel(w));
  drain();
  // The timer has ended by now, but body caught its cancellation and is waiting on second, which
  // holds w back.
  EXPECT_FALSE(w.finished());
  complete(second);
  drain();
  EXPECT_TRUE(body.completed());
  // It completes although the timer was cancelled and body was not: how the futures ended does not
  // affect the result.
  EXPECT_TRUE(w.completed());
}

Future<void> declaresOnlyValueError(int which) {
  // This wait declares which kinds of error the body may fail with; it has to come before the
  // throws it is meant to govern.
  co_await raises<results::ValueError>();
  if (which == 0) throw results::ValueError("fine");
  // CancelledError is accepted although the list does not name it.
  if (which == 1) throw CancelledError("cancel is always possible");
  // This kind is outside the list, so it ends the process instead of failing the future.
  throw AsyncTimeoutError("not declared");
}

TEST(RaisesDeathTest, DeclaredKindsFailOthersAreDefects) {
  EXPECT_TRUE(declaresOnlyValueError(0).failed());
  EXPECT_TRUE(declaresOnlyValueError(1).cancelled());
  EXPECT_DEATH(declaresOnlyValueError(2), "`fail`: `CatchableError` incompatible with `raises: \\[ValueError\\]`");
  // An empty list allows no error at all and has its own message, which includes the text of the
  // rejected error.
  EXPECT_DEATH(
      {
        auto f = newFuture<void>();
        f->internalRaises = raisesSpec<>();
        fail(f, results::ValueError("oops"));
      },
      "Error set on a non-raising future: oops");
  // The future of sleepAsync lists CancelledError alone, so failing it from outside with another
  // kind is a defect.
  EXPECT_DEATH(fail(sleepAsync(hours(1)), results::ValueError("x")),
               "incompatible with `raises: \\[CancelledError\\]`");
}

Future<void> failsLater(Future<void> f) {
  // Waiting first makes the failure happen after asyncSpawn has taken the task, so the check has
  // to work at the end of the task and not just at the call.
  co_await f;
  throw results::ValueError("detached failure");
}

TEST(AsyncSpawnDeathTest, FailedOrCancelledDetachedTaskEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto gate = newFuture<void>();
        asyncSpawn(failsLater(gate));
        complete(gate);
        drain();
      },
      "Asynchronous task \\[\\{anonymous\\}::failsLater\\(\\) at futures_test.cpp:[0-9]+\\] finished with an "
      "exception \"ValueError\"!\nMessage: detached failure");
  // This future is already cancelled when it is handed over, so the process ends without a turn of
  // the loop. The location in the message is the one given at creation.
  EXPECT_DEATH(
      {
        auto f = newFuture<void>(ORVANE_SRCLOC("", "x.cpp"));
        cancelAndSchedule(f);
        asyncSpawn(f);
      },
      "Asynchronous task \\[\\[unspecified\\] at x.cpp:[0-9]+\\] was cancelled!");
}

Future<void> marksDone(Future<void> gate, bool* done) {
  co_await gate;
  *done = true;
}

// A detached body runs on to its end and completes; nothing else happens
// (a failure or cancellation would have ended the process).
TEST(AsyncSpawn, CompletedTaskHasNoEffect) {
  auto gate = newFuture<void>();
  bool done = false;
  // Keeping a handle lets the test look at the state after the detached body has ended.
  auto body = marksDone(gate, &done);
  asyncSpawn(body);
  EXPECT_FALSE(done);
  complete(gate);
  drain();
  EXPECT_TRUE(done);
  EXPECT_TRUE(body.completed());
}

TEST(WaitFor, FinishedFutureReturnsWithoutATurn) {
  Trace t;
  callSoon(t.cb("queued"));
  // The value is returned at once because the future has already ended. The queued callback stays
  // where it is until the drain, so waitFor must not be relied on to run pending work.
  EXPECT_EQ(waitFor(immediate(3)), 3);
  EXPECT_EQ(t.take(), "");
  drain();
  EXPECT_EQ(t.take(), "queued");
}

}  // namespace
