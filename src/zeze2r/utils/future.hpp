#pragma once
// Operations on groups of running futures: keeping a task list free of
// finished entries (trackFut), the first success of a group (anyCompleted),
// an all-of wait whose time limit is no error (allFuturesWaitOrTimeout),
// and an all-of wait that cancels the whole group when it is itself
// cancelled (allOrCancel). None of them cancels a member except allOrCancel
// on its own cancellation.

#include <string>
#include <utility>
#include <vector>

#include "orvane/combinators.hpp"
#include "orvane/futures.hpp"
#include "results/errors.hpp"

namespace zeze2r {

using orvane::Future;

// "None of the futures completed successfully: ..." with the cause as parent.
SVP_DECLARE_ERROR(AllFuturesFailedError, results::CatchableError);

// Drops the finished futures of `futs`, keeping the order, then appends `f`.
template <class T>
void trackFut(std::vector<Future<T>>& futs, Future<T> f) {
  std::erase_if(futs, [](const Future<T>& x) { return x.finished(); });
  futs.push_back(std::move(f));
}

// The first member to complete successfully (the first finished one in list
// order when several have). Failed and cancelled members are passed over;
// the members are never cancelled. Raises: AllFuturesFailedError (also for
// an empty list), CancelledError.
template <class T>
Future<Future<T>> anyCompleted(std::vector<Future<T>> futs) {
  co_await orvane::raises<AllFuturesFailedError, orvane::CancelledError>();
  std::vector<Future<T>> requests = std::move(futs);
  for (;;) {
    Future<T> raceFut;
    try {
      raceFut = co_await orvane::one(requests);
    } catch (const results::ValueError& e) {
      throw AllFuturesFailedError("None of the futures completed successfully: " + e.message(),
                                  std::current_exception());
    }
    if (raceFut.completed()) co_return raceFut;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i] == raceFut) {
        requests[i] = requests.back();
        requests.pop_back();
        break;
      }
    }
  }
}

// Completes once every member has finished or `timeout` has passed; the
// time-out is not reported and the members go on. Raises: CancelledError.
template <class T>
Future<void> allFuturesWaitOrTimeout(const std::vector<Future<T>>& futs, orvane::Duration timeout) {
  return orvane::allFuturesWaitOrTimeout(std::vector<orvane::AnyFuture>(futs.begin(), futs.end()), timeout);
}

// Completes once every member has finished. When it is cancelled, every
// member is cancelled and awaited (a nil member is reported with
// warnNilCancelAndWait), then it ends cancelled. Raises: CancelledError.
Future<void> allOrCancel(std::vector<Future<void>> futs);

// Requests the cancellation of every member and gives the futures that end
// when each has finished; a nil member is skipped with warnNilCancelAndWait.
std::vector<orvane::AnyFuture> cancelAll(const std::vector<Future<void>>& futs);

// The warning for a nil future met while cancelling a group, with the
// creation site of the group's first non-nil future when there is one.
void warnNilCancelAndWait(const std::string& firstNonNilProc, const std::string& firstNonNilLoc);

}  // namespace zeze2r
