// Signed envelopes and peer records from arbitrary bytes: an error value,
// never an exception or a crash; what is accepted encodes and decodes back
// to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/routing_record.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto spr = decodeSignedPeerRecord(bytes);
  if (spr) {
    auto again = decodeSignedPeerRecord(encode(spr.value()));
    if (!again || !(again.value() == spr.value())) std::abort();
  }
  // The record decoder is the envelope decoder and then the payload check.
  auto env = Envelope::decode(bytes, kPeerRecordDomain);
  if (!env && (spr.isOk() || spr.error() != env.error())) std::abort();
  // The payload alone, as a peer record.
  auto rec = PeerRecord::decode(bytes);
  if (rec) {
    auto back = PeerRecord::decode(encode(rec.value()));
    if (!back || !(back.value() == rec.value())) std::abort();
  }
  return 0;
}
