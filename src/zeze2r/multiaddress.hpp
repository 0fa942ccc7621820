#pragma once
// MultiAddress: a self-describing network address made of parts, each a
// protocol code (an LP varint) and, by the protocol's kind, a fixed-size
// value, a length-prefixed value, a path that ends the address, or nothing.
// Text form: "/" name ["/" value] per part. Operations that can fail return
// an MaResult whose error is the texts below; only `&` and `&=` raise.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/vbuffer.hpp"

namespace orvane {
class TransportAddress;
struct IpAddress;
}  // namespace orvane

namespace zeze2r {

template <class T>
using MaResult = results::Result<T, std::string>;

SVP_DECLARE_ERROR(MaError, LPError);
inline MaError maErr(std::string message) { return MaError(std::move(message)); }

// The value of a result, or its error text raised as an LPError.
template <class T>
decltype(auto) tryGet(MaResult<T>&& r) {
  if (!r) throw LPError(std::move(r).error());
  return std::move(r).value();
}

enum class IpTransportProtocol : uint8_t { TransportTcp = 0, TransportUdp = 1 };

enum class MAKind : uint8_t { KindNone, KindFixed, KindLength, KindPath, KindMarker };

struct Transcoder {
  // Appends the binary value (with its length for the length kinds); on
  // false nothing was appended.
  bool (*stringToBuffer)(std::string_view value, VBuffer& vb) = nullptr;
  // Reads one binary value at the position and gives its text.
  bool (*bufferToString)(VBuffer& vb, std::string& value) = nullptr;
  // Checks one binary value at the position and moves past it.
  bool (*validateBuffer)(VBuffer& vb) = nullptr;
};

struct MAProtocol {
  MultiCodec mcodec{0};
  int64_t size = 0;  // value bytes of a KindFixed protocol
  MAKind kind = MAKind::KindNone;
  Transcoder coder;
};

// The protocol of a name, or the zero record (kind KindNone).
const MAProtocol& getProtocol(std::string_view name) noexcept;
// The protocol of a code, or the zero record.
const MAProtocol& protocolOf(MultiCodec code) noexcept;
std::span<const MAProtocol> addressProtocols() noexcept;

struct MultiAddress {
  VBuffer data;

  static MultiAddress init() { return MultiAddress{}; }
  // The text form.
  static MaResult<MultiAddress> init(std::string_view text);
  // A copy of encoded bytes, which must be a valid address.
  static MaResult<MultiAddress> init(std::span<const uint8_t> bytes);
  // One part from a code and its raw value (not checked by the transcoder).
  static MaResult<MultiAddress> init(MultiCodec codec, std::span<const uint8_t> value);
  // One tcp, udp, dccp or sctp part with the low 16 bits of `value`.
  static MaResult<MultiAddress> init(MultiCodec codec, int64_t value);
  // From socket addresses (defined with the socket helpers, in wire.cpp):
  // an ip4 or ip6 part, then a tcp or udp part with the port.
  static MultiAddress init(const orvane::IpAddress& ip, IpTransportProtocol protocol, uint16_t port);
  // `protocol` IPPROTO_TCP or IPPROTO_UDP; a Unix address becomes a unix
  // part with the whole path field, None the empty address.
  static MaResult<MultiAddress> init(const orvane::TransportAddress& address, int protocol = 6 /* IPPROTO_TCP */);

  std::span<const uint8_t> bytes() const noexcept { return data.buffer; }
  bool isEmpty() const noexcept { return data.buffer.empty(); }
  bool operator==(const MultiAddress&) const = default;
};

std::string toString(const MultiAddress& ma);
// The texts of the first five, then ",...(+N more)".
std::string shortLog(std::span<const MultiAddress> addresses);

bool validate(const MultiAddress& ma);
MaResult<std::vector<MultiCodec>> protocols(const MultiAddress& ma);
MaResult<int64_t> len(const MultiAddress& ma);
MaResult<MultiCodec> protoCode(const MultiAddress& ma);
// The first part's value length; the value is copied when `area` holds it.
MaResult<int64_t> protoArgument(const MultiAddress& ma, std::span<uint8_t> area);
MaResult<std::vector<uint8_t>> protoAddress(const MultiAddress& ma);

// The part at a zero-based index.
MaResult<MultiAddress> getPart(const MultiAddress& ma, int64_t index);
// The part counted from the end: index len - i.
MaResult<MultiAddress> partFromEnd(const MultiAddress& ma, int64_t i);
// The parts from index a to index len - b, joined.
MaResult<MultiAddress> slice(const MultiAddress& ma, int64_t a, int64_t b);
// The first part with the code ("multiaddress: Codec is not present in address").
MaResult<MultiAddress> partOf(const MultiAddress& ma, MultiCodec codec);
// The same with the text "no such codec in multiaddress".
MaResult<MultiAddress> getPart(const MultiAddress& ma, MultiCodec codec);
MaResult<bool> contains(const MultiAddress& ma, MultiCodec codec);
MaResult<std::vector<uint8_t>> getProtocolArgument(const MultiAddress& ma, MultiCodec codec);

MaResult<MultiAddress> concat(const MultiAddress& a, const MultiAddress& b);
// Appends first, then validates; on failure `a` keeps the bytes.
MaResult<void> append(MultiAddress& a, const MultiAddress& b);
MultiAddress operator&(const MultiAddress& a, const MultiAddress& b);
MultiAddress& operator&=(MultiAddress& a, const MultiAddress& b);

// -1, 0 or 1: shorter first, then by bytes.
int cmp(const MultiAddress& a, const MultiAddress& b) noexcept;
inline bool operator<(const MultiAddress& a, const MultiAddress& b) noexcept { return cmp(a, b) < 0; }

// ---- patterns ----

enum class MaPatternOp : uint8_t { PatCodec, PatAnyOf, PatSequence };

struct MaPattern {
  MaPatternOp op = MaPatternOp::PatCodec;
  const MaPattern* args = nullptr;  // sub-patterns, in constant storage
  size_t count = 0;
  MultiCodec value;  // PatCodec only

  std::span<const MaPattern> subPatterns() const noexcept { return {args, count}; }
};

constexpr MaPattern patCodec(MultiCodec c) { return MaPattern{MaPatternOp::PatCodec, nullptr, 0, c}; }
template <size_t N>
constexpr MaPattern patAnyOf(const MaPattern (&a)[N]) {
  return MaPattern{MaPatternOp::PatAnyOf, a, N, MultiCodec{}};
}
template <size_t N>
constexpr MaPattern patSequence(const MaPattern (&a)[N]) {
  return MaPattern{MaPatternOp::PatSequence, a, N, MultiCodec{}};
}
// A PatAnyOf of the given patterns, in order; the caller keeps the storage.
constexpr MaPattern mapOr(std::span<const MaPattern> patterns) {
  return MaPattern{MaPatternOp::PatAnyOf, patterns.data(), patterns.size(), MultiCodec{}};
}

struct MaPatResult {
  bool flag = false;
  std::vector<MultiCodec> rem;
};

MaPatResult matchPart(const MaPattern& pattern, std::span<const MultiCodec> codes);
// The whole protocol sequence matches.
bool match(const MaPattern& pattern, const MultiAddress& ma);
// A prefix of it matches.
bool matchPartial(const MaPattern& pattern, const MultiAddress& ma);

namespace patterns {
inline constexpr MaPattern IP4 = patCodec(mc::ip4);
inline constexpr MaPattern IP6 = patCodec(mc::ip6);
inline constexpr MaPattern kIpArgs[] = {IP4, IP6};
inline constexpr MaPattern IP = patAnyOf(kIpArgs);
inline constexpr MaPattern kDnsArgs[] = {patCodec(mc::dns), patCodec(mc::dns4), patCodec(mc::dns6),
                                         patCodec(mc::dnsaddr)};
inline constexpr MaPattern DNS = patAnyOf(kDnsArgs);
inline constexpr MaPattern kDnsOrIpArgs[] = {DNS, IP};
inline constexpr MaPattern DNS_OR_IP = patAnyOf(kDnsOrIpArgs);
inline constexpr MaPattern kTcpIpArgs[] = {IP, patCodec(mc::tcp)};
inline constexpr MaPattern TCP_IP = patSequence(kTcpIpArgs);
inline constexpr MaPattern kDnsTcpArgs[] = {DNS, patCodec(mc::tcp)};
inline constexpr MaPattern kTcpArgs[] = {patSequence(kDnsTcpArgs), TCP_IP};
inline constexpr MaPattern TCP = patAnyOf(kTcpArgs);
inline constexpr MaPattern kIpUdpArgs[] = {IP, patCodec(mc::udp)};
inline constexpr MaPattern kQuicIpArgs[] = {patSequence(kIpUdpArgs), patCodec(mc::quicV1)};
inline constexpr MaPattern QUIC_V1_IP = patSequence(kQuicIpArgs);
inline constexpr MaPattern kDnsUdpArgs[] = {DNS, patCodec(mc::udp)};
inline constexpr MaPattern kQuicDnsArgs[] = {patSequence(kDnsUdpArgs), patCodec(mc::quicV1)};
inline constexpr MaPattern kQuicArgs[] = {patSequence(kQuicDnsArgs), QUIC_V1_IP};
inline constexpr MaPattern QUIC_V1 = patAnyOf(kQuicArgs);
inline constexpr MaPattern kTlsWsArgs[] = {patCodec(mc::tls), patCodec(mc::ws)};
inline constexpr MaPattern kSecureWsArgs[] = {patCodec(mc::wss), patSequence(kTlsWsArgs)};
inline constexpr MaPattern kWssArgs[] = {TCP, patAnyOf(kSecureWsArgs)};
inline constexpr MaPattern WSS = patSequence(kWssArgs);
inline constexpr MaPattern kWsArgs[] = {TCP, patCodec(mc::ws)};
inline constexpr MaPattern kWebSocketsArgs[] = {patSequence(kWsArgs), WSS};
inline constexpr MaPattern WebSockets = patAnyOf(kWebSocketsArgs);
inline constexpr MaPattern Memory = patCodec(mc::memorytransport);
inline constexpr MaPattern P2PPattern = patCodec(mc::p2p);
inline constexpr MaPattern CircuitRelay = patCodec(mc::p2pCircuit);
}  // namespace patterns

}  // namespace zeze2r

template <>
struct std::hash<zeze2r::MultiAddress> {
  size_t operator()(const zeze2r::MultiAddress& ma) const noexcept;
};
