#pragma once
// The environment's proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and
// their lower-case forms), which many HTTP clients follow. The proxy asks
// its servers directly and never through them: where one is set, the start
// says so, so that an operator behind a proxy knows why a server cannot be
// reached.

#include <string>
#include <vector>

#include "verified_proxy/cli/help.hpp"

namespace verified_proxy {

// Each proxy variable set to a text that is not empty, in the order above,
// as "NAME=<value>", the value shown without its secrets (a URL's user-info
// and what follows its host and port). Empty where none is set.
std::vector<std::string> unusedProxyVariables(const EnvLookup& env);

}  // namespace verified_proxy
