#include "utils/urltext.hpp"

namespace utils {

namespace {

constexpr std::string_view kSchemeEnd = "://";

// Where the authority of `url` begins: after "<scheme>://", or at 0.
size_t authorityStart(std::string_view url) {
  const size_t p = url.find(kSchemeEnd);
  return p == std::string_view::npos ? 0 : p + kSchemeEnd.size();
}

// The host and port of `url`: its authority without the user-info, which
// ends at the authority's last "@".
std::string_view hostAndPort(std::string_view url) {
  const size_t start = authorityStart(url);
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

std::string redactedUrl(std::string_view url) {
  const size_t start = authorityStart(url);
  std::string out(url.substr(0, start));
  out.append(hostAndPort(url));
  const size_t authorityEnd = url.find_first_of("/?#", start);
  std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view() : url.substr(authorityEnd);
  if (!rest.empty() && rest != "/") out.append("/\xE2\x80\xA6");
  return out;
}

}  // namespace utils
