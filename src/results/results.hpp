#pragma once
// Result<T, E>: a value or the reason it is missing; Opt<T> = Result<T, void>.
//
// Every fallible synchronous operation returns one. Reading the wrong side is
// a defect (ResultDefect) whose message shows the other side's text when that
// side has a text form. Construction: `ok(v)`, `err(e)`, `ok()`, `err()`,
// `none()`; these convert implicitly to any Result whose side accepts them.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "results/errors.hpp"
#include "results/text.hpp"

namespace results {

template <class T>
struct OkValue {
  T v;
};
template <class E>
struct ErrValue {
  E e;
};
struct OkVoid {};
struct ErrVoid {};

template <class T>
OkValue<std::decay_t<T>> ok(T&& v) {
  return {std::forward<T>(v)};
}
inline OkVoid ok() { return {}; }
template <class E>
ErrValue<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}
// A C-string error stays a pointer (a static text, as the codecs return);
// it converts to a std::string error where the Result's side is a string.
inline ErrValue<const char*> err(const char* e) { return {e}; }
inline ErrVoid err() { return {}; }
inline ErrVoid none() { return {}; }

namespace detail {
struct Empty {
  bool operator==(const Empty&) const = default;
};
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Empty, T>;
template <class T>
struct ValSlot {
  Slot<T> v;
  bool operator==(const ValSlot&) const = default;
};
template <class E>
struct ErrSlot {
  Slot<E> e;
  // C-string errors compare by their characters, not by address.
  bool operator==(const ErrSlot& o) const {
    if constexpr (std::is_same_v<Slot<E>, const char*> || std::is_same_v<Slot<E>, char*>) {
      if (e == nullptr || o.e == nullptr) return e == o.e;
      return std::string_view(e) == std::string_view(o.e);
    } else {
      return e == o.e;
    }
  }
};

// Builds the wrong-side message; out of line on the failure path only.
template <class Other>
[[noreturn, gnu::noinline, gnu::cold]] void raiseResultDefect(std::string_view base, const Other* other) {
  if constexpr (!std::is_void_v<Other> && HasTextForm<Other>) {
    std::string msg(base);
    msg += ": ";
    appendText(msg, *other);
    raiseDefect("ResultDefect", msg);
  } else {
    (void)other;
    raiseDefect("ResultDefect", base);
  }
}
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using ValueType = T;
  using ErrorType = E;

  // A default Result holds the default error (a default Opt is empty).
  // Written out so that `Result{}` builds only that error: a defaulted
  // constructor would first zero the whole storage, as large as the value.
  constexpr Result() noexcept(std::is_nothrow_default_constructible_v<detail::ErrSlot<E>>) requires
      std::is_default_constructible_v<detail::ErrSlot<E>> : s_(std::in_place_index<0>) {}

  template <class U>
  requires(!std::is_void_v<T> && std::constructible_from<detail::Slot<T>, U&&>) Result(OkValue<U> v)
      : s_(std::in_place_index<1>, detail::ValSlot<T>{detail::Slot<T>(std::move(v.v))}) {}
  Result(OkVoid) requires std::is_void_v<T> : s_(std::in_place_index<1>) {}
  template <class U>
  requires(!std::is_void_v<E> && std::constructible_from<detail::Slot<E>, U&&>) Result(ErrValue<U> e)
      : s_(std::in_place_index<0>, detail::ErrSlot<E>{detail::Slot<E>(std::move(e.e))}) {}
  Result(ErrVoid) requires std::is_void_v<E> : s_(std::in_place_index<0>) {}

  bool isOk() const noexcept { return s_.index() == 1; }
  bool isErr() const noexcept { return s_.index() == 0; }
  bool isSome() const noexcept { return isOk(); }
  bool isNone() const noexcept { return isErr(); }
  explicit operator bool() const noexcept { return isOk(); }

  // The value; a wrong-side access is a ResultDefect.
  decltype(auto) value() & {
    check();
    if constexpr (!std::is_void_v<T>) return (std::get<1>(s_).v);
  }
  decltype(auto) value() const& {
    check();
    if constexpr (!std::is_void_v<T>) return (std::get<1>(s_).v);
  }
  decltype(auto) value() && {
    check();
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(s_).v);
  }
  decltype(auto) get() & { return value(); }
  decltype(auto) get() const& { return value(); }
  decltype(auto) get() && { return std::move(*this).value(); }
  decltype(auto) operator*() & { return value(); }
  decltype(auto) operator*() const& { return value(); }
  auto operator->() { return &value(); }
  auto operator->() const { return &value(); }

  // The value, or `fallback` when this holds an error; never fails.
  template <class U = T>
  requires(!std::is_void_v<U>) U get(U fallback)
  const& { return isOk() ? std::get<1>(s_).v : std::move(fallback); }
  template <class U = T>
  requires(!std::is_void_v<U>) U valueOr(U fallback)
  const& { return get(std::move(fallback)); }

  decltype(auto) error() const& {
    if (!isErr()) [[unlikely]]
      raiseOther("Trying to access error when value is set");
    if constexpr (!std::is_void_v<E>) return (std::get<0>(s_).e);
  }
  decltype(auto) error() && {
    if (!isErr()) [[unlikely]]
      raiseOther("Trying to access error when value is set");
    if constexpr (!std::is_void_v<E>) return std::move(std::get<0>(s_).e);
  }

  // The value; otherwise a ResultDefect with `message` (and the error's text).
  decltype(auto) expect(std::string_view message) & {
    if (!isOk()) [[unlikely]]
      raiseErr(message);
    if constexpr (!std::is_void_v<T>) return (std::get<1>(s_).v);
  }
  decltype(auto) expect(std::string_view message) const& {
    if (!isOk()) [[unlikely]]
      raiseErr(message);
    if constexpr (!std::is_void_v<T>) return (std::get<1>(s_).v);
  }
  decltype(auto) expect(std::string_view message) && {
    if (!isOk()) [[unlikely]]
      raiseErr(message);
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(s_).v);
  }

  // Present value or nothing; the error is dropped.
  Result<T, void> optValue() const {
    if (isOk()) {
      if constexpr (std::is_void_v<T>) return ok();
      else return ok(std::get<1>(s_).v);
    }
    return none();
  }

  bool operator==(const Result& other) const = default;

 private:
  void check() const {
    if (!isOk()) [[unlikely]]
      raiseErr("Trying to access value with err Result");
  }
  [[noreturn]] void raiseErr(std::string_view base) const {
    if constexpr (std::is_void_v<E>) detail::raiseResultDefect<void>(base, nullptr);
    else detail::raiseResultDefect<E>(base, &std::get<0>(s_).e);
  }
  [[noreturn]] void raiseOther(std::string_view base) const {
    if constexpr (std::is_void_v<T>) detail::raiseResultDefect<void>(base, nullptr);
    else detail::raiseResultDefect<T>(base, &std::get<1>(s_).v);
  }

  std::variant<detail::ErrSlot<E>, detail::ValSlot<T>> s_;
};

template <class T>
using Opt = Result<T, void>;

template <class T>
Opt<std::decay_t<T>> some(T&& v) {
  return ok(std::forward<T>(v));
}

// Transformations: each returns a new Result and never raises.
template <class T, class E, class F>
auto map(const Result<T, E>& r, F&& f) {
  using U = std::invoke_result_t<F, const T&>;
  using R = Result<U, E>;
  if (r.isOk()) {
    if constexpr (std::is_void_v<U>) {
      f(r.value());
      return R(ok());
    } else return R(ok(f(r.value())));
  }
  if constexpr (std::is_void_v<E>) return R(none());
  else return R(err(r.error()));
}

template <class T, class E, class F>
auto flatMap(const Result<T, E>& r, F&& f) {
  using R = std::invoke_result_t<F, const T&>;
  if (r.isOk()) return f(r.value());
  if constexpr (std::is_void_v<E>) return R(none());
  else return R(err(r.error()));
}

template <class T, class E, class F>
auto mapErr(const Result<T, E>& r, F&& f) {
  using G = std::invoke_result_t<F, const E&>;
  using R = Result<T, G>;
  if (r.isErr()) return R(err(f(r.error())));
  if constexpr (std::is_void_v<T>) return R(ok());
  else return R(ok(r.value()));
}

template <class U, class T, class E>
Result<U, E> mapConvert(const Result<T, E>& r) {
  if (r.isOk()) return ok(static_cast<U>(r.value()));
  if constexpr (std::is_void_v<E>) return none();
  else return err(r.error());
}

template <class F, class T, class E>
Result<T, F> mapConvertErr(const Result<T, E>& r) {
  if (r.isOk()) {
    if constexpr (std::is_void_v<T>) return ok();
    else return ok(r.value());
  }
  if constexpr (std::is_void_v<F>) return none();
  else return err(static_cast<F>(r.error()));
}

// Text form: "ok(<value>)", "err(<error>)", "none()".
template <class T, class E>
requires((std::is_void_v<T> || HasTextForm<T>)&&(std::is_void_v<E> ||
                                                 HasTextForm<E>)) void appendText(std::string& out,
                                                                                  const Result<T, E>& r) {
  if (r.isOk()) {
    out += "ok(";
    if constexpr (!std::is_void_v<T>) appendText(out, r.value());
    out += ')';
  } else if constexpr (std::is_void_v<E>) {
    out += "none()";
  } else {
    out += "err(";
    appendText(out, r.error());
    out += ')';
  }
}

template <class T, class E>
std::string toString(const Result<T, E>& r) {
  std::string out;
  appendText(out, r);
  return out;
}

// Appends an Opt field's text form unquoted, as record printers do.
template <class T>
void addQuoted(std::string& out, const Opt<T>& o) {
  appendText(out, o);
}

}  // namespace results
