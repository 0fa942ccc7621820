// Multihashes from arbitrary bytes: validate agrees with decode, and a
// decoded multihash is exactly the bytes it took.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/multihash.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  MultiHash mh;
  auto r = MultiHash::decode(bytes, mh);
  if (MultiHash::validate(bytes) != r.isOk()) std::abort();
  if (!r) return 0;
  const auto taken = bytes.first(static_cast<size_t>(r.value()));
  if (!std::equal(taken.begin(), taken.end(), mh.bytes().begin(), mh.bytes().end())) std::abort();
  if (mh.dpos + mh.size != static_cast<int64_t>(mh.bytes().size())) std::abort();
  auto again = MultiHash::init(mh.mcodec, mh.digestBytes());
  if (!again || !(again.value() == mh)) std::abort();
  return 0;
}
