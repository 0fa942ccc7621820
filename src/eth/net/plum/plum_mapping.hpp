#pragma once
// The asynchronous front of a port-mapping library that reports from a
// thread of its own: one mapping request becomes a future on the event loop
// that completes with the mapping (the protocol that achieved it, the ports,
// the external host) or an error text. The library is reached through
// MappingBackend; the built-in backend refuses every request, since this
// program maps its ports through UPnP and NAT-PMP directly.
//
// Threads: createMapping and its withdrawal run on the loop thread; the
// backend's callback runs on the backend's thread and touches only the
// request's handle and its thread signal. The handle is freed exactly once,
// by whichever side lets go of it second.

#include <cstdint>
#include <string>

#include "orvane/futures.hpp"
#include "orvane/time.hpp"
#include "results/results.hpp"

namespace eth::net::plum {

enum class PlumState : uint8_t { Destroyed = 0, Pending = 1, Success = 2, Failure = 3, Destroying = 4 };
enum class PlumProtocol : uint8_t { TCP = 0, UDP = 1 };
enum class MappingProtocol : uint8_t { Unknown = 0, PCP = 1, NatPmp = 2, UPnP = 3, Direct = 4 };

struct PlumMapping {
  PlumProtocol protocol = PlumProtocol::TCP;
  MappingProtocol mappingProtocol = MappingProtocol::Unknown;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  std::string externalHost;
};

struct MappingResult {
  int id = 0;
  PlumMapping mapping;
};

// Later outcomes of a mapping already reported (a renewal, a loss); called
// on the backend's thread.
using PlumStateCallback = void (*)(PlumState, const PlumMapping&);

// The request record the backend is given and reports back.
struct PlumRequest {
  PlumProtocol protocol = PlumProtocol::TCP;
  MappingProtocol mappingProtocol = MappingProtocol::Unknown;  // set by the backend
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  char externalHost[256] = {};  // set by the backend, zero-terminated
  void* userPtr = nullptr;
};
using PlumCallback = void (*)(int32_t id, PlumState state, const PlumRequest* mapping);

// Which gateway protocols the library may try.
enum class ProtocolFilter : uint8_t { Any = 0, PCP = 1, UPnP = 2 };
const char* enumName(ProtocolFilter f) noexcept;

// What `init` hands the library; a timeout of 0 ms leaves its own default.
struct PlumSettings {
  int32_t discoverTimeoutMs = 0;
  int32_t mappingTimeoutMs = 0;
  int32_t reserved = 0;
  ProtocolFilter filter = ProtocolFilter::Any;
};

// The mapping library. createMapping returns the mapping's id, or a negative
// error code for a request it refused (a refused request is never called
// back); destroyMapping withdraws a mapping, which the library confirms by
// reporting it Destroyed. start and stop bracket its thread (0 or a
// negative code); state tells a mapping's current state (Destroyed for an
// unknown id).
class MappingBackend {
 public:
  virtual ~MappingBackend() = default;
  virtual int start(const PlumSettings&) { return 0; }
  virtual int stop() { return 0; }
  virtual int createMapping(const PlumRequest& request, PlumCallback callback) = 0;
  virtual void destroyMapping(int id) = 0;
  virtual PlumState state(int) { return PlumState::Destroyed; }
};
// The built-in backend: refuses every request with -2 (failed).
MappingBackend& refusingBackend();
// The process's backend (the built-in one unless set; tests set fakes).
void setMappingBackend(MappingBackend* backend);
MappingBackend& mappingBackend();

// Why the mapping client could not stop or a mapping was not made.
enum class PlumErrorKind : uint8_t {
  cleanupFailed,  // stopping failed with `code` (-1: the client was not running)
  noSignal,       // the wake-up signal could not be made; `osText` says why
  createRefused,  // the backend refused the request with `code`
  timedOut,       // mapping `code` had no outcome in time (it was withdrawn)
  destroyed,      // mapping `code` was destroyed before its outcome
  failed,         // mapping `code` failed
};
std::string_view enumName(PlumErrorKind k) noexcept;

struct PlumError {
  PlumErrorKind kind;
  int code = 0;        // the library's code or the mapping's id, as the kind says
  std::string osText;  // noSignal only
  bool operator==(const PlumError&) const = default;
};
// "plum_cleanup failed: <code>", "plum: cannot create signal: <os text>",
// "plum_create_mapping failed: <code>", "plum: mapping <id> timed out",
// "plum: mapping <id> destroyed before completion", "plum: mapping <id> failed".
void appendText(std::string& out, const PlumError& e);

// Starts the process's one mapping client on the current backend. Fails with
// the library's code, and with -1 (invalid) when the client already runs.
results::Result<void, int> init(const PlumSettings& settings);
// Stops the client (its thread and every mapping it holds).
results::Result<void, PlumError> cleanup();
// Whether the client holds the mapping in a state other than destroyed or
// being destroyed; false for an unknown id or a stopped client.
bool hasMapping(int id);
// Asks the client to remove the mapping; false when it is not running.
bool destroyMapping(int id);

// The longest wait for the backend to confirm a withdrawal.
inline const orvane::Duration kDestroyConfirmTimeout = orvane::seconds(5);

// Asks for a mapping and waits up to `timeout` for its first outcome. A
// timed-out or cancelled request is withdrawn (and up to 5 s awaited) first.
// Raises: CancelledError.
orvane::Future<results::Result<MappingResult, PlumError>> createMapping(PlumProtocol protocol, uint16_t internalPort,
                                                                        uint16_t externalPort, orvane::Duration timeout,
                                                                        PlumStateCallback onStateChange);

// The callback registered for every request; runs on the backend's thread.
void mappingCallback(int32_t id, PlumState state, const PlumRequest* mapping);

}  // namespace eth::net::plum
