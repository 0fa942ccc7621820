#pragma once
// Clean-up that runs when a body is cancelled inside a statement, before
// the cancellation goes on to the caller:
//
//   SVP_ON_CANCEL(inTime = co_await orvane::withTimeout(write, left),
//                 co_await orvane::noCancel(settle(write)));
//
// A handler cannot await, so the cancellation is caught and held while
// `cleanUp` (one or more statements, which may await) runs outside it, and
// is then rethrown as the same error object. Every other outcome of
// `statement`, a value or another error, passes untouched and runs no
// clean-up. A declaration in `statement` stays inside it; for several
// statements pass a braced block. It expands to the hand-written form, so
// it costs no turn of the loop and no frame.

#include <exception>

#include "orvane/futures.hpp"

#define SVP_ON_CANCEL(statement, ...)           \
  do {                                          \
    std::exception_ptr svpCancelled_;           \
    try {                                       \
      statement;                                \
    } catch (const ::orvane::CancelledError&) { \
      svpCancelled_ = std::current_exception(); \
    }                                           \
    if (svpCancelled_) {                        \
      __VA_ARGS__;                              \
      std::rethrow_exception(svpCancelled_);    \
    }                                           \
  } while (0)
