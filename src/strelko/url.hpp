#pragma once
// The log form of a URL: utils::redactedUrl (the configuration, which does
// not log, shows URLs in its texts the same way).

#include <string>
#include <string_view>

#include "strelko/line.hpp"
#include "utils/urltext.hpp"

namespace strelko {

using utils::redactedUrl;

// A URL to log: its top and nested forms are redactedUrl, bare.
struct LogUrl {
  std::string_view url;
};
inline LogUrl logUrl(std::string_view url) { return LogUrl{url}; }

void logTopForm(LineBuffer& out, const LogUrl& u);
void logNestedForm(LineBuffer& out, const LogUrl& u);
void appendText(std::string& out, const LogUrl& u);

}  // namespace strelko
