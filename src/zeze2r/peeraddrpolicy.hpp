#pragma once
// Filtering a peer's addresses for dialling.

#include <functional>
#include <span>
#include <vector>

#include "zeze2r/multiaddress.hpp"

namespace zeze2r {

using AddressPolicy = std::function<bool(const MultiAddress&)>;

// The addresses, in order and with duplicates, that the policy accepts;
// undialable ones are dropped first unless `allowUndialable`.
std::vector<MultiAddress> dialableAddrs(std::span<const MultiAddress> addresses, const AddressPolicy& policy = {},
                                        bool allowUndialable = false);

}  // namespace zeze2r
