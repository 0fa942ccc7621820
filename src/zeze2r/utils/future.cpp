/*
 * Cancels groups of futures and reports the nil members met on the way. cancelAll returns the
 * pending cancellations to its caller, while allOrCancel starts them only when its own wait is
 * cancelled, and then awaits them.
 */
#include "zeze2r/utils/future.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

void warnNilCancelAndWait(const std::string& firstNonNilProc, const std::string& firstNonNilLoc) {
  if (firstNonNilProc.empty()) {
    SVP_WARN("cancelAndWait called on nil future", topics = "zeze2r futures");
  } else {
    SVP_WARN("cancelAndWait called on nil future", topics = "zeze2r futures", ("firstNonNilProc", firstNonNilProc),
             ("firstNonNilLoc", firstNonNilLoc));
  }
}

namespace {

// Cancels every non-nil member and returns the futures of those
// cancellations; nil members are reported.
std::vector<orvane::AnyFuture> cancelMembers(const std::vector<Future<void>>& futs) {
  // The creation site is found before the main loop, so a nil member ahead of the first live one
  // is reported with it too: for {nil, f} the warning names where f was created.
  std::string proc, loc;
  for (const auto& f : futs) {
    if (!f) continue;
    const orvane::Loc created = f->location()[0];
    proc = created.procedure();
    loc = std::string(created.file()) + ":" + std::to_string(created.line());
    break;
  }
  std::vector<orvane::AnyFuture> cancelFuts;
  for (const auto& f : futs) {
    if (!f) {
      warnNilCancelAndWait(proc, loc);
      continue;
    }
    cancelFuts.push_back(orvane::cancelAndWait(f));
  }
  return cancelFuts;
}

}  // namespace

std::vector<orvane::AnyFuture> cancelAll(const std::vector<Future<void>>& futs) { return cancelMembers(futs); }

Future<void> allOrCancel(std::vector<Future<void>> futs) {
  co_await orvane::raises<orvane::CancelledError>();
  // Nil members are left out of the wait without a warning; only the cancellation path reports
  // them.
  std::vector<orvane::AnyFuture> members;
  for (const auto& f : futs)
    if (f) members.push_back(f);
  std::exception_ptr cancelled;
  try {
    co_await orvane::allFutures(members);
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  // The members must have ended before the cancellation is passed on, and noCancel keeps a second
  // one from cutting this wait short.
  co_await orvane::noCancel(orvane::allFutures(cancelMembers(futs)));
  std::rethrow_exception(cancelled);
}

}  // namespace zeze2r
