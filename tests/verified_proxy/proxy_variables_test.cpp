// The proxy variables the start names as unused: every form set and not
// empty, in a fixed order, each value without its secrets, with a scheme or
// without one.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "verified_proxy/cli/proxy_variables.hpp"

namespace verified_proxy {
namespace {

EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyVariables, EachOneSetIsNamedWithoutItsSecrets) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"none", {{"PATH", "/usr/bin"}, {"NO_PROXY", "localhost"}}, {}},
      {"empty values", {{"HTTP_PROXY", ""}, {"https_proxy", ""}}, {}},
      {"a proxy's credentials and path",
       {{"HTTPS_PROXY", "http://user:pa55word@proxy.example:3128/"}, {"http_proxy", "http://proxy.example:3128"}},
       {"http_proxy=http://proxy.example:3128", "HTTPS_PROXY=http://proxy.example:3128"}},
      {"no scheme, as curl takes it", {{"ALL_PROXY", "op:secret@10.0.0.1:1080"}}, {"ALL_PROXY=10.0.0.1:1080"}},
      {"a SOCKS proxy with a key in its path",
       {{"all_proxy", "socks5h://10.0.0.1:1080/KEY123456"}},
       {"all_proxy=socks5h://10.0.0.1:1080/…"}},
      {"every form, in order",
       {{"all_proxy", "a:1"},
        {"ALL_PROXY", "b:1"},
        {"https_proxy", "c:1"},
        {"HTTPS_PROXY", "d:1"},
        {"http_proxy", "e:1"},
        {"HTTP_PROXY", "f:1"}},
       {"HTTP_PROXY=f:1", "http_proxy=e:1", "HTTPS_PROXY=d:1", "https_proxy=c:1", "ALL_PROXY=b:1", "all_proxy=a:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto named = unusedProxyVariables(envOf(c.env));
    EXPECT_EQ(named, c.named);
    for (const auto& n : named) EXPECT_EQ(n.find("secret"), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace verified_proxy
