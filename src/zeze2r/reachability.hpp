#pragma once
// Whether this host can be dialled from outside, as AutoNAT finds out;
// the transports and the reachability services share it.

#include <cstdint>

namespace zeze2r {

enum class NetworkReachability : uint8_t { Unknown = 0, NotReachable = 1, Reachable = 2 };
const char* enumName(NetworkReachability r) noexcept;

}  // namespace zeze2r
