#pragma once
// AutoNAT v1 ("/zeze2r/autonat/1.0.0"): one request, one answer, both the
// same message type. The records, their protobuf form (proto2: nothing is
// required, absent fields are not written) and the protocol's two errors.
// Also the reachability verdict both AutoNAT versions produce.
//
// decode never raises: every fault is a PbDecodeError whose message is
// "failed to decode AutonatMsg from protobuf bytes. " and the reader's. An enumeration value
// outside its type is dropped (the field keeps what it held); a repeated
// embedded field merges into the first (scalars replaced, addresses
// appended). Runtime-free: no futures, sockets or clock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/reachability.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r::autonat {

inline constexpr const char* AutonatCodec = "/libp2p/autonat/1.0.0";
inline constexpr int64_t AutonatMsgMaxSize = 1024;  // one frame, prefix not counted

enum class MsgType : uint8_t { Dial = 0, DialResponse = 1 };
enum class ResponseStatus : uint16_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};
const char* enumName(MsgType t) noexcept;
const char* enumName(ResponseStatus s) noexcept;

struct AutonatPeerInfo {
  std::optional<PeerId> id;
  std::vector<MultiAddress> addrs;
  bool operator==(const AutonatPeerInfo&) const = default;
};

struct AutonatDial {
  std::optional<AutonatPeerInfo> peerInfo;
  bool operator==(const AutonatDial&) const = default;
};

struct AutonatDialResponse {
  std::optional<ResponseStatus> status;
  std::optional<std::string> text;
  std::optional<MultiAddress> ma;
  bool operator==(const AutonatDialResponse&) const = default;
};

struct AutonatMsg {
  std::optional<MsgType> msgType;
  std::optional<AutonatDial> dial;
  std::optional<AutonatDialResponse> response;

  static results::Result<AutonatMsg, PbDecodeError> decode(std::span<const uint8_t> bytes);
  bool operator==(const AutonatMsg&) const = default;
};

// Fields in ascending number, present ones only; never fails.
std::vector<uint8_t> encode(const AutonatMsg& msg);

// Any failed exchange.
SVP_DECLARE_ERROR(AutonatError, LPError);
// The asked peer tried to dial back and could not.
SVP_DECLARE_ERROR(AutonatUnreachableError, LPError);

}  // namespace zeze2r::autonat
