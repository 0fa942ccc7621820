/*
 * Takes one pass over the addresses, testing dialability before policy, so the policy sees
 * undialable ones only under allowUndialable; an empty policy accepts everything.
 */
#include "zeze2r/peeraddrpolicy.hpp"

#include "zeze2r/wire.hpp"

namespace zeze2r {

std::vector<MultiAddress> dialableAddrs(std::span<const MultiAddress> addresses, const AddressPolicy& policy,
                                        bool allowUndialable) {
  std::vector<MultiAddress> out;
  for (const auto& a : addresses) {
    if (!allowUndialable && !isDialableMA(a)) continue;
    if (!policy || policy(a)) out.push_back(a);
  }
  return out;
}

}  // namespace zeze2r
