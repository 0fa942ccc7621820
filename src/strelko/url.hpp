#pragma once
// The log form of a URL. Providers put API keys in a URL's user-info, path
// and query, so a logged URL keeps only its scheme, host and port, followed
// by "/…" when anything came after them.

#include <string>
#include <string_view>

#include "strelko/line.hpp"

namespace strelko {

// "https://user:key@rpc.example:8545/v2/key?x=1" gives "https://rpc.example:8545/…";
// "http://127.0.0.1:8545" and "http://127.0.0.1:8545/" give "http://127.0.0.1:8545".
std::string redactedUrl(std::string_view url);

// A URL to log: its top and nested forms are redactedUrl, bare.
struct LogUrl {
  std::string_view url;
};
inline LogUrl logUrl(std::string_view url) { return LogUrl{url}; }

void logTopForm(LineBuffer& out, const LogUrl& u);
void logNestedForm(LineBuffer& out, const LogUrl& u);
void appendText(std::string& out, const LogUrl& u);

}  // namespace strelko
