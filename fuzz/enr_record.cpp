// Node records from the network and from text: parsing never crashes; a
// record that parses re-encodes to the same bytes and text, its typed view
// and endpoint can be read, and reading it from an RLP stream agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "eth/enr/enr.hpp"
#include "eth/p2p/discoveryv5/node.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto r = eth::enr::fromBytesAux(in);
  if (r.isOk()) {
    if (r->raw.size() != size || !std::equal(r->raw.begin(), r->raw.end(), data)) std::abort();
    auto again = eth::enr::fromURI(eth::enr::toURI(*r));
    if (!again.isOk() || again->raw != r->raw) std::abort();
    (void)eth::enr::toTypedRecord(*r);
    (void)eth::discv5::address(*r);
    (void)eth::enr::toString(*r);
  }
  eth::Rlp rlp(in);
  try {
    eth::enr::Record viaRlp = eth::enr::read(rlp);
    if (!r.isOk() && viaRlp.raw.size() == size) std::abort();
  } catch (const eth::RlpError&) {
  }
  (void)eth::enr::fromBase64(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
