#pragma once
// Futures: the one-shot results of asynchronous operations, and the
// coroutine machinery that lets an asynchronous procedure be written as a
// C++20 coroutine returning Future<T>.
//
// A future starts Pending and ends exactly once: Completed (with a value),
// Failed (with a recoverable error) or Cancelled (with a CancelledError).
// Ending a future never runs user code: its callbacks are appended to the
// loop's callback queue and run on a later turn (orvane/loop.hpp).
//
// An asynchronous procedure is a coroutine returning Future<T>. Calling it
// runs the body at once up to its first wait on an unfinished future; an
// error raised in the body ends up in the returned future, never thrown to
// the caller. `co_await f` on a finished future costs no loop turn; on a
// pending one the body resumes from the loop's queue on the turn after `f`
// ends, never inline. `co_await` yields the value or rethrows the stored
// error object itself (a cancelled future throws its CancelledError).
//
// Everything here belongs to the loop thread; nothing is locked.

#include <array>
#include <concepts>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/rc.hpp"
#include "results/errors.hpp"

namespace orvane {

// ---------------------------------------------------------------------------
// Source locations

// A static location record: one per site of the runtime that creates or ends
// a future. `procedure` is empty for anonymous sites.
struct SrcLoc {
  const char* procedure;
  const char* file;
  intptr_t line;
};

// Where a future was created or ended: either a static SrcLoc of the runtime
// or the site of a coroutine or call (std::source_location refers to static
// data as well, so a Loc is two words and never owns memory).
class Loc {
 public:
  constexpr Loc() noexcept = default;
  constexpr Loc(const SrcLoc* s) noexcept : s_(s), kind_(s ? Kind::Static : Kind::None) {}
  Loc(std::source_location site, bool anonymous = false) noexcept
      : site_(site), kind_(anonymous ? Kind::SiteAnonymous : Kind::Site) {}

  bool empty() const noexcept { return kind_ == Kind::None; }
  // The procedure's name ("" when anonymous); for a coroutine its qualified
  // name without return type and parameters.
  std::string procedure() const;
  // The base name of the source file.
  std::string_view file() const;
  intptr_t line() const noexcept;

 private:
  enum class Kind : uint8_t { None, Static, Site, SiteAnonymous };
  const SrcLoc* s_ = nullptr;
  std::source_location site_{};
  Kind kind_ = Kind::None;
};

// "file(line)    procedure", with "[unspecified]" for an empty procedure.
std::string toString(const Loc& loc);

// A static location record for a runtime site, e.g.
// ORVANE_SRCLOC("orvane.or()", "asyncfutures").
#define ORVANE_SRCLOC(proc, fileName)                                       \
  ([]() noexcept -> const ::orvane::SrcLoc* {                               \
    static constexpr ::orvane::SrcLoc orvaneLoc_{proc, fileName, __LINE__}; \
    return &orvaneLoc_;                                                     \
  }())

// ---------------------------------------------------------------------------
// Callbacks

// A callback: a plain function, a reference-counted captured environment
// and the untyped `udata` passed to it. Registrations compare by all three,
// which is what removeCallback needs.
using CallbackFn = void (*)(RcObject* env, void* udata);

struct InternalAsyncCallback {
  CallbackFn function = nullptr;
  Ref<RcObject> env;
  void* udata = nullptr;

  explicit operator bool() const noexcept { return function != nullptr; }
  void reset() noexcept {
    function = nullptr;
    env.reset();
    udata = nullptr;
  }
  void operator()() const { function(env.get(), udata); }
  friend bool operator==(const InternalAsyncCallback& a, const InternalAsyncCallback& b) noexcept {
    return a.function == b.function && a.env.get() == b.env.get() && a.udata == b.udata;
  }
};

namespace detail {
template <class F>
struct ClosureEnv final : RcObject {
  explicit ClosureEnv(F fn) : f(std::move(fn)) {}
  F f;
};
}  // namespace detail

// A callback running `f(udata)`; the lambda is the captured environment.
template <class F>
requires std::invocable<F&, void*> InternalAsyncCallback closure(F f, void* udata = nullptr) {
  auto env = makeRef<detail::ClosureEnv<F>>(std::move(f));
  return {[](RcObject* e, void* u) { static_cast<detail::ClosureEnv<F>*>(e)->f(u); }, std::move(env), udata};
}

// ---------------------------------------------------------------------------
// A value carried by bodies

// A value the bodies started while it is set carry with them (a task's
// local value): it is set again each time one of them resumes, and the
// bodies they start inherit it. Callbacks and plain futures carry none. A
// body's value is let go when it ends.
class TaskLocal : public RcObject {};

namespace detail {
extern thread_local TaskLocal* tTaskLocal;
}  // namespace detail

// The value the code running now carries (null: none).
inline TaskLocal* taskLocal() noexcept { return detail::tTaskLocal; }

// Within its scope, the bodies started carry `value`; the value carried
// before is back at its end.
class TaskLocalScope {
 public:
  explicit TaskLocalScope(TaskLocal* value) noexcept : saved_(std::exchange(detail::tTaskLocal, value)) {}
  ~TaskLocalScope() { detail::tTaskLocal = saved_; }
  TaskLocalScope(const TaskLocalScope&) = delete;
  TaskLocalScope& operator=(const TaskLocalScope&) = delete;

 private:
  TaskLocal* saved_;
};

// ---------------------------------------------------------------------------
// The future record

enum class FutureState : uint8_t { Pending = 0, Completed = 1, Cancelled = 2, Failed = 3 };
const char* enumName(FutureState s) noexcept;

// The error kinds a future declares it may fail with. Futures without one
// accept any CatchableError; failing a future with a kind it does not
// declare is a defect. Cancellation is always possible.
struct RaisesSpec {
  bool (*accepts)(const results::CatchableError& e) noexcept;
  const std::string& (*names)();  // "AsyncTimeoutError, CancelledError"
  bool empty;                     // declares no kind at all: never fails
};

// The creator of a future with OwnCancelSchedule takes charge of cancelling
// it: a cancellation request only runs its cancellation callback.
enum FutureFlag : uint8_t { OwnCancelSchedule = 1 };

class FutureBase : public RcObject {
 public:
  FutureBase(Loc loc, uint8_t flags);
  ~FutureBase() override;

  FutureState state() const noexcept { return internalState; }
  bool finished() const noexcept { return internalState != FutureState::Pending; }
  bool completed() const noexcept { return internalState == FutureState::Completed; }
  bool failed() const noexcept { return internalState == FutureState::Failed; }
  bool cancelled() const noexcept { return internalState == FutureState::Cancelled; }
  // Creation, finish.
  std::array<Loc, 2> location() const noexcept { return {internalLocation[0], internalLocation[1]}; }
  // The stored error (failed or cancelled futures), else empty.
  const std::exception_ptr& error() const noexcept { return internalError; }
  // The same error as a CatchableError, or nullptr.
  results::CatchableError* errorObject() const noexcept { return internalErrorObj; }
  // Raises the stored error, or FuturePendingError when pending.
  void readBase();

  // Fields in the runtime's own terms; the operations below keep their rules.
  Loc internalLocation[2];
  InternalAsyncCallback internalCallback;                // first registration, inline
  std::vector<InternalAsyncCallback> internalCallbacks;  // the others, in order
  InternalAsyncCallback internalCancelcb;                // called with this future as udata
  Ref<FutureBase> internalChild;                         // what the body waits on
  FutureState internalState = FutureState::Pending;
  uint8_t internalFlags = 0;
  std::exception_ptr internalError;
  results::CatchableError* internalErrorObj = nullptr;
  std::coroutine_handle<> internalClosure;     // the body, while it has not ended
  const RaisesSpec* internalRaises = nullptr;  // declared error kinds, if any
  Ref<TaskLocal> internalLocal;                // what the body carries (TaskLocal)
};

namespace detail {
struct Empty {};
template <class T>
using ValueSlot = std::conditional_t<std::is_void_v<T>, Empty, T>;
}  // namespace detail

template <class T>
class FutureT final : public FutureBase {
 public:
  using FutureBase::FutureBase;
  detail::ValueSlot<T> internalValue{};
};

// ---------------------------------------------------------------------------
// Errors of the futures layer

class FutureError : public results::CatchableError {
 public:
  using CatchableError::CatchableError;
  FutureError(std::string message, Ref<FutureBase> f) : CatchableError(std::move(message)), future(std::move(f)) {}
  const char* name() const noexcept override { return "FutureError"; }
  Ref<FutureBase> future;
};
SVP_DECLARE_ERROR(CancelledError, FutureError);
SVP_DECLARE_ERROR(FuturePendingError, FutureError);

// The runtime's own recoverable errors.
using results::CatchableError;
SVP_DECLARE_ERROR(AsyncError, CatchableError);
SVP_DECLARE_ERROR(AsyncTimeoutError, AsyncError);

namespace detail {
template <class... E>
struct RaisesOf {
  static bool accepts(const results::CatchableError& e) noexcept {
    return (... || (dynamic_cast<const E*>(&e) != nullptr));
  }
  static const std::string& names() {
    static const std::string text = [] {
      std::string t;
      ((t += (t.empty() ? "" : ", "), t += E("").name()), ...);
      return t;
    }();
    return text;
  }
  static constexpr RaisesSpec spec{&accepts, &names, sizeof...(E) == 0};
};
}  // namespace detail

// The declared error kinds E...: `raisesSpec<>()` declares none (the future
// never fails), `raisesSpec<CancelledError>()` only cancellation.
template <class... E>
const RaisesSpec* raisesSpec() noexcept {
  return &detail::RaisesOf<E...>::spec;
}

// ---------------------------------------------------------------------------
// Handles

class AnyFuture;
template <class T>
class Future;
namespace detail {
template <class T>
class Promise;
template <class R>
struct FutureAwaiter;
}  // namespace detail

// A reference to a future of any value type.
class AnyFuture {
 public:
  AnyFuture() noexcept = default;
  explicit AnyFuture(Ref<FutureBase> p) noexcept : p_(std::move(p)) {}
  explicit AnyFuture(FutureBase* p) noexcept : p_(p) {}

  FutureBase* get() const noexcept { return p_.get(); }
  FutureBase* operator->() const noexcept { return p_.get(); }
  const Ref<FutureBase>& ref() const noexcept { return p_; }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  friend bool operator==(const AnyFuture& a, const AnyFuture& b) noexcept { return a.p_ == b.p_; }

  FutureState state() const noexcept { return p_->state(); }
  bool finished() const noexcept { return p_->finished(); }
  bool completed() const noexcept { return p_->completed(); }
  bool failed() const noexcept { return p_->failed(); }
  bool cancelled() const noexcept { return p_->cancelled(); }
  const std::exception_ptr& error() const noexcept { return p_->error(); }
  results::CatchableError* errorObject() const noexcept { return p_->errorObject(); }
  void read() const { p_->readBase(); }

  detail::FutureAwaiter<FutureBase> operator co_await() const noexcept;

 private:
  Ref<FutureBase> p_;
};

// A reference to a future of T; also the return type of asynchronous
// procedures (coroutines). Copies refer to the same future.
template <class T>
class Future {
 public:
  using promise_type = detail::Promise<T>;
  using ValueType = T;

  Future() noexcept = default;
  explicit Future(Ref<FutureT<T>> p) noexcept : p_(std::move(p)) {}

  FutureT<T>* get() const noexcept { return p_.get(); }
  FutureT<T>* operator->() const noexcept { return p_.get(); }
  const Ref<FutureT<T>>& ref() const noexcept { return p_; }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  operator AnyFuture() const noexcept { return AnyFuture(Ref<FutureBase>(p_)); }
  friend bool operator==(const Future& a, const Future& b) noexcept { return a.p_ == b.p_; }

  FutureState state() const noexcept { return p_->state(); }
  bool finished() const noexcept { return p_->finished(); }
  bool completed() const noexcept { return p_->completed(); }
  bool failed() const noexcept { return p_->failed(); }
  bool cancelled() const noexcept { return p_->cancelled(); }
  const std::exception_ptr& error() const noexcept { return p_->error(); }
  results::CatchableError* errorObject() const noexcept { return p_->errorObject(); }

  // The stored value without any state check (the default value until
  // completed).
  decltype(auto) value() const noexcept {
    if constexpr (!std::is_void_v<T>) return (p_->internalValue);
  }
  // The value of a finished future; raises its error, or FuturePendingError.
  decltype(auto) read() const {
    p_->readBase();
    if constexpr (!std::is_void_v<T>) return (p_->internalValue);
  }

  detail::FutureAwaiter<FutureT<T>> operator co_await() const noexcept;

 private:
  Ref<FutureT<T>> p_;
};

template <class T>
Future<T> newFuture(Loc loc = std::source_location::current(), uint8_t flags = 0) {
  return Future<T>(makeRef<FutureT<T>>(loc, flags));
}

// ---------------------------------------------------------------------------
// Ending futures (never runs callbacks inline)

namespace detail {
void finish(FutureBase* f, FutureState state, Loc loc);
void checkFinished(FutureBase* f, Loc loc);
void failImpl(FutureBase* f, std::exception_ptr error, Loc loc);
void failImpl(FutureBase* f, std::exception_ptr error, results::CatchableError* obj, Loc loc);
results::CatchableError* catchableOf(const std::exception_ptr& e) noexcept;
}  // namespace detail

// Ends a pending future Completed with `v`; ignored on a Cancelled future;
// a second completion of a Completed or Failed future is a FutureDefect.
template <class T, class U>
requires(!std::is_void_v<T>) void complete(const Future<T>& f, U&& v, Loc loc = std::source_location::current()) {
  FutureT<T>* p = f.get();
  if (p->cancelled()) return;
  detail::checkFinished(p, loc);
  p->internalValue = std::forward<U>(v);
  detail::finish(p, FutureState::Completed, loc);
}
inline void complete(const Future<void>& f, Loc loc = std::source_location::current()) {
  FutureBase* p = f.get();
  if (p->cancelled()) return;
  detail::finish(p, FutureState::Completed, loc);
}

// Ends a pending future Failed with that error object; ignored on a
// Cancelled future.
void fail(const AnyFuture& f, std::exception_ptr error, Loc loc = std::source_location::current());
template <class E>
requires std::derived_from<std::decay_t<E>, results::CatchableError>
void fail(const AnyFuture& f, E&& error, Loc loc = std::source_location::current()) {
  fail(f, std::make_exception_ptr(std::forward<E>(error)), loc);
}

// Ends a pending future Cancelled with a new CancelledError; nothing when
// the future has finished.
void cancelAndSchedule(const AnyFuture& f, Loc loc = std::source_location::current());
inline void cancelAndSchedule(FutureBase* f, Loc loc) { cancelAndSchedule(AnyFuture(f), loc); }

// Registers `cb`; on a finished future it is queued on the loop at once.
void addCallback(FutureBase* f, InternalAsyncCallback cb);
// Same, with the future itself as udata.
void addCallback(FutureBase* f, CallbackFn fn, Ref<RcObject> env = nullptr);
// Removes every equal registration.
void removeCallback(FutureBase* f, const InternalAsyncCallback& cb);
inline void addCallback(const AnyFuture& f, InternalAsyncCallback cb) { addCallback(f.get(), std::move(cb)); }
inline void removeCallback(const AnyFuture& f, const InternalAsyncCallback& cb) { removeCallback(f.get(), cb); }
// Replaces the cancellation callback (an empty one makes requests no-ops on
// an OwnCancelSchedule future). It is called with the future as udata.
void setCancelCallback(FutureBase* f, InternalAsyncCallback cb);
inline void setCancelCallback(const AnyFuture& f, InternalAsyncCallback cb) {
  setCancelCallback(f.get(), std::move(cb));
}

// One cancellation request: walks to the innermost pending future of the
// chain of waiting bodies and cancels it (or runs its owner's callback).
// True when the chain now holds a cancelled future.
bool tryCancel(const AnyFuture& f, Loc loc = std::source_location::current());

// Requests cancellation and repeats the request once per loop tick until
// one succeeds or the future has ended; `after` is called with the future
// as udata when it has ended (or, for a finished future, queued with
// `udata`).
void cancelSoon(const AnyFuture& f, InternalAsyncCallback after = {}, Loc loc = std::source_location::current());

// Requests cancellation of every pending future and completes once all of
// them have ended, whatever their outcome; never fails, ignores
// cancellation requests.
Future<void> cancelAndWait(const std::vector<AnyFuture>& futures, Loc loc = std::source_location::current());
template <class... F>
requires(std::convertible_to<F, AnyFuture>&&...) Future<void> cancelAndWait(const F&... futures) {
  return cancelAndWait(std::vector<AnyFuture>{AnyFuture(futures)...});
}

// Detaches a future: nobody waits on it, and its failure or cancellation
// ends the process with a FutureDefect.
void asyncSpawn(const Future<void>& f);

// ---------------------------------------------------------------------------
// Coroutine machinery

namespace detail {

// Registers the continuation of `parent`'s body on `child` and makes
// `child` the parent's child.
void suspendOn(FutureBase* parent, FutureBase* child);
[[noreturn]] void raiseYieldedNil(FutureBase* parent);

// Holds its own reference, so awaiting a temporary is safe whatever the
// compiler does with the temporary's lifetime.
template <class R>
struct FutureAwaiter {
  Ref<R> f;

  bool await_ready() const noexcept { return f && f->finished(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) const {
    FutureBase* parent = h.promise().future();
    if (!f) raiseYieldedNil(parent);
    suspendOn(parent, f.get());
  }
  decltype(auto) await_resume() const {
    if (f->internalError) std::rethrow_exception(f->internalError);
    if constexpr (std::is_same_v<R, FutureBase>) {
      return;
    } else {
      using V = decltype(f->internalValue);
      if constexpr (std::is_same_v<V, Empty>) return;
      else if constexpr (std::is_copy_constructible_v<V>) return V(f->internalValue);
      else return V(std::move(f->internalValue));
    }
  }
};

// A body about to start carries what the code starting it carries.
inline void carryTaskLocal(FutureBase* f) noexcept {
  if (TaskLocal* carried = tTaskLocal) f->internalLocal = Ref<TaskLocal>(carried);
}

class PromiseBase {
 public:
  explicit PromiseBase(std::source_location site) noexcept : site_(site) {}
  FutureBase* future() const noexcept { return fut_; }

  std::suspend_never initial_suspend() const noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) const noexcept {
      FutureBase* f = h.promise().future();
      f->internalClosure = nullptr;
      f->internalChild.reset();
      f->internalLocal.reset();
      h.destroy();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception();

 protected:
  Loc finishLoc() const noexcept { return Loc(site_, true); }
  FutureBase* fut_ = nullptr;  // the future owns the frame, not the reverse
  std::source_location site_;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Promise(std::source_location site = std::source_location::current()) noexcept : PromiseBase(site) {}
  Future<T> get_return_object() {
    auto r = makeRef<FutureT<T>>(Loc(site_), 0);
    r->internalClosure = std::coroutine_handle<Promise>::from_promise(*this);
    carryTaskLocal(r.get());
    fut_ = r.get();
    return Future<T>(std::move(r));
  }
  // A copy and a move overload, as a container's push_back: `co_return
  // {...}` and implicit conversions work as in a plain function, and a
  // returned value reaches the future's slot in one move (a by-value
  // parameter would cost a second one, a copy for a value held inline).
  void return_value(const T& v) {
    complete(Future<T>(Ref<FutureT<T>>(static_cast<FutureT<T>*>(fut_))), v, finishLoc());
  }
  void return_value(T&& v) {
    complete(Future<T>(Ref<FutureT<T>>(static_cast<FutureT<T>*>(fut_))), std::move(v), finishLoc());
  }
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Promise(std::source_location site = std::source_location::current()) noexcept : PromiseBase(site) {}
  Future<void> get_return_object() {
    auto r = makeRef<FutureT<void>>(Loc(site_), 0);
    r->internalClosure = std::coroutine_handle<Promise>::from_promise(*this);
    carryTaskLocal(r.get());
    fut_ = r.get();
    return Future<void>(std::move(r));
  }
  void return_void() {
    if (!fut_->cancelled()) finish(fut_, FutureState::Completed, finishLoc());
  }
};

}  // namespace detail

namespace detail {
struct ThisFutureAwaiter {
  FutureBase* f = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    f = h.promise().future();
    return false;  // never suspends
  }
  AnyFuture await_resume() const noexcept { return AnyFuture(f); }
};
}  // namespace detail

// `co_await thisFuture()` inside an asynchronous procedure: its own future,
// without suspending.
inline detail::ThisFutureAwaiter thisFuture() noexcept { return {}; }

namespace detail {
struct DeclareRaisesAwaiter {
  const RaisesSpec* spec;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) const noexcept {
    h.promise().future()->internalRaises = spec;
    return false;  // never suspends
  }
  void await_resume() const noexcept {}
};
}  // namespace detail

// `co_await raises<E...>();` as the first statement of an asynchronous
// procedure declares the error kinds its future may fail with; an error of
// another kind escaping the body is then a defect instead of a failure.
template <class... E>
detail::DeclareRaisesAwaiter raises() noexcept {
  return {raisesSpec<E...>()};
}

inline detail::FutureAwaiter<FutureBase> AnyFuture::operator co_await() const noexcept { return {p_}; }
template <class T>
detail::FutureAwaiter<FutureT<T>> Future<T>::operator co_await() const noexcept {
  return {p_};
}

namespace detail {
template <class T>
struct TakingAwaiter : FutureAwaiter<FutureT<T>> {
  T await_resume() const {
    if (this->f->internalError) std::rethrow_exception(this->f->internalError);
    return std::move(this->f->internalValue);
  }
};
}  // namespace detail

// `co_await take(f)` waits for `f` as `co_await f` does, but moves the value
// out of the future instead of copying it: for a large value (a body, an
// answer) read once, by this caller only. `f` holds a moved-from value after.
template <class T>
requires(!std::is_void_v<T>) detail::TakingAwaiter<T> take(const Future<T>& f)
noexcept { return {{f.ref()}}; }

}  // namespace orvane
