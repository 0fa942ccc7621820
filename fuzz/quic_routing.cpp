// Datagrams from anyone reach the endpoint's routing before any engine sees
// them: header decoding never reads past the datagram, and an id it gives is
// 1 to 20 bytes taken from inside the datagram. The first byte picks the
// short-header id length and which contexts exist and own the id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quic_engine/routing.hpp"

using namespace quic_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // A copy of exactly the datagram's size, so any over-read is caught.
  std::vector<uint8_t> d(data + 1, data + size);
  std::span<const uint8_t> view(d.data(), d.size());
  const size_t scidLen = mode % 24;  // a few past 20, which no engine issues
  auto key = packetDcid(view, scidLen);
  if (key) {
    const CidKey& k = key.get();
    if (k.len == 0 || k.len > 20 || k.len > d.size()) std::abort();
    bool inside = false;
    for (size_t off = 0; off + k.len <= d.size() && !inside; ++off) {
      inside = std::memcmp(d.data() + off, k.bytes.data(), k.len) == 0;
    }
    if (!inside) std::abort();
    for (size_t i = k.len; i < k.bytes.size(); ++i) {
      if (k.bytes[i] != 0) std::abort();
    }
  }
  const bool client = (mode & 0x20) != 0, server = (mode & 0x40) != 0;
  int asked = 0;
  auto r = decideRoute(
      view, client, server, scidLen,
      [&](const CidKey&) {
        ++asked;
        return (mode & 0x80) != 0;
      },
      [&](const CidKey&) {
        ++asked;
        return false;
      });
  if (client != server && asked != 0) std::abort();
  if (!client && !server && r.route != Route::Drop) std::abort();
  return 0;
}
