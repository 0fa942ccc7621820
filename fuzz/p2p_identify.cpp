// Identify messages from arbitrary bytes: a decode error with its text, never an
// exception or a crash; what decodes encodes to bytes that decode to the
// same message, and the checked form never keeps a record of another peer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/identify_message.hpp"
#include "zeze2r/routing_record.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = IdentifyMsg::decode(std::span<const uint8_t>(data, size));
  if (!msg) {
    if (msg.error().message.rfind("failed to decode IdentifyMsg from protobuf bytes. ", 0) != 0) std::abort();
    return 0;
  }
  auto again = IdentifyMsg::decode(encode(msg.value()));
  if (!again || !(again.value() == msg.value())) std::abort();
  const PeerId nobody;
  const IdentifyInfo info = makeIdentifyInfo(nobody, msg.value());
  if (info.signedPeerRecord) std::abort();
  if (msg.value().signedPeerRecord) {
    auto spr = decodeSignedPeerRecord(*msg.value().signedPeerRecord);
    const IdentifyInfo own = makeIdentifyInfo(spr ? spr.value().data.peerId : nobody, msg.value());
    if (own.signedPeerRecord.has_value() != spr.isOk()) std::abort();
  }
  return 0;
}
