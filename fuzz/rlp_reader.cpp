// RLP from untrusted peers: walking every item (lists recursively) with the
// typed reads must end in a value or an RlpError, never a crash; what was
// read must re-encode to exactly the input when the walk succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/rlp/rlp.hpp"
#include "eth/rlp/writer.hpp"

namespace {
void walk(eth::Rlp& r, eth::RlpDefaultWriter& w, int depth) {
  if (depth > 200) throw eth::MalformedRlpError("too deep");
  if (r.isList()) {
    size_t n = 0;
    for (eth::Rlp item : r.items()) {
      (void)item;
      ++n;
    }
    eth::Rlp items = r.readListPayload();
    w.startList(n);
    size_t seen = 0;
    while (items.hasData()) {
      walk(items, w, depth + 1);
      ++seen;
    }
    if (seen != n) std::abort();
  } else {
    // The integer reads are probed only where their width allows, so most
    // runs take the decoding paths instead of unwinding an exception.
    const std::span<const uint8_t> blob = eth::Rlp(r).readBlobView();
    for (size_t width : {size_t{32}, size_t{8}}) {
      if (blob.size() > width) continue;
      eth::Rlp probe = r;
      try {
        if (width == 32) {
          if (probe.readUInt256() != uint256::fromBytesBE<256>(blob)) std::abort();
        } else if (probe.readUint64() != uint256::fromBytesBE<256>(blob).limbs[0]) {
          std::abort();
        }
      } catch (const eth::RlpError&) {
      }
    }
    w.writeBlob(r.readBlobView());
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  eth::Rlp r(in);
  (void)r.isList();
  try {
    (void)r.listLen();
  } catch (const eth::RlpError&) {
  }
  eth::Rlp e = r;
  (void)e.enterList();
  try {
    eth::RlpDefaultWriter w;
    walk(r, w, 0);
    if (!r.hasData()) {
      const std::vector<uint8_t> out = w.finish();
      if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
    }
  } catch (const eth::RlpError&) {
  }
  return 0;
}
