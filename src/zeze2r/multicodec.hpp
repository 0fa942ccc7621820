#pragma once
// Multicodec: the published table of codes naming protocols, hash
// functions, key types and content types. Constant data; -1 is the invalid
// code, returned for a name outside the table.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zeze2r {

struct VBuffer;

struct MultiCodec {
  int64_t code = -1;

  constexpr MultiCodec() = default;
  constexpr explicit MultiCodec(int64_t c) : code(c) {}

  // The code of a name (exact, case-sensitive); -1 when unknown.
  static MultiCodec codec(std::string_view name) noexcept;
  // The code when the table names it, else -1.
  static MultiCodec fromCode(int64_t code) noexcept;

  bool isValid() const noexcept { return code >= 0; }
  constexpr bool operator==(const MultiCodec&) const = default;
};

// The name of a code in the table; a code without a name is a defect.
std::string_view toString(MultiCodec codec);
// The name, or an empty view for a code outside the table.
std::string_view nameOf(int64_t code) noexcept;

// The LP varint of the code.
void write(VBuffer& vb, MultiCodec codec);

struct MultiCodecEntry {
  std::string_view name;
  int64_t code;
};
// The whole table in ascending order of code.
std::span<const MultiCodecEntry> multiCodecTable() noexcept;

// Codes the system relies on.
namespace mc {
inline constexpr MultiCodec identity{0x00}, cidv1{0x01}, ip4{0x04}, tcp{0x06}, sha2_256{0x12}, dccp{0x21}, ip6{0x29},
    ip6zone{0x2a}, dns{0x35}, dns4{0x36}, dns6{0x37}, dnsaddr{0x38}, libp2pKey{0x72}, sctp{0x84}, ipfs{0xe3},
    udp{0x0111}, p2pWebrtcStar{0x0113}, p2pWebrtcDirect{0x0114}, p2pCircuit{0x0122}, udt{0x012d}, utp{0x012e},
    unix{0x0190}, p2p{0x01a5}, https{0x01bb}, onion{0x01bc}, onion3{0x01bd}, tls{0x01c0}, quic{0x01cc}, quicV1{0x01cd},
    ws{0x01dd}, wss{0x01de}, p2pWebsocketStar{0x01df}, http{0x01e0}, peerRecord{0x0301}, memorytransport{0x0309};
}  // namespace mc

}  // namespace zeze2r

template <>
struct std::hash<zeze2r::MultiCodec> {
  size_t operator()(const zeze2r::MultiCodec& c) const noexcept { return std::hash<int64_t>()(c.code); }
};
