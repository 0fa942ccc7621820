// Multiaddress texts: refused with a text, or an address whose printed
// form parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeze2r/multiaddress.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = MultiAddress::init(text);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  const MultiAddress& ma = r.value();
  if (!validate(ma)) std::abort();
  if (ma.isEmpty()) return 0;
  const std::string printed = toString(ma);
  auto back = MultiAddress::init(std::string_view(printed));
  if (!back || !(back.value() == ma)) std::abort();
  if (toString(back.value()) != printed) std::abort();
  return 0;
}
