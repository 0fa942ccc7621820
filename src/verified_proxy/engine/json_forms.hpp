#pragma once
// The EthJson forms the engine's own values need beside the RPC types:
// SyncingStatus, and `safeEncode`, the bounded JSON text of a result for
// log lines.

#include <string>

#include "verified_proxy/engine/types.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {

inline constexpr size_t kSafeEncodeLimit = 1024;

// The value's EthJson text; beyond 1024 characters, its first 1024 and
// "...(truncated, <n> bytes total)". Never raises.
template <class T>
std::string safeEncode(const T& value) noexcept {
  try {
    std::string text = web3::encodeEth(value);
    if (text.size() <= kSafeEncodeLimit) return text;
    std::string cut = text.substr(0, kSafeEncodeLimit);
    cut += "...(truncated, " + std::to_string(text.size()) + " bytes total)";
    return cut;
  } catch (...) {
    return "(unprintable)";
  }
}

}  // namespace verified_proxy

namespace json_serialization {

template <>
struct JsonCodec<web3::EthJson, verified_proxy::SyncingStatus> {
  static void read(web3::EthReader& r, verified_proxy::SyncingStatus& v);
  static void write(web3::EthWriter& w, const verified_proxy::SyncingStatus& v);
};

}  // namespace json_serialization
