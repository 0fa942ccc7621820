/*
 * Converts between multiaddresses and socket addresses and answers questions about reachability.
 * Building writes the binary parts through VBuffer and rewinds it; the way back first matches
 * WireAddressPattern and then reads the leading parts by position, relying on that match for their
 * kinds. The predicates fold malformed input into a plain false or an empty optional, while the
 * conversions report it as an error.
 */
#include "zeze2r/wire.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "orvane/transports/ipnet.hpp"
#include "results/try.hpp"

namespace zeze2r {

namespace {
using orvane::AddressFamily;
namespace p = patterns;

constexpr MaPattern kIpWsArgs[] = {p::TCP_IP, patCodec(mc::ws)};
constexpr MaPattern kIpWssArgs[] = {p::TCP_IP, patAnyOf(p::kSecureWsArgs)};
// Plain and secure websockets both begin with TCP_IP, so an address of either kind still has its
// IP in part 0 and its port in part 1, where initTAddress looks for them.
constexpr MaPattern kIpWebSocketsArgs[] = {patSequence(kIpWsArgs), patSequence(kIpWssArgs)};
constexpr MaPattern kWireArgs[] = {p::TCP_IP, patAnyOf(kIpWebSocketsArgs), patCodec(mc::unix),
                                   patSequence(p::kIpUdpArgs), p::QUIC_V1_IP};

constexpr std::array<uint8_t, 16> kAnyV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

std::span<const uint8_t> ipBytes(const orvane::IpAddress& ip) {
  // IpAddress has 16 bytes for both families, and IPv4 uses the first 4. The span borrows from
  // `ip`, which must outlive it.
  return std::span<const uint8_t>(ip.bytes).first(ip.family == AddressFamily::IPv4 ? 4 : 16);
}
}  // namespace

const MaPattern WireAddressPattern = mapOr(kWireArgs);

MultiAddress MultiAddress::init(const orvane::IpAddress& ip, IpTransportProtocol protocol, uint16_t port) {
  MultiAddress ma;
  ma.data = initVBuffer(64);
  write(ma.data, ip.family == AddressFamily::IPv4 ? mc::ip4 : mc::ip6);
  ma.data.writeArray(ipBytes(ip));
  write(ma.data, protocol == IpTransportProtocol::TransportTcp ? mc::tcp : mc::udp);
  // The port goes out high byte first: 4001 is 0x0FA1 and becomes 0F A1. It has a fixed size, so
  // writeArray adds no length.
  const uint8_t b[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  ma.data.writeArray(b);
  // Without the rewind the offset would stay at the end and readers would find no unread bytes.
  ma.data.finish();
  return ma;
}

MaResult<MultiAddress> MultiAddress::init(const orvane::TransportAddress& address, int protocol) {
  // Checked before the family, so even a Unix address, whose result does not depend on the
  // protocol, is refused for any other protocol number.
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
    return results::err("multiaddress: protocol should be either TCP or UDP");
  const auto transport =
      protocol == IPPROTO_TCP ? IpTransportProtocol::TransportTcp : IpTransportProtocol::TransportUdp;
  switch (address.family) {
    case AddressFamily::IPv4: {
      orvane::IpAddress ip;
      ip.family = AddressFamily::IPv4;
      std::memcpy(ip.bytes.data(), address.addressV4().data(), 4);
      return results::ok(init(ip, transport, address.port));
    }
    case AddressFamily::IPv6: {
      orvane::IpAddress ip;
      ip.family = AddressFamily::IPv6;
      ip.bytes = address.addressV6();
      return results::ok(init(ip, transport, address.port));
    }
    case AddressFamily::Unix: {
      MultiAddress ma;
      ma.data = initVBuffer(128);
      write(ma.data, mc::unix);
      // A path, unlike an IP address or a port, is written with its length in front.
      ma.data.writeSeq(address.addressUn());
      ma.data.finish();
      return results::ok(std::move(ma));
    }
    case AddressFamily::None: break;
  }
  // An address without a family gives success with an empty multiaddress, not an error, so callers
  // that need a real address must test for that.
  return results::ok(MultiAddress{});
}

MaResult<orvane::TransportAddress> initTAddress(const MultiAddress& ma) {
  if (!match(WireAddressPattern, ma))
    return results::err("MultiAddress must be wire address (tcp, udp or unix): " + toString(ma));
  auto first = getPart(ma, int64_t{0});
  SVP_TRY(first);
  auto code = protoCode(first.value());
  SVP_TRY(code);
  orvane::TransportAddress out;
  if (code.value() == mc::unix) {
    // Zero-filled, so a path shorter than 108 bytes is followed by zeros in the result.
    std::array<uint8_t, 108> path{};
    auto n = protoArgument(first.value(), path);
    SVP_TRY(n);
    if (n.value() == 0 || n.value() > static_cast<int64_t>(path.size()))
      return results::err("Incorrect Unix domain address");
    out.family = AddressFamily::Unix;
    out.addressUn() = path;
    out.port = 1;
    return results::ok(out);
  }
  // Unix has already returned and the pattern admits no other host than IP, so whatever is not ip4
  // is handled as ip6.
  const bool v4 = code.value() == mc::ip4;
  std::array<uint8_t, 16> ip{};
  auto n = protoArgument(first.value(), std::span<uint8_t>(ip).first(v4 ? 4 : 16));
  SVP_TRY(n);
  if (n.value() == 0) return results::err(v4 ? "Incorrect IPv4 address" : "Incorrect IPv6 address");
  auto second = getPart(ma, int64_t{1});
  SVP_TRY(second);
  std::array<uint8_t, 2> port{};
  auto pn = protoArgument(second.value(), port);
  SVP_TRY(pn);
  if (pn.value() == 0) return results::err("Incorrect port number");
  // High byte first, the reverse of init: 0F A1 gives 15 * 256 + 161 = 4001.
  const uint16_t portNumber = static_cast<uint16_t>(port[0] << 8 | port[1]);
  if (v4) return results::ok(orvane::TransportAddress::ipv4({ip[0], ip[1], ip[2], ip[3]}, portNumber));
  return results::ok(orvane::TransportAddress::ipv6(ip, portNumber));
}

bool isPublicMA(const MultiAddress& ma) {
  // Names must be tested first: they do not match the wire pattern, so initTAddress would fail and
  // they would count as not public.
  if (matchPartial(patterns::DNS, ma)) return true;
  auto ta = initTAddress(ma);
  return ta.isOk() && orvane::isGlobal(ta.value());
}

bool isCircuitRelayMA(const MultiAddress& ma) {
  auto r = contains(ma, mc::p2pCircuit);
  // An address that cannot be searched counts as not relayed.
  return r.isOk() && r.value();
}

std::optional<uint16_t> portOf(const MultiAddress& ma) {
  // The whole address is searched for tcp before udp is tried, so tcp wins even when it stands
  // later. The size test guards the two byte reads.
  for (MultiCodec code : {mc::tcp, mc::udp}) {
    auto arg = getProtocolArgument(ma, code);
    if (arg.isOk() && arg.value().size() == 2) return static_cast<uint16_t>(arg.value()[0] << 8 | arg.value()[1]);
  }
  return std::nullopt;
}

bool isDialableMA(const MultiAddress& ma) {
  // Comes before the port and IP tests, so a relayed address passes even if it holds port 0 or a
  // zero IP.
  if (isCircuitRelayMA(ma)) return true;
  if (auto port = portOf(ma); port && *port == 0) return false;
  if (auto ip = getIp(ma)) {
    const auto b = ipBytes(*ip);
    const bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    if (zero) return false;
    // The two 0xFF bytes make this address fail the all-zero test above, so it needs a comparison
    // of its own.
    if (ip->family == AddressFamily::IPv6 && ip->bytes == kAnyV4Mapped) return false;
  }
  return true;
}

std::optional<orvane::IpAddress> getIp(const MultiAddress& ma) {
  // Part by part; a malformed part or the end without an IP part is none.
  for (int64_t i = 0;; ++i) {
    // Also ends the loop: past the last part getPart fails, and the function returns none.
    auto part = getPart(ma, i);
    if (!part) return std::nullopt;
    auto code = protoCode(part.value());
    if (!code || (code.value() != mc::ip4 && code.value() != mc::ip6)) continue;
    orvane::IpAddress ip;
    ip.family = code.value() == mc::ip4 ? AddressFamily::IPv4 : AddressFamily::IPv6;
    if (!protoArgument(part.value(), ip.bytes)) return std::nullopt;
    return ip;
  }
}

MaResult<MultiAddress> replaceIp(const MultiAddress& ma, const orvane::IpAddress& ip) {
  // The replacement carries its own protocol code, so an ip4 part may give way to an ip6 address
  // and the other way round.
  auto replacement = MultiAddress::init(ip.family == AddressFamily::IPv4 ? mc::ip4 : mc::ip6, ipBytes(ip));
  SVP_TRY(replacement);
  auto n = len(ma);
  SVP_TRY(n);
  MultiAddress out;
  bool replaced = false;
  for (int64_t i = 0; i < n.value(); ++i) {
    auto part = getPart(ma, i);
    SVP_TRY(part);
    auto code = protoCode(part.value());
    const bool isIp = code.isOk() && (code.value() == mc::ip4 || code.value() == mc::ip6);
    // Only the first IP part is swapped. In an address with two of them, the second is copied as
    // it stands because `replaced` is already set. A part whose code cannot be read counts as no
    // IP and is copied too.
    auto r = append(out, !replaced && isIp ? replacement.value() : part.value());
    SVP_TRY(r);
    replaced = replaced || isIp;
  }
  // An address without an IP part is an error, so callers never mistake an unchanged copy for a
  // replaced one.
  if (!replaced) return results::err("multiaddress: no IP component to replace");
  return results::ok(std::move(out));
}

}  // namespace zeze2r
