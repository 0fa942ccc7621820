#pragma once
// The yamux frame header: 12 bytes, big-endian, version 0 —
//   version (1) | type (1) | flags (2) | stream id (4) | length (4)
// A Data frame is followed by `length` payload bytes; every other frame is
// the header alone (`length` is then a window delta, a ping value or a
// go-away code). Runtime-free; reading and writing a connection is in
// `yamux.hpp`.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "results/results.hpp"

namespace zeze2r {

enum class MsgType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
const char* enumName(MsgType t) noexcept;

// Flag bits of the header's flags field.
enum class MsgFlag : uint16_t { Syn = 1, Ack = 2, Fin = 4, Rst = 8 };
// A set of MsgFlag bits.
struct MsgFlags {
  uint16_t bits = 0;
  MsgFlags() = default;
  MsgFlags(MsgFlag f) : bits(static_cast<uint16_t>(f)) {}  // NOLINT: a flag is a one-member set
  bool has(MsgFlag f) const noexcept { return (bits & static_cast<uint16_t>(f)) != 0; }
  friend MsgFlags operator|(MsgFlags a, MsgFlags b) {
    MsgFlags r;
    r.bits = static_cast<uint16_t>(a.bits | b.bits);
    return r;
  }
  bool operator==(const MsgFlags&) const = default;
};
inline MsgFlags operator|(MsgFlag a, MsgFlag b) { return MsgFlags(a) | MsgFlags(b); }

enum class GoAwayStatus : uint32_t { NormalTermination = 0, ProtocolError = 1, InternalError = 2 };
const char* enumName(GoAwayStatus s) noexcept;

inline constexpr size_t YamuxHeaderSize = 12;

struct YamuxHeader {
  uint8_t version = 0;
  MsgType msgType = MsgType::Data;
  MsgFlags flags;
  uint32_t streamId = 0;
  uint32_t length = 0;

  static YamuxHeader data(uint32_t streamId, uint32_t length, MsgFlags flags = {});
  static YamuxHeader windowUpdate(uint32_t streamId, uint32_t delta, MsgFlags flags = {});
  static YamuxHeader ping(MsgFlag flag, uint32_t value);
  static YamuxHeader goAway(GoAwayStatus status);
  bool operator==(const YamuxHeader&) const = default;
};

std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& h) noexcept;

// A header of another version, an unknown type or a flag bit above Rst.
enum class YamuxHeaderError : uint8_t { WrongHeader };
results::Result<YamuxHeader, YamuxHeaderError> decodeHeader(std::span<const uint8_t, YamuxHeaderSize> bytes) noexcept;

// "{WindowUpdate, {Syn}, streamId: 1, length: 0}".
std::string toString(const YamuxHeader& h);

}  // namespace zeze2r
