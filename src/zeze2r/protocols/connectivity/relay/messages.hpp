#pragma once
// The messages of circuit relay v1 ("/libp2p/circuit/relay/0.1.0") and v2
// (the HOP and STOP protocols), the reservation voucher and the hole-punch
// message, with their protobuf codecs. Runtime-free: no futures, sockets or
// clock.
//
// Decoding follows proto2: fields in any order, unknown ones skipped, an
// enum value outside its type consumed and dropped (the field keeps what it
// held), a repeated sub-message merged into the one held (scalars replaced,
// addresses appended), a zero-length sub-message present with defaults. A
// non-empty peer id that is no multihash fails the whole decode ("Invalid
// PeerId"); a bad address entry is dropped. Decoders never raise: every
// fault is a RelayDecodeError whose message is "failed to decode <Type>
// from protobuf bytes. " and the reader's message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/signed_envelope.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r::relay {

// Why bytes are no relay message; each kind is the sending peer's fault.
enum class RelayDecodeErrorKind : uint8_t {
  Malformed,     // refused by the protobuf reader: a field cut short or overlong, a wire type or length that
                 // is no protobuf, a required field missing
  InvalidField,  // a peer id whose bytes are no multihash (a bad address entry is dropped, not refused)
};
const char* enumName(RelayDecodeErrorKind k) noexcept;
using RelayDecodeError = DecodeError<RelayDecodeErrorKind>;

inline constexpr std::string_view RelayV1Codec = "/libp2p/circuit/relay/0.1.0";
inline constexpr std::string_view RelayV2HopCodec = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view RelayV2StopCodec = "/libp2p/circuit/relay/0.2.0/stop";
// The signing domain and payload type of reservation vouchers.
inline constexpr std::string_view RelayRsvpDomain = "libp2p-relay-rsvp";
inline constexpr uint8_t RelayRsvpPayloadType[2] = {0x03, 0x02};

enum class RelayType : uint8_t { Hop = 1, Stop = 2, Status = 3, CanHop = 4 };

enum class StatusV1 : uint16_t {
  Success = 100,
  HopSrcAddrTooLong = 220,
  HopDstAddrTooLong = 221,
  HopSrcMultiaddrInvalid = 250,
  HopDstMultiaddrInvalid = 251,
  HopNoConnToDst = 260,
  HopCantDialDst = 261,
  HopCantOpenDstStream = 262,
  HopCantSpeakRelay = 270,
  HopCantRelayToSelf = 280,
  StopSrcAddrTooLong = 320,
  StopDstAddrTooLong = 321,
  StopSrcMultiaddrInvalid = 350,
  StopDstMultiaddrInvalid = 351,
  StopRelayRefused = 390,
  MalformedMessage = 400,
};

enum class HopMessageType : uint8_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopMessageType : uint8_t { Connect = 0, Status = 1 };

enum class StatusV2 : uint16_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

enum class DcutrMsgType : uint16_t { Connect = 100, Sync = 300 };

bool isRelayType(int32_t v) noexcept;
bool isStatusV1(int32_t v) noexcept;
bool isHopMessageType(int32_t v) noexcept;
bool isStopMessageType(int32_t v) noexcept;
bool isStatusV2(int32_t v) noexcept;
bool isDcutrMsgType(int32_t v) noexcept;

const char* enumName(RelayType t) noexcept;
const char* enumName(StatusV1 s) noexcept;
const char* enumName(HopMessageType t) noexcept;
const char* enumName(StopMessageType t) noexcept;
const char* enumName(StatusV2 s) noexcept;

// v1 peer: the id is required inside a non-empty body.
struct RelayPeer {
  PeerId peerId;
  std::vector<MultiAddress> addrs;
  bool operator==(const RelayPeer&) const = default;
};

struct RelayMessage {
  std::optional<RelayType> msgType;
  std::optional<RelayPeer> srcPeer;
  std::optional<RelayPeer> dstPeer;
  std::optional<StatusV1> status;

  static results::Result<RelayMessage, RelayDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const RelayMessage&) const = default;
};

struct Peer {
  std::optional<PeerId> peerId;
  std::vector<MultiAddress> addrs;
  bool operator==(const Peer&) const = default;
};

struct Reservation {
  std::optional<uint64_t> expire;  // Unix seconds
  std::vector<MultiAddress> addrs;
  std::optional<std::vector<uint8_t>> svoucher;  // a signed voucher envelope
  bool operator==(const Reservation&) const = default;
};

// 0 means no limit; each is written only when non-zero.
struct Limit {
  uint32_t duration = 0;  // seconds
  uint64_t data = 0;      // bytes
  bool operator==(const Limit&) const = default;
};

struct HopMessage {
  std::optional<HopMessageType> msgType;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<StatusV2> status;

  static results::Result<HopMessage, RelayDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  std::optional<StopMessageType> msgType;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<StatusV2> status;

  static results::Result<StopMessage, RelayDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const StopMessage&) const = default;
};

struct Voucher {
  std::optional<PeerId> relayPeerId;
  std::optional<PeerId> reservingPeerId;
  std::optional<uint64_t> expiration;  // Unix seconds

  static results::Result<Voucher, RelayDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const Voucher&) const = default;
};

struct DcutrMsg {
  DcutrMsgType msgType = DcutrMsgType::Connect;  // required
  std::vector<MultiAddress> addrs;

  static results::Result<DcutrMsg, RelayDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const DcutrMsg&) const = default;
};

std::vector<uint8_t> encode(const RelayMessage& msg);
std::vector<uint8_t> encode(const HopMessage& msg);
std::vector<uint8_t> encode(const StopMessage& msg);
std::vector<uint8_t> encode(const Voucher& msg);
std::vector<uint8_t> encode(const DcutrMsg& msg);

// "(msgType: ok(Status), srcPeer: none(), dstPeer: none(), status: ok(Success))".
std::string toString(const RelayMessage& msg);
std::string toString(const HopMessage& msg);
std::string toString(const StopMessage& msg);
std::string toString(const Peer& peer);
std::string toString(const RelayPeer& peer);
// "HopCantDialDst(261)".
std::string statusText(StatusV1 s);
std::string statusText(StatusV2 s);

// The voucher signed by `relayKey` as an envelope of the rsvp domain and
// payload type. Fails only when the key cannot sign.
results::Result<Envelope, CryptoError> signVoucher(const PrivateKey& relayKey, const Voucher& voucher);
// The same with the relay's public key at hand (it must be `relayKey`'s).
results::Result<Envelope, CryptoError> signVoucher(const PrivateKey& relayKey, const PublicKey& relayPub,
                                                   const Voucher& voucher);

// Why a received voucher is refused; the texts a reservation fails with.
enum class VoucherError : uint8_t { Invalid, MissingField };
const char* voucherErrorText(VoucherError e) noexcept;  // "Invalid voucher", "Missing voucher field"

// Checks a voucher envelope: it parses, carries a key and a signature,
// the signature holds over the rsvp domain, the payload type is 03 02, the
// payload is a voucher with all three fields, and its relay is the signer.
results::Result<Voucher, VoucherError> openVoucher(std::span<const uint8_t> envelopeBytes);

}  // namespace zeze2r::relay
