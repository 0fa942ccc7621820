/*
 * Cuts a remote server's message down to one short printable piece: blanks are collapsed first,
 * then the secrets of the URL are masked, and only then is the text cut to its byte limit and
 * escaped.
 */
#include "strelko/server_text.hpp"

#include <algorithm>

#include "strelko/line.hpp"
#include "utils/asciitext.hpp"
#include "utils/urltext.hpp"
#include "utils/utf8text.hpp"

namespace strelko {

std::string shownServerText(std::string_view text, std::string_view url) {
  constexpr std::string_view kElided = "\xE2\x80\xA6";
  std::string collapsed;
  collapsed.reserve(std::min(text.size(), kServerTextBytes * 2));
  for (const char c : utils::stripBlanks(text)) {
    const bool blank = utils::isBlank(c);
    if (blank && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += blank ? ' ' : c;
    // Room for a secret to be masked whole before the text is cut.
    if (collapsed.size() > 4 * kServerTextBytes + 1024) break;
  }
  const std::string masked = utils::withoutUrlSecrets(collapsed, url);
  const std::string_view kept = utils::utf8Prefix(masked, kServerTextBytes);
  std::string out;
  appendEscapedString(out, kept);
  // Both lengths are taken before escaping, so escapes neither cause the mark nor count towards
  // the 160 bytes.
  if (kept.size() < masked.size()) out.append(kElided);
  return out;
}

}  // namespace strelko
