#pragma once
// The shown form of a URL, in log lines and in the texts users read.
// Providers put API keys in a URL's user-info, path and query, so a shown
// URL keeps only its scheme, host and port, followed by "/…" when anything
// came after them. And the one question of URL text the configuration
// asks: whether a text holds several URLs joined by commas.

#include <string>
#include <string_view>

namespace utils {

// "https://user:key@rpc.example:8545/v2/key?x=1" gives "https://rpc.example:8545/…";
// "http://127.0.0.1:8545" and "http://127.0.0.1:8545/" give "http://127.0.0.1:8545".
// A URL with an '@' after the first '/', '?' or '#' of its authority (a
// password holding one of them unescaped) shows nothing before its last
// '@': "https://user:ab/cd@127.0.0.1:1" gives "https://…@127.0.0.1:1", and
// "https://…" where what follows the '@' is no host and port. Unless what
// stands before that first '/', '?' or '#' is a server's host and port (a
// dotted name or address, localhost or a bracketed IPv6 address, with a
// port of digits or none): then the '@' is the path's or query's, and
// "http://127.0.0.1:1/v3/KEY?email=me@example.com" gives
// "http://127.0.0.1:1/…".
std::string redactedUrl(std::string_view url);

// Whether `text` is several URLs joined by commas: a comma in its host or
// port, which neither can hold, or a comma followed by another
// "<scheme>://" (a second URL after a path). A comma in the user-info, or
// in a path or query without a URL after it, is the URL's own.
bool joinsUrls(std::string_view text);

// Such a text as its URLs are shown: each redactedUrl, the commas (and
// blanks) between them as given.
std::string redactedUrls(std::string_view text);

// Parts of a URL this long or longer may be a key.
inline constexpr size_t kUrlSecretBytes = 6;

// `text` (a server's own words) with every part of `url` that redactedUrl
// hides replaced by "…": each piece of its user-info, path, query and
// fragment of kUrlSecretBytes or more, split at "/?#&=:@;,". A provider
// that echoes the key it was called with shows none of it.
std::string withoutUrlSecrets(std::string_view text, std::string_view url);

}  // namespace utils
