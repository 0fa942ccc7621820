/*
 * Extracts the compiler's version and commit from predefined macros and banner text, and publishes
 * them as labels of a constant gauge.
 */
#include "beacon_chain/buildinfo.hpp"

#include "metrics/collectors.hpp"

namespace beacon_chain {

std::string_view compilerVersionBanner() {
#if defined(__clang__)
  return "clang version " __clang_version__;
#else
  return "g++ (GCC) " __VERSION__;
#endif
}

std::string_view compilerVersion() { return __VERSION__; }

std::string getCompilerGitHash(std::string_view banner) {
  std::string result;
  size_t start = 0;
  // With `<=`, a banner ending in a newline gets one more pass over an empty last line; substr at
  // exactly size() is valid and yields an empty view.
  while (start <= banner.size()) {
    size_t end = banner.find('\n', start);
    std::string_view line = banner.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("git hash: ") && line.size() >= 19) result = std::string(line.substr(10, 8));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

void registerBuildInfo(metrics::Registry* registry) {
  auto gauge = metrics::newGauge("kru_version", "Kru version info", {"version", "kru_commit"}, registry);
  std::string version(compilerVersion());
  // Label values are positional and must follow the name order given to newGauge; a banner without
  // a hash line leaves the second one empty.
  gauge->set(1, {version, getCompilerGitHash()}, false);
}

}  // namespace beacon_chain
