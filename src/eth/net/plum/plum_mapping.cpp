/*
 * Turns a callback-driven mapping library into a future on the event loop. createMapping gives the
 * backend a heap handle and waits on a thread signal; mappingCallback, on the backend's thread,
 * stores the first outcome in the handle and fires the signal, and passes later outcomes to
 * onStateChange. Each side releases the handle once, the backend with its Destroyed report, and
 * the second release frees it. init and cleanup bracket the backend's run through gRunning.
 */
#include "eth/net/plum/plum_mapping.hpp"

#include <atomic>
#include <cstring>

#include "orvane/combinators.hpp"
#include "orvane/threadsignal.hpp"

namespace eth::net::plum {

namespace {

// Shared by the loop thread and the backend's thread; plain heap memory,
// freed by the second of the two releases.
struct MappingHandleObj {
  // Not owned here: the createMapping coroutine holds the owning reference.
  orvane::ThreadSignalPtr signal = nullptr;
  std::atomic<bool> released{false};
  // Claims the first outcome. Whoever flips it alone writes the resolved fields and fires the
  // signal, so the signal fires at most once per request.
  std::atomic<bool> resolved{false};
  PlumState resolvedState = PlumState::Pending;
  PlumProtocol resolvedProtocol = PlumProtocol::TCP;
  MappingProtocol resolvedMappingProtocol = MappingProtocol::Unknown;
  uint16_t resolvedInternalPort = 0;
  uint16_t resolvedExternalPort = 0;
  char resolvedExternalHost[256] = {};
  PlumStateCallback onStateChange = nullptr;
};

void release(MappingHandleObj* h) {
  // exchange returns the earlier value: the first caller gets false and leaves the object, the
  // second gets true and deletes it. A side must not touch the handle after its own release.
  if (h->released.exchange(true, std::memory_order_acq_rel)) delete h;
}

// start keeps the base's 0, so init succeeds on this backend and each createMapping then ends in
// createRefused with code -2.
class RefusingBackend final : public MappingBackend {
 public:
  int createMapping(const PlumRequest&, PlumCallback) override { return -2; }
  void destroyMapping(int) override {}
};

// Not owned; a backend set here must outlive its use. Null selects the refusing one.
MappingBackend* gBackend = nullptr;
bool gRunning = false;  // loop thread only

// The bound of 256 keeps the read inside the array even without a terminating zero.
std::string hostText(const char* host) { return std::string(host, strnlen(host, 256)); }

// Withdraws the request and waits (without reacting to cancellation) up to
// 5 s for the backend to confirm it. The signal stays open when no
// confirmation came: the backend's thread may still fire it.
orvane::Future<void> destroyAndReclaim(int32_t id, MappingHandleObj* handle, orvane::ThreadSignalRef signal) {
  mappingBackend().destroyMapping(id);
  orvane::Future<bool> confirm = orvane::withTimeout(orvane::wait(signal), kDestroyConfirmTimeout);
  // A second cancellation must not end this wait early, or the handle would miss its release
  // below. A late Success or Failure also fires the signal and counts as confirmation; the
  // Destroyed report that follows then finds resolved set and does not fire.
  const bool confirmed = co_await orvane::noCancel(confirm);
  if (confirmed) (void)orvane::close(std::move(signal));
  else (void)signal.release();
  release(handle);
}

}  // namespace

MappingBackend& refusingBackend() {
  static RefusingBackend b;
  return b;
}
void setMappingBackend(MappingBackend* backend) { gBackend = backend; }
MappingBackend& mappingBackend() { return gBackend ? *gBackend : refusingBackend(); }

const char* enumName(ProtocolFilter f) noexcept {
  switch (f) {
    case ProtocolFilter::Any: return "Any";
    case ProtocolFilter::PCP: return "PCP";
    case ProtocolFilter::UPnP: return "UPnP";
  }
  return "?";
}

results::Result<void, int> init(const PlumSettings& settings) {
  if (gRunning) return results::err(-1);
  const int rc = mappingBackend().start(settings);
  if (rc < 0) return results::err(rc);
  // Set only after a successful start, so a failed init can be tried again.
  gRunning = true;
  return results::ok();
}

std::string_view enumName(PlumErrorKind k) noexcept {
  switch (k) {
    case PlumErrorKind::cleanupFailed: return "cleanupFailed";
    case PlumErrorKind::noSignal: return "noSignal";
    case PlumErrorKind::createRefused: return "createRefused";
    case PlumErrorKind::timedOut: return "timedOut";
    case PlumErrorKind::destroyed: return "destroyed";
    case PlumErrorKind::failed: return "failed";
  }
  return "?";
}

void appendText(std::string& out, const PlumError& e) {
  switch (e.kind) {
    case PlumErrorKind::cleanupFailed: out += "plum_cleanup failed: "; break;
    // Returns early because this kind carries a system text instead of a code. The others append
    // the code: timedOut with code 7 gives "plum: mapping 7 timed out".
    case PlumErrorKind::noSignal: out += "plum: cannot create signal: " + e.osText; return;
    case PlumErrorKind::createRefused: out += "plum_create_mapping failed: "; break;
    case PlumErrorKind::timedOut:
    case PlumErrorKind::destroyed:
    case PlumErrorKind::failed: out += "plum: mapping "; break;
  }
  results::appendText(out, e.code);
  if (e.kind == PlumErrorKind::timedOut) out += " timed out";
  if (e.kind == PlumErrorKind::destroyed) out += " destroyed before completion";
  if (e.kind == PlumErrorKind::failed) out += " failed";
}

results::Result<void, PlumError> cleanup() {
  if (!gRunning) return results::err(PlumError{PlumErrorKind::cleanupFailed, -1, {}});
  // Cleared before stop, so the client counts as stopped even when stop fails.
  gRunning = false;
  const int rc = mappingBackend().stop();
  if (rc < 0) return results::err(PlumError{PlumErrorKind::cleanupFailed, rc, {}});
  return results::ok();
}

bool hasMapping(int id) {
  if (!gRunning) return false;
  const PlumState s = mappingBackend().state(id);
  // Pending and Failure count as held too.
  return s != PlumState::Destroyed && s != PlumState::Destroying;
}

bool destroyMapping(int id) {
  if (!gRunning) return false;
  mappingBackend().destroyMapping(id);
  return true;
}

void mappingCallback(int32_t, PlumState state, const PlumRequest* mapping) {
  if (mapping == nullptr || mapping->userPtr == nullptr) return;
  auto* h = static_cast<MappingHandleObj*>(mapping->userPtr);
  switch (state) {
    case PlumState::Destroyed:
      if (!h->resolved.exchange(true, std::memory_order_acq_rel)) {
        h->resolvedState = PlumState::Destroyed;
        (void)orvane::fireSync(h->signal);
      }
      // A destroyed mapping is never reported again: the backend lets go.
      release(h);
      return;
    case PlumState::Success:
    case PlumState::Failure:
      // resolved is a claim and not a ready flag: it flips before the fields are written. The
      // waiting side may read them only after the signal has fired.
      if (!h->resolved.exchange(true, std::memory_order_acq_rel)) {
        h->resolvedState = state;
        h->resolvedProtocol = mapping->protocol;
        h->resolvedMappingProtocol = mapping->mappingProtocol;
        h->resolvedInternalPort = mapping->internalPort;
        h->resolvedExternalPort = mapping->externalPort;
        // Copies the whole array, which relies on both host buffers having the same size of 256.
        std::memcpy(h->resolvedExternalHost, mapping->externalHost, sizeof h->resolvedExternalHost);
        (void)orvane::fireSync(h->signal);
      } else if (h->onStateChange) {
        // Runs on the backend's thread, so the receiver must not assume the loop thread.
        h->onStateChange(state, PlumMapping{mapping->protocol, mapping->mappingProtocol, mapping->internalPort,
                                            mapping->externalPort, hostText(mapping->externalHost)});
      }
      return;
    // Steps on the way and not outcomes, so nothing fires and the handle stays held.
    case PlumState::Pending:
    case PlumState::Destroying: return;
  }
}

orvane::Future<results::Result<MappingResult, PlumError>> createMapping(PlumProtocol protocol, uint16_t internalPort,
                                                                        uint16_t externalPort, orvane::Duration timeout,
                                                                        PlumStateCallback onStateChange) {
  using R = results::Result<MappingResult, PlumError>;
  auto made = orvane::newThreadSignal();
  if (!made) co_return R(results::err(PlumError{PlumErrorKind::noSignal, 0, orvane::osErrorMsg(made.error())}));
  orvane::ThreadSignalRef signal = std::move(made.value());

  auto* handle = new MappingHandleObj();
  handle->signal = signal.get();
  handle->onStateChange = onStateChange;

  PlumRequest request;
  request.protocol = protocol;
  request.internalPort = internalPort;
  request.externalPort = externalPort;
  request.userPtr = handle;
  const int id = mappingBackend().createMapping(request, mappingCallback);
  if (id < 0) {
    // A refused request is never called back: both sides let go here.
    release(handle);
    // The second release stands in for the backend's, which would otherwise come with a Destroyed
    // report.
    release(handle);
    (void)orvane::close(std::move(signal));
    co_return R(results::err(PlumError{PlumErrorKind::createRefused, id, {}}));
  }

  // co_await is not allowed inside a catch handler, so the handler only notes the cancellation and
  // the withdrawal is awaited after it.
  bool cancelled = false;
  bool completed = false;
  try {
    orvane::Future<bool> waitIt = orvane::withTimeout(orvane::wait(signal), timeout);
    completed = co_await waitIt;
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled || !completed) {
    orvane::Future<void> withdrawal = destroyAndReclaim(id, handle, std::move(signal));
    co_await withdrawal;
    // Raised again only after the withdrawal, so the caller still sees its cancellation, though up
    // to 5 s later.
    if (cancelled) throw orvane::CancelledError("createMapping cancelled");
    co_return R(results::err(PlumError{PlumErrorKind::timedOut, id, {}}));
  }

  // Later outcomes go to onStateChange; the signal is not used again.
  (void)orvane::close(std::move(signal));
  // Everything is copied out before release, which may free the handle.
  PlumMapping mapping{handle->resolvedProtocol, handle->resolvedMappingProtocol, handle->resolvedInternalPort,
                      handle->resolvedExternalPort, hostText(handle->resolvedExternalHost)};
  const PlumState state = handle->resolvedState;
  release(handle);
  switch (state) {
    case PlumState::Success: co_return R(results::ok(MappingResult{id, std::move(mapping)}));
    case PlumState::Destroyed: co_return R(results::err(PlumError{PlumErrorKind::destroyed, id, {}}));
    // A failed mapping still has an entry in the backend. Destroying it brings the Destroyed
    // report that gives up the backend's hold on the handle; in the Destroyed case above that has
    // already happened.
    default: mappingBackend().destroyMapping(id); co_return R(results::err(PlumError{PlumErrorKind::failed, id, {}}));
  }
}

}  // namespace eth::net::plum
