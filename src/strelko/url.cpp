#include "strelko/url.hpp"

namespace strelko {

std::string redactedUrl(std::string_view url) {
  std::string out;
  size_t authorityStart = 0;
  if (size_t p = url.find("://"); p != std::string_view::npos) {
    out.append(url.substr(0, p + 3));
    authorityStart = p + 3;
  }
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The user-info ends at the last "@" of the authority.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  std::string_view rest = url.substr(authorityEnd);
  if (!rest.empty() && rest != "/") out.append("/\xE2\x80\xA6");
  return out;
}

void logTopForm(LineBuffer& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }
void logNestedForm(LineBuffer& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }
void appendText(std::string& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }

}  // namespace strelko
