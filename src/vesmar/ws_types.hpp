#pragma once
// The WebSocket library's records: frames and opcodes, the extension
// interface, the random source, the session and its error kinds.
//
// Everything here belongs to the event-loop thread; nothing is locked.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/limits.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "results/results.hpp"
#include "vesmar/ws_extparse.hpp"

namespace vesmar {

using orvane::Future;
using orvane::Ref;

// ---------------------------------------------------------------------------
// Errors

SVP_DECLARE_ERROR(WebSocketError, results::CatchableError);
SVP_DECLARE_ERROR(WSPayloadTooLarge, WebSocketError);
SVP_DECLARE_ERROR(WSExtError, WebSocketError);
SVP_DECLARE_ERROR(WSClosedError, WebSocketError);
SVP_DECLARE_ERROR(WSRngError, WebSocketError);
SVP_DECLARE_ERROR(WSOpcodeMismatchError, WebSocketError);
SVP_DECLARE_ERROR(WSPayloadLengthError, WebSocketError);
// A received frame longer than the codec takes (kMaxFramePayload).
SVP_DECLARE_ERROR(WSFrameTooBigError, WSPayloadLengthError);
SVP_DECLARE_ERROR(WSMaskMismatchError, WebSocketError);
SVP_DECLARE_ERROR(WSRsvMismatchError, WebSocketError);
SVP_DECLARE_ERROR(WSFragmentedControlFrameError, WebSocketError);
SVP_DECLARE_ERROR(WSInvalidCloseCodeError, WebSocketError);
SVP_DECLARE_ERROR(WSInvalidUTF8, WebSocketError);
SVP_DECLARE_ERROR(WSInvalidOpcodeError, WebSocketError);
SVP_DECLARE_ERROR(WSHandshakeError, WebSocketError);
SVP_DECLARE_ERROR(WSVersionError, WebSocketError);
SVP_DECLARE_ERROR(WSHookError, WebSocketError);
SVP_DECLARE_ERROR(WSFailedUpgradeError, WebSocketError);
// The server answered the upgrade request with another status than 101: it
// speaks plain HTTP there, or serves nothing at that path. `status` is the
// answer's.
class WSUpgradeRefusedError : public WSFailedUpgradeError {
 public:
  WSUpgradeRefusedError(std::string message, int status) : WSFailedUpgradeError(std::move(message)), status(status) {}
  const char* name() const noexcept override { return "WSUpgradeRefusedError"; }
  int status;
};
SVP_DECLARE_ERROR(WSWrongUriSchemeError, WebSocketError);
SVP_DECLARE_ERROR(WSMaxMessageSizeError, WebSocketError);
SVP_DECLARE_ERROR(WSTimeoutError, WebSocketError);
SVP_DECLARE_ERROR(WSBusyError, WebSocketError);

inline constexpr const char* kWsClosedMsg = "WebSocket is closed!";
inline constexpr const char* kRngFailedMsg = "Failed to generate WebSocket random bytes";

// ---------------------------------------------------------------------------
// Frames

enum class Opcode : uint8_t { Cont = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };
const char* enumName(Opcode op) noexcept;
inline bool isControl(Opcode op) noexcept { return static_cast<uint8_t>(op) > 2; }

using MaskKey = std::array<uint8_t, 4>;

// One frame. Outgoing: `data` is the whole payload. Received: the payload
// is `data[offset ..]` followed by the bytes still unread on the stream, and
// `length - consumed` payload bytes remain in total.
struct Frame final : orvane::RcObject {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  Opcode opcode = Opcode::Cont;
  bool mask = false;
  std::vector<uint8_t> data;
  MaskKey maskKey{};
  uint64_t length = 0;
  uint64_t consumed = 0;
  int64_t offset = 0;
};
using FrameRef = Ref<Frame>;

// ---------------------------------------------------------------------------
// Extensions

struct WSSession;

// A negotiated extension of one session. `encode` sees every outgoing frame
// before its header is written, `decode` every incoming frame after its
// header was read and before its payload is delivered; each returns the
// frame to carry on with.
class Ext : public orvane::RcObject {
 public:
  std::string name;
  WSSession* session = nullptr;  // the owning session (it holds this object)

  // Raise CancelledError, AsyncStreamError or WebSocketError kinds.
  virtual Future<FrameRef> decode(FrameRef frame);
  virtual Future<FrameRef> encode(FrameRef frame);
  virtual std::string toHttpOptions();
};
using ExtRef = Ref<Ext>;

// Why an extension refused the parameters of an offer or an answer: the
// peer's fault; the extension is left out.
enum class ExtParamErrorKind : uint8_t {
  UnexpectedValue,   // a parameter that takes no value has one: "'<param>' should have no param"
  UnknownParam,      // "unrecognized param: <param>"
  WindowBitsLength,  // more than two digits: "window bits expect 2 bytes, got <number>" (the length)
  WindowBitsChar,    // "window bits value contains illegal char: <c>"
  WindowBitsRange,   // outside 8-15: "window bits should between 8-15, got <number>"
};
struct ExtParamError {
  ExtParamErrorKind kind = ExtParamErrorKind::UnknownParam;
  std::string param;  // UnexpectedValue, UnknownParam: the parameter's name
  size_t number = 0;  // WindowBitsLength: the value's length; WindowBitsRange: the value
  char c = 0;         // WindowBitsChar: the first character that is no digit
  bool operator==(const ExtParamError&) const = default;
};
// The texts beside the kinds above.
std::string toString(const ExtParamError& e);
inline void appendText(std::string& out, const ExtParamError& e) { out += toString(e); }

using ExtFactoryProc =
    std::function<results::Result<ExtRef, ExtParamError>(bool isServer, const std::vector<ExtParam>& params)>;

struct ExtFactory {
  std::string name;  // lower case; compared exactly with offer names
  ExtFactoryProc factory;
  std::string clientOffer;
};

// ---------------------------------------------------------------------------
// Random source

// Fills the range with random bytes; true on success. May be unset.
using WSRng = std::function<bool(std::span<uint8_t>)>;

// ---------------------------------------------------------------------------
// Sessions

enum class ReadyState : uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
const char* enumName(ReadyState s) noexcept;

using StatusCodes = uint16_t;
inline constexpr StatusCodes StatusFulfilled = 1000;
inline constexpr StatusCodes StatusGoingAway = 1001;
inline constexpr StatusCodes StatusProtocolError = 1002;
inline constexpr StatusCodes StatusUnsupportedData = 1003;
inline constexpr StatusCodes StatusNoStatus = 1005;
inline constexpr StatusCodes StatusDataInconsistent = 1007;
inline constexpr StatusCodes StatusPolicyViolation = 1008;
inline constexpr StatusCodes StatusTooLarge = 1009;
inline constexpr StatusCodes StatusMandatoryExtension = 1010;
inline constexpr StatusCodes StatusServiceRestart = 1012;
inline constexpr StatusCodes StatusTryAgainLater = 1013;

// What a close code means, as RFC 6455 and the IANA registry name it, in
// lower case ("message too big"); empty for a code without a registered
// meaning (an application's own, 3000 and up).
constexpr std::string_view closeMeaning(StatusCodes code) noexcept {
  switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    default: return {};
  }
}

struct CloseResult {
  StatusCodes code = StatusFulfilled;
  std::string reason;
};

using ControlCb = std::function<void(std::span<const uint8_t>)>;
using CloseCb = std::function<CloseResult(StatusCodes code, const std::string& reason)>;

// The base of sessions and of the server object.
struct WebSocket : orvane::RcObject {
  std::vector<ExtRef> extensions;  // applied first to last when sending
  unsigned version = 0;
  std::string key;
  ReadyState readyState = ReadyState::Connecting;
  bool masked = false;  // this side masks what it sends (a client)
  bool binary = false;  // the last received message began Binary
  orvane::EnumSet<orvane::TLSFlags> flags;
  WSRng rng;
  int64_t frameSize = 1048576;
  ControlCb onPing;
  ControlCb onPong;
  CloseCb onClose;
};

struct SendTask {
  std::vector<uint8_t> data;
  Opcode opcode = Opcode::Binary;
  Future<void> fut;
  // Messages of one batch (then `data` is unused), each its own message.
  std::vector<std::string> batch;
};

struct WSSession final : WebSocket {
  ~WSSession() override;
  orvane::AsyncStream stream;
  FrameRef frame;        // the data frame being received, if any
  bool first = false;    // `frame` is the first frame of its message
  bool reading = false;  // a recv is running
  std::string proto;
  Future<void> sendLoop;
  std::deque<SendTask> sendQueue;
  // Masking keys are drawn from `rng` a block at a time: one generator call
  // per 64 frames instead of one per frame.
  std::array<uint8_t, 256> keyPool{};
  size_t keyPoolPos = 256;
  // A session silent this long is pinged, and closed (1001) when it stays
  // silent as long again; a message must be whole this long after its
  // first frame began (else 1008).
  orvane::Duration idleTimeout = orvane::InfiniteDuration;
  orvane::Duration messageTimeout = orvane::InfiniteDuration;
  orvane::Moment messageDeadline = orvane::kNever;
  // What the message being received (recvMsg) holds of a shared request
  // budget; the next recvMsg gives it back.
  orvane::BudgetLease messageLease;
  // The connection's mark for its listener's cap (none outside a server):
  // a message the peer does not take leaves it waiting on the peer.
  orvane::ConnectionActivityRef activity;
  // The peer's Close, once one came: its code (StatusNoStatus when it gave
  // none; 0 before) and its reason, for the texts of the session's end.
  StatusCodes peerCloseCode = 0;
  std::string peerCloseReason;
  // Grows with every frame head and payload byte received: a user tells a
  // silent peer from a slow one by it.
  uint64_t heard = 0;
};
using WSSessionRef = Ref<WSSession>;

}  // namespace vesmar
