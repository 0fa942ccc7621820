/*
 * Extracts the destination connection id from a raw datagram and makes it usable as a hash key and
 * in logs. packetDcid lets ngtcp2 parse the header, checks that the id lies inside the datagram
 * and copies it out through toCidKey, so the key never points into the receive buffer.
 */
#include "quic_engine/routing.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstring>

namespace quic_engine {

size_t CidKeyHash::operator()(const CidKey& k) const noexcept {
  // FNV-1a over the length and the id bytes.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(k.len);
  for (size_t i = 0; i < k.len && i < k.bytes.size(); ++i) mix(k.bytes[i]);
  return size_t(h);
}

results::Opt<CidKey> toCidKey(const uint8_t* data, size_t len) {
  if (len == 0 || len > 20 || data == nullptr) return results::none();
  // Starts zeroed, since equality compares all 20 bytes and not just the first len.
  CidKey k;
  k.len = uint8_t(len);
  std::memcpy(k.bytes.data(), data, len);
  return results::some(k);
}

std::string shortLog(const CidKey& key) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = std::to_string(key.len);
  out += ':';
  for (size_t i = 0; i < key.len && i < key.bytes.size(); ++i) {
    out += digits[key.bytes[i] >> 4];
    out += digits[key.bytes[i] & 15];
  }
  return out;
}

results::Opt<CidKey> packetDcid(std::span<const uint8_t> data, size_t scidLen) {
  if (data.empty() || scidLen > NGTCP2_MAX_CIDLEN) return results::none();
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), scidLen);
  // For version negotiation ngtcp2 has still filled in the ids.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return results::none();
  if (vc.dcid == nullptr || vc.dcid < data.data()) return results::none();
  size_t offset = size_t(vc.dcid - data.data());
  // Testing offset first keeps the subtraction from wrapping.
  if (offset > data.size() || vc.dcidlen > data.size() - offset) return results::none();
  return toCidKey(vc.dcid, vc.dcidlen);
}

}  // namespace quic_engine
