#pragma once
// A server's own words in an error or a log line (an HTTP error's body, a
// page's title, a beacon server's message): shown safely, whoever quotes
// them.

#include <cstddef>
#include <string>
#include <string_view>

namespace strelko {

// The most bytes of a server's text shown.
inline constexpr size_t kServerTextBytes = 160;

// `text` as a server's words are shown: blanks at its ends left out and
// runs of them (line breaks too) made one space, at most kServerTextBytes
// of it (then "…"), the secrets of the server's `url` masked, escaped as
// log values are (a control byte, a quote or a byte that is no UTF-8 shows
// as its escape, so that no server can make a line show what it does not
// hold).
std::string shownServerText(std::string_view text, std::string_view url);

}  // namespace strelko
