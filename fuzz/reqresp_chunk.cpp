// Consensus request/response chunks: the first byte picks the payload type,
// then a size prefix and a snappy-framed payload. Any input gives a value or
// an error text, never reads past its end, and a payload that decodes
// encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "beacon_chain/networking/chunk_codec.hpp"
#include "beacon_chain/networking/peer_protocol_records.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace {

template <class T>
void decodeBack(const std::vector<uint8_t>& payload) {
  T v{};
  try {
    ssz_serialization::readSszValue(payload, v);
  } catch (const ssz_serialization::SszError&) {
    return;
  }
  if (ssz_serialization::encode(v) != payload) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_chain;
  if (size < 2) return 0;
  const uint8_t pick = data[0] % 3;
  const uint64_t bound = pick == 0   ? chunkMaxSize<StatusMsgV2>()
                         : pick == 1 ? chunkMaxSize<MetaData>()
                                     : chunkMaxSize<ErrorMsg>();
  std::span<const uint8_t> in(data + 1, size - 1);
  uint64_t len = 0;
  size_t pos = 0;
  for (int shift = 0; pos < in.size() && shift < 63; shift += 7) {
    const uint8_t b = in[pos++];
    len |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  if (len == 0 || len > bound) return 0;
  auto res = readFramedPayload(in.subspan(pos), len);
  if (!res) return 0;
  if (res.value().payload.size() != len || res.value().consumed > in.size() - pos) std::abort();
  if (pick == 0) decodeBack<StatusMsgV2>(res.value().payload);
  else if (pick == 1) decodeBack<MetaData>(res.value().payload);
  else decodeBack<ErrorMsg>(res.value().payload);
  return 0;
}
