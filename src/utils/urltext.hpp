#pragma once
// The shown form of a URL, in log lines and in the texts users read.
// Providers put API keys in a URL's user-info, path and query, so a shown
// URL keeps only its scheme, host and port, followed by "/…" when anything
// came after them.

#include <string>
#include <string_view>

namespace utils {

// "https://user:key@rpc.example:8545/v2/key?x=1" gives "https://rpc.example:8545/…";
// "http://127.0.0.1:8545" and "http://127.0.0.1:8545/" give "http://127.0.0.1:8545".
std::string redactedUrl(std::string_view url);

}  // namespace utils
