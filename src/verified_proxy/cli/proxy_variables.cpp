#include "verified_proxy/cli/proxy_variables.hpp"

#include <array>
#include <string_view>

#include "utils/urltext.hpp"

namespace verified_proxy {

std::vector<std::string> unusedProxyVariables(const EnvLookup& env) {
  static constexpr std::array<std::string_view, 6> kNames{"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                          "https_proxy", "ALL_PROXY",  "all_proxy"};
  std::vector<std::string> set;
  for (std::string_view name : kNames) {
    const auto value = env(name);
    if (!value || value->empty()) continue;
    // A value without a scheme ("user:pw@proxy:3128") is read as curl reads
    // it, an http:// URL: its user-info is left out all the same.
    const bool schemed = value->find("://") != std::string::npos;
    std::string shown = utils::redactedUrl(schemed ? *value : "http://" + *value);
    if (!schemed && shown.starts_with("http://")) shown.erase(0, 7);
    set.push_back(std::string(name) + "=" + shown);
  }
  return set;
}

}  // namespace verified_proxy
