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
    eth::Rlp copy = r;
    const size_t n = copy.listLen();
    eth::Rlp items = r.readListPayload();
    w.startList(n);
    size_t seen = 0;
    while (items.hasData()) {
      walk(items, w, depth + 1);
      ++seen;
    }
    if (seen != n) std::abort();
  } else {
    eth::Rlp probe = r;
    try {
      (void)probe.readUInt256();
    } catch (const eth::RlpError&) {
    }
    probe = r;
    try {
      (void)probe.readUint64();
    } catch (const eth::RlpError&) {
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
