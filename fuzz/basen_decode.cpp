// Base-32/58/64 and LEB128 decoders on arbitrary input. The first byte picks
// the decoder (and a destination slack); the rest is the text. Checks: no
// crash, lengths within what the decoder demanded, and every successful
// decode re-encodes to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base32.hpp"
#include "utils/base58.hpp"
#include "utils/base64.hpp"
#include "utils/leb128.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class K>
void decodeOne(std::string_view text, size_t slack) {
  size_t need = K::decodedLength(text.size());
  // A destination a little short of, or exactly, what the decoder demands.
  size_t size = slack % 3 == 0 && need > 0 ? need - 1 : need;
  std::vector<uint8_t> out(size);
  size_t len = 0;
  auto st = K::decode(text, out, len);
  using S = decltype(st);
  if (st == S::ShortBuffer) {
    check(size < need && len == need);
    return;
  }
  if (st != S::Done) {
    check(len == 0);
    return;
  }
  check(len <= out.size());
  out.resize(len);
  std::string again = K::encode(out);
  check(!again.empty() || out.empty());
  std::vector<uint8_t> back(K::decodedLength(again.size()));
  size_t len2 = 0;
  check(K::decode(again, back, len2) == S::Done);
  back.resize(len2);
  check(back == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t sel = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t slack = sel >> 4;
  switch (sel & 0x0F) {
    case 0: decodeOne<utils::Base32Upper>(text, slack); break;
    case 1: decodeOne<utils::Base32LowerPad>(text, slack); break;
    case 2: decodeOne<utils::HexBase32Upper>(text, slack); break;
    case 3: decodeOne<utils::HexBase32LowerPad>(text, slack); break;
    case 4: decodeOne<utils::BTCBase58>(text, slack); break;
    case 5: decodeOne<utils::FLCBase58>(text, slack); break;
    case 6: decodeOne<utils::Base64>(text, slack); break;
    case 7: decodeOne<utils::Base64Pad>(text, slack); break;
    case 8: decodeOne<utils::Base64Url>(text, slack); break;
    case 9: decodeOne<utils::Base64UrlPad>(text, slack); break;
    default: {
      auto r = utils::Leb128::fromBytes({data + 1, size - 1});
      check(r.len >= utils::Leb128::kOverlong && r.len <= 10);
      if (r.len > 0) {
        check(static_cast<size_t>(r.len) <= size - 1);
        // The minimal encoding of the value decodes back to it.
        auto e = utils::Leb128::toBytes(r.value);
        auto back = utils::Leb128::fromBytes(e.bytes());
        check(back.value == r.value && back.len == e.len && e.len <= r.len);
      }
      break;
    }
  }
  return 0;
}
