// DNS replies from the network: the decoder answers or refuses with one of
// its kinds, each with a text; it never reads outside the datagram. The first two bytes are
// taken as the query id, so the whole reply is walked. An accepted A or
// AAAA value is never empty.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zeze2r/nameresolving/dnsmessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> reply(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  auto r = zeze2r::parseAnswers(reply, id);
  if (r.isErr()) {
    if (std::string_view(zeze2r::errorText(r.error())).empty()) std::abort();
    return 0;
  }
  if (size < 12 || size > zeze2r::kDnsMaxMessage) std::abort();
  for (const auto& a : r.value())
    if (a.kind != zeze2r::DnsRecordKind::TXT && a.value.empty()) std::abort();
  auto q = zeze2r::encodeQuery(id, "a.bc", zeze2r::DnsRecordKind::A);
  if (!q) std::abort();
  (void)zeze2r::answersQuery(reply, q.value());
  return 0;
}
