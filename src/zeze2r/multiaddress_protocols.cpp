// The protocols a multiaddress may hold and the conversion of each value
// between its text and binary forms. Transcoders never raise: every
// failure is `false`, and a false stringToBuffer appends nothing.
#include <array>
#include <cctype>
#include <cstring>

#include "utils/base10.hpp"
#include "utils/base32.hpp"
#include "utils/iptext.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace zeze2r {

namespace {

// A decimal integer: an optional sign, then digits, each of which any
// number of '_' may follow; the whole text must be taken. The value is
// clamped above 65536 so long texts cannot overflow.
bool parsePortText(std::string_view s, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c < '0' || c > '9') return false;
    if (!utils::Base10::pushDigit(v, static_cast<unsigned>(c - '0')) || v > 65536) v = 65536;
  }
  value = negative ? -v : v;
  return true;
}

void appendPort(VBuffer& vb, uint16_t port) {
  const uint8_t b[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  vb.writeArray(b);
}

bool portStB(std::string_view s, VBuffer& vb) {
  int64_t v = 0;
  if (!parsePortText(s, v) || v < 0 || v > 65535) return false;
  appendPort(vb, static_cast<uint16_t>(v));
  return true;
}
bool portBtS(VBuffer& vb, std::string& out) {
  std::array<uint8_t, 2> b{};
  if (vb.readArray(b) == -1) return false;
  out = std::to_string(unsigned(b[0]) << 8 | b[1]);
  return true;
}
template <size_t N>
bool fixedVB(VBuffer& vb) {
  if (vb.unread().size() < N) return false;
  vb.offset += N;
  return true;
}

bool ip4StB(std::string_view s, VBuffer& vb) {
  std::array<uint8_t, 4> b{};
  if (s.find(':') != std::string_view::npos || !utils::parseIpv4Text(s, b)) return false;
  vb.writeArray(b);
  return true;
}
bool ip4BtS(VBuffer& vb, std::string& out) {
  std::array<uint8_t, 4> b{};
  if (vb.readArray(b) == -1) return false;
  out.clear();
  utils::appendIpv4Text(out, b);
  return true;
}
bool ip6StB(std::string_view s, VBuffer& vb) {
  std::array<uint8_t, 16> b{};
  if (s.find(':') == std::string_view::npos || !utils::parseIpv6Text(s, b)) return false;
  vb.writeArray(b);
  return true;
}
bool ip6BtS(VBuffer& vb, std::string& out) {
  std::array<uint8_t, 16> b{};
  if (vb.readArray(b) == -1) return false;
  out.clear();
  utils::appendIpv6Text(out, b);
  return true;
}

// Length-prefixed texts: host names and zones refuse '/', paths take it.
bool seqStB(std::string_view s, VBuffer& vb) {
  if (s.empty()) return false;
  vb.writeSeq(s);
  return true;
}
template <bool AllowSlash>
bool seqBtS(VBuffer& vb, std::string& out) {
  if (vb.readSeq(out) <= 0 || out.empty()) return false;
  return AllowSlash || out.find('/') == std::string::npos;
}
template <bool AllowSlash>
bool seqVB(VBuffer& vb) {
  std::string v;
  return seqBtS<AllowSlash>(vb, v);
}

// onion (10 address bytes) and onion3 (35): "<base32 address>:<port>".
template <size_t Chars, size_t Bytes>
bool onionStB(std::string_view s, VBuffer& vb) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  if (host.size() != Chars) return false;
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::array<uint8_t, Bytes + 2> out{};
  std::array<uint8_t, utils::Base32Lower::decodedLength(Chars)> addr{};
  size_t outlen = 0;
  if (utils::Base32Lower::decode(lower, addr, outlen) != utils::Base32Status::Done || outlen != Bytes) return false;
  int64_t port = 0;
  if (!parsePortText(s.substr(colon + 1), port) || port < 1 || port > 65535) return false;
  std::memcpy(out.data(), addr.data(), Bytes);
  out[Bytes] = static_cast<uint8_t>(port >> 8);
  out[Bytes + 1] = static_cast<uint8_t>(port);
  vb.writeArray(out);
  return true;
}
template <size_t Chars, size_t Bytes>
bool onionBtS(VBuffer& vb, std::string& out) {
  std::array<uint8_t, Bytes + 2> b{};
  if (vb.readArray(b) == -1) return false;
  out = utils::Base32Lower::encode(std::span<const uint8_t>(b).first(Bytes));
  out += ':';
  out += std::to_string(unsigned(b[Bytes]) << 8 | b[Bytes + 1]);
  return true;
}

bool p2pStB(std::string_view s, VBuffer& vb) {
  PeerId pid;
  if (!init(pid, s)) return false;
  vb.writeSeq(pid.data);
  return true;
}
bool p2pRead(VBuffer& vb, PeerId& pid) {
  std::vector<uint8_t> bytes;
  if (vb.readSeq(bytes) <= 0) return false;
  return init(pid, bytes);
}
bool p2pBtS(VBuffer& vb, std::string& out) {
  PeerId pid;
  if (!p2pRead(vb, pid)) return false;
  out = toString(pid);
  return true;
}
bool p2pVB(VBuffer& vb) {
  PeerId pid;
  return p2pRead(vb, pid);
}

constexpr Transcoder kPort{portStB, portBtS, fixedVB<2>};
constexpr Transcoder kIp4{ip4StB, ip4BtS, fixedVB<4>};
constexpr Transcoder kIp6{ip6StB, ip6BtS, fixedVB<16>};
constexpr Transcoder kName{seqStB, seqBtS<false>, seqVB<false>};  // ip6zone, dns*
constexpr Transcoder kPath{seqStB, seqBtS<true>, seqVB<true>};    // unix, memorytransport
constexpr Transcoder kOnion{onionStB<16, 10>, onionBtS<16, 10>, fixedVB<12>};
constexpr Transcoder kOnion3{onionStB<56, 35>, onionBtS<56, 35>, fixedVB<37>};
constexpr Transcoder kP2p{p2pStB, p2pBtS, p2pVB};

constexpr MAProtocol fixed(MultiCodec c, int64_t size, Transcoder t) { return {c, size, MAKind::KindFixed, t}; }
constexpr MAProtocol length(MultiCodec c, Transcoder t) { return {c, 0, MAKind::KindLength, t}; }
constexpr MAProtocol path(MultiCodec c, Transcoder t) { return {c, 0, MAKind::KindPath, t}; }
constexpr MAProtocol marker(MultiCodec c) { return {c, 0, MAKind::KindMarker, {}}; }

constexpr std::array<MAProtocol, 30> kProtocols = {{
    fixed(mc::ip4, 4, kIp4),
    fixed(mc::tcp, 2, kPort),
    fixed(mc::dccp, 2, kPort),
    fixed(mc::ip6, 16, kIp6),
    length(mc::ip6zone, kName),
    length(mc::dns, kName),
    length(mc::dns4, kName),
    length(mc::dns6, kName),
    length(mc::dnsaddr, kName),
    fixed(mc::sctp, 2, kPort),
    length(mc::ipfs, kP2p),
    fixed(mc::udp, 2, kPort),
    marker(mc::p2pWebrtcStar),
    marker(mc::p2pWebrtcDirect),
    marker(mc::p2pCircuit),
    marker(mc::udt),
    marker(mc::utp),
    path(mc::unix, kPath),
    length(mc::p2p, kP2p),
    marker(mc::https),
    fixed(mc::onion, 12, kOnion),
    fixed(mc::onion3, 37, kOnion3),
    marker(mc::tls),
    marker(mc::quic),
    marker(mc::quicV1),
    marker(mc::ws),
    marker(mc::wss),
    marker(mc::p2pWebsocketStar),
    marker(mc::http),
    path(mc::memorytransport, kPath),
}};

constexpr MAProtocol kNoProtocol{};

}  // namespace

std::span<const MAProtocol> addressProtocols() noexcept { return kProtocols; }

const MAProtocol& protocolOf(MultiCodec code) noexcept {
  // Thirty entries in ascending code order: a binary search is one short probe.
  size_t lo = 0, hi = kProtocols.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kProtocols[mid].mcodec.code < code.code) lo = mid + 1;
    else hi = mid;
  }
  return lo < kProtocols.size() && kProtocols[lo].mcodec == code ? kProtocols[lo] : kNoProtocol;
}

const MAProtocol& getProtocol(std::string_view name) noexcept {
  const MultiCodec code = MultiCodec::codec(name);
  return code.isValid() ? protocolOf(code) : kNoProtocol;
}

}  // namespace zeze2r
