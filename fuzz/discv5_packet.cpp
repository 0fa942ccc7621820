// Discovery datagrams from anyone: the packet decoder and the message
// decoder never crash and never raise. The first byte picks what the
// receiving codec holds (a session for the sender, a pending challenge) so
// the decrypting and handshake paths are reached too; the rest is the
// datagram, or, unmasked under the receiver's id, a header the fuzzer writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/p2p/discoveryv5/encoding.hpp"
#include "metrics/runtime.hpp"

namespace {

using namespace eth::discv5;

Codec& receiver() {
  static Codec c = [] {
    metrics::initMetrics();
    Codec r;
    std::vector<uint8_t> k(32, 0x44);
    r.privKey = eth::enr::PrivateKey::fromRaw(k).value();
    r.localNode = localFromRecord(eth::enr::init(1, r.privKey, eth::enr::ipv4({127, 0, 0, 1}), {}, 9000).value());
    r.sessions = Sessions(8);
    return r;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Codec& c = receiver();
  const Address from{eth::enr::ipv4({127, 0, 0, 1}), 9001};
  const uint8_t mode = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  c.handshakes.clear();
  if ((mode & 2) != 0 && d.size() >= 16) {
    // Mask what follows the IV under the receiver's id, so the fuzzer writes
    // plain headers.
    MaskingIv iv;
    std::copy(d.begin(), d.begin() + 16, iv.begin());
    std::vector<uint8_t> masked = encryptHeader(c.localNode->id, iv, std::span(d).subspan(16));
    std::copy(masked.begin(), masked.end(), d.begin() + 16);
  }
  if (d.size() >= 16 + 23 + 32) {
    // The src-id an ordinary or handshake packet would carry.
    std::vector<uint8_t> plain = encryptHeader(c.localNode->id, *reinterpret_cast<const MaskingIv*>(d.data()),
                                               std::span(d).subspan(16, 23 + 32));
    const NodeId src = nodeIdFromBytes(std::span<const uint8_t, 32>(plain.data() + 23, 32));
    if ((mode & 1) != 0) store(c.sessions, src, from, AesKey{mode}, AesKey{});
    if ((mode & 4) != 0) {
      Challenge ch;
      ch.whoareyouData.challengeData = std::vector<uint8_t>(63, mode);
      if ((mode & 8) != 0) ch.pubkey = c.localNode->pubkey;
      c.handshakes[HandshakeKey{src, from}] = ch;
    }
  }
  auto p = decodePacket(c, from, d);
  (void)p;
  auto m = decodeMessage(std::span<const uint8_t>(data, size));
  if (m.isOk() && m->reqId.id.size() > 8) std::abort();
  return 0;
}
