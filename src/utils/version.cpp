/*
 * Joins the version number and commit hash into the displayed texts; the number is 0.0.0 unless
 * the build defines SVP_VERSION.
 */
#include "utils/version.hpp"

#ifndef SVP_VERSION
#define SVP_VERSION "0.0.0"
#endif

namespace utils {

std::string_view programVersion() { return SVP_VERSION; }

std::string versionTag() {
  std::string out = "v";
  out += programVersion();
  out += '-';
  out += gitCommit();
  return out;
}

std::string versionLine() { return "Sorvel Verified Proxy " + versionTag(); }

}  // namespace utils
