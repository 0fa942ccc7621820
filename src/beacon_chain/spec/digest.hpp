#pragma once
// Log and JSON forms of beacon roots.

#include <algorithm>
#include <string>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

inline bool isZero(const Eth2Digest& d) {
  return std::all_of(d.data.begin(), d.data.end(), [](uint8_t b) { return b == 0; });
}

// The first 4 bytes as 8 lower-case hex digits.
std::string shortLog(const Eth2Digest& d);

// One JSON string of all 64 lower-case hex digits, no "0x".
template <class Writer>
void writeValue(Writer& w, const Eth2Digest& d) {
  w.writeValue(std::string_view(utils::toHex(d.data)));
}

}  // namespace beacon_chain
