// Peer ids from bytes and from text (base58btc or a CID in any multibase):
// refused, or an id whose text parses back to the same bytes. The text
// form reads identity and sha2-256 ids (those made from keys); binary ids
// of other multihashes print but do not read back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zeze2r/peerid.hpp"

using namespace zeze2r;

namespace {
void roundTrip(const PeerId& pid) {
  if (!validate(pid)) std::abort();
  const bool fromKey = pid.data[0] == 0x00 || (pid.data.size() > 1 && pid.data[0] == 0x12 && pid.data[1] == 0x20);
  PeerId back;
  if (fromKey && (!init(back, std::string_view(toString(pid))) || !(back == pid))) std::abort();
  PublicKey key;
  if (extractPublicKey(pid, key) && !hasPublicKey(pid)) std::abort();
  (void)shortLog(pid);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  PeerId fromBytes;
  if (init(fromBytes, bytes)) {
    if (!std::equal(bytes.begin(), bytes.end(), fromBytes.data.begin(), fromBytes.data.end())) std::abort();
    roundTrip(fromBytes);
  }
  PeerId fromText;
  if (init(fromText, std::string_view(reinterpret_cast<const char*>(data), size))) roundTrip(fromText);
  return 0;
}
