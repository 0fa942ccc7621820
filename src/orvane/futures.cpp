#include "orvane/futures.hpp"

#include <algorithm>
#include <cstring>

#include "orvane/loop.hpp"

namespace orvane {

// ---------------------------------------------------------------------------
// Locations

namespace {
std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "Future<int> ns::proc(int)" -> "ns::proc": drops the return type and the
// parameter list of a compiler-made function name.
std::string qualifiedName(std::string_view fn) {
  size_t paren = fn.size();
  int depth = 0;
  for (size_t i = 0; i < fn.size(); ++i) {
    char c = fn[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  std::string_view head = fn.substr(0, paren);
  depth = 0;
  size_t start = 0;
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return std::string(head.substr(start));
}
}  // namespace

std::string Loc::procedure() const {
  switch (kind_) {
    case Kind::Static: return s_->procedure ? s_->procedure : "";
    case Kind::Site: return qualifiedName(site_.function_name());
    default: return "";
  }
}

std::string_view Loc::file() const {
  switch (kind_) {
    case Kind::Static: return s_->file ? baseName(s_->file) : std::string_view();
    case Kind::Site:
    case Kind::SiteAnonymous: return baseName(site_.file_name());
    default: return {};
  }
}

intptr_t Loc::line() const noexcept {
  switch (kind_) {
    case Kind::Static: return s_->line;
    case Kind::Site:
    case Kind::SiteAnonymous: return static_cast<intptr_t>(site_.line());
    default: return 0;
  }
}

std::string toString(const Loc& loc) {
  std::string out(loc.file());
  out += '(';
  out += std::to_string(loc.line());
  out += ")    ";
  std::string proc = loc.procedure();
  out += proc.empty() ? "[unspecified]" : proc;
  return out;
}

const char* enumName(FutureState s) noexcept {
  switch (s) {
    case FutureState::Pending: return "Pending";
    case FutureState::Completed: return "Completed";
    case FutureState::Cancelled: return "Cancelled";
    case FutureState::Failed: return "Failed";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Record

namespace {
void nonCancellable(RcObject*, void*) {
  results::raiseAssertionDefect("Cancellation request for non-cancellable future");
}
}  // namespace

FutureBase::FutureBase(Loc loc, uint8_t flags) : internalFlags(flags) {
  internalLocation[0] = loc;
  if (flags & OwnCancelSchedule) internalCancelcb = InternalAsyncCallback{&nonCancellable, nullptr, nullptr};
}

FutureBase::~FutureBase() {
  // A body still waiting when its future is dropped can never resume: free
  // its frame (its locals' destructors run).
  if (internalClosure) std::exchange(internalClosure, nullptr).destroy();
}

void FutureBase::readBase() {
  if (internalState == FutureState::Pending) {
    throw FuturePendingError("Future is still pending", Ref<FutureBase>(this));
  }
  if (internalError) std::rethrow_exception(internalError);
}

// ---------------------------------------------------------------------------
// Ending

namespace detail {

void checkFinished(FutureBase* f, Loc loc) {
  if (!f->finished()) return;
  std::string msg = "An attempt was made to complete a Future more than once. ";
  msg += "Details:";
  msg += "\n  Future ID: ";
  msg += std::to_string(reinterpret_cast<uintptr_t>(f));
  msg += "\n  Creation location:\n    ";
  msg += toString(f->internalLocation[0]);
  msg += "\n  First completion location:\n    ";
  msg += toString(f->internalLocation[1]);
  msg += "\n  Second completion location:\n    ";
  msg += toString(loc);
  msg += "\n\n";
  results::raiseDefect("FutureDefect", msg);
}

void finish(FutureBase* f, FutureState state, Loc loc) {
  checkFinished(f, loc);
  f->internalLocation[1] = loc;
  f->internalState = state;
  f->internalCancelcb.reset();
  Dispatcher& d = getThreadDispatcher();
  if (f->internalCallback) {
    d.callbacks.addLast(std::move(f->internalCallback));
    f->internalCallback.reset();
  }
  if (!f->internalCallbacks.empty()) {
    std::vector<InternalAsyncCallback> list = std::move(f->internalCallbacks);
    f->internalCallbacks.clear();
    for (auto& cb : list) {
      if (cb) d.callbacks.addLast(std::move(cb));
    }
  }
}

results::CatchableError* catchableOf(const std::exception_ptr& e) noexcept {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (results::CatchableError& c) {
    return &c;
  } catch (...) {
    return nullptr;
  }
}

// The object of an exception_ptr just made from an E, without throwing it
// again to find it: a throw costs microseconds and the unwinder's lock, and
// every cancellation would pay it. Both standard libraries hold the thrown
// object's address as the exception_ptr's one member.
template <class E>
results::CatchableError* madeObject(const std::exception_ptr& e) noexcept {
#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* raw = nullptr;
  std::memcpy(&raw, &e, sizeof raw);
  return static_cast<E*>(raw);
#else
  return catchableOf(e);
#endif
}

void failImpl(FutureBase* f, std::exception_ptr error, results::CatchableError* obj, Loc loc) {
  if (f->cancelled()) return;
  if (const RaisesSpec* r = f->internalRaises; r != nullptr && !(obj != nullptr && r->accepts(*obj))) {
    if (r->empty) {
      results::raiseAssertionDefect(std::string("Error set on a non-raising future: ") + (obj ? obj->message() : ""));
    }
    results::raiseAssertionDefect("`fail`: `CatchableError` incompatible with `raises: [" + r->names() + "]`");
  }
  checkFinished(f, loc);
  f->internalError = std::move(error);
  f->internalErrorObj = obj;
  finish(f, FutureState::Failed, loc);
}

void failImpl(FutureBase* f, std::exception_ptr error, Loc loc) {
  results::CatchableError* obj = catchableOf(error);
  SVP_ASSERT(obj != nullptr, "`fail`: a future fails only with a CatchableError");
  failImpl(f, std::move(error), obj, loc);
}

}  // namespace detail

void fail(const AnyFuture& f, std::exception_ptr error, Loc loc) { detail::failImpl(f.get(), std::move(error), loc); }

void cancelAndSchedule(const AnyFuture& fa, Loc loc) {
  FutureBase* f = fa.get();
  if (f->finished()) return;
  f->internalError = std::make_exception_ptr(CancelledError("Future operation cancelled!"));
  f->internalErrorObj = detail::madeObject<CancelledError>(f->internalError);
  detail::finish(f, FutureState::Cancelled, loc);
}

void addCallback(FutureBase* f, InternalAsyncCallback cb) {
  SVP_ASSERT(static_cast<bool>(cb), "not isNil(cb)");
  if (f->finished()) {
    callSoon(std::move(cb));
  } else if (f->internalCallback) {
    f->internalCallbacks.push_back(std::move(cb));
  } else {
    f->internalCallback = std::move(cb);
  }
}

void addCallback(FutureBase* f, CallbackFn fn, Ref<RcObject> env) {
  addCallback(f, InternalAsyncCallback{fn, std::move(env), f});
}

void removeCallback(FutureBase* f, const InternalAsyncCallback& cb) {
  SVP_ASSERT(static_cast<bool>(cb), "not isNil(cb)");
  // `cb` may live inside the registrations being removed.
  InternalAsyncCallback key = cb;
  if (f->internalCallback == key) f->internalCallback.reset();
  std::erase(f->internalCallbacks, key);
}

void setCancelCallback(FutureBase* f, InternalAsyncCallback cb) { f->internalCancelcb = std::move(cb); }

bool tryCancel(const AnyFuture& start, Loc loc) {
  FutureBase* cur = start.get();
  for (;;) {
    if (cur->cancelled()) return true;
    if (cur->finished()) return false;
    if (!cur->internalChild) break;
    cur = cur->internalChild.get();
  }
  Ref<FutureBase> keep(cur);
  if (cur->internalCancelcb) {
    InternalAsyncCallback cb = cur->internalCancelcb;
    cb.function(cb.env.get(), cur);
    if (!(cur->internalFlags & OwnCancelSchedule)) cancelAndSchedule(cur, loc);
  } else {
    if (cur->internalFlags & OwnCancelSchedule) return false;
    cancelAndSchedule(cur, loc);
  }
  return cur->cancelled();
}

// ---------------------------------------------------------------------------
// cancelSoon, cancelAndWait, asyncSpawn

namespace {
struct CancelRequest final : RcObject {
  InternalAsyncCallback after;
  Ref<FutureBase> future;
  Loc loc;
};

void cancelSoonContinuation(RcObject* env, void* udata) {
  auto* r = static_cast<CancelRequest*>(env);
  if (r->after) r->after.function(r->after.env.get(), udata);
}

void cancelSoonCheckTick(RcObject* env, void*) {
  auto* r = static_cast<CancelRequest*>(env);
  if (!tryCancel(AnyFuture(r->future), r->loc) && !r->future->finished()) {
    internalCallTick(InternalAsyncCallback{&cancelSoonCheckTick, Ref<RcObject>(r), nullptr});
  }
}
}  // namespace

void cancelSoon(const AnyFuture& f, InternalAsyncCallback after, Loc loc) {
  if (f.finished()) {
    if (after) callSoon(std::move(after));
    return;
  }
  auto r = makeRef<CancelRequest>();
  r->after = std::move(after);
  r->after.udata = nullptr;
  r->future = f.ref();
  r->loc = loc;
  addCallback(f.get(), InternalAsyncCallback{&cancelSoonContinuation, r, f.get()});
  if (tryCancel(f, loc)) return;
  if (!f.finished()) internalCallTick(InternalAsyncCallback{&cancelSoonCheckTick, r, nullptr});
}

namespace {
struct CancelCounter final : RcObject {
  intptr_t count = 0;
  Future<void> ret;
};
}  // namespace

Future<void> cancelAndWait(const std::vector<AnyFuture>& futures, Loc loc) {
  static constexpr SrcLoc kLoc{"orvane.cancelAndWait(varargs[FutureBase])", "asyncfutures", 1};
  auto ret = newFuture<void>(&kLoc, OwnCancelSchedule);
  ret->internalRaises = raisesSpec<>();
  setCancelCallback(ret, {});
  auto counter = makeRef<CancelCounter>();
  counter->ret = ret;
  for (const AnyFuture& f : futures) {
    if (f.finished()) continue;
    ++counter->count;
    cancelSoon(f,
               InternalAsyncCallback{[](RcObject* e, void*) {
                                       auto* c = static_cast<CancelCounter*>(e);
                                       if (--c->count == 0 && !c->ret.cancelled()) complete(c->ret);
                                     },
                                     counter, nullptr},
               loc);
  }
  if (counter->count == 0) complete(ret);
  return ret;
}

namespace {
std::string taskText(const Loc& loc) {
  std::string s = "[";
  std::string proc = loc.procedure();
  if (proc.empty()) s += "[unspecified]";
  else s += proc + "()";
  s += " at ";
  s += loc.file();
  s += ":";
  s += std::to_string(loc.line());
  s += "]";
  return s;
}

void spawnCheck(FutureBase* f) {
  switch (f->state()) {
    case FutureState::Failed: {
      results::CatchableError* e = f->errorObject();
      std::string msg = "Asynchronous task " + taskText(f->internalLocation[0]) + " finished with an exception \"";
      msg += e ? e->name() : "CatchableError";
      msg += "\"!\nMessage: ";
      msg += e ? e->message() : "";
      msg += "\nStack trace: ";
      if (auto provider = results::stackTraceProvider()) msg += provider();
      results::raiseDefect("FutureDefect", msg);
    }
    case FutureState::Cancelled:
      results::raiseDefect("FutureDefect", "Asynchronous task " + taskText(f->internalLocation[0]) + " was cancelled!");
    default: break;
  }
}
}  // namespace

void asyncSpawn(const Future<void>& f) {
  SVP_ASSERT(static_cast<bool>(f), "Future is nil");
  if (f.finished()) {
    spawnCheck(f.get());
    return;
  }
  addCallback(f.get(), InternalAsyncCallback{[](RcObject*, void* u) { spawnCheck(static_cast<FutureBase*>(u)); },
                                             Ref<RcObject>(f.ref()), f.get()});
}

// ---------------------------------------------------------------------------
// Coroutines

namespace detail {

thread_local TaskLocal* tTaskLocal = nullptr;

namespace {
void internalContinue(RcObject* env, void*) {
  auto* f = static_cast<FutureBase*>(env);
  if (!f->internalClosure) return;
  if (f->internalLocal.get() == tTaskLocal) {
    f->internalClosure.resume();
    return;
  }
  const TaskLocalScope carried(f->internalLocal.get());
  f->internalClosure.resume();
}
}  // namespace

void suspendOn(FutureBase* parent, FutureBase* child) {
  parent->internalChild = Ref<FutureBase>(child);
  addCallback(child, InternalAsyncCallback{&internalContinue, Ref<RcObject>(Ref<FutureBase>(parent)), nullptr});
}

void raiseYieldedNil(FutureBase* parent) {
  results::raiseAssertionDefect("Async procedure (" + toString(parent->internalLocation[0]) +
                                ") yielded `nil`, are you await'ing a `nil` Future?");
}

void PromiseBase::unhandled_exception() {
  std::exception_ptr ep = std::current_exception();
  try {
    throw;
  } catch (CancelledError&) {
    cancelAndSchedule(fut_, finishLoc());
  } catch (results::CatchableError& e) {
    failImpl(fut_, ep, &e, finishLoc());
  } catch (std::exception& e) {
    results::raiseDefect("Defect", std::string("unhandled exception in async procedure: ") + e.what());
  } catch (...) {
    results::raiseDefect("Defect", "unhandled exception in async procedure");
  }
}

}  // namespace detail

}  // namespace orvane
