#pragma once
// Watching an asynchronous operation that nobody awaits. Header-only, so the
// logging library itself does not depend on the runtime.

#include "orvane/futures.hpp"
#include "strelko/stack_trace.hpp"

namespace strelko {

// When `future` fails, its error goes to catchOrQuit: a recoverable error is
// logged at TRACE, anything else ends the process. A future that completes
// or is cancelled is left alone. The callback holds the future until it runs.
inline void traceAsyncErrors(const orvane::AnyFuture& future) {
  orvane::addCallback(
      future.get(),
      [](orvane::RcObject* env, void*) {
        auto* f = static_cast<orvane::FutureBase*>(env);
        if (f->state() == orvane::FutureState::Failed) catchOrQuit(f->error());
      },
      orvane::Ref<orvane::RcObject>(future.get()));
}

}  // namespace strelko
