// Relay v1 and v2 messages, vouchers and hole-punch messages from arbitrary
// bytes: an error value, never an exception or a crash; what is accepted
// encodes to bytes that decode back to the same value (a v1 peer read from
// an empty body is the one exception: its empty id is written but is not
// readable). The bytes are also tried as a voucher envelope.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/protocols/connectivity/relay/messages.hpp"

using namespace zeze2r::relay;

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> bytes) {
  auto m = T::decode(bytes);
  if (!m) return;
  if constexpr (std::is_same_v<T, RelayMessage>) {
    const auto& v = m.value();
    if ((v.srcPeer && v.srcPeer->peerId.data.empty()) || (v.dstPeer && v.dstPeer->peerId.data.empty())) return;
  }
  auto again = T::decode(encode(m.value()));
  if (!again || !(again.value() == m.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  roundTrip<RelayMessage>(bytes);
  roundTrip<HopMessage>(bytes);
  roundTrip<StopMessage>(bytes);
  roundTrip<Voucher>(bytes);
  roundTrip<DcutrMsg>(bytes);
  (void)openVoucher(bytes);
  if (auto m = RelayMessage::decode(bytes)) (void)toString(m.value());
  if (auto m = HopMessage::decode(bytes)) (void)toString(m.value());
  return 0;
}
