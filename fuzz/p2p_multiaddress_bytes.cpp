// Binary multiaddresses from arbitrary bytes: refused, or an address whose
// every operation answers and whose text reads back to the same bytes
// (paths and onion ports aside, which the text form cannot carry as is).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/multiaddress.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto r = MultiAddress::init(bytes);
  MultiAddress raw;
  raw.data = initVBuffer(bytes);
  // Every reader answers on any bytes, valid or not.
  (void)toString(raw);
  (void)protocols(raw);
  (void)len(raw);
  (void)getPart(raw, int64_t{1});
  (void)slice(raw, 0, 1);
  (void)protoAddress(raw);
  (void)match(patterns::WebSockets, raw);
  if (!r) return 0;
  const MultiAddress& ma = r.value();
  if (!validate(ma) || !std::equal(bytes.begin(), bytes.end(), ma.bytes().begin(), ma.bytes().end())) std::abort();
  auto codes = protocols(ma);
  if (!codes) return 0;  // an empty length-prefixed value validates but does not iterate
  const std::string text = toString(ma);
  if (text.starts_with("multiaddress:")) std::abort();
  // The text form of a peer id is base58btc of an identity or sha2-256
  // multihash; other multihashes print but do not parse back.
  bool textual = true;
  for (size_t i = 0; i < codes.value().size(); ++i) {
    const MultiCodec c = codes.value()[i];
    textual = textual && protocolOf(c).kind != MAKind::KindPath && c != mc::onion && c != mc::onion3;
    if (c == mc::p2p || c == mc::ipfs) {
      auto value = protoAddress(getPart(ma, static_cast<int64_t>(i)).value()).value();
      textual = textual && (value[0] == 0x00 || (value.size() > 1 && value[0] == 0x12 && value[1] == 0x20));
    }
  }
  if (!textual || ma.isEmpty()) return 0;
  auto back = MultiAddress::init(std::string_view(text));
  if (!back || !(back.value() == ma)) std::abort();
  return 0;
}
