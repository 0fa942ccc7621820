#pragma once
// tryValue: the value of a Result, or its error raised as a recoverable
// exception, for code that reports failures by raising (async bodies).
//
// The exception belongs to the error type. Its owner supplies
//     SomeError toException(const E& e);        // in E's own namespace
// which is found by argument-dependent lookup; an error type without one
// (and every Opt, which has no error value) raises ResultError. Error types
// that nobody owns (texts, C strings) cannot be given an ADL conversion, so
// their users pass the conversion explicitly:
//     tryValue(r, [](const std::string& e) { return LPError(e); })
// and usually wrap that in a one-line tryValue of their own.

#include <concepts>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "results/errors.hpp"
#include "results/results.hpp"

namespace results {

// Raised by tryValue on an Opt that is empty, and on a Result whose error
// type has no conversion. Recoverable; never a defect.
SVP_DECLARE_ERROR(ResultError, ValueError);

inline constexpr const char* kResultErrorMessage = "Trying to access value with err";

template <class E>
concept HasToException = requires(const E& e) {
  { toException(e) } -> std::derived_from<std::exception>;
};

namespace detail {

// The exception for an error type without a conversion: ResultError, with
// the error's text after the fixed message when the type has a text form.
template <class E>
[[noreturn, gnu::noinline, gnu::cold]] void raiseFallbackResultError(const E* error) {
  if constexpr (!std::is_void_v<E> && HasTextForm<E>) {
    std::string msg(kResultErrorMessage);
    msg += ": ";
    appendText(msg, *error);
    throw ResultError(std::move(msg));
  } else {
    (void)error;
    throw ResultError(kResultErrorMessage);
  }
}

// Reading the error of a Result that holds a value.
[[noreturn, gnu::cold]] inline void raiseErrorFieldDefect() {
  raiseDefect("FieldDefect",
              "field 'eResultPrivate' is not accessible for type 'Result' using 'oResultPrivate = true'");
}

}  // namespace detail

// Raises the exception of `r`'s error. REQUIRES: r holds an error (for a
// Result with an error payload; an Opt raises ResultError whatever it holds).
template <class T, class E>
[[noreturn, gnu::noinline, gnu::cold]] void raiseResultError(const Result<T, E>& r) {
  if constexpr (std::is_void_v<E>) {
    (void)r;
    detail::raiseFallbackResultError<void>(nullptr);
  } else {
    if (r.isOk()) [[unlikely]]
      detail::raiseErrorFieldDefect();
    if constexpr (HasToException<E>) throw toException(r.error());
    else detail::raiseFallbackResultError<E>(&r.error());
  }
}

// As above with an explicit conversion `convert(const E&) -> exception`.
template <class T, class E, class Convert>
requires(!std::is_void_v<E>)
    [[noreturn, gnu::noinline, gnu::cold]] void raiseResultError(const Result<T, E>& r, Convert&& convert) {
  if (r.isOk()) [[unlikely]]
    detail::raiseErrorFieldDefect();
  throw convert(r.error());
}

// The value of `r` (a copy); otherwise raises as raiseResultError does.
template <class T, class E>
auto tryValue(const Result<T, E>& r) {
  if (!r.isOk()) [[unlikely]]
    raiseResultError(r);
  if constexpr (!std::is_void_v<T>) return r.value();
}

template <class T, class E, class Convert>
requires(!std::is_void_v<E>) auto tryValue(const Result<T, E>& r, Convert&& convert) {
  if (!r.isOk()) [[unlikely]]
    raiseResultError(r, std::forward<Convert>(convert));
  if constexpr (!std::is_void_v<T>) return r.value();
}

}  // namespace results
