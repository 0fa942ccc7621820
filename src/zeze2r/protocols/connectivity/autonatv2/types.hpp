#pragma once
// AutoNAT v2: the messages of "/libp2p/autonat/2/dial-request" (one
// `AutonatV2Msg` per frame, a oneof of four bodies) and of
// "/libp2p/autonat/2/dial-back" (`DialBack`, `DialBackResponse`), in their
// proto3 forms: zero values and empty bytes are not written, except the two
// optional fields of `DialResponse`, written whenever present.
//
// Decoding skips unknown fields, drops enumeration values outside their
// type and invalid addresses, merges a repeated body of the current kind
// and lets a body of another kind replace it (the last body decides the
// kind). It never raises: a fault is the text "failed to decode <Type>
// from protobuf bytes. " and the reader's message. Runtime-free.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r::autonatv2 {

inline constexpr const char* DialRequestCodec = "/libp2p/autonat/2/dial-request";
inline constexpr const char* DialBackCodec = "/libp2p/autonat/2/dial-back";

using Nonce = uint64_t;

enum class MsgKind : uint8_t {
  notSet = 0,
  DialRequest = 1,
  DialResponse = 2,
  DialDataRequest = 3,
  DialDataResponse = 4
};
enum class ResponseStatus : uint16_t { EInternalError = 0, ERequestRejected = 100, EDialRefused = 101, Ok = 200 };
enum class DialStatus : uint16_t { Unused = 0, EDialError = 100, EDialBackError = 101, Ok = 200 };
enum class DialBackStatus : uint8_t { Ok = 0 };

const char* enumName(MsgKind k) noexcept;
const char* enumName(ResponseStatus s) noexcept;
const char* enumName(DialStatus s) noexcept;

struct DialRequest {
  std::vector<MultiAddress> addrs;
  Nonce nonce = 0;
  bool operator==(const DialRequest&) const = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::EInternalError;
  std::optional<uint32_t> addrIdx;
  std::optional<DialStatus> dialStatus;
  bool operator==(const DialResponse&) const = default;
};

struct DialDataRequest {
  uint32_t addrIdx = 0;
  uint64_t numBytes = 0;
  bool operator==(const DialDataRequest&) const = default;
};

struct DialDataResponse {
  std::vector<uint8_t> data;
  bool operator==(const DialDataResponse&) const = default;
};

// Only the body `kind` selects carries meaning; the others stay default.
struct AutonatV2Msg {
  MsgKind kind = MsgKind::notSet;
  DialRequest dialRequest;
  DialResponse dialResponse;
  DialDataRequest dialDataRequest;
  DialDataResponse dialDataResponse;

  static AutonatV2Msg of(DialRequest body);
  static AutonatV2Msg of(DialResponse body);
  static AutonatV2Msg of(DialDataRequest body);
  static AutonatV2Msg of(DialDataResponse body);

  static results::Result<AutonatV2Msg, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const AutonatV2Msg&) const = default;
};

struct DialBack {
  Nonce nonce = 0;
  static results::Result<DialBack, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const DialBack&) const = default;
};

struct DialBackResponse {
  DialBackStatus status = DialBackStatus::Ok;
  static results::Result<DialBackResponse, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const DialBackResponse&) const = default;
};

std::vector<uint8_t> encode(const AutonatV2Msg& msg);
std::vector<uint8_t> encode(const DialBack& msg);
std::vector<uint8_t> encode(const DialBackResponse& msg);

// The outcome of one client request.
struct AutonatV2Response {
  NetworkReachability reachability = NetworkReachability::Unknown;
  DialResponse dialResp;
  std::optional<MultiAddress> addrs;  // the tested address addrIdx names, when in range
};

// Ok with a dial-back outcome decides; everything else is Unknown.
NetworkReachability asNetworkReachability(const DialResponse& resp) noexcept;

// "ok(status: ..., addrIdx: ..., dialStatus: ...)" style text for logs.
std::string shortLog(const DialResponse& resp);

SVP_DECLARE_ERROR(AutonatV2Error, LPError);

// A frame read off a request stream, decoded. Raises: AutonatV2Error with
// the decode text.
AutonatV2Msg decodeMsgOrRaise(std::span<const uint8_t> frame);

}  // namespace zeze2r::autonatv2
