#pragma once
// The early return of a failed result: `SVP_CO_TRY(r)` in a coroutine and
// `SVP_TRY(r)` in a plain function hand the error of `r` (a named result)
// to the caller as their own; a result that holds a value goes on.

#include <utility>

#include "results/results.hpp"

#define SVP_CO_TRY(r)                                         \
  do {                                                        \
    if (!(r)) co_return ::results::err(std::move(r).error()); \
  } while (0)

#define SVP_TRY(r)                                         \
  do {                                                     \
    if (!(r)) return ::results::err(std::move(r).error()); \
  } while (0)
